#pragma once

// The PocketTTS engine's shared vocabulary: its error, fixed model dimensions and tuning
// values, the language packs it can load and the names of a precision.

#include "Sonavera/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

// Every failure a PocketTTS component raises itself: modelNotFound for anything not
// loaded, processingFailed while running, downloadFailed for downloads.
class PocketTTSError : public std::exception {
public:
    enum class Code { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string message) { return {Code::downloadFailed, std::move(message)}; }
    static PocketTTSError corruptedModel(std::string name) { return {Code::corruptedModel, std::move(name)}; }
    static PocketTTSError modelNotFound(std::string name) { return {Code::modelNotFound, std::move(name)}; }
    static PocketTTSError processingFailed(std::string message) {
        return {Code::processingFailed, std::move(message)};
    }

    Code code() const noexcept { return code_; }
    const std::string& payload() const noexcept { return payload_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    PocketTTSError(Code code, std::string payload);

    Code code_;
    std::string payload_;
    std::string description_;
};

struct PocketTtsConstants {
    static constexpr std::int64_t audioSampleRate = 24000;
    static constexpr std::int64_t samplesPerFrame = 1920;
    static constexpr std::int64_t latentDim = 32;
    static constexpr std::int64_t transformerDim = 1024;
    static constexpr std::int64_t vocabSize = 4001;
    static constexpr std::int64_t embeddingDim = 1024;
    static constexpr std::int64_t numLsdSteps = 8;
    static constexpr std::int64_t condPrefillMaxTokens = 256;
    static constexpr float temperature = 0.7f;
    // An end-of-speech logit strictly above this marks the end of speech.
    static constexpr float eosThreshold = -4.0f;
    static constexpr std::int64_t shortTextPadFrames = 3;
    static constexpr std::int64_t longTextExtraFrames = 1;
    static constexpr std::int64_t extraFramesAfterDetection = 2;
    static constexpr std::int64_t shortTextWordThreshold = 5;
    static constexpr std::int64_t maxTokensPerChunk = 50;
    static constexpr std::int64_t kvCacheMaxLen = 512;
    static constexpr std::string_view defaultVoice = "alba";
    static constexpr std::int64_t voicePromptLength = 125;
    static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

// A language pack of the model repository, in declaration order.
class PocketTtsLanguage {
public:
    enum Case { english, french24L, german, german24L, italian, italian24L, portuguese, portuguese24L, spanish,
                spanish24L };

    constexpr PocketTtsLanguage(Case value) : case_(value) {}

    static const std::array<PocketTtsLanguage, 10>& allCases();
    // Exact, case-sensitive.
    static std::optional<PocketTtsLanguage> fromRawValue(std::string_view text);

    constexpr Case value() const { return case_; }
    std::string_view rawValue() const;
    // "v2.1/" + the raw value: the pack's folder in the repository and in the cache.
    std::string repoSubdirectory() const;
    // 24 for the packs whose case ends in 24L, 6 for the others.
    std::int64_t transformerLayers() const;

    friend constexpr bool operator==(PocketTtsLanguage a, PocketTtsLanguage b) { return a.case_ == b.case_; }
    friend constexpr bool operator<(PocketTtsLanguage a, PocketTtsLanguage b) { return a.case_ < b.case_; }

private:
    Case case_;
};

// "fp16" or "int8", as log lines name a precision.
std::string_view pocketTtsPrecisionName(PocketTtsPrecision precision);

}  // namespace sonavera

template <>
struct std::hash<sonavera::PocketTtsLanguage> {
    std::size_t operator()(sonavera::PocketTtsLanguage language) const noexcept {
        return std::hash<std::string_view>{}(language.rawValue());
    }
};
