#pragma once

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace host {
class ParallelTeam;
}

namespace sonavera {

struct ParaformerModels {
    std::shared_ptr<host::ml::Model> preprocessor;
    std::shared_ptr<host::ml::Model> encoder;
    std::shared_ptr<host::ml::Model> cifAlphas;
    std::shared_ptr<host::ml::Model> decoder;
    TokenVocabulary vocabulary;

    // <models root>/paraformer-large-zh.
    static std::filesystem::path modelFolder();
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);
    // Downloads into the models root unless every file is present (or `force`).
    static std::filesystem::path download(ParaformerPrecision precision, bool force,
                                          const DownloadUtils::ProgressHandler& progress = {});
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            const DownloadUtils::ProgressHandler& progress = {});
};

// Non-autoregressive Chinese recognition: features, encoder, firing weights,
// integrate-and-fire, one decoder pass, greedy tokens.
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);
    static ParaformerManager load(ParaformerPrecision precision, const DownloadUtils::ProgressHandler& progress = {});

    // 16 kHz mono samples in [-1, 1]. Throws ASRError::processingFailed for a model output
    // that is missing or too short; the model layer's errors pass through.
    std::string transcribe(const std::vector<float>& audio) const;
    std::string transcribe(const std::filesystem::path& audioFile) const;

    // Greedy ids (>= 3, in the vocabulary) of the first tokenCount rows of [1, rows, V]
    // logits. A team shares the rows out; the text is the same with or without one.
    static std::string decode(const host::ml::MultiArray& logits, int tokenCount, const TokenVocabulary& vocabulary,
                              host::ParallelTeam* team = nullptr);

private:
    ParaformerModels models_;
    std::shared_ptr<host::ParallelTeam> scoreTeam_;
};

}  // namespace sonavera
