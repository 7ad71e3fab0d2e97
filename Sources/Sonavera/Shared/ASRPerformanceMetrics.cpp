/*
 * Formats one run's performance metrics as readable text and converts them to and from JSON. The
 * JSON conversion goes through the shared jsonfields helpers. The optional GPU figure is written
 * only when present and is read back as absent when missing.
 */
#include "Sonavera/Shared/ASRPerformanceMetrics.hpp"

#include "Host/Text/NumberText.hpp"
#include "Sonavera/Shared/JSONFields.hpp"

namespace sonavera {

std::string ASRPerformanceMetrics::summary() const {
    using host::Text::formatFixed;
    // Times show three decimals; RTFx, memory and GPU show one. For example, 0.1234 s prints as
    // "0.123s".
    std::string text = "Performance Metrics:\n- Preprocessor: " + formatFixed(preprocessorTime, 3);
    text += "s\n- Encoder: " + formatFixed(encoderTime, 3);
    text += "s\n- Decoder: " + formatFixed(decoderTime, 3);
    text += "s\n- Total: " + formatFixed(totalProcessingTime, 3);
    text += "s\n- RTFx: " + formatFixed(rtfx, 1);
    text += "x real-time\n- Peak Memory: " + formatFixed(peakMemoryMB, 1);
    text += " MB\n- GPU Utilization: ";
    // An absent measurement prints "N/A" with no percent sign.
    text += gpuUtilization ? formatFixed(*gpuUtilization, 1) + "%" : "N/A";
    return text;
}

nlohmann::json toJSON(const ASRPerformanceMetrics& metrics) {
    using namespace jsonfields;
    nlohmann::json json = nlohmann::json::object();
    json["preprocessorTime"] = doubleValue(metrics.preprocessorTime);
    json["encoderTime"] = doubleValue(metrics.encoderTime);
    json["decoderTime"] = doubleValue(metrics.decoderTime);
    json["totalProcessingTime"] = doubleValue(metrics.totalProcessingTime);
    json["rtfx"] = floatValue(metrics.rtfx);
    json["peakMemoryMB"] = floatValue(metrics.peakMemoryMB);
    // Omitting the key for an absent value lets decoding restore nullopt, so a round trip compares
    // equal.
    if (metrics.gpuUtilization) json["gpuUtilization"] = floatValue(*metrics.gpuUtilization);
    return json;
}

ASRPerformanceMetrics asrPerformanceMetricsFromJSON(const nlohmann::json& json) {
    using namespace jsonfields;
    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = number(required(json, "preprocessorTime"));
    metrics.encoderTime = number(required(json, "encoderTime"));
    metrics.decoderTime = number(required(json, "decoderTime"));
    metrics.totalProcessingTime = number(required(json, "totalProcessingTime"));
    // The two 32-bit fields are read back through number32, matching floatValue on the way out.
    metrics.rtfx = number32(required(json, "rtfx"));
    metrics.peakMemoryMB = number32(required(json, "peakMemoryMB"));
    // optional yields null for a missing key, which leaves gpuUtilization empty.
    if (const auto* gpu = optional(json, "gpuUtilization")) metrics.gpuUtilization = number32(*gpu);
    return metrics;
}

}  // namespace sonavera
