/*
 * Tests for the three mic-clean processors. The WebRTC AEC3 processor is run against a stub helper
 * program to check helper trust, error order, 10 ms frame alignment, delay estimation and the
 * summary text. Reference subtraction is checked for removing a delayed scaled copy, leaving weak
 * correlation alone and capping its gain. The fallback processor is checked for switching to
 * subtraction when the primary fails, but only within its memory limit.
 */
#include "KestovyRecordingCapture/FallbackMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/ReferenceSubtractionMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3HelperLocator.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"

#include "KestovyRecordingCaptureTests/MicCleanTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::delayed;
using test::noise;
using test::writeWAV;

// Runs the processor and returns the thrown exception's what() text, or "(no failure)" if nothing
// was thrown.
std::string failureText(const MicCleanProcessing& processor, const MicCleanProcessingRequest& request) {
    try {
        processor.process(request);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

class MicCleanProcessorTest : public test::NoLeftoversTest {
protected:
    MicCleanProcessingRequest request() const {
        // Speaker, microphone and output paths in the temp folder, plus the relative output path.
        return {folder_ / "speaker.wav", folder_ / "mic.wav", folder_ / "mic-clean.wav", "mic-clean.wav"};
    }
    // Copies the stub path into the provider, so every lookup returns the same helper for the
    // given mode.
    WebRTCAEC3MicCleanProcessor stubProcessor(const std::string& mode) const {
        const std::filesystem::path helper = test::stubHelper(folder_.path(), mode);
        return WebRTCAEC3MicCleanProcessor(WebRTCAEC3ProcessingPolicy::standard(), [helper] { return helper; });
    }

    test::TempDirectory folder_;
};

TEST_F(MicCleanProcessorTest, UntrustedOrMissingProgramIsUnavailableBeforeAnyTrackIsRead) {
    const std::filesystem::path writable = folder_ / "writable-helper";
    std::filesystem::copy_file(std::filesystem::path(KESTOVY_BINARY_DIR) / "tests" / "webrtc-aec3-stub", writable);
    ::chmod(writable.c_str(), 0777);
    const std::filesystem::path notExecutable = folder_ / "plain-file";
    test::writeFile(notExecutable, "x");
    // No path, a relative path, a missing file, a world-writable copy, a non-executable file and a
    // directory must each count as unavailable.
    const std::optional<std::filesystem::path> providers[] = {
        std::nullopt, std::filesystem::path("relative/webrtc-aec3-helper"), folder_ / "missing", writable,
        notExecutable, folder_.path()};
    // The tracks do not exist: any read would fail differently.
    for (const auto& helper : providers) {
        const WebRTCAEC3MicCleanProcessor processor(WebRTCAEC3ProcessingPolicy::standard(), [helper] { return helper; });
        // No track was written, so getting this message rather than a read error shows the helper
        // is checked first.
        EXPECT_EQ(failureText(processor, request()), "WebRTC AEC3 helper is unavailable.");
    }
    // The stub made by the test support passes the trust check.
    EXPECT_TRUE(WebRTCAEC3HelperLocator::isTrustedExecutable(test::stubHelper(folder_.path(), "echo")));
}

TEST_F(MicCleanProcessorTest, InstalledProgramIsFoundBesideTheExecutable) {
    // Test programs live in <build>/tests, so the prefix is the build folder.
    EXPECT_EQ(WebRTCAEC3HelperLocator::defaultHelperURL(),
              std::filesystem::path(KESTOVY_BINARY_DIR) / "libexec" / "kestovy" / "webrtc-aec3-helper");
}

TEST_F(MicCleanProcessorTest, EmptyOrRatelessTracksFailInOrder) {
    const WebRTCAEC3MicCleanProcessor processor = stubProcessor("echo");
    writeWAV(folder_ / "speaker.wav", 48000, 1, {});
    writeWAV(folder_ / "mic.wav", 48000, 1, {});
    // The microphone is checked before the speaker, so with both empty the microphone error wins.
    EXPECT_EQ(failureText(processor, request()), "Microphone audio is empty.");
    writeWAV(folder_ / "mic.wav", 48000, 1, noise(4800, 0.2f));
    // 4,800 frames (0.1 s at 48 kHz) make the microphone valid, which exposes the speaker check.
    EXPECT_EQ(failureText(processor, request()), "Speaker reference audio is empty.");
}

TEST_F(MicCleanProcessorTest, FrameCountsAlignToTenMilliseconds) {
    // At 48 kHz, 10 ms is 480 frames. 480,000 is already aligned, while 48,001 rounds up to 101 ×
    // 480 = 48,480.
    EXPECT_EQ(WebRTCAEC3MicCleanProcessor::alignUpToTenMilliseconds(480000, 48000), 480000);
    EXPECT_EQ(WebRTCAEC3MicCleanProcessor::alignUpToTenMilliseconds(48001, 48000), 48480);
    EXPECT_EQ(WebRTCAEC3MicCleanProcessor::alignUpToTenMilliseconds(0, 48000), 0);
    // At 50 Hz a 10 ms block is under one frame, so the count is left as it is.
    EXPECT_EQ(WebRTCAEC3MicCleanProcessor::alignUpToTenMilliseconds(7, 50), 7);
    // Rounding up near the top of the range saturates instead of overflowing.
    EXPECT_EQ(WebRTCAEC3MicCleanProcessor::alignUpToTenMilliseconds(std::numeric_limits<std::int64_t>::max() - 1, 48000),
              std::numeric_limits<std::int64_t>::max());

    // 44,101 frames at 44.1 kHz are 48,001 frames at 48 kHz, fed as 48,480.
    writeWAV(folder_ / "speaker.wav", 44100, 2, std::vector<float>(2 * 44101, 0.0f));
    writeWAV(folder_ / "mic.wav", 44100, 1, noise(44101, 0.2f, 6));
    const MicCleanProcessingResult result = stubProcessor("echo").process(request());
    // The output keeps the resampled length of 48,001 frames, so the padding to 48,480 is trimmed.
    EXPECT_EQ(result.audioInfo.frameCount, 48001);
    EXPECT_EQ(result.metrics.frameCount, 48001);
    EXPECT_EQ(result.metrics.sampleRate, 48000);
    EXPECT_EQ(result.metrics.channelCount, 1);
    EXPECT_EQ(result.metrics.bitsPerSample, 16);
    EXPECT_EQ(result.backend, MicCleanProcessingBackend::webRTCAEC3);
    EXPECT_EQ(result.relativePath, "mic-clean.wav");
    ASSERT_TRUE(result.levelSummary);
    // A 44-byte WAV header plus 2 bytes per 16-bit mono frame.
    EXPECT_EQ(result.levelSummary->audioFileByteCount, 44 + 2 * 48001);
    // A silent speaker: no alignment estimate, so the configured stream delay.
    EXPECT_EQ(result.estimatedDelayMilliseconds, 60);
    // The speaker track is all zeros, so no gain is estimated.
    EXPECT_EQ(result.referenceGain, 0);
    EXPECT_EQ(result.diagnosticSummary, "Mic-clean audio generated with streaming WebRTC AEC3 at 48000 Hz, stream delay 60 ms.");
}

TEST_F(MicCleanProcessorTest, DiagnosticSummaryReportsTheAlignment) {
    const WebRTCAEC3MicCleanProcessor processor = stubProcessor("echo");
    // Hand-built estimate, so the summary formatting can be checked without running alignment.
    webrtcaec3::InitialAlignmentEstimate estimate;
    estimate.estimatedDelayMilliseconds = 41.23;
    estimate.streamDelayMilliseconds = 41;
    estimate.meanConfidence = 0.91;
    estimate.analysisWindowCount = 4;
    estimate.inlierWindowCount = 3;
    estimate.driftPPM = 30.5;
    estimate.driftCorrection = MicCleanAlignmentDriftCorrection{40, 0.0305, 41, 2000};
    const std::string head = "Mic-clean audio generated with streaming WebRTC AEC3 at 48000 Hz, stream delay 41 ms."
                             " Initial alignment estimated delay 41.2 ms from 3/4 windows, confidence 0.91.";
    // The summary shows the delay with one decimal (41.23 as 41.2), the windows as inliers over
    // total, and the confidence with two decimals.
    EXPECT_EQ(processor.webRTCDiagnosticSummary(41, estimate),
              head + " Estimated drift 30.5 ppm. Drift correction was applied to speaker reference reads.");
    // With drift known but no correction, the sentence says correction was not applied.
    estimate.driftCorrection.reset();
    EXPECT_EQ(processor.webRTCDiagnosticSummary(41, estimate), head + " Estimated drift 30.5 ppm. Drift correction was not applied.");
    estimate.driftPPM.reset();
    // With no drift figure, both drift sentences are left out.
    EXPECT_EQ(processor.webRTCDiagnosticSummary(41, estimate), head);
}

TEST_F(MicCleanProcessorTest, EchoIsMeasuredBeforeTheRun) {
    const std::vector<float> speaker = noise(30 * 48000, 0.3f, 9);
    writeWAV(folder_ / "speaker.wav", 48000, 1, speaker);
    // 48 × 40 = 1,920 frames is 40 ms at 48 kHz, and the echo is scaled by 0.5, so those are the
    // expected delay and gain.
    writeWAV(folder_ / "mic.wav", 48000, 1, delayed(speaker, 48 * 40, 0.5f));
    const MicCleanProcessingResult result = stubProcessor("echo").process(request());
    EXPECT_NEAR(result.estimatedDelayMilliseconds, 40, 1e-9);
    EXPECT_NEAR(result.referenceGain, 0.5, 1e-3);
    EXPECT_NEAR(result.correlation, 1, 1e-3);
    ASSERT_TRUE(result.diagnosticSummary);
    // The stream delay in the summary follows the measured 40 ms instead of the configured 60 ms.
    EXPECT_TRUE(result.diagnosticSummary->starts_with(
        "Mic-clean audio generated with streaming WebRTC AEC3 at 48000 Hz, stream delay 40 ms. Initial alignment "
        "estimated delay 40.0 ms"))
        << *result.diagnosticSummary;
}

TEST_F(MicCleanProcessorTest, ReferenceSubtractionRemovesADelayedScaledCopy) {
    const std::vector<float> speaker = noise(2 * 48000, 0.4f, 11);
    writeWAV(folder_ / "speaker.wav", 48000, 1, speaker);
    // A 480-frame delay is 10 ms at 48 kHz.
    writeWAV(folder_ / "mic.wav", 48000, 1, delayed(speaker, 480, 0.5f));
    const ReferenceSubtractionMicCleanProcessor processor(MicCleanProcessingPolicy::standard());
    const MicCleanProcessingResult result = processor.process(request());
    EXPECT_EQ(result.estimatedDelayMilliseconds, 10);
    EXPECT_NEAR(result.referenceGain, 0.5, 1e-4);
    EXPECT_NEAR(result.correlation, 1, 1e-4);
    EXPECT_EQ(result.backend, MicCleanProcessingBackend::referenceSubtraction);
    // Reference subtraction sets no diagnostic summary.
    EXPECT_FALSE(result.diagnosticSummary);
    const std::vector<float> output = test::readMono(folder_ / "mic-clean.wav");
    ASSERT_EQ(output.size(), speaker.size());
    // From the delay onward, the output must stay within two 16-bit steps of silence.
    for (std::size_t i = 480; i < output.size(); ++i) ASSERT_NEAR(output[i], 0, 2.0 / 32768) << i;

    EXPECT_EQ(processor.estimateReferenceDelayFrames(delayed(speaker, 480, 0.5f), speaker, 48000), 480);
    // Decimating by n keeps every nth sample, starting with the first; a factor of 1 returns the
    // input unchanged.
    EXPECT_EQ(ReferenceSubtractionMicCleanProcessor::decimated(std::vector<float>{1, 2, 3, 4, 5}, 2),
              (std::vector<float>{1, 3, 5}));
    EXPECT_EQ(ReferenceSubtractionMicCleanProcessor::decimated(std::vector<float>{1, 2}, 1), (std::vector<float>{1, 2}));
}

TEST_F(MicCleanProcessorTest, ReferenceSubtractionLeavesWeakCorrelationAloneAndLimitsGain) {
    const ReferenceSubtractionMicCleanProcessor processor(MicCleanProcessingPolicy::standard());
    const std::vector<float> speaker = noise(48000, 0.1f, 12);
    const std::vector<float> voice = noise(48000, 0.1f, 13);
    std::vector<float> faint(voice);
    // The speaker is mixed in at only 2% into an independent voice, giving a correlation between
    // 0.01 and 0.03.
    for (std::size_t i = 0; i < faint.size(); ++i) faint[i] += 0.02f * speaker[i];
    const auto weak = processor.estimateReferenceAttenuation(faint, speaker, 0);
    // At that correlation no gain is applied.
    EXPECT_EQ(weak.effectiveGain, 0);
    EXPECT_GT(weak.correlation, 0.01);
    EXPECT_LT(weak.correlation, 0.03);

    writeWAV(folder_ / "speaker.wav", 48000, 1, speaker);
    writeWAV(folder_ / "mic.wav", 48000, 1, faint);
    const MicCleanProcessingResult unchanged = processor.process(request());
    EXPECT_EQ(unchanged.referenceGain, 0);
    const std::vector<float> input = test::readMono(folder_ / "mic.wav");
    const std::vector<float> output = test::readMono(folder_ / "mic-clean.wav");
    // With zero gain, the output matches the input to within one 16-bit step.
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(output[i], input[i], 1.0 / 32768) << i;

    std::vector<float> loud(speaker);
    for (float& sample : loud) sample *= 3;
    const auto limited = processor.estimateReferenceAttenuation(loud, speaker, 0);
    // The speaker is scaled by 3 in the microphone, but the gain is capped at 1.5.
    EXPECT_EQ(limited.effectiveGain, 1.5);
    EXPECT_NEAR(limited.correlation, 1, 1e-6);
    // A silent microphone gives zero gain and zero correlation.
    EXPECT_EQ(processor.estimateReferenceAttenuation(std::vector<float>(10, 0.0f), speaker, 0),
              (ReferenceSubtractionMicCleanProcessor::Attenuation{0, 0}));
}

TEST_F(MicCleanProcessorTest, FallbackTakesOverWithinItsMemoryLimit) {
    const std::vector<float> speaker = noise(48000, 0.4f, 14);
    writeWAV(folder_ / "speaker.wav", 48000, 2, noise(2 * 48000, 0.4f, 14));
    writeWAV(folder_ / "mic.wav", 48000, 1, delayed(speaker, 480, 0.5f));
    // The provider returns no helper, so this primary always fails as unavailable.
    auto missing = std::make_shared<WebRTCAEC3MicCleanProcessor>(WebRTCAEC3ProcessingPolicy::standard(),
                                                                 [] { return std::nullopt; });
    auto subtraction = std::make_shared<ReferenceSubtractionMicCleanProcessor>(MicCleanProcessingPolicy::standard());

    // The limit of 1,500,000,000 bytes leaves room for the fallback's 48,000 frames × 28 bytes.
    const FallbackMicCleanProcessor fallback(missing, subtraction, 1500000000);
    const MicCleanProcessingResult result = fallback.process(request());
    EXPECT_EQ(result.backend, MicCleanProcessingBackend::referenceSubtraction);
    // The fallback's summary quotes the primary's error text.
    EXPECT_EQ(result.diagnosticSummary,
              "Mic-clean audio generated with reference-subtraction fallback because WebRTC AEC3 was unavailable: "
              "WebRTC AEC3 helper is unavailable..");
    EXPECT_FALSE(fallback.fallbackWouldExceedMemoryLimit(request()));
    // The primary's streaming budget is what the fallback processor reports.
    const WAVAudioInfo track{48000, 2, 16, 48000, false, 0};
    // The fallback processor reports the primary's estimate, not the subtraction figure.
    EXPECT_EQ(fallback.estimatedPeakMemoryByteCount(track, track), missing->estimatedPeakMemoryByteCount(track, track));

    // 48,000 frames × 28 bytes do not fit in 1,000,000: the primary's error stands.
    const FallbackMicCleanProcessor refused(missing, subtraction, 1000000);
    EXPECT_TRUE(refused.fallbackWouldExceedMemoryLimit(request()));
    EXPECT_EQ(failureText(refused, request()), "WebRTC AEC3 helper is unavailable.");

    // When the fallback fails too, only its error is reported.
    writeWAV(folder_ / "speaker.wav", 48000, 2, {});
    EXPECT_EQ(failureText(fallback, request()), "Speaker reference audio is empty.");

    // A working primary's result is returned unchanged.
    writeWAV(folder_ / "speaker.wav", 48000, 1, speaker);
    // The working primary wraps a stub-backed processor, so the helper succeeds.
    const FallbackMicCleanProcessor working(std::make_shared<WebRTCAEC3MicCleanProcessor>(stubProcessor("echo")),
                                            subtraction, 1500000000);
    const MicCleanProcessingResult primary = working.process(request());
    EXPECT_EQ(primary.backend, MicCleanProcessingBackend::webRTCAEC3);
    ASSERT_TRUE(primary.diagnosticSummary);
    // The primary's own summary is returned, without any fallback wording.
    EXPECT_EQ(primary.diagnosticSummary->find("fallback"), std::string::npos);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
