/*
 * Tests of the initial echo-delay estimate that is built from echo-analysis windows under the
 * standard AEC3 policy. The tests cover the median helper, dropping windows far from the median,
 * the confidence-and-correlation weighting, the delay cap, which windows qualify, end-point drift
 * in ppm, when a fitted drift correction is given, and that a disabled policy reads no files.
 */
#include "KestovyRecordingCapture/WebRTCAEC3Alignment.hpp"

#include <gtest/gtest.h>

namespace kestovy::webrtcaec3 {
namespace {
namespace KESTOVY_UNITY_ID {

// The defaults (confidence 0.9, correlation 0.8, echo present, non-negative delay) qualify a
// window. Each case in the qualification test changes exactly one of these.
RecordingMicCleanEchoAnalysisWindow echoWindow(double start, double delay, double confidence = 0.9,
                                               double correlation = 0.8) {
    RecordingMicCleanEchoAnalysisWindow window;
    window.startTimeSeconds = start;
    window.durationSeconds = 20;
    window.estimatedDelayMilliseconds = delay;
    window.confidence = confidence;
    window.correlation = correlation;
    window.referenceGain = 0.5;
    window.hasEcho = true;
    window.usableForPassThrough = true;
    return window;
}

TEST(WebRTCAEC3AlignmentTest, OutlyingWindowIsDroppedAroundTheMedian) {
    // An even count averages the middle two: {40, 41, 42, 90} gives (41 + 42) / 2 = 41.5. Unsorted
    // input is sorted first, and an empty list gives 0.
    EXPECT_EQ(median({40, 41, 42, 90}), 41.5);
    EXPECT_EQ(median({3, 1, 2}), 2);
    EXPECT_EQ(median({}), 0);

    // The 90 ms window is dropped as an outlier even though its weight of 1.0 × 1.0 is the
    // largest. The correlation then comes from the strongest inlier (weight 0.72) and keeps its
    // negative sign.
    const std::vector<RecordingMicCleanEchoAnalysisWindow> windows{
        echoWindow(0, 40, 0.9, 0.5), echoWindow(20, 41, 0.8, -0.9), echoWindow(40, 42, 0.9, 0.5),
        echoWindow(60, 90, 1.0, 1.0)};
    const auto estimate = makeInitialAlignmentEstimate(WebRTCAEC3ProcessingPolicy::standard(), windows);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->analysisWindowCount, 4);
    EXPECT_EQ(estimate->inlierWindowCount, 3);
    // Weight is confidence × |correlation|: 0.9 × 0.5 = 0.45 and 0.8 × 0.9 = 0.72. The weighted
    // mean is 66.42 / 1.62 = 41.0, hence a stream delay of 41.
    const double w1 = 0.45, w2 = 0.72, w3 = 0.45;
    EXPECT_NEAR(estimate->estimatedDelayMilliseconds, (40 * w1 + 41 * w2 + 42 * w3) / (w1 + w2 + w3), 1e-12);
    EXPECT_EQ(estimate->streamDelayMilliseconds, 41);
    EXPECT_NEAR(estimate->meanConfidence, (0.9 + 0.8 + 0.9) / 3, 1e-12);
    // The strongest inlier (confidence × |correlation|) gives gain and correlation.
    EXPECT_EQ(estimate->correlation, -0.9);
}

TEST(WebRTCAEC3AlignmentTest, DelayIsLimitedToTheMaximum) {
    // A 300 ms delay is capped at the standard policy's 250 ms for both delay fields.
    const auto estimate =
        makeInitialAlignmentEstimate(WebRTCAEC3ProcessingPolicy::standard(), std::vector{echoWindow(0, 300)});
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->estimatedDelayMilliseconds, 250);
    EXPECT_EQ(estimate->streamDelayMilliseconds, 250);
    // A single window: neither drift nor correction.
    EXPECT_FALSE(estimate->driftPPM);
    EXPECT_FALSE(estimate->driftCorrection);
}

TEST(WebRTCAEC3AlignmentTest, UnqualifiedWindowsGiveNoEstimate) {
    auto noEcho = echoWindow(0, 40);
    noEcho.hasEcho = false;
    auto unsure = echoWindow(0, 40, 0.5);
    auto weak = echoWindow(0, 40, 0.9, 0.05);
    auto negative = echoWindow(0, -1);
    // Each window alone must yield no estimate: no echo, confidence 0.5, correlation 0.05, or a
    // negative delay.
    for (const auto& window : {noEcho, unsure, weak, negative}) {
        EXPECT_FALSE(makeInitialAlignmentEstimate(WebRTCAEC3ProcessingPolicy::standard(), std::vector{window}));
    }
}

TEST(WebRTCAEC3AlignmentTest, DriftIsCorrectedOnlyWithinItsLimits) {
    const struct {
        double spacingSeconds;
        double risePerSpacing;
        double ppm;
        bool corrected;
    } cases[] = {{40, 1.2, 30, true}, {40, 0.4, 10, false}, {10, 6, 600, false}};
    for (const auto& testCase : cases) {
        const double base = 50;
        const double spacing = testCase.spacingSeconds;
        const std::vector<RecordingMicCleanEchoAnalysisWindow> windows{
            echoWindow(0, base), echoWindow(spacing, base + testCase.risePerSpacing),
            echoWindow(2 * spacing, base + 2 * testCase.risePerSpacing)};
        const auto estimate = makeInitialAlignmentEstimate(WebRTCAEC3ProcessingPolicy::standard(), windows);
        ASSERT_TRUE(estimate);
        EXPECT_EQ(estimate->inlierWindowCount, 3);
        // Fitted when corrected, from the end points otherwise: the same figure here.
        ASSERT_TRUE(estimate->driftPPM);
        EXPECT_NEAR(*estimate->driftPPM, testCase.ppm, 1e-9);
        EXPECT_EQ(estimate->driftCorrection.has_value(), testCase.corrected) << testCase.ppm;
        if (testCase.corrected) {
            const double slope = testCase.risePerSpacing / spacing;
            // The windows start at 0, spacing and 2 × spacing, so their mean time is `spacing` and
            // the fitted intercept is the mean delay minus slope × spacing. The reference delay of
            // 51 comes from a mean delay of 51.2.
            const double meanDelay = base + testCase.risePerSpacing;
            EXPECT_NEAR(estimate->driftCorrection->delaySlopeMillisecondsPerSecond, slope, 1e-12);
            EXPECT_NEAR(estimate->driftCorrection->delayInterceptMilliseconds, meanDelay - slope * spacing, 1e-9);
            EXPECT_EQ(estimate->driftCorrection->referenceDelayMilliseconds, 51);
            EXPECT_EQ(estimate->driftCorrection->maximumCorrectionMilliseconds, 2000);
        }
    }
}

TEST(WebRTCAEC3AlignmentTest, EndPointDriftFollowsStartTimes) {
    // The windows are given out of order, and drift uses the earliest and latest start times. 0 s
    // at 50 ms to 80 s at 52 ms gives 25 ppm, and the 70 ms window in between is ignored.
    const std::vector<RecordingMicCleanEchoAnalysisWindow> windows{echoWindow(80, 52), echoWindow(0, 50),
                                                                   echoWindow(40, 70)};
    ASSERT_TRUE(estimatedDriftPPM(windows));
    EXPECT_NEAR(*estimatedDriftPPM(windows), 2.0 / 1000 / 80 * 1e6, 1e-9);
    EXPECT_FALSE(estimatedDriftPPM(std::vector{echoWindow(0, 50)}));
    // Two windows with the same start time give no drift.
    EXPECT_FALSE(estimatedDriftPPM(std::vector{echoWindow(10, 50), echoWindow(10, 60)}));
}

TEST(WebRTCAEC3AlignmentTest, DisabledAlignmentReadsNothing) {
    WebRTCAEC3ProcessingPolicy policy = WebRTCAEC3ProcessingPolicy::standard();
    policy.alignmentEnabled = false;
    // The paths do not exist. The call returns nothing, without reading them, when alignment is
    // disabled.
    EXPECT_FALSE(estimateInitialAlignment(policy, "/nonexistent/speaker.wav", "/nonexistent/mic.wav"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::webrtcaec3
