#pragma once

// The Magpie engine's public face: initialize once (download, load, tokenizer,
// synthesizer, warm-up), then synthesize text or ready token ids with a built-in
// speaker, then cleanup. Calls are serialised; synthesis runs outside the manager's lock.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieModelStore.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace sonavera {

class MagpieTtsManager {
public:
    explicit MagpieTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                              host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all,
                              std::set<MagpieLanguage> preferredLanguages = {MagpieLanguage::english},
                              MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32);

    // A new manager, initialized; initialize()'s errors pass through.
    static std::unique_ptr<MagpieTtsManager> downloadAndCreate(
        std::set<MagpieLanguage> languages, std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all,
        MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32);

    // True once initialize() has finished, whether or not its warm-up succeeded.
    bool isAvailable() const;
    // Returns at once when ready. The store's load errors pass through (nothing kept);
    // a store without constants or folder gives notInitialized (the store is kept). A
    // failed warm-up is only a warning. A second call while one runs waits for it.
    void initialize();
    // Fetches the language's tokenizer files; notInitialized without a loaded store.
    void prepareLanguage(MagpieLanguage language);
    MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker, MagpieLanguage language,
                                     const MagpieSynthesisOptions& options = {});
    // Never chunked; the tokens' language plays no part.
    MagpieSynthesisResult synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                     const MagpieSynthesisOptions& options = {});
    // Unlike the warm-up inside initialize(), a failure is passed on.
    void warmup();
    void cleanup();

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    host::ml::ComputeUnits computeUnits() const { return computeUnits_; }
    const std::set<MagpieLanguage>& preferredLanguages() const { return preferredLanguages_; }
    MagpieNanocodecPrecision nanocodecPrecision() const { return nanocodecPrecision_; }

private:
    std::shared_ptr<MagpieSynthesizer> readySynthesizer() const;

    AppLogger logger_{"MagpieTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const host::ml::ComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;
    std::mutex initializing_;
    mutable std::mutex mutex_;
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
};

}  // namespace sonavera
