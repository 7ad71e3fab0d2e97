#pragma once

// Every fixed number of the Supertonic-3 engine. The four geometry values are only the
// fallbacks of "tts.json"; at run time the loaded configuration decides.

#include <array>
#include <cstdint>
#include <string_view>

namespace sonavera {

struct Supertonic3Constants {
    static constexpr std::int64_t sampleRate = 44100;
    static constexpr std::int64_t baseChunkSize = 512;
    static constexpr std::int64_t chunkCompressFactor = 6;
    static constexpr std::int64_t latentDim = 24;
    static constexpr std::int64_t ttlStyleTokens = 50;
    static constexpr std::int64_t ttlStyleDim = 256;
    static constexpr std::int64_t dpStyleTokens = 8;
    static constexpr std::int64_t dpStyleDim = 16;
    static constexpr std::int64_t textEmbDim = 256;
    static constexpr std::int64_t textTFixed = 128;
    static constexpr int defaultTotalSteps = 8;
    static constexpr float defaultSpeed = 1.05f;
    static constexpr float defaultSilenceDuration = 0.3f;
    static constexpr int maxChunkLengthLatin = 110;
    static constexpr int maxChunkLengthCJK = 90;

    static constexpr std::array<std::string_view, 32> availableLanguages{
        "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
        "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
    static constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};

    // Exact, case-sensitive membership.
    static constexpr bool isAvailableLanguage(std::string_view code) {
        for (const std::string_view language : availableLanguages) {
            if (language == code) return true;
        }
        return false;
    }
    static constexpr bool isCJKLanguage(std::string_view code) { return code == "ko" || code == "ja"; }
    // The chunk limit the engine hands the chunker for a language.
    static constexpr int maxChunkLength(std::string_view code) {
        return isCJKLanguage(code) ? maxChunkLengthCJK : maxChunkLengthLatin;
    }
};

}  // namespace sonavera
