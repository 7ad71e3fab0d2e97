/*
 * Checks how MicCleanEchoDetector looks for the speaker track's echo in the microphone track,
 * window by window, and combines the windows into one verdict: echo found, pass-through allowed,
 * or neither because the speaker was too quiet to judge. analyze reads both WAV files.
 * analysisWindows picks the windows, adding the speaker's loudest block either from a level
 * profile or by reading the file. precomputedInsufficientSpeakerActivityResult can settle a silent
 * speaker from its level summary alone, and makeDetectionResult turns window findings into the
 * verdict and chooses the window it reports.
 */
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"

#include "KestovyRecordingCaptureTests/MicCleanTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::delayed;
using test::noise;
using test::writeWAV;

using Window = MicCleanEchoDetector::AnalysisWindow;

TEST(MicCleanEchoDetectorTest, ExactCopyDelayedBy120MillisecondsIsAnEchoInEveryWindow) {
    test::TempDirectory folder;
    const double rate = 8000;
    const std::vector<float> speaker = noise(30 * 8000, 0.3f);
    writeWAV(folder / "speaker.wav", rate, 1, speaker);
    // 960 frames at 8 kHz is 120 ms; a gain of 1 makes the microphone an exact delayed copy, so
    // correlation, gain and every window's confidence come out at 1.
    writeWAV(folder / "mic.wav", rate, 1, delayed(speaker, 960, 1.0f));

    const MicCleanEchoDetectionResult result = MicCleanEchoDetector(MicCleanEchoDetectionPolicy::standard())
                                                   .analyze(folder / "speaker.wav", folder / "mic.wav", std::nullopt);
    EXPECT_TRUE(result.hasEcho);
    EXPECT_FALSE(result.passThroughAllowed);
    EXPECT_DOUBLE_EQ(result.estimatedDelayMilliseconds, 120);
    EXPECT_NEAR(result.referenceGain, 1, 1e-9);
    EXPECT_NEAR(result.correlation, 1, 1e-9);
    ASSERT_TRUE(result.analysisMetadata);
    EXPECT_EQ(result.analysisMetadata->selectedWindowIndex, 0);
    EXPECT_FALSE(result.analysisMetadata->decisionReason);
    // 30 s of audio yields at least three windows.
    ASSERT_GE(result.analysisMetadata->windows.size(), 3u);
    for (const auto& window : result.analysisMetadata->windows) {
        EXPECT_TRUE(window.hasEcho);
        EXPECT_DOUBLE_EQ(window.estimatedDelayMilliseconds, 120);
        EXPECT_NEAR(window.confidence, 1, 1e-12);
    }
}

TEST(MicCleanEchoDetectorTest, SilentSpeakerCannotDecide) {
    test::TempDirectory folder;
    // The speaker may have two channels while the microphone has one.
    writeWAV(folder / "speaker.wav", 8000, 2, std::vector<float>(2 * 30 * 8000, 0.0f));
    writeWAV(folder / "mic.wav", 8000, 1, noise(30 * 8000, 0.3f));

    const MicCleanEchoDetectionResult result = MicCleanEchoDetector(MicCleanEchoDetectionPolicy::standard())
                                                   .analyze(folder / "speaker.wav", folder / "mic.wav", std::nullopt);
    EXPECT_FALSE(result.hasEcho);
    EXPECT_FALSE(result.passThroughAllowed);
    ASSERT_TRUE(result.analysisMetadata);
    EXPECT_EQ(result.analysisMetadata->decisionReason, RecordingMicCleanProcessingReasonCode::insufficientSpeakerActivity);
    // No window of a silent speaker can vouch for pass-through.
    for (const auto& window : result.analysisMetadata->windows) EXPECT_FALSE(window.usableForPassThrough);
}

