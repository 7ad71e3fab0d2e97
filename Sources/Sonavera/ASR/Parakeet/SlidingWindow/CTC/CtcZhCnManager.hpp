#pragma once

// Mandarin clips of up to 15 s to text in one pass of the Parakeet CTC 0.6B zh-CN models:
// preprocessor (mel), encoder, CTC decoder, then greedy CTC decoding. Transcriptions of
// one recogniser run one after another.

#include "Sonavera/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "Sonavera/Shared/ModelNames.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host::ml {
class MultiArray;
}

namespace sonavera {

struct CtcZhCnConfig {
    static constexpr int blankId = 7000;
    static constexpr Repo repository = Repo(Repo::parakeetCtcZhCn);
    static constexpr std::string_view languageLabel = "CTC zh-CN";
    static constexpr std::string_view loggerCategory = "CtcZhCnModels";
    static constexpr std::string_view preprocessorFile = ModelNames::CTCZhCn::preprocessorFile;
    static constexpr std::string_view encoderFile = ModelNames::CTCZhCn::encoderFile;
    static constexpr std::string_view decoderFile = ModelNames::CTCZhCn::decoderFile;
    static constexpr std::string_view vocabularyFile = ModelNames::CTCZhCn::vocabularyFile;
    static constexpr std::optional<std::string_view> jointFile = std::nullopt;
    static constexpr bool supportsInt8Encoder = true;
    static constexpr std::optional<std::string_view> encoderFp32File = ModelNames::CTCZhCn::encoderFp32File;
};

class CtcZhCnManager {
public:
    using Models = ParakeetLanguageModels<CtcZhCnConfig>;

    static constexpr int defaultMaxAudioSamples = 240000;
    static constexpr int defaultSampleRate = 16000;

    // Fetches the set into its cache folder when needed, then loads it.
    static std::unique_ptr<CtcZhCnManager> load(bool useInt8Encoder = true,
                                                const std::optional<host::ml::ModelConfiguration>& configuration = std::nullopt,
                                                const DownloadUtils::ProgressHandler& progress = {});

    CtcZhCnManager(Models models, int maxAudioSamples = defaultMaxAudioSamples, int sampleRate = defaultSampleRate);

    // 16 kHz mono samples; only the first 15 s are heard (the rest is dropped with a
    // warning). Throws ASRError::processingFailed for a missing or unusable model
    // output; the model layer's errors pass through. A failure leaves it usable.
    std::string transcribe(std::span<const float> audio, std::optional<int> audioLength = std::nullopt) const;
    std::string transcribe(const std::filesystem::path& audioFile) const;

    // Best class per frame of [1, T, V] logits read through their strides; blanks
    // dropped, repeats collapsed (a blank between keeps both); pieces joined, "▁" as space.
    static std::vector<int> greedyCtcIds(const host::ml::MultiArray& logits, int blankId);
    static std::string assembleText(const std::vector<int>& ids, const TokenVocabulary& vocabulary);

private:
    Models models_;
    int maxAudioSamples_;
    int sampleRate_;
    mutable std::mutex mutex_;
};

}  // namespace sonavera
