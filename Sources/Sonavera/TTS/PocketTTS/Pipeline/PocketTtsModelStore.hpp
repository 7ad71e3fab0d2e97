#pragma once

// Everything one PocketTTS language pack needs at run time: its four models with the
// output names discovered in them, its constants, the voices already asked for and, on
// request, the Mimi encoder for cloning. A serialised service object: state is touched
// under its lock, downloads and model loads run outside it. Accessors only read; they
// never load.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

class PocketTtsModelStore {
public:
    using ModelPtr = std::shared_ptr<host::ml::Model>;

    // The synthesis log subsystem the store logs under.
    static constexpr std::string_view logSubsystem = "com.orlimar.sonavera.tts";

    // Loads nothing. `directory` is handed to the downloader (absent: the synthesis cache).
    explicit PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory = {},
                                 PocketTtsPrecision precision = PocketTtsPrecision::fp16);

    // Downloads what is missing, loads the four models (cond_prefill, the precision's
    // FlowLM step, flow decoder on all compute units; Mimi decoder on the CPU only),
    // discovers their output names and reads the constants. Returns at once once the
    // models are loaded. Errors of the downloader, model loading, discovery and the
    // constants loader pass through; models loaded before a discovery or constants
    // failure stay.
    void loadIfNeeded();

    // The loaded values; PocketTTSError::modelNotFound when absent.
    ModelPtr condStep() const;
    ModelPtr condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    ModelPtr flowlmStep() const;
    ModelPtr flowDecoder() const;
    ModelPtr mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::filesystem::path repoDir() const;

    // Loaded once per name exactly as asked (the file name is the sanitised one).
    std::shared_ptr<const PocketTtsVoiceData> voiceData(const std::string& name);

    // Downloads and loads the Mimi encoder (CPU and GPU) unless loaded.
    void loadMimiEncoderIfNeeded();
    ModelPtr mimiEncoder() const;
    // Whether the encoder lies at the repository's top; nothing is fetched or loaded.
    bool isMimiEncoderAvailable() const;
    // Cloned voices are not cached. Need the encoder loaded.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples) const;

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    AppLogger logger_{std::string(logSubsystem), "PocketTtsModelStore"};
    mutable std::mutex mutex_;
    ModelPtr condStepModel_;
    ModelPtr condPrefillModel_;
    ModelPtr flowlmStepModel_;
    ModelPtr flowDecoderModel_;
    ModelPtr mimiDecoderModel_;
    ModelPtr mimiEncoderModel_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, std::shared_ptr<const PocketTtsVoiceData>, std::less<>> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsLanguage language_;
    const PocketTtsPrecision precision_;
};

}  // namespace sonavera
