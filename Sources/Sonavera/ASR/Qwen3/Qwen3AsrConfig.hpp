#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sonavera {

// Constants of the Qwen3-ASR audio-language model (0.6B): an audio encoder over one-second
// mel windows and a stateful text decoder with a 512-position key/value cache.
namespace Qwen3AsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr int numMelBins = 128;
inline constexpr int melWindowSize = 100;
inline constexpr int convDownsampleFactor = 8;
inline constexpr int outputFramesPerWindow = 13;
inline constexpr int encoderDModel = 896;
inline constexpr int encoderOutputDim = 1024;
inline constexpr int encoderNumLayers = 18;
inline constexpr int encoderNumHeads = 14;
inline constexpr int hiddenSize = 1024;
inline constexpr int intermediateSize = 3072;
inline constexpr int numDecoderLayers = 28;
inline constexpr int numAttentionHeads = 16;
inline constexpr int numKVHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int vocabSize = 151936;
inline constexpr double ropeTheta = 1000000.0;
inline constexpr std::array<int, 3> mropeSection = {24, 20, 20};
inline constexpr int audioStartTokenId = 151669;
inline constexpr int audioEndTokenId = 151670;
inline constexpr int audioTokenId = 151676;
inline constexpr int asrTextTokenId = 151704;
inline constexpr std::array<int, 2> eosTokenIds = {151645, 151643};
inline constexpr int imStartTokenId = 151644;
inline constexpr int imEndTokenId = 151645;
inline constexpr int systemTokenId = 8948;
inline constexpr int userTokenId = 872;
inline constexpr int assistantTokenId = 77091;
inline constexpr int newlineTokenId = 198;
inline constexpr int maxSequenceLength = 4096;
inline constexpr double maxAudioSeconds = 30.0;
inline constexpr int maxCacheSeqLen = 512;

constexpr bool isEosToken(int id) { return id == eosTokenIds[0] || id == eosTokenIds[1]; }

enum class Language {
    chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
    korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish,
    danish, finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian,
};
inline constexpr std::size_t languageCount = 30;
// Every language in declaration order.
const std::array<Language, languageCount>& allLanguages();

std::string_view rawValue(Language language);     // "zh", "en", "yue", ...
std::string_view englishName(Language language);  // "Chinese", "English", "Cantonese", ...
// The system-turn instruction naming the language: 8 token ids (9 for Cantonese and Macedonian).
std::span<const std::int32_t> taskTokens(Language language);

// Exact match of the raw value.
std::optional<Language> languageFromRawValue(std::string_view raw);
// Lenient lookup: the raw value or the English name, both compared lower-cased; no trimming.
std::optional<Language> languageFrom(std::string_view text);

}  // namespace Qwen3AsrConfig

// The Qwen3-ASR engine's error; what() is the description.
class Qwen3AsrError : public std::runtime_error {
public:
    enum class Case { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

    static Qwen3AsrError modelNotFound(const std::string& detail) { return {Case::modelNotFound, detail}; }
    static Qwen3AsrError encoderFailed(const std::string& detail) { return {Case::encoderFailed, detail}; }
    static Qwen3AsrError decoderFailed(const std::string& detail) { return {Case::decoderFailed, detail}; }
    static Qwen3AsrError generationFailed(const std::string& detail) { return {Case::generationFailed, detail}; }
    static Qwen3AsrError invalidVocabulary() { return {Case::invalidVocabulary, {}}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Qwen3AsrError(Case errorCase, const std::string& detail);
    Case case_;
    std::string detail_;
};

}  // namespace sonavera
