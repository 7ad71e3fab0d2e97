#pragma once

// The shared vocabulary of microphone cleaning: policies, one run's request and
// result, the echo verdict, the drift model, the backend interfaces and the peak-memory
// estimates with which callers decide whether a run may start.

#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyRecordingCapture/MicCleanProcessingError.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestovy {

// Settings of the in-process reference-subtraction fallback.
struct MicCleanProcessingPolicy {
    double maxDelaySeconds;
    double lagSearchSampleRate;
    double analysisWindowSeconds;
    double minimumCorrelation;
    double maximumGain;

    // 0.25 s, 1000 Hz, 20 s, 0.03, 1.5.
    static MicCleanProcessingPolicy standard() noexcept { return {0.25, 1000, 20, 0.03, 1.5}; }
    friend bool operator==(const MicCleanProcessingPolicy&, const MicCleanProcessingPolicy&) = default;
};

// Settings of one run of the echo-cancellation program and of its initial alignment.
struct WebRTCAEC3ProcessingPolicy {
    double processingSampleRate;              // rounded, a positive multiple of 100
    std::int64_t streamDelayMilliseconds;     // without an alignment estimate; < 0 counts as 0
    double stdoutProgressTimeoutSeconds;      // not finite or not positive: 30
    double stdinBackpressureTimeoutSeconds;   // not finite or not positive: 30
    std::int64_t stderrRingBufferMaxByteCount;
    bool alignmentEnabled;
    double alignmentMaximumDelaySeconds;
    double alignmentAnalysisSampleRate;
    double alignmentAnalysisWindowSeconds;
    double alignmentMinimumCorrelation;
    double alignmentMinimumReferenceGain;
    double alignmentMinimumSpeakerActivityRMS;
    double alignmentMinimumConfidence;
    double alignmentDelayToleranceMilliseconds;
    std::int64_t alignmentMaximumAnalysisWindowCount;
    bool alignmentDriftCorrectionEnabled;
    double alignmentMinimumDriftPPM;
    double alignmentMaximumDriftPPM;
    double alignmentMaximumDriftCorrectionSeconds;

    // The values the application runs with.
    static WebRTCAEC3ProcessingPolicy standard() noexcept {
        return {48000, 60, 30, 30, 262144, true, 0.25, 1000, 20, 0.08, 0.05, 0.002, 0.7, 15, 4, true, 20, 500, 2};
    }
    friend bool operator==(const WebRTCAEC3ProcessingPolicy&, const WebRTCAEC3ProcessingPolicy&) = default;
};

// Settings of echo detection.
struct MicCleanEchoDetectionPolicy {
    double maxDelaySeconds;
    double analysisSampleRate;
    double analysisWindowSeconds;  // at least 0.001 is used
    double minimumCorrelation;
    double minimumReferenceGain;
    double minimumSpeakerActivityRMS;
    std::int64_t maximumAnalysisWindowCount;
    // Not read by the detector: callers compare a cleaned track's echo score with this
    // fraction of the raw track's.
    double maximumResidualEchoScoreRatio;

    MicCleanEchoDetectionPolicy(double maxDelaySeconds, double analysisSampleRate, double analysisWindowSeconds,
                                double minimumCorrelation, double minimumReferenceGain,
                                double minimumSpeakerActivityRMS, std::int64_t maximumAnalysisWindowCount,
                                double maximumResidualEchoScoreRatio) noexcept
        : maxDelaySeconds(maxDelaySeconds), analysisSampleRate(analysisSampleRate),
          analysisWindowSeconds(analysisWindowSeconds), minimumCorrelation(minimumCorrelation),
          minimumReferenceGain(minimumReferenceGain), minimumSpeakerActivityRMS(minimumSpeakerActivityRMS),
          maximumAnalysisWindowCount(maximumAnalysisWindowCount),
          maximumResidualEchoScoreRatio(maximumResidualEchoScoreRatio) {}
    // Activity 0.002 and residual ratio 0.75.
    MicCleanEchoDetectionPolicy(double maxDelaySeconds, double analysisSampleRate, double analysisWindowSeconds,
                                double minimumCorrelation, double minimumReferenceGain,
                                std::int64_t maximumAnalysisWindowCount) noexcept
        : MicCleanEchoDetectionPolicy(maxDelaySeconds, analysisSampleRate, analysisWindowSeconds,
                                      minimumCorrelation, minimumReferenceGain, 0.002, maximumAnalysisWindowCount,
                                      0.75) {}

    static MicCleanEchoDetectionPolicy standard() noexcept { return {0.25, 1000, 20, 0.08, 0.05, 4}; }
    friend bool operator==(const MicCleanEchoDetectionPolicy&, const MicCleanEchoDetectionPolicy&) = default;
};

struct MicCleanProcessingRequest {
    std::filesystem::path speakerURL;     // the echo reference
    std::filesystem::path microphoneURL;  // the raw microphone track
    std::filesystem::path outputURL;      // written as a mono 16-bit PCM WAV file
    std::string relativePath;             // returned unchanged in the result
    // Called now and then on the calling thread with the share of the work done (0 to
    // 1, rising); processors that cannot tell never call it.
    std::function<void(double)> progress{};
};

