#pragma once

// The StyleTTS2 engine's public face: English text, IPA or token ids, spoken in the voice
// of a reference recording, as mono float samples at 24 kHz. Use: construct (or
// downloadAndCreate), initialize(), any number of synthesis calls, cleanup(); it may be
// initialized again afterwards. Calls are serialised; synthesis runs outside the lock
// on the components it found at its start.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonavera {

class StyleTTS2MelExtractor;
class StyleTTS2ModelStore;
class StyleTTS2Synthesizer;

class StyleTTS2Manager {
public:
    // The shared English G2P model as the engine uses it; tests put their own in place.
    struct G2P {
        std::function<void()> loadIfNeeded;               // default: G2PModel::shared().loadIfNeeded()
        StyleTTS2Phonemizer::WordPhonemizer phonemize;    // default: G2PModel::shared().phonemize(word)
    };

    struct ReferenceMel {
        std::vector<float> mel;  // 80 x frames, band-major
        std::int64_t frames = 0;
    };

    // `directory` is where the models and G2P files go (default: "Models" in the
    // speech-synthesis cache); the lexicon always lives in the default cache.
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all, G2P g2p = {});
    ~StyleTTS2Manager();

    // A new manager, initialized; initialize()'s errors are thrown.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all, G2P g2p = {});

    bool isAvailable() const;
    // Loads the models (downloading what is missing), the G2P model and the lexicon; a
    // lexicon that cannot be loaded leaves the phonemizer on G2P alone (a warning).
    // Returns at once when ready. Errors of the store, downloader and G2P pass unchanged.
    void initialize();

    // Every synthesis fails with StyleTTS2Error::notInitialized before initialize() and
    // after cleanup(); an unreadable reference, or one without samples, with
    // unsupportedReferenceAudio.
    std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    std::vector<float> synthesizeIPA(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // The ids go to the chain unchanged (a caller that wants the pad includes it).
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  std::int64_t referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // A voice's mel, to reuse with the last synthesize; no frame for a recording without
    // samples.
    ReferenceMel referenceMel(const std::filesystem::path& referenceAudioURL);

    // Unloads the models and returns to the state before initialize(). Never fails.
    void cleanup();

    // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown".
    static std::string_view computeUnitsName(host::ml::ComputeUnits units);

private:
    std::vector<float> synthesizeFromURL(std::span<const std::int32_t> tokenIds,
                                         const std::filesystem::path& referenceAudioURL, float alpha, float beta,
                                         std::uint64_t noiseSeed);
    static std::vector<float> loadReferenceAudio(const std::filesystem::path& url);

    AppLogger logger_{"StyleTTS2Manager"};
    std::optional<std::filesystem::path> directory_;
    host::ml::ComputeUnits computeUnits_;
    G2P g2p_;
    mutable std::mutex mutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace sonavera
