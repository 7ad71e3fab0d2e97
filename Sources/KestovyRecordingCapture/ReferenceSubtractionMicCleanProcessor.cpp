/*
 * Cleans a microphone track by removing the speaker sound it picked up. Both files are read whole
 * and mixed to mono, and the speaker is resampled to the microphone's rate. A lag search on
 * decimated prefixes picks the delay, then a gain is fitted at that delay. The delayed, scaled
 * reference is subtracted sample by sample and the result is written as a mono WAV.
 * estimateReferenceDelayFrames must run before estimateReferenceAttenuation, because the gain is
 * measured at the delay it returns.
 */
#include "KestovyRecordingCapture/ReferenceSubtractionMicCleanProcessor.hpp"

#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyRecordingCapture/MicCleanArithmetic.hpp"
#include "KestovyRecordingCapture/MicCleanSignal.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {

namespace {

constexpr std::int64_t outputDataLimit = 4294967259;

}  // namespace

// The result keeps ceil(n / stride) samples: 10 samples at stride 3 keep indices 0, 3, 6 and 9, so
// 4 samples, which the reserve of n / stride + 1 covers.
std::vector<float> ReferenceSubtractionMicCleanProcessor::decimated(std::span<const float> samples,
                                                                    std::int64_t stride) {
    if (stride < 2) return {samples.begin(), samples.end()};
    std::vector<float> result;
    result.reserve(samples.size() / static_cast<std::size_t>(stride) + 1);
    for (std::size_t i = 0; i < samples.size(); i += static_cast<std::size_t>(stride)) result.push_back(samples[i]);
    return result;
}

std::int64_t ReferenceSubtractionMicCleanProcessor::estimateReferenceDelayFrames(std::span<const float> microphone,
                                                                                 std::span<const float> reference,
                                                                                 double sampleRate) const {
    // The stride is the rounded ratio of the two rates: 48000 Hz with a search rate of 8000 gives
    // 6. A rate below the search rate rounds to 0 and is raised to 1, meaning no decimation.
    const double strideValue = std::round(sampleRate / policy.lagSearchSampleRate);
    const std::int64_t stride = std::max<std::int64_t>(micclean::clampedInt64(strideValue), 1);
    const std::int64_t wanted = micclean::clampedInt64(std::trunc(sampleRate * policy.analysisWindowSeconds));
    const auto microphoneCount = static_cast<std::int64_t>(microphone.size());
    const auto referenceCount = static_cast<std::int64_t>(reference.size());
    std::int64_t prefix;
    // A window shorter than one frame still analyses one frame when both signals have any.
    // Otherwise the window is capped by both lengths.
    if (wanted < 1) {
        prefix = microphoneCount > 0 && referenceCount > 0 ? 1 : 0;
    } else {
        prefix = std::min({wanted, microphoneCount, referenceCount});
    }
    const auto prefixSize = static_cast<std::size_t>(prefix);
    const std::vector<float> m = decimated(microphone.first(std::min(prefixSize, microphone.size())), stride);
    const std::vector<float> x = decimated(reference.first(std::min(prefixSize, reference.size())), stride);
    const auto mCount = static_cast<std::int64_t>(m.size());
    const auto xCount = static_cast<std::int64_t>(x.size());
    // With fewer than 3 decimated samples on either side there is nothing to search, so the delay
    // is 0.
    if (mCount < 3 || xCount < 3) return 0;
    // The maximum delay is converted to decimated steps and never goes negative. For example,
    // 48000 Hz and 0.5 s at stride 6 give 24000 / 6 = 4000. It is then capped so that at least two
    // samples of each signal remain past the lag.
    std::int64_t maximumLag =
        std::max<std::int64_t>(micclean::clampedInt64(std::trunc(sampleRate * policy.maxDelaySeconds)) / stride, 0);
    maximumLag = std::min({maximumLag, mCount - 2, xCount - 2});
    if (maximumLag == 0) return 0;

    double bestScore = 0;
    std::int64_t bestLag = 0;
    // Lags run from 0 upward, so only a reference that arrives late in the microphone is found.
    // Lags without energy are skipped. The absolute correlation is used, so an inverted reference
    // also scores. The strict comparison keeps the smaller lag on ties, and if no lag scores above
    // 0 the delay stays 0.
    for (std::int64_t lag = 0; lag <= maximumLag; ++lag) {
        const micclean::LagSums sums = micclean::lagSums(m, x, lag, std::min(xCount + lag, mCount));
        if (!sums.hasEnergy()) continue;
        const double score = std::abs(sums.correlation());
        if (score > bestScore) {
            bestScore = score;
            bestLag = lag;
        }
    }
    // Scales the lag back to full-rate frames, so the delay is always a multiple of the stride
    // (lag 80 at stride 6 gives 480).
    return micclean::saturatingMultiply(bestLag, stride);
}

