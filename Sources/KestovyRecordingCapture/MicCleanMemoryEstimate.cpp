/*
 * Peak-memory formulas for microphone cleaning. Each size is built from the private helpers below:
 * channel counts of 0 or less count as 1, negative frame counts give 0 bytes, and every product
 * and sum saturates instead of overflowing. The reference-subtraction and full-buffer estimates
 * size whole tracks. The streaming budget sizes only about one processing second, the alignment
 * window and fixed buffers, so it does not grow with track length.
 */
#include "KestovyRecordingCapture/MicCleanArithmetic.hpp"
#include "KestovyRecordingCapture/MicCleanProcessing.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace kestovy::MicCleanMemoryEstimate {

namespace {

using micclean::isUsable;
using micclean::saturatingAdd;
using micclean::saturatingMultiply;

// A channel count of 0 or less counts as 1, so a malformed header still yields bytes.
std::int64_t channels(const WAVAudioInfo& info) noexcept { return info.channelCount > 0 ? info.channelCount : 1; }

// factor × frames × channels, 0 for a negative (absurd) frame count.
std::int64_t bytes(std::int64_t factor, std::int64_t frames, std::int64_t channelCount = 1) noexcept {
    if (frames < 0) return 0;
    return saturatingMultiply(saturatingMultiply(factor, frames), channelCount);
}

std::int64_t sum(std::initializer_list<std::int64_t> terms) noexcept {
    std::int64_t total = 0;
    // Negative terms add nothing, so a stray negative can never lower the total; the total sticks
    // at INT64_MAX once reached.
    for (std::int64_t term : terms) total = saturatingAdd(total, std::max<std::int64_t>(term, 0));
    return total;
}

}  // namespace

// Sums all eleven fields with the same clamping and saturation as every other estimate here.
std::int64_t WebRTCStreamingBudget::peakByteCount() const noexcept {
    return sum({sourceReadBytes, sourceMonoBytes, processingSecondBytes, alignmentBytes, speakerFrameBytes,
                microphoneFrameBytes, packetBytes, pipeBytes, stderrRingBytes, outputFrameBytes,
                fixedOverheadBytes});
}

std::int64_t estimatedFrameCount(double durationSeconds, double sampleRate) noexcept {
    if (!isUsable(durationSeconds) || !isUsable(sampleRate)) return 0;
    // Rounds up, so a partial frame counts whole: 0.0001 s at 44100 Hz is 4.41 frames, giving 5.
    return micclean::clampedInt64(std::ceil(durationSeconds * sampleRate));
}

std::int64_t webRTCSourceReadFrameCount(double sourceSampleRate, double targetSampleRate,
                                        std::int64_t targetFrameCount) noexcept {
    if (!isUsable(sourceSampleRate) || !isUsable(targetSampleRate) || targetFrameCount <= 0) return 0;
    // Finds the source position of the last target frame and adds 2 frames of margin. For example,
    // 44100 to 48000 Hz with 48000 target frames gives ceil(44099.08) = 44100, plus 2 = 44102.
    const double needed =
        std::ceil(sourceSampleRate * static_cast<double>(targetFrameCount - 1) / targetSampleRate);
    return std::max<std::int64_t>(saturatingAdd(micclean::clampedInt64(needed), 2), 1);
}

std::int64_t referenceSubtractionPeakByteCount(const WAVAudioInfo& speaker, const WAVAudioInfo& microphone) noexcept {
    // Counts 4 bytes per interleaved sample of each track, 4 per speaker frame and 12 per
    // microphone frame.
    return sum({bytes(4, speaker.frameCount, channels(speaker)), bytes(4, microphone.frameCount, channels(microphone)),
                bytes(4, speaker.frameCount), bytes(12, microphone.frameCount)});
}

