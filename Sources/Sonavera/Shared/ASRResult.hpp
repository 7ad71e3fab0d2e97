#pragma once

#include "Sonavera/Shared/ASRPerformanceMetrics.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

// One emitted token with its place in the audio (seconds from the start).
struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

// The result of one recognition run, as every engine returns it.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio recognised
    double processingTime = 0;  // seconds the recognition took
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // duration / processingTime in 32-bit arithmetic, unguarded: +inf for a zero
    // processing time (NaN when the duration is zero too).
    float rtfx() const;

    // A copy with the rescored text and both term lists replaced (absent ones too);
    // everything else carried over.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    friend bool operator==(const ASRResult&, const ASRResult&) = default;
};

// Keys are the field names; optional fields are written only when present and read
// as absent when missing or null. Decoding throws the JSON library's error for a
// missing required key or a value of the wrong type; unknown keys are ignored.
nlohmann::json toJSON(const TokenTiming& timing);
TokenTiming tokenTimingFromJSON(const nlohmann::json& json);
nlohmann::json toJSON(const ASRResult& result);
ASRResult asrResultFromJSON(const nlohmann::json& json);

}  // namespace sonavera
