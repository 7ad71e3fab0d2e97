/*
 * Produces the cleaned microphone track. It first rejects an unusable program path, then opens
 * both tracks and validates their rates and lengths. It derives V (frames at the processing rate)
 * and P (V rounded up to 10 ms), optionally estimates the initial alignment, and streams both
 * tracks through runStreamingHelper into a mono WAV writer. After finalising, it checks that the
 * file holds exactly V frames and builds the result from the file's level summary, the alignment
 * figures and a diagnostic sentence.
 */
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"

#include "Host/Process/Process.hpp"
#include "Host/Text/NumberText.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyRecordingCapture/MicCleanArithmetic.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3HelperLocator.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3HelperRun.hpp"

#include <cmath>
#include <memory>
#include <system_error>

namespace kestovy {

namespace {

// The output WAV's data limit (just under 4 GiB with its header).
constexpr std::int64_t outputDataLimit = 4294967259;

}  // namespace

// A null clock means the system steady clock, chosen at each process call.
WebRTCAEC3MicCleanProcessor::WebRTCAEC3MicCleanProcessor(WebRTCAEC3ProcessingPolicy policy,
                                                         HelperURLProvider helperURLProvider,
                                                         const host::SteadyClock* clock)
    : policy(policy), helperURLProvider(std::move(helperURLProvider)), clock_(clock) {}

WebRTCAEC3MicCleanProcessor::HelperURLProvider WebRTCAEC3MicCleanProcessor::defaultHelperURLProvider() {
    // The locator runs on every call of the provider, so the path is looked up again for each
    // process call.
    return [] { return WebRTCAEC3HelperLocator::defaultHelperURL(); };
}

std::int64_t WebRTCAEC3MicCleanProcessor::alignUpToTenMilliseconds(std::int64_t frameCount,
                                                                   double sampleRate) noexcept {
    // The step is one 10 ms frame: 48,000 Hz gives 480, 44,100 gives 441, 8,000.7 truncates to
    // 8,000 and gives 80, and any rate under 200 gives 1.
    const std::int64_t step =
        std::max<std::int64_t>(micclean::clampedInt64(std::trunc(sampleRate)) / 100, 1);
    if (frameCount <= 0) return 0;
    const std::int64_t remainder = frameCount % step;
    if (remainder == 0) return frameCount;
    // For example, 48,123 frames at 48 kHz leave remainder 123, so 357 is added to reach 48,480.
    return micclean::saturatingAdd(frameCount, step - remainder);
}

std::optional<std::int64_t> WebRTCAEC3MicCleanProcessor::audioFileByteCount(const std::filesystem::path& url) {
    std::error_code error;
    // The error_code form turns a missing or unreadable file into nullopt instead of an exception.
    const auto size = std::filesystem::file_size(url, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

std::int64_t WebRTCAEC3MicCleanProcessor::estimatedPeakMemoryByteCount(const WAVAudioInfo& speaker,
                                                                       const WAVAudioInfo& microphone) const {
    // With alignment on, the budget includes one analysis buffer of maximum delay plus window
    // seconds. With alignment off, that part is zero.
    const double window =
        policy.alignmentEnabled ? policy.alignmentMaximumDelaySeconds + policy.alignmentAnalysisWindowSeconds : 0;
    return MicCleanMemoryEstimate::webRTCStreamingBudget(speaker, microphone, policy.processingSampleRate, window,
                                                         policy.alignmentAnalysisSampleRate,
                                                         policy.stderrRingBufferMaxByteCount)
        .peakByteCount();
}

std::string WebRTCAEC3MicCleanProcessor::webRTCDiagnosticSummary(
    std::int64_t streamDelayMilliseconds, const std::optional<webrtcaec3::InitialAlignmentEstimate>& estimate) const {
    // The rate is printed truncated to whole hertz.
    std::string summary = "Mic-clean audio generated with streaming WebRTC AEC3 at " +
                          std::to_string(micclean::clampedInt64(std::trunc(policy.processingSampleRate))) +
                          " Hz, stream delay " + std::to_string(streamDelayMilliseconds) + " ms.";
    if (!estimate) return summary;
    summary += " Initial alignment estimated delay " + host::Text::formatFixed(estimate->estimatedDelayMilliseconds, 1) +
               " ms from " + std::to_string(estimate->inlierWindowCount) + "/" +
               std::to_string(estimate->analysisWindowCount) + " windows, confidence " +
               host::Text::formatFixed(estimate->meanConfidence, 2) + ".";
    // The drift sentence, and whether correction was applied, appears only when a drift figure
    // exists.
    if (estimate->driftPPM) {
        summary += " Estimated drift " + host::Text::formatFixed(*estimate->driftPPM, 1) + " ppm.";
        summary += estimate->driftCorrection ? " Drift correction was applied to speaker reference reads."
                                             : " Drift correction was not applied.";
    }
    return summary;
}

MicCleanProcessingResult WebRTCAEC3MicCleanProcessor::process(const MicCleanProcessingRequest& request) const {
    // An empty provider counts as no program. Even a custom provider's path must pass
    // isTrustedExecutable before any track is opened.
    const std::optional<std::filesystem::path> helper = helperURLProvider ? helperURLProvider() : std::nullopt;
    if (!helper || !WebRTCAEC3HelperLocator::isTrustedExecutable(*helper)) {
        throw MicCleanProcessingError::helperUnavailable();
    }

    // The readers are held by shared_ptr so the run's input thread can keep using them through
    // HelperRunInputs.
    auto microphoneReader = std::make_shared<const AudioFloatReader>(request.microphoneURL);
    auto speakerReader = std::make_shared<const AudioFloatReader>(request.speakerURL);
    const AudioFloatDescriptor microphone = microphoneReader->descriptor();
    const AudioFloatDescriptor speaker = speakerReader->descriptor();
    if (!micclean::isUsable(microphone.sampleRate)) throw MicCleanProcessingError::invalidSampleRate(microphone.sampleRate);
    if (!micclean::isUsable(speaker.sampleRate)) throw MicCleanProcessingError::invalidSampleRate(speaker.sampleRate);
    if (microphone.frameCount < 1) throw MicCleanProcessingError::emptyMicrophoneAudio();
    if (speaker.frameCount < 1) throw MicCleanProcessingError::emptySpeakerAudio();

    const double rate = policy.processingSampleRate;
    // Example: a 44,101-frame microphone at 44.1 kHz, processed at 48 kHz, gives floor(48,001.09),
    // so V = 48,001 and P = 48,480.
    const std::int64_t valid = micclean::clampedInt64(
        std::floor(rate * static_cast<double>(microphone.frameCount) / microphone.sampleRate));
    const std::int64_t total = alignUpToTenMilliseconds(valid, rate);
    // Very short input can floor to zero. A single 48 kHz frame processed at 16 kHz gives
    // floor(0.33) = 0.
    if (valid <= 0 || total <= 0) throw MicCleanProcessingError::emptyMicrophoneAudio();

    const std::optional<webrtcaec3::InitialAlignmentEstimate> estimate =
        webrtcaec3::estimateInitialAlignment(policy, request.speakerURL, request.microphoneURL);
    // Without an estimate, the policy's fixed delay is used, with negatives raised to 0.
    const std::int64_t streamDelay =
        estimate ? estimate->streamDelayMilliseconds : std::max<std::int64_t>(policy.streamDelayMilliseconds, 0);

    StreamingWAVWriter writer(request.outputURL, rate, 1, outputDataLimit);
    webrtcaec3::HelperRunInputs inputs{*helper, speakerReader, speaker, microphoneReader, microphone,
                                       valid, total, streamDelay,
                                       estimate ? estimate->driftCorrection : std::nullopt, request.progress};
    webrtcaec3::runStreamingHelper(policy, inputs, writer, clock_ ? *clock_ : host::SteadyClock::system());

    const WAVAudioInfo info = writer.finalize();
    // The writer's own frame count is checked again, so a file that disagrees with V is rejected
    // even after a successful run.
    if (info.frameCount != valid) throw MicCleanProcessingError::invalidHelperOutput();
    // The file size may be absent if it cannot be read; the level summary is still built.
    const RecordingAudioLevelSummary levels = writer.levelSummary(audioFileByteCount(request.outputURL));

    MicCleanProcessingResult result;
    result.relativePath = request.relativePath;
    result.audioInfo = info;
    result.metrics = RecordingAudioProbeMetrics::fromLevelSummary(levels, info.bitsPerSample);
    // Without an estimate, the reported delay is the stream delay used, and gain and correlation
    // are 0.
    result.estimatedDelayMilliseconds = estimate ? estimate->estimatedDelayMilliseconds : static_cast<double>(streamDelay);
    result.referenceGain = estimate ? estimate->referenceGain : 0;
    result.correlation = estimate ? estimate->correlation : 0;
    result.backend = MicCleanProcessingBackend::webRTCAEC3;
    result.levelSummary = levels;
    result.diagnosticSummary = webRTCDiagnosticSummary(streamDelay, estimate);
    return result;
}

}  // namespace kestovy
