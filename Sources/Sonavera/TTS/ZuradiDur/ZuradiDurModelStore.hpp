#pragma once

// What the Kokoro engine loads for one variant: the seven stage models, each with its
// own compute units, and the phoneme vocabulary. Calls are serialised; loaded models
// are handed out and used outside the store.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurConstants.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurStage.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurSynthesizer.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurVocab.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sonavera {

struct ZuradiDurComputeUnits {
    using Units = host::ml::ComputeUnits;
    Units albert;
    Units postAlbert;
    Units alignment;
    Units prosody;
    Units noise;
    Units vocoder;
    Units tail;

    static ZuradiDurComputeUnits defaultUnits();
    static ZuradiDurComputeUnits allAne();
    static ZuradiDurComputeUnits cpuAndGpu();
    static ZuradiDurComputeUnits cpuOnly();
    static ZuradiDurComputeUnits fromPreset(TtsComputeUnitPreset preset);

    Units operator[](ZuradiDurStage stage) const;
    friend bool operator==(const ZuradiDurComputeUnits&, const ZuradiDurComputeUnits&) = default;
};

class ZuradiDurModelStore final : public ZuradiDurStageModels {
public:
    ZuradiDurModelStore(std::optional<std::filesystem::path> directory, ZuradiDurComputeUnits computeUnits,
                        ZuradiDurVariant variant);

    // Asks the downloader for the variant's repository folder, loads it as
    // loadFromRepository does, then the variant's default voice pack (whose failure
    // leaves the models loaded). Returns at once when models are loaded.
    void loadIfNeeded();
    // Cached by the name exactly as given; ZuradiDurError::modelNotLoaded before loading.
    ZuradiDurVoicePack voicePack(const std::string& name);

    // The Mandarin pipeline, built once (dictionaries required; jieba tables and g2pW
    // used when available). ZuradiDurError::inputProcessingFailed on an English store,
    // modelNotLoaded before loading.
    std::shared_ptr<MandarinG2P> mandarinG2PPipeline();
    // Kept for pipelines built later; a built pipeline takes it for its next conversions.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // Loads the seven stage bundles and "vocab.json" from a repository folder already on
    // disk and commits them together; any failure keeps the store as it was. Does nothing
    // when models are loaded.
    void loadFromRepository(const std::filesystem::path& repoDirectory);

    // ZuradiDurError::modelNotLoaded(bundleName) when absent.
    std::shared_ptr<host::ml::Model> model(ZuradiDurStage stage) const override;
    // ZuradiDurError::modelNotLoaded("vocab.json") when absent.
    ZuradiDurVocab vocabulary() const;
    bool isLoaded() const;
    std::optional<std::filesystem::path> repoDirectory() const;
    // The units each loaded stage model was configured with, when loaded.
    std::optional<host::ml::ComputeUnits> loadedUnits(ZuradiDurStage stage) const;
    void cleanup();

    const ZuradiDurComputeUnits& computeUnits() const { return computeUnits_; }
    ZuradiDurVariant variant() const { return variant_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    std::shared_ptr<MandarinPolyphoneDisambiguating> loadG2pw(const std::filesystem::path& repo);

    AppLogger logger_{"ZuradiDurModelStore"};
    mutable std::mutex mutex_;
    std::map<ZuradiDurStage, std::shared_ptr<host::ml::Model>> models_;
    std::optional<ZuradiDurVocab> vocab_;
    std::map<std::string, ZuradiDurVoicePack, std::less<>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
    std::optional<std::filesystem::path> directory_;
    ZuradiDurComputeUnits computeUnits_;
    ZuradiDurVariant variant_;
};

}  // namespace sonavera