struct MicCleanProcessingResult {
    std::string relativePath;
    WAVAudioInfo audioInfo;
    RecordingAudioProbeMetrics metrics;
    double estimatedDelayMilliseconds = 0;
    double referenceGain = 0;
    double correlation = 0;
    MicCleanProcessingBackend backend = MicCleanProcessingBackend::webRTCAEC3;
    std::optional<RecordingAudioLevelSummary> levelSummary;
    std::optional<std::string> diagnosticSummary;

    friend bool operator==(const MicCleanProcessingResult&, const MicCleanProcessingResult&) = default;
};

struct MicCleanEchoDetectionResult {
    bool hasEcho = false;
    double estimatedDelayMilliseconds = 0;  // of the selected window, 0 when none
    double referenceGain = 0;
    double correlation = 0;
    // No echo was found in a window active enough to judge: the raw track may stand in.
    bool passThroughAllowed = false;
    std::optional<RecordingMicCleanEchoAnalysisMetadata> analysisMetadata;

    MicCleanEchoDetectionResult(bool hasEcho, double estimatedDelayMilliseconds, double referenceGain,
                                double correlation, bool passThroughAllowed,
                                std::optional<RecordingMicCleanEchoAnalysisMetadata> analysisMetadata)
        : hasEcho(hasEcho), estimatedDelayMilliseconds(estimatedDelayMilliseconds), referenceGain(referenceGain),
          correlation(correlation), passThroughAllowed(passThroughAllowed),
          analysisMetadata(std::move(analysisMetadata)) {}
    // Pass-through allowed exactly when there is no echo; no metadata.
    MicCleanEchoDetectionResult(bool hasEcho, double estimatedDelayMilliseconds, double referenceGain,
                                double correlation)
        : MicCleanEchoDetectionResult(hasEcho, estimatedDelayMilliseconds, referenceGain, correlation, !hasEcho,
                                      std::nullopt) {}

    friend bool operator==(const MicCleanEchoDetectionResult&, const MicCleanEchoDetectionResult&) = default;
};

// The speaker-to-microphone delay as a straight line over time (milliseconds).
struct MicCleanAlignmentDriftCorrection {
    double delayInterceptMilliseconds = 0;       // predicted delay at time 0
    double delaySlopeMillisecondsPerSecond = 0;
    double referenceDelayMilliseconds = 0;       // the delay the program is told to expect
    double maximumCorrectionMilliseconds = 0;    // bound of a correction, both signs

    friend bool operator==(const MicCleanAlignmentDriftCorrection&, const MicCleanAlignmentDriftCorrection&) = default;
};

// A cleaning backend. process() blocks until the run ends; it returns having written
// outputURL, or throws MicCleanProcessingError or the audio layer's own errors. After a
// failure the output may exist in any state: callers write to a temporary place.
class MicCleanProcessing {
public:
    virtual ~MicCleanProcessing() = default;
    virtual MicCleanProcessingResult process(const MicCleanProcessingRequest& request) const = 0;
};

// The peak bytes a backend holds for tracks so described (only sampleRate,
// channelCount and frameCount are read). Never fails; saturates at INT64_MAX.
class MicCleanProcessingMemoryEstimating {
public:
    virtual ~MicCleanProcessingMemoryEstimating() = default;
    virtual std::int64_t estimatedPeakMemoryByteCount(const WAVAudioInfo& speaker,
                                                      const WAVAudioInfo& microphone) const = 0;
};

// Peak-memory formulas. A rate or duration is usable when finite and above 0; a
// negative frame count makes its terms 0; a channel count of 0 or less counts as 1;
// every product and sum saturates at INT64_MAX.
namespace MicCleanMemoryEstimate {

struct WebRTCStreamingBudget {
    std::int64_t sourceReadBytes = 0;        // one second of each source, interleaved
    std::int64_t sourceMonoBytes = 0;        // the same mixed to mono
    std::int64_t processingSecondBytes = 0;  // one second of both signals at the processing rate
    std::int64_t alignmentBytes = 0;         // the alignment analysis window of both tracks
    std::int64_t speakerFrameBytes = 0;
    std::int64_t microphoneFrameBytes = 0;
    std::int64_t packetBytes = 0;
    std::int64_t pipeBytes = 0;              // 131,072
    std::int64_t stderrRingBytes = 0;
    std::int64_t outputFrameBytes = 0;
    std::int64_t fixedOverheadBytes = 0;     // 8,000,000

    std::int64_t peakByteCount() const noexcept;
};

std::int64_t estimatedFrameCount(double durationSeconds, double sampleRate) noexcept;
std::int64_t webRTCSourceReadFrameCount(double sourceSampleRate, double targetSampleRate,
                                        std::int64_t targetFrameCount) noexcept;
std::int64_t referenceSubtractionPeakByteCount(const WAVAudioInfo& speaker, const WAVAudioInfo& microphone) noexcept;
std::int64_t conservativeFullBufferPeakByteCount(const WAVAudioInfo& speaker, const WAVAudioInfo& microphone,
                                                 double processingSampleRate) noexcept;
WebRTCStreamingBudget webRTCStreamingBudget(const WAVAudioInfo& speaker, const WAVAudioInfo& microphone,
                                            double processingSampleRate, double alignmentWindowSeconds,
                                            double alignmentAnalysisSampleRate,
                                            std::int64_t stderrRingBufferMaxByteCount) noexcept;

}  // namespace MicCleanMemoryEstimate

}  // namespace kestovy