TEST(MicCleanEchoDetectorTest, UnrelatedActiveSignalsAllowPassThrough) {
    test::TempDirectory folder;
    // Seeds 7 and 8 give two unrelated noises: both are active and there is no echo, so
    // pass-through is allowed.
    writeWAV(folder / "speaker.wav", 8000, 1, noise(5 * 8000, 0.3f, 7));
    writeWAV(folder / "mic.wav", 8000, 1, noise(5 * 8000, 0.3f, 8));

    const MicCleanEchoDetectionResult result = MicCleanEchoDetector(MicCleanEchoDetectionPolicy::standard())
                                                   .analyze(folder / "speaker.wav", folder / "mic.wav", std::nullopt);
    EXPECT_FALSE(result.hasEcho);
    EXPECT_TRUE(result.passThroughAllowed);
    ASSERT_TRUE(result.analysisMetadata);
    // Shorter than one window: a single window from 0.
    ASSERT_EQ(result.analysisMetadata->windows.size(), 1u);
    EXPECT_EQ(result.analysisMetadata->windows[0].startTimeSeconds, 0);
    EXPECT_EQ(result.analysisMetadata->decisionReason, RecordingMicCleanProcessingReasonCode::noEchoDetected);
}

// One bucket per second at the given rate, all at RMS 0.1 except loudSecond, which is at 0.9.
RecordingAudioLevelSummary profileWithLoudBlock(double rate, std::int64_t seconds, std::int64_t loudSecond) {
    RecordingAudioLevelSummary summary;
    summary.sampleRate = rate;
    summary.frameCount = static_cast<std::int64_t>(rate) * seconds;
    RecordingAudioLevelProfile profile;
    for (std::int64_t second = 0; second < seconds; ++second) {
        RecordingAudioLevelBucket bucket;
        bucket.startFrame = second * static_cast<std::int64_t>(rate);
        bucket.frameCount = static_cast<std::int64_t>(rate);
        bucket.rms = second == loudSecond ? 0.9 : 0.1;
        profile.buckets.push_back(bucket);
    }
    summary.levelProfile = profile;
    return summary;
}

TEST(MicCleanEchoDetectorTest, WindowsOfA100SecondRecordingAddTheLoudestBlock) {
    const MicCleanEchoDetector detector(MicCleanEchoDetectionPolicy::standard());
    const double rate = 1000;
    const std::int64_t frames = 100 * 1000;
    // Windows are (start, duration) in seconds: 20 s at 0, 40 and 80, plus the 20 s block holding
    // the loudest second. Loud second 25 therefore adds (20, 20), while seconds 45 and 95 fall in
    // blocks that already start at 40 and 80.
    const struct {
        std::int64_t loudSecond;
        std::vector<Window> windows;
    } cases[] = {
        {25, {{0, 20}, {40, 20}, {80, 20}, {20, 20}}},
        {45, {{0, 20}, {40, 20}, {80, 20}}},  // the loudest block starts at 40: no second window there
        {95, {{0, 20}, {40, 20}, {80, 20}}},  // the last block starts at the latest start, already taken
    };
    for (const auto& testCase : cases) {
        // With a profile given, the /nonexistent path is never read.
        EXPECT_EQ(detector.analysisWindows("/nonexistent", rate, frames, rate, frames,
                                           profileWithLoudBlock(rate, 100, testCase.loudSecond)),
                  testCase.windows)
            << testCase.loudSecond;
    }

    // Without a profile the speaker track is read for its loudest block.
    test::TempDirectory folder;
    std::vector<float> speaker = noise(frames, 0.05f);
    // Samples 60000 to 60999 are the 61st second, made ten times louder, so the block from 60 s is
    // added.
    for (std::int64_t i = 60000; i < 61000; ++i) speaker[static_cast<std::size_t>(i)] *= 10;
    writeWAV(folder / "speaker.wav", rate, 1, speaker);
    EXPECT_EQ(detector.analysisWindows(folder / "speaker.wav", rate, frames, rate, frames, std::nullopt),
              (std::vector<Window>{{0, 20}, {40, 20}, {80, 20}, {60, 20}}));

    // One window or a recording no longer than a window: the single window (0, w).
    EXPECT_EQ(detector.analysisWindows("/nonexistent", rate, 15000, rate, 15000, std::nullopt),
              (std::vector<Window>{{0, 20}}));
}

