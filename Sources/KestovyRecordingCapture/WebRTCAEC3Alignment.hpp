#pragma once

// The echo-cancellation run's initial alignment: the stream delay it hands the program
// and a straight-line model of the delay over time from echo-detection windows that
// agree about a clear echo.

#include "KestovyRecordingCapture/MicCleanProcessing.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kestovy::webrtcaec3 {

struct InitialAlignmentEstimate {
    double estimatedDelayMilliseconds = 0;  // weighted delay of the kept windows, in [0, maximum delay]
    std::int64_t streamDelayMilliseconds = 0;
    double referenceGain = 0;  // of the kept window with the highest confidence × |correlation|
    double correlation = 0;
    double meanConfidence = 0;
    std::int64_t analysisWindowCount = 0;
    std::int64_t inlierWindowCount = 0;
    std::optional<double> driftPPM;
    std::optional<MicCleanAlignmentDriftCorrection> driftCorrection;  // only when the correction applies

    friend bool operator==(const InitialAlignmentEstimate&, const InitialAlignmentEstimate&) = default;
};

// Absent when alignment is disabled (nothing is read), or no window qualifies. Throws
// the audio reader's errors unchanged.
std::optional<InitialAlignmentEstimate> estimateInitialAlignment(const WebRTCAEC3ProcessingPolicy& policy,
                                                                 const std::filesystem::path& speakerURL,
                                                                 const std::filesystem::path& microphoneURL);
std::optional<InitialAlignmentEstimate> makeInitialAlignmentEstimate(
    const WebRTCAEC3ProcessingPolicy& policy, std::span<const RecordingMicCleanEchoAnalysisWindow> windows);
// (last delay − first delay) per second of start time, in ppm, by start time.
std::optional<double> estimatedDriftPPM(std::span<const RecordingMicCleanEchoAnalysisWindow> windows);
// 0 for an empty list.
double median(std::vector<double> values);

}  // namespace kestovy::webrtcaec3
