#pragma once

#include "KestovyRecordingCapture/MicCleanProcessing.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kestovy {

// Decides whether a microphone track carries an echo of the speaker track, how late
// and how strong, and whether the raw microphone may stand in for a cleaned one. It
// reads at most a few windows of both tracks (plus, without a level profile, one pass
// over the speaker track for its loudest stretch) and never writes.
class MicCleanEchoDetector {
public:
    explicit MicCleanEchoDetector(MicCleanEchoDetectionPolicy policy) : policy(policy) {}

    // Throws the audio reader's errors unchanged; nothing else fails.
    MicCleanEchoDetectionResult analyze(const std::filesystem::path& speakerURL,
                                        const std::filesystem::path& microphoneURL,
                                        const std::optional<RecordingAudioLevelSummary>& speakerSummary) const;

    // A verdict from the speaker's level summary alone when the speaker track is silent
    // (insufficient speaker activity); absent otherwise.
    std::optional<MicCleanEchoDetectionResult> precomputedInsufficientSpeakerActivityResult(
        const std::optional<RecordingAudioLevelSummary>& speakerSummary) const;

    // The verdict over analysed windows, in analysis order.
    static MicCleanEchoDetectionResult makeDetectionResult(std::vector<RecordingMicCleanEchoAnalysisWindow> windows);

    // The stretch one analysis looks at.
    struct AnalysisWindow {
        double startTimeSeconds = 0;
        double durationSeconds = 0;
        friend bool operator==(const AnalysisWindow&, const AnalysisWindow&) = default;
    };
    // The windows analyze() looks at for tracks of these descriptions.
    std::vector<AnalysisWindow> analysisWindows(const std::filesystem::path& speakerURL, double speakerSampleRate,
                                                std::int64_t speakerFrameCount, double microphoneSampleRate,
                                                std::int64_t microphoneFrameCount,
                                                const std::optional<RecordingAudioLevelSummary>& speakerSummary) const;
    // One window's figures from mono signals read at their own rates.
    RecordingMicCleanEchoAnalysisWindow analyzeSignals(const AnalysisWindow& window, std::span<const float> speaker,
                                                       double speakerSampleRate, std::span<const float> microphone,
                                                       double microphoneSampleRate) const;

    MicCleanEchoDetectionPolicy policy;
};

}  // namespace kestovy
