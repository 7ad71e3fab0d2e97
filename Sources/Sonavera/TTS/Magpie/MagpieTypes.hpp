/*
 * Plain values exchanged between callers and the engine, with behaviour limited to table lookups
 * and one duration helper. Each enum is paired with an allCases array in declaration order, which
 * the lookups in the .cpp index by position. The options steer one request. The result returns
 * samples with counts, an end flag and per-stage timings, and MagpieError's Code lets callers
 * branch without parsing messages.
 */
#pragma once

// The value types of the Magpie engine: languages, speakers, request options, results
// and the engine's one error.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

// Declaration order is the index into the code table and allCases, so a new language goes at the
// end of all three.
enum class MagpieLanguage { english, spanish, german, french, italian, vietnamese, mandarin, hindi };

struct MagpieLanguages {
    static constexpr std::array<MagpieLanguage, 8> allCases = {
        MagpieLanguage::english, MagpieLanguage::spanish,    MagpieLanguage::german,   MagpieLanguage::french,
        MagpieLanguage::italian, MagpieLanguage::vietnamese, MagpieLanguage::mandarin, MagpieLanguage::hindi};
    static std::string_view rawValue(MagpieLanguage language);
    // Exactly one of the eight codes, case-sensitive.
    static std::optional<MagpieLanguage> fromRawValue(std::string_view code);
};

// The explicit values 0 to 4 equal the positions in allCases and in the display-name table.
enum class MagpieSpeaker : int { john = 0, sofia = 1, aria = 2, jason = 3, leo = 4 };

struct MagpieSpeakers {
    static constexpr std::array<MagpieSpeaker, 5> allCases = {MagpieSpeaker::john, MagpieSpeaker::sofia,
                                                              MagpieSpeaker::aria, MagpieSpeaker::jason,
                                                              MagpieSpeaker::leo};
    static int rawValue(MagpieSpeaker speaker) { return static_cast<int>(speaker); }
    static std::optional<MagpieSpeaker> fromRawValue(std::int64_t index);
    static std::string_view displayName(MagpieSpeaker speaker);
};

struct MagpieSynthesisOptions {
    // These literals equal the defaults in MagpieConstants but are not tied to them.
    float temperature = 0.6F;
    int topK = 80;
    int maxSteps = 500;
    int minFrames = 4;
    float cfgScale = 1.0F;
    std::optional<std::uint64_t> seed;
    bool peakNormalize = true;
    bool allowIpaOverride = true;

    // The same as a value-initialized MagpieSynthesisOptions.
    static MagpieSynthesisOptions defaults() { return {}; }
};

struct MagpiePhonemeTokens {
    std::vector<std::int32_t> tokenIds;
    MagpieLanguage language = MagpieLanguage::english;
};

struct MagpieSynthesisTimings {
    // Seconds per stage; each starts at 0.
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
    double nanocodecSeconds = 0;
};

struct MagpieSynthesisResult {
    std::vector<float> samples;
    // 0 by default, which durationSeconds treats as no duration.
    int sampleRate = 0;
    int codeCount = 0;
    bool finishedOnEos = false;
    MagpieSynthesisTimings timings;

    // 0 when the rate is 0 or negative.
    double durationSeconds() const;
};

// Thrown as an exception; what() and errorDescription() return the same text.
class MagpieError : public std::exception {
public:
    // One code per factory below, in the same order.
    enum class Code {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        invalidConstants,
        unsupportedLanguage,
        tokenizerDataMissing,
        textTooLong,
        invalidNpyFile,
        inferenceFailed,
        invalidSpeakerIndex,
        notInitialized,
    };

    static MagpieError modelFileNotFound(const std::string& name);
    static MagpieError corruptedModel(const std::string& name, const std::string& underlying);
    static MagpieError downloadFailed(const std::string& detail);
    static MagpieError invalidConstants(const std::string& detail);
    static MagpieError unsupportedLanguage(const std::string& code);
    static MagpieError tokenizerDataMissing(const std::string& language, const std::string& file);
    static MagpieError textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static MagpieError invalidNpyFile(const std::string& path, const std::string& reason);
    static MagpieError inferenceFailed(const std::string& stage, const std::string& underlying);
    static MagpieError invalidSpeakerIndex(std::int64_t index);
    static MagpieError notInitialized();

    Code code() const noexcept { return code_; }
    // The payload texts in declaration order (integers in decimal); empty for none.
    const std::vector<std::string>& payload() const noexcept { return payload_; }
    const std::string& errorDescription() const noexcept { return description_; }
    // The pointer lives in description_, so it stays valid only while this error object exists.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so errors come only from the named factories, which keep code, payload and message
    // consistent.
    MagpieError(Code code, std::vector<std::string> payload, std::string description)
        : code_(code), payload_(std::move(payload)), description_(std::move(description)) {}

    Code code_;
    std::vector<std::string> payload_;
    std::string description_;
};

}  // namespace sonavera
