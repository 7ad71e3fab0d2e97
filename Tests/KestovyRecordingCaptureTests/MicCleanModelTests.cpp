/*
 * Tests for the mic-clean model types and memory estimates. They pin down the exact error texts
 * and equality, the defaults filled in by short constructors, the WebRTC AEC3 estimate that stays
 * fixed at any length, and the per-frame estimate of reference subtraction. They also check the
 * frame-count helpers, including how they behave on zero, NaN, negative and overflowing input.
 */
#include "KestovyRecordingCapture/MicCleanProcessing.hpp"
#include "KestovyRecordingCapture/ReferenceSubtractionMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Used as a frame count to probe saturation at the top of the signed 64-bit range.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Builds a track info from rate, channels and frames, with the other fields fixed at 16, false and
// 0.
WAVAudioInfo track(double rate, std::int64_t channels, std::int64_t frames) {
    return {rate, channels, 16, frames, false, 0};
}

// Each factory must give its exact text. Sample rates are printed with one decimal, and NaN is
// printed as "nan".
TEST(MicCleanProcessingErrorTest, DescriptionsAreTheExactTexts) {
    const struct {
        MicCleanProcessingError error;
        const char* text;
    } cases[] = {
        {MicCleanProcessingError::invalidSampleRate(0), "Invalid microphone sample rate: 0.0"},
        {MicCleanProcessingError::invalidSampleRate(44100), "Invalid microphone sample rate: 44100.0"},
        {MicCleanProcessingError::invalidSampleRate(std::nan("")), "Invalid microphone sample rate: nan"},
        {MicCleanProcessingError::helperFailed("exit 3"), "WebRTC AEC3 helper failed: exit 3"},
        {MicCleanProcessingError::emptyMicrophoneAudio(), "Microphone audio is empty."},
        {MicCleanProcessingError::emptySpeakerAudio(), "Speaker reference audio is empty."},
        {MicCleanProcessingError::helperUnavailable(), "WebRTC AEC3 helper is unavailable."},
        {MicCleanProcessingError::invalidHelperOutput(), "WebRTC AEC3 helper output is invalid."},
        {MicCleanProcessingError::invalidOutput(), "Mic-clean output is invalid."},
    };
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
    // Errors compare equal only when the case and the carried text both match.
    EXPECT_EQ(MicCleanProcessingError::helperFailed("a"), MicCleanProcessingError::helperFailed("a"));
    EXPECT_FALSE(MicCleanProcessingError::helperFailed("a") == MicCleanProcessingError::helperFailed("b"));
}

TEST(MicCleanModelTest, ShortInitializersFillTheDocumentedDefaults) {
    // The six-argument form leaves the minimum speaker RMS and the residual ratio at their
    // defaults, and the result must equal standard().
    const MicCleanEchoDetectionPolicy policy(0.25, 1000, 20, 0.08, 0.05, 4);
    EXPECT_EQ(policy.minimumSpeakerActivityRMS, 0.002);
    EXPECT_EQ(policy.maximumResidualEchoScoreRatio, 0.75);
    EXPECT_EQ(policy, MicCleanEchoDetectionPolicy::standard());

    // In both cases shown, the four-argument result allows pass-through exactly when no echo was
    // found, and it carries no analysis metadata.
    const MicCleanEchoDetectionResult noEcho(false, 0, 0, 0);
    EXPECT_TRUE(noEcho.passThroughAllowed);
    EXPECT_FALSE(noEcho.analysisMetadata);
    const MicCleanEchoDetectionResult echo(true, 5, 0.5, 0.9);
    EXPECT_FALSE(echo.passThroughAllowed);
}

TEST(MicCleanMemoryEstimateTest, StreamingBudgetDoesNotGrowWithLength) {
    // The helper provider returns nothing, so estimating memory needs no helper program.
    const WebRTCAEC3MicCleanProcessor processor(WebRTCAEC3ProcessingPolicy::standard(), [] { return std::nullopt; });
    // One second, one hour and the largest count all give the same figure, so the estimate does
    // not scale with length.
    for (std::int64_t frames : {std::int64_t{48000}, std::int64_t{172800000}, int64Max}) {
        EXPECT_EQ(processor.estimatedPeakMemoryByteCount(track(48000, 2, frames), track(48000, 1, frames)), 29348836)
            << frames;
    }
}

TEST(MicCleanMemoryEstimateTest, ReferenceSubtractionNeedsTwentyEightBytesPerFrame) {
    const ReferenceSubtractionMicCleanProcessor processor(MicCleanProcessingPolicy::standard());
    // One hour at 48 kHz is 172,800,000 frames, and 172,800,000 × 28 = 4,838,400,000 bytes; 1,000
    // frames give 28,000.
    const std::int64_t hour = 48000LL * 3600;
    EXPECT_EQ(processor.estimatedPeakMemoryByteCount(track(48000, 2, hour), track(48000, 1, hour)), 4838400000);
    EXPECT_EQ(processor.estimatedPeakMemoryByteCount(track(48000, 2, 1000), track(48000, 1, 1000)), 28000);
    // A negative count contributes nothing; 0 channels count as one.
    EXPECT_EQ(processor.estimatedPeakMemoryByteCount(track(48000, 2, -1), track(48000, 0, 10)), 160);
    // Near the top of the range the estimate saturates instead of wrapping negative.
    EXPECT_EQ(processor.estimatedPeakMemoryByteCount(track(48000, 2, int64Max - 5), track(48000, 1, 1)), int64Max);
    // Each product alone fits in range, but the total would overflow; the result is clamped to
    // int64Max.
    EXPECT_EQ(processor.estimatedPeakMemoryByteCount(track(48000, 1, int64Max / 4), track(48000, 1, int64Max / 4)),
              int64Max);
}

TEST(MicCleanMemoryEstimateTest, FrameCountFormulas) {
    using namespace MicCleanMemoryEstimate;
    // A zero duration or zero rate gives zero frames. 1.5 s at 44.1 kHz gives 66,150 frames.
    EXPECT_EQ(estimatedFrameCount(0, 48000), 0);
    EXPECT_EQ(estimatedFrameCount(1, 0), 0);
    EXPECT_EQ(estimatedFrameCount(1.5, 44100), 66150);
    // NaN gives zero frames, and a huge duration saturates at int64Max rather than overflowing.
    EXPECT_EQ(estimatedFrameCount(std::nan(""), 44100), 0);
    EXPECT_EQ(estimatedFrameCount(1e300, 48000), int64Max);
    // The read count for a source rate includes a small margin beyond the rate-scaled count
    // (44,102 for 48,000 target frames from 44.1 kHz). A zero rate or count gives zero.
    EXPECT_EQ(webRTCSourceReadFrameCount(48000, 48000, 1), 2);
    EXPECT_EQ(webRTCSourceReadFrameCount(44100, 48000, 48000), 44102);
    EXPECT_EQ(webRTCSourceReadFrameCount(44100, 48000, 0), 0);
    EXPECT_EQ(webRTCSourceReadFrameCount(0, 48000, 10), 0);

    // Conservative figure: three float and three 16-bit buffers at the highest rate.
    EXPECT_EQ(conservativeFullBufferPeakByteCount(track(48000, 2, 48000), track(16000, 1, 16000), 48000),
              4 * 48000 * 2 + 4 * 16000 + 4 * 48000 + 4 * 16000 + 18 * 48000);
    // Zero rates and zero frames give a zero estimate.
    EXPECT_EQ(conservativeFullBufferPeakByteCount(track(0, 1, 0), track(0, 1, 0), 0), 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