std::int64_t conservativeFullBufferPeakByteCount(const WAVAudioInfo& speaker, const WAVAudioInfo& microphone,
                                                 double processingSampleRate) noexcept {
    double highestRate = 0;
    // Takes the highest usable rate of the three, falling back to 48000 when none is usable.
    for (double rate : {processingSampleRate, speaker.sampleRate, microphone.sampleRate}) {
        if (isUsable(rate)) highestRate = std::max(highestRate, rate);
    }
    if (highestRate == 0) highestRate = 48000;
    // The duration comes from the microphone alone. A 441000-frame track at 44100 Hz is 10 s,
    // which at 48000 Hz is 480000 frames for the 12- and 6-byte terms.
    const double duration =
        microphone.sampleRate > 0 ? static_cast<double>(microphone.frameCount) / microphone.sampleRate : 0;
    const std::int64_t frames = estimatedFrameCount(duration, highestRate);
    return sum({bytes(4, speaker.frameCount, channels(speaker)), bytes(4, microphone.frameCount, channels(microphone)),
                bytes(4, speaker.frameCount), bytes(4, microphone.frameCount), bytes(12, frames), bytes(6, frames)});
}

WebRTCStreamingBudget webRTCStreamingBudget(const WAVAudioInfo& speaker, const WAVAudioInfo& microphone,
                                            double processingSampleRate, double alignmentWindowSeconds,
                                            double alignmentAnalysisSampleRate,
                                            std::int64_t stderrRingBufferMaxByteCount) noexcept {
    // An unusable rate falls back to 48000. A frame is 10 ms and at least 1 sample, and a second
    // is 100 frames: 480 and 48000 at 48 kHz. At 44150 Hz a frame is floor(441.5) = 441.
    const double rate = isUsable(processingSampleRate) ? processingSampleRate : 48000;
    const std::int64_t frame = std::max<std::int64_t>(micclean::clampedInt64(std::floor(rate * 0.01)), 1);
    const std::int64_t second = saturatingMultiply(100, frame);
    const std::int64_t speakerRead = webRTCSourceReadFrameCount(speaker.sampleRate, rate, second);
    const std::int64_t microphoneRead = webRTCSourceReadFrameCount(microphone.sampleRate, rate, second);

    // When neither source rate is usable, the processing rate is used unchanged, and
    // estimatedFrameCount gives 0 if that rate is unusable too.
    double highestSourceRate = processingSampleRate;
    if (isUsable(speaker.sampleRate) || isUsable(microphone.sampleRate)) {
        highestSourceRate = std::max(isUsable(speaker.sampleRate) ? speaker.sampleRate : 0,
                                     isUsable(microphone.sampleRate) ? microphone.sampleRate : 0);
    }
    // A window of 0 or less makes both alignment frame counts 0.
    const double window = alignmentWindowSeconds > 0 ? alignmentWindowSeconds : 0;
    const std::int64_t analysisFrames = estimatedFrameCount(window, highestSourceRate);
    const std::int64_t decimatedFrames = estimatedFrameCount(window, alignmentAnalysisSampleRate);

    WebRTCStreamingBudget budget;
    budget.sourceReadBytes = sum({bytes(4, speakerRead, channels(speaker)), bytes(4, microphoneRead, channels(microphone))});
    // Holds the mono mix of both source reads together.
    budget.sourceMonoBytes = bytes(4, saturatingAdd(speakerRead, microphoneRead));
    budget.processingSecondBytes = bytes(8, second);
    budget.alignmentBytes =
        sum({bytes(4, analysisFrames, channels(speaker)), bytes(4, analysisFrames, channels(microphone)),
             bytes(8, analysisFrames), bytes(8, decimatedFrames)});
    budget.speakerFrameBytes = bytes(4, frame);
    budget.microphoneFrameBytes = bytes(4, frame);
    budget.packetBytes = bytes(8, frame);
    budget.pipeBytes = 131072;
    // A negative ring size counts as 0.
    budget.stderrRingBytes = std::max<std::int64_t>(stderrRingBufferMaxByteCount, 0);
    budget.outputFrameBytes = bytes(4, frame);
    budget.fixedOverheadBytes = 8000000;
    return budget;
}

}  // namespace kestovy::MicCleanMemoryEstimate
