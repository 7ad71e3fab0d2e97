#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sonavera {

// Constants of the Cohere Transcribe encoder-decoder model.
namespace CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0F;
inline constexpr int maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5.0F;
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;
inline constexpr int numDecoderHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int maxSeqLen = 108;  // cache positions, and the most decoding steps per pass
inline constexpr int numMelBins = 128;

namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0F;
inline constexpr float fMax = 8000.0F;
inline constexpr float preemphasis = 0.97F;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;
inline constexpr int startToken = 4;
inline constexpr int startOfContext = 7;
inline constexpr int emoUndefined = 16;
inline constexpr int pnc = 5;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

enum class Language { english, french, german, spanish, italian, portuguese, dutch, polish, greek, arabic,
                      japanese, chinese, vietnamese, korean };

inline constexpr std::array<Language, 14> allLanguages = {
    Language::english, Language::french,  Language::german,   Language::spanish,    Language::italian,
    Language::portuguese, Language::dutch, Language::polish,  Language::greek,      Language::arabic,
    Language::japanese, Language::chinese, Language::vietnamese, Language::korean};

std::string_view rawValue(Language language);
std::string_view englishName(Language language);
int tokenId(Language language);
// Exact, case-sensitive match of the raw value ("en", "zh", ...).
std::optional<Language> languageFromRawValue(std::string_view raw);
// The ten tokens the decoder is fed before it produces text.
std::array<int, 10> promptSequence(Language language);

}  // namespace CohereAsrConfig

// The one error type of the Cohere engine; what() is the description.
class CohereAsrError : public std::runtime_error {
public:
    // invalidVocabulary: a "vocab.json" that is not JSON or not an object of strings (a
    // damaged file is no missing model).
    enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed, invalidVocabulary };

    static CohereAsrError modelNotFound(std::string message) { return {Case::modelNotFound, std::move(message)}; }
    static CohereAsrError encodingFailed(std::string message) { return {Case::encodingFailed, std::move(message)}; }
    static CohereAsrError decodingFailed(std::string message) { return {Case::decodingFailed, std::move(message)}; }
    static CohereAsrError invalidInput(std::string message) { return {Case::invalidInput, std::move(message)}; }
    static CohereAsrError generationFailed(std::string message) {
        return {Case::generationFailed, std::move(message)};
    }
    static CohereAsrError invalidVocabulary(std::string message) {
        return {Case::invalidVocabulary, std::move(message)};
    }

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }

private:
    CohereAsrError(Case errorCase, std::string message);
    Case case_;
    std::string message_;
};

}  // namespace sonavera