ReferenceSubtractionMicCleanProcessor::Attenuation ReferenceSubtractionMicCleanProcessor::estimateReferenceAttenuation(
    std::span<const float> microphone, std::span<const float> reference, std::int64_t delayFrames) const {
    const auto microphoneCount = static_cast<std::int64_t>(microphone.size());
    // A negative delay is treated as 0. The window runs from the delay to the delay plus the
    // reference length, cut at the microphone's end.
    const std::int64_t delay = std::max<std::int64_t>(delayFrames, 0);
    const std::int64_t end =
        std::min(micclean::saturatingAdd(delay, static_cast<std::int64_t>(reference.size())), microphoneCount);
    const micclean::LagSums sums = micclean::lagSums(microphone, reference, delay, end);
    // Without energy both values are 0, and process then leaves the microphone untouched.
    if (!sums.hasEnergy()) return {0, 0};
    const double correlation = sums.correlation();
    // A weak match still reports its correlation but gives gain 0, so nothing is subtracted.
    if (std::abs(correlation) < policy.minimumCorrelation) return {0, correlation};
    // The gain is the ratio xy / yy, clamped to ±maximumGain. Its sign may be negative.
    return {std::clamp(sums.xy / sums.yy, -policy.maximumGain, policy.maximumGain), correlation};
}

std::int64_t ReferenceSubtractionMicCleanProcessor::estimatedPeakMemoryByteCount(const WAVAudioInfo& speaker,
                                                                                 const WAVAudioInfo& microphone) const {
    return MicCleanMemoryEstimate::referenceSubtractionPeakByteCount(speaker, microphone);
}

MicCleanProcessingResult ReferenceSubtractionMicCleanProcessor::process(const MicCleanProcessingRequest& request) const {
    const AudioFloatBuffer microphoneBuffer = AudioFloatReader(request.microphoneURL).read();
    const AudioFloatBuffer speakerBuffer = AudioFloatReader(request.speakerURL).read();
    const std::vector<float> microphone = microphoneBuffer.monoFrames();
    const std::vector<float> speaker = speakerBuffer.monoFrames();
    const double rate = microphoneBuffer.sampleRate;
    // The checks throw in this order: unusable rate, empty microphone, empty speaker. The rate
    // used throughout is the microphone's.
    if (!micclean::isUsable(rate)) throw MicCleanProcessingError::invalidSampleRate(rate);
    if (microphone.empty()) throw MicCleanProcessingError::emptyMicrophoneAudio();
    if (speaker.empty()) throw MicCleanProcessingError::emptySpeakerAudio();

    const auto count = static_cast<std::int64_t>(microphone.size());
    // After resampling, reference index i lines up with microphone index i + delay.
    const std::vector<float> reference = micclean::resample(speaker, speakerBuffer.sampleRate, rate, count);
    const std::int64_t delay = estimateReferenceDelayFrames(microphone, reference, rate);
    const Attenuation attenuation = estimateReferenceAttenuation(microphone, reference, delay);

    std::vector<float> output = microphone;
    // A zero gain writes the microphone samples unchanged.
    if (attenuation.effectiveGain != 0) {
        const std::int64_t end =
            std::min(micclean::saturatingAdd(delay, static_cast<std::int64_t>(reference.size())), count);
        // Only the overlap [delay, end) changes, and samples outside it stay as recorded. Example:
        // delay 480, gain 0.5, microphone 0.3 and reference 0.2 give 0.3 − 0.1 = 0.2. A NaN result
        // becomes −1, and any other result is clamped to [−1, 1].
        for (std::int64_t i = std::max<std::int64_t>(delay, 0); i < end; ++i) {
            const double value = static_cast<double>(microphone[static_cast<std::size_t>(i)]) -
                                 attenuation.effectiveGain * reference[static_cast<std::size_t>(i - delay)];
            output[static_cast<std::size_t>(i)] = std::isnan(value) ? -1.0f : static_cast<float>(std::clamp(value, -1.0, 1.0));
        }
    }

    // The writer must be finalized before the level summary, which is given the written file's
    // byte count.
    StreamingWAVWriter writer(request.outputURL, rate, 1, outputDataLimit);
    writer.appendInterleavedFloat32(output);
    const WAVAudioInfo info = writer.finalize();
    const RecordingAudioLevelSummary levels =
        writer.levelSummary(WebRTCAEC3MicCleanProcessor::audioFileByteCount(request.outputURL));

    MicCleanProcessingResult result;
    result.relativePath = request.relativePath;
    result.audioInfo = info;
    result.metrics = RecordingAudioProbeMetrics::fromLevelSummary(levels, info.bitsPerSample);
    // Converts frames to milliseconds, e.g. 480 frames at 48000 Hz is 10 ms.
    result.estimatedDelayMilliseconds = static_cast<double>(delay) / rate * 1000;
    result.referenceGain = attenuation.effectiveGain;
    result.correlation = attenuation.correlation;
    result.backend = MicCleanProcessingBackend::referenceSubtraction;
    result.levelSummary = levels;
    return result;
}

}  // namespace kestovy
