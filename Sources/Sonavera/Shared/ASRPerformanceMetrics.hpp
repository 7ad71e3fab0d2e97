#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace sonavera {

// Stage timings (seconds) and memory figures of one recognition run.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;  // percent; absent when not measured

    // Eight lines without a final line feed, "Performance Metrics:" first and
    // "- GPU Utilization: 45.0%" (or "N/A") last.
    std::string summary() const;

    friend bool operator==(const ASRPerformanceMetrics&, const ASRPerformanceMetrics&) = default;
};

// Keys are the field names; "gpuUtilization" only when present. Decoding throws the
// JSON library's error for a missing required key or a value of the wrong type;
// encoding throws it for a number that is not finite.
nlohmann::json toJSON(const ASRPerformanceMetrics& metrics);
ASRPerformanceMetrics asrPerformanceMetricsFromJSON(const nlohmann::json& json);

}  // namespace sonavera
