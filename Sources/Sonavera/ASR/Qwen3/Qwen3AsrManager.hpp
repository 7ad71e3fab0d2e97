#pragma once

#include "Sonavera/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3RoPE.hpp"
#include "Sonavera/ASR/Qwen3/WhisperMelSpectrogram.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

// What the streaming wrapper needs of a recogniser: the transcript of a whole stretch of
// 16 kHz mono audio.
class Qwen3AudioTranscriber {
public:
    virtual ~Qwen3AudioTranscriber() = default;
    virtual std::string transcribe(const std::vector<float>& audioSamples,
                                   std::optional<Qwen3AsrConfig::Language> language, int maxNewTokens) = 0;
};

// Qwen3-ASR transcription of up to about half a minute in one pass: mel windows through
// the audio encoder, a chat prompt whose audio placeholders take the features, one
// prefill of the stateful decoder and greedy decoding inside its 512-position cache.
// Transcriptions run one at a time; each makes its own decoder state.
class Qwen3AsrManager : public Qwen3AudioTranscriber {
public:
    Qwen3AsrManager();

    // Loads and keeps a model set (replacing an earlier one); on failure the earlier set stays.
    void loadModels(const std::filesystem::path& folder, host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all);
    bool hasModels() const;

    // `language` is a code or an English name; an unknown one is logged and ignored.
    // Throws Qwen3AsrError or the model layer's errors.
    std::string transcribe(const std::vector<float>& audioSamples, std::optional<std::string_view> language,
                           int maxNewTokens);
    std::string transcribe(const std::vector<float>& audioSamples, std::optional<Qwen3AsrConfig::Language> language,
                           int maxNewTokens) override;
    // No language (std::nullopt would otherwise fit both forms above).
    std::string transcribe(const std::vector<float>& audioSamples, std::nullopt_t, int maxNewTokens) {
        return transcribe(audioSamples, std::optional<Qwen3AsrConfig::Language>(), maxNewTokens);
    }
    // A band-major spectrogram (at least 128 rows) as WhisperMelSpectrogram gives it.
    std::string transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                           std::optional<std::string_view> language, int maxNewTokens);

    static std::vector<std::int32_t> buildPromptTokens(int numAudioFrames, std::optional<Qwen3AsrConfig::Language> language);
    // Pieces after the language tag, mapped back to bytes through the byte-level table and
    // read as UTF-8 (the pieces' ASCII characters when the bytes are not UTF-8), trimmed.
    static std::string decodeTokens(std::span<const std::int32_t> tokens, const TokenVocabulary& vocabulary);
    // Byte of a byte-level BPE character; none for characters outside its 256.
    static std::optional<std::uint8_t> bpeByte(char32_t character);

private:
    std::string transcribeLocked(const std::vector<std::vector<float>>& melSpectrogram,
                                 std::optional<std::string_view> language, int maxNewTokens);
    std::vector<float> encodeAudio(const std::vector<std::vector<float>>& melSpectrogram, const Qwen3AsrModels& models,
                                   int& featureCount);
    std::vector<std::int32_t> generate(const host::ml::MultiArrayPtr& embeddings, int promptLength, int maxNewTokens,
                                       const Qwen3AsrModels& models);

    mutable std::mutex modelsMutex_;
    std::shared_ptr<const Qwen3AsrModels> models_;
    std::mutex transcriptionMutex_;  // held through a whole transcription: the extractor is shared
    Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

}  // namespace sonavera
