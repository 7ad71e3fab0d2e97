/*
 * Provides the computed members of a recognition result and its JSON encoding and decoding. Token
 * timings and performance metrics are nested through their own converters. The term lists go
 * through local string-array helpers. Optional members are written only when present, so a present
 * but empty list encodes as [] and survives a round trip distinct from an absent one.
 */
#include "Sonavera/Shared/ASRResult.hpp"

#include "Sonavera/Shared/JSONFields.hpp"

#include <utility>

namespace sonavera {

namespace {

// An empty vector still gives [], never an omitted key, so toJSON decides absence by the optional
// alone.
nlohmann::json stringArray(const std::vector<std::string>& values) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

std::vector<std::string> stringArrayFromJSON(const nlohmann::json& json) {
    // Rejects a non-array with the JSON library's type_error 302, worded like the library's own.
    // Without this check, iterating an object would read its values and a scalar would read as one
    // element.
    if (!json.is_array()) {
        throw nlohmann::json::type_error::create(302, "type must be array, but is " + std::string(json.type_name()),
                                                 &json);
    }
    std::vector<std::string> values;
    values.reserve(json.size());
    // Each element must be a string, or jsonfields::string throws.
    for (const auto& element : json) values.push_back(jsonfields::string(element));
    return values;
}

}  // namespace

// Both operands become float before dividing, so 30 s of audio processed in 1.5 s gives 20.0.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Passing nullopt for a list clears it on the copy rather than keeping the old list.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

nlohmann::json toJSON(const TokenTiming& timing) {
    using namespace jsonfields;
    nlohmann::json json = nlohmann::json::object();
    // The token text and id are written unchanged; only the three numbers pass through the
    // jsonfields converters.
    json["token"] = timing.token;
    json["tokenId"] = timing.tokenId;
    json["startTime"] = doubleValue(timing.startTime);
    json["endTime"] = doubleValue(timing.endTime);
    json["confidence"] = floatValue(timing.confidence);
    return json;
}

TokenTiming tokenTimingFromJSON(const nlohmann::json& json) {
    using namespace jsonfields;
    TokenTiming timing;
    timing.token = string(required(json, "token"));
    timing.tokenId = integer(required(json, "tokenId"));
    timing.startTime = number(required(json, "startTime"));
    timing.endTime = number(required(json, "endTime"));
    timing.confidence = number32(required(json, "confidence"));
    return timing;
}

nlohmann::json toJSON(const ASRResult& result) {
    using namespace jsonfields;
    nlohmann::json json = nlohmann::json::object();
    json["text"] = result.text;
    json["confidence"] = floatValue(result.confidence);
    json["duration"] = doubleValue(result.duration);
    json["processingTime"] = doubleValue(result.processingTime);
    // Engaged but empty timings are written as [], unlike an absent optional, which omits the key.
    if (result.tokenTimings) {
        nlohmann::json timings = nlohmann::json::array();
        for (const auto& timing : *result.tokenTimings) timings.push_back(toJSON(timing));
        json["tokenTimings"] = std::move(timings);
    }
    if (result.performanceMetrics) json["performanceMetrics"] = toJSON(*result.performanceMetrics);
    if (result.ctcDetectedTerms) json["ctcDetectedTerms"] = stringArray(*result.ctcDetectedTerms);
    if (result.ctcAppliedTerms) json["ctcAppliedTerms"] = stringArray(*result.ctcAppliedTerms);
    return json;
}

ASRResult asrResultFromJSON(const nlohmann::json& json) {
    using namespace jsonfields;
    ASRResult result;
    result.text = string(required(json, "text"));
    result.confidence = number32(required(json, "confidence"));
    result.duration = number(required(json, "duration"));
    result.processingTime = number(required(json, "processingTime"));
    if (const auto* timings = optional(json, "tokenTimings")) {
        // Same array check as stringArrayFromJSON, for the same reason: an object or scalar must
        // fail, not be read element by element.
        if (!timings->is_array()) {
            throw nlohmann::json::type_error::create(
                302, "type must be array, but is " + std::string(timings->type_name()), timings);
        }
        std::vector<TokenTiming> values;
        values.reserve(timings->size());
        for (const auto& element : *timings) values.push_back(tokenTimingFromJSON(element));
        result.tokenTimings = std::move(values);
    }
    if (const auto* metrics = optional(json, "performanceMetrics")) {
        // Errors in the nested metrics, such as a missing required key, propagate out of this
        // decoder.
        result.performanceMetrics = asrPerformanceMetricsFromJSON(*metrics);
    }
    // A present key holding an empty array yields an engaged, empty list.
    if (const auto* detected = optional(json, "ctcDetectedTerms")) result.ctcDetectedTerms = stringArrayFromJSON(*detected);
    if (const auto* applied = optional(json, "ctcAppliedTerms")) result.ctcAppliedTerms = stringArrayFromJSON(*applied);
    return result;
}

}  // namespace sonavera