TEST(MicCleanEchoDetectorTest, SilentSummaryGivesAnEarlyVerdictOnlyWhenItIsConclusive) {
    const MicCleanEchoDetector detector(MicCleanEchoDetectionPolicy::standard());
    // Quiet on every measure, with no active duration set.
    RecordingAudioLevelSummary summary;
    summary.frameCount = 480000;
    summary.durationSeconds = 10;
    summary.overallRMS = 0.0005;
    summary.activeRMS = 0.001;
    summary.peak = 0.0015;

    // The verdict carries a single window covering the whole 10 s, with the summary's active RMS
    // as its speaker activity.
    const auto verdict = detector.precomputedInsufficientSpeakerActivityResult(summary);
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->hasEcho);
    EXPECT_FALSE(verdict->passThroughAllowed);
    ASSERT_TRUE(verdict->analysisMetadata);
    ASSERT_EQ(verdict->analysisMetadata->windows.size(), 1u);
    EXPECT_EQ(verdict->analysisMetadata->windows[0].durationSeconds, 10);
    EXPECT_EQ(verdict->analysisMetadata->windows[0].speakerActivityRMS, 0.001);
    EXPECT_EQ(verdict->analysisMetadata->selectedWindowIndex, 0);
    EXPECT_EQ(verdict->analysisMetadata->decisionReason,
              RecordingMicCleanProcessingReasonCode::insufficientSpeakerActivity);

    RecordingAudioLevelSummary empty = summary;
    empty.frameCount = 0;
    RecordingAudioLevelSummary active = summary;
    active.activeDurationSeconds = 0.5;
    RecordingAudioLevelSummary loudPeak = summary;
    loudPeak.peak = 0.5;
    // No frames, any active duration, or a loud peak each make the summary inconclusive, and so
    // does having no summary; in those cases no early verdict is given.
    for (const auto& inconclusive : {empty, active, loudPeak}) {
        EXPECT_FALSE(detector.precomputedInsufficientSpeakerActivityResult(inconclusive));
    }
    EXPECT_FALSE(detector.precomputedInsufficientSpeakerActivityResult(std::nullopt));
}

// Builds a window finding; the gain is half the correlation only so that the two differ.
RecordingMicCleanEchoAnalysisWindow window(double correlation, bool hasEcho, bool usable) {
    RecordingMicCleanEchoAnalysisWindow result;
    result.correlation = correlation;
    result.referenceGain = correlation / 2;
    result.estimatedDelayMilliseconds = 10;
    result.hasEcho = hasEcho;
    result.usableForPassThrough = usable;
    return result;
}

TEST(MicCleanEchoDetectorTest, VerdictSelectsTheDecisiveWindow) {
    using Reason = RecordingMicCleanProcessingReasonCode;
    // passThroughAllowed holds only where no window has an echo and some window is usable, and an
    // empty list gives insufficientSpeakerActivity with nothing selected. In the echo case window
    // 1 is reported even though window 2 correlates more. In the pass-through case usable window 1
    // at -0.3 is chosen over 0.1 and over the unusable 0.9. With nothing usable, 0.4 at index 1 is
    // chosen.
    const struct {
        std::vector<RecordingMicCleanEchoAnalysisWindow> windows;
        bool hasEcho;
        bool passThrough;
        std::optional<std::int64_t> selected;
        std::optional<Reason> reason;
    } cases[] = {
        {{}, false, false, std::nullopt, Reason::insufficientSpeakerActivity},
        {{window(0.9, false, true), window(0.2, true, true), window(0.5, true, true)}, true, false, 1, std::nullopt},
        {{window(0.1, false, true), window(-0.3, false, true), window(0.9, false, false)}, false, true, 1,
         Reason::noEchoDetected},
        {{window(0.1, false, false), window(0.4, false, false), window(-0.4, false, false)}, false, false, 1,
         Reason::insufficientSpeakerActivity},
    };
    for (const auto& testCase : cases) {
        const MicCleanEchoDetectionResult result = MicCleanEchoDetector::makeDetectionResult(testCase.windows);
        EXPECT_EQ(result.hasEcho, testCase.hasEcho);
        EXPECT_EQ(result.passThroughAllowed, testCase.passThrough);
        ASSERT_TRUE(result.analysisMetadata);
        EXPECT_EQ(result.analysisMetadata->selectedWindowIndex, testCase.selected);
        EXPECT_EQ(result.analysisMetadata->decisionReason, testCase.reason);
        EXPECT_EQ(result.analysisMetadata->windows, testCase.windows);
        if (testCase.selected) {
            // The reported correlation is the selected window's.
            EXPECT_EQ(result.correlation, testCase.windows[static_cast<std::size_t>(*testCase.selected)].correlation);
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
