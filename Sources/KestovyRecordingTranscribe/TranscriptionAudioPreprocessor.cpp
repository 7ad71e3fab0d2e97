/*
 * Measures a channel's level and, when its speech is quiet, replaces it with a limited, amplified
 * Float32 CAF copy in the temporary folder. Measurement comes from cachedInspection when the
 * stored level summary matches the file; otherwise inspect reads the file once. prepareAudioFile
 * then turns the metrics into a gain with gainAdjustment and, above the activation threshold,
 * streams chunks through applyGain inside writeAmplifiedCopy. writeAmplifiedExcerpt uses the same
 * copy path for a clamped time range. Progress is split 0–0.55 for measuring and 0.55–1 for
 * copying, and each normal return leaves the source at frame 0.
 */
#include "KestovyRecordingTranscribe/TranscriptionAudioPreprocessor.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/Text/NumberText.hpp"
#include "KestovyAudioIO/Float32CAFFileWriter.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <system_error>

namespace kestovy {
namespace {

// Reports fractions that rose by at least 2 % since the last report, and the end.
class ProgressThrottle {
public:
    explicit ProgressThrottle(TranscriptionProgressHandler handler) : handler_(std::move(handler)) {}

    // Dividing by a length of at least 1 keeps an empty file from giving NaN. Example: with last_
    // at 0.10, 0.11 is dropped and 0.12 is reported. Because of the `>= 1.0` branch, every call at
    // the end is reported, even one that repeats 1.0.
    void report(std::int64_t position, std::int64_t length) {
        double fraction = static_cast<double>(position) / static_cast<double>(std::max<std::int64_t>(length, 1));
        if (!std::isfinite(fraction)) fraction = 0;
        fraction = std::clamp(fraction, 0.0, 1.0);
        if (fraction >= last_ + 0.02 || fraction >= 1.0) {
            last_ = fraction;
            if (handler_) handler_(fraction);
        }
    }

private:
    TranscriptionProgressHandler handler_;
    // Last reported fraction. It starts at 0, so a first fraction of 0 is never reported.
    double last_ = 0;
};

// Raw per-channel pointers into `buffer`. They stay valid only while the inner vectors are not
// resized.
std::vector<float*> pointers(std::vector<std::vector<float>>& buffer) {
    std::vector<float*> out;
    for (auto& channel : buffer) out.push_back(channel.data());
    return out;
}

std::vector<const float*> constPointers(std::vector<std::vector<float>>& buffer) {
    std::vector<const float*> out;
    for (auto& channel : buffer) out.push_back(channel.data());
    return out;
}

std::string fixed4(double value) { return host::Text::formatFixed(value, 4); }

// The error_code overload means a missing file or a failed removal never throws, so cleanup can
// run repeatedly.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

TranscriptionAudioPreprocessor::TranscriptionAudioPreprocessor(TranscriptionAudioPreprocessingPolicy policy,
                                                               std::filesystem::path temporaryDirectory,
                                                               std::size_t maximumReadBufferBytes)
    : policy_(policy),
      temporaryDirectory_(std::move(temporaryDirectory)),
      maximumReadBufferBytes_(maximumReadBufferBytes) {}

// Uses the default policy and the default read-buffer limit.
TranscriptionAudioPreprocessor TranscriptionAudioPreprocessor::makeDefault() {
    return TranscriptionAudioPreprocessor({}, host::privateTemporaryDirectory());
}

std::optional<std::vector<std::vector<float>>> TranscriptionAudioPreprocessor::makeBuffer(std::int64_t channels,
                                                                                          std::int64_t frames) const {
    // Callers index channel 0 of the result, which is why at least one channel is required.
    if (channels < 1 || frames < 0) return std::nullopt;
    // The product is formed in long double so that huge counts cannot wrap before the limit check.
    // Example: 2 channels × 8192 frames × 4 bytes = 65,536 bytes.
    const auto bytes = static_cast<long double>(channels) * static_cast<long double>(frames) * sizeof(float);
    if (bytes > static_cast<long double>(maximumReadBufferBytes_)) return std::nullopt;
    try {
        // A frame count of 0 still allocates one slot, so `buffer[0].size()`, which callers use as
        // the chunk capacity, is never 0.
        return std::vector<std::vector<float>>(static_cast<std::size_t>(channels),
                                               std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(frames, 1))));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

double TranscriptionAudioPreprocessor::gainAdjustment(const TranscriptionAudioMetrics& metrics) const {
    const double level = metrics.activeRMS.value_or(metrics.rms);
    // The negated comparisons also return 1 for a NaN level. Audio already at or above the target
    // is never attenuated.
    if (!(level > 0) || !(level < policy_.targetRMS)) return 1.0;
    double gain = policy_.targetRMS / level;
    const double referencePeak = metrics.p95Peak.value_or(metrics.peak);
    if (referencePeak > 0) gain = std::min(gain, policy_.clippingCeiling / referencePeak);
    return std::min(policy_.maximumGain, std::max(gain, 1.0));
}

// The knee is kept within [0.5, 0.99]. Above it, the magnitude is mapped through knee +
// headroom·tanh(excess/headroom), so the slope stays continuous and the output stays below 1.
// Example: with knee 0.95, a scaled 1.2 becomes about 0.99995; the sign is preserved.
void TranscriptionAudioPreprocessor::applyGain(float gain, std::span<float> samples) const {
    float knee = static_cast<float>(policy_.clippingCeiling);
    if (knee <= 0.5f) knee = 0.5f;
    if (knee > 0.99f) knee = 0.99f;
    const float headroom = 1.0f - knee;
    for (float& x : samples) {
        float y = x * gain;
        const float magnitude = std::fabs(y);
        if (magnitude > knee) {
            const float limited = knee + headroom * std::tanh((magnitude - knee) / headroom);
            y = y < 0 ? -limited : limited;
        }
        x = y;
    }
}

std::vector<std::string> TranscriptionAudioPreprocessor::audioQualityWarnings(
    const TranscriptionAudioMetrics& metrics, const TranscriptionAudioChannel& channel) const {
    // At most one warning is returned. Silence needs both RMS and peak at or below their floors,
    // and it takes precedence over the clipping warning.
    if (metrics.rms <= policy_.silenceRMSFloor && metrics.peak <= policy_.silencePeakFloor) {
        return {channel.label + " audio is nearly silent for transcription (RMS " + fixed4(metrics.rms) + ", peak " +
                fixed4(metrics.peak) + ")."};
    }
    if (metrics.peak >= policy_.clippingWarningThreshold) {
        return {channel.label + " audio is close to clipping for transcription (peak " + fixed4(metrics.peak) + ")."};
    }
    return {};
}

// Among buckets whose RMS reaches activityFloorRMS, returns the mean RMS and a percentile peak
// taken at the floored index. Example: 10 active buckets at percentile 0.95 give position 8.55 and
// index 8, which is the ninth-smallest peak.
std::optional<std::pair<double, double>> TranscriptionAudioPreprocessor::activeLevelStats(
    const std::vector<AmplitudeBucket>& buckets) const {
    std::vector<double> peaks;
    double sum = 0;
    for (const AmplitudeBucket& bucket : buckets) {
        const double rms = bucket.rms();
        if (rms >= policy_.activityFloorRMS) {
            sum += rms;
            peaks.push_back(bucket.peak);
        }
    }
    // The empty check also guards `size() - 1` when minimumActiveBuckets is 0 or less.
    if (static_cast<std::int64_t>(peaks.size()) < policy_.minimumActiveBuckets || peaks.empty()) return std::nullopt;
    const double mean = sum / static_cast<double>(peaks.size());
    std::sort(peaks.begin(), peaks.end());
    const double position = policy_.peakPercentile * static_cast<double>(peaks.size() - 1);
    const std::size_t index = std::min(peaks.size() - 1, position <= 0 ? 0 : static_cast<std::size_t>(position));
    const double reference = peaks[index];
    if (mean > 0 && reference > 0) return std::pair{mean, reference};
    return std::nullopt;
}

std::optional<TranscriptionAudioPreprocessor::Inspection> TranscriptionAudioPreprocessor::cachedInspection(
    const AudioFileForReading& file, const TranscriptionAudioChannel& channel) const {
    // Any mismatch returns nothing, and the caller then reads the whole file instead.
    if (!channel.levelSummary) return std::nullopt;
    const RecordingAudioLevelSummary& summary = *channel.levelSummary;
    if (summary.version != 1 || !summary.levelProfile) return std::nullopt;
    const RecordingAudioLevelProfile& profile = *summary.levelProfile;
    if (profile.version != 1 || !(profile.bucketDurationSeconds > 0) || profile.buckets.empty()) return std::nullopt;
    const double rate = file.sampleRate();
    // The summary is trusted only if the sample rate matches within 0.5 Hz, the channel and frame
    // counts match exactly, and the duration matches within 0.1 s.
    if (!(std::fabs(summary.sampleRate - rate) <= 0.5)) return std::nullopt;
    if (summary.channelCount != file.channelCount() || summary.frameCount != file.length()) return std::nullopt;
    if (!(rate > 0) || !(std::fabs(summary.durationSeconds - static_cast<double>(file.length()) / rate) <= 0.1)) {
        return std::nullopt;
    }
    Inspection inspection;
    inspection.buckets.reserve(profile.buckets.size());
    for (const RecordingAudioLevelBucket& stored : profile.buckets) {
        if (stored.startFrame < 0 || stored.frameCount < 1 || !std::isfinite(stored.rms) ||
            !std::isfinite(stored.peak)) {
            return std::nullopt;
        }
        // The stored RMS is turned back into a sum of squares, the form inspect accumulates.
        // Example: RMS 0.1 over 2205 frames gives 22.05.
        inspection.buckets.push_back({stored.index, stored.startFrame, stored.frameCount,
                                      stored.rms * stored.rms * static_cast<double>(stored.frameCount), stored.peak});
    }
    inspection.metrics.rms = summary.overallRMS;
    inspection.metrics.peak = summary.peak;
    // Active RMS and p95 peak are kept only when positive, so gainAdjustment falls back to the
    // overall RMS and peak otherwise.
    if (summary.activeDurationSeconds > 0) inspection.metrics.activeRMS = summary.activeRMS;
    if (summary.p95Peak > 0) inspection.metrics.p95Peak = summary.p95Peak;
    inspection.bucketDurationSeconds = profile.bucketDurationSeconds;
    return inspection;
}

// Reads the file once in chunks. Overall RMS covers every finite sample of every channel, while
// buckets use each frame's largest absolute value across channels.
TranscriptionAudioPreprocessor::Inspection TranscriptionAudioPreprocessor::inspect(
    AudioFileForReading& file, const TranscriptionProgressHandler& progress) const {
    Inspection inspection;
    inspection.bucketDurationSeconds = policy_.statsBucketDurationSeconds;
    file.setFramePosition(0);
    const std::int64_t length = file.length();
    const std::int64_t channels = file.channelCount();
    auto buffer = makeBuffer(channels, std::min(length, chunkFrames));
    // Without a buffer the metrics stay zero, which gives a gain of 1 and the silence warning.
    if (!buffer) return inspection;
    const std::vector<float*> views = pointers(*buffer);
    const auto capacity = static_cast<std::int64_t>((*buffer)[0].size());
    const std::int64_t framesPerBucket =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(file.sampleRate() * policy_.statsBucketDurationSeconds));
    const auto estimatedBuckets = static_cast<std::size_t>(length / framesPerBucket + 1);
    // The up-front reservation is capped at 2^24 buckets whatever the length claims.
    inspection.buckets.reserve(std::min<std::size_t>(estimatedBuckets, std::size_t{1} << 24));

    double sumSquares = 0;
    std::int64_t counted = 0;
    float peak = 0;
    AmplitudeBucket bucket{0, 0, 0, 0, 0};
    ProgressThrottle throttle(progress);
    std::int64_t position = 0;
    while (position < length) {
        const std::int64_t got = file.read(views, std::min(capacity, length - position));
        // A short or failed read ends the pass early, and only the frames read so far are
        // measured.
        if (got <= 0) break;
        for (std::int64_t f = 0; f < got; ++f) {
            float frameMax = 0;
            for (std::int64_t c = 0; c < channels; ++c) {
                const float x = views[static_cast<std::size_t>(c)][f];
                // Non-finite samples add nothing and are not counted.
                if (!std::isfinite(x)) continue;
                sumSquares += static_cast<double>(x) * static_cast<double>(x);
                ++counted;
                frameMax = std::max(frameMax, std::fabs(x));
            }
            peak = std::max(peak, frameMax);
            bucket.sumSquares += static_cast<double>(frameMax) * static_cast<double>(frameMax);
            bucket.peak = std::max(bucket.peak, static_cast<double>(frameMax));
            if (++bucket.frameCount == framesPerBucket) {
                inspection.buckets.push_back(bucket);
                bucket = {bucket.index + 1, bucket.startFrame + framesPerBucket, 0, 0, 0};
            }
        }
        position += got;
        throttle.report(position, length);
    }
    file.setFramePosition(0);
    if (progress) progress(1.0);
    // No finite samples at all: the partial buckets are discarded and the metrics stay zero.
    if (counted == 0) {
        inspection.buckets.clear();
        return inspection;
    }
    // A trailing partial bucket is kept, with its shorter frameCount.
    if (bucket.frameCount > 0) inspection.buckets.push_back(bucket);
    inspection.metrics.rms = std::sqrt(sumSquares / static_cast<double>(counted));
    inspection.metrics.peak = peak;
    if (const auto stats = activeLevelStats(inspection.buckets)) {
        inspection.metrics.activeRMS = stats->first;
        inspection.metrics.p95Peak = stats->second;
    }
    return inspection;
}

PreparedTranscriptionAudioFile TranscriptionAudioPreprocessor::prepareAudioFile(
    const std::shared_ptr<AudioFileForReading>& source, const TranscriptionAudioChannel& channel,
    const TranscriptionProgressHandler& progressHandler) const {
    const auto report = [&](double value) {
        if (progressHandler) progressHandler(value);
    };
    report(0);
    Inspection inspection;
    // A matching stored summary skips the read pass, so progress jumps straight to 0.55.
    if (auto cached = cachedInspection(*source, channel)) {
        inspection = std::move(*cached);
        report(0.55);
    } else {
        inspection = inspect(*source, [&](double fraction) { report(0.55 * fraction); });
    }
    PreparedTranscriptionAudioFile prepared;
    prepared.metrics = inspection.metrics;
    prepared.buckets = std::move(inspection.buckets);
    prepared.bucketDurationSeconds = inspection.bucketDurationSeconds;
    prepared.warnings = audioQualityWarnings(inspection.metrics, channel);
    prepared.audioFile = source;

    const double gain = gainAdjustment(inspection.metrics);
    const std::int64_t length = source->length();
    std::optional<std::vector<std::vector<float>>> buffer;
    // The copy is made only above gainActivationThreshold. Example: a gain of 1.03 under the
    // default 1.05 leaves the original file in use.
    if (gain > policy_.gainActivationThreshold) buffer = makeBuffer(source->channelCount(), std::min(length, chunkFrames));
    if (!buffer) {
        // No copy: either none is needed, or no buffer for one could be made, in which
        // case the source is heard unamplified and nothing claims otherwise.
        source->setFramePosition(0);
        report(1.0);
        return prepared;
    }

    // If this throws, `prepared` is discarded and the exception reaches the caller.
    prepared.audioFile = writeAmplifiedCopy(*source, *buffer, "KestovyTranscribe-", 0, length, gain,
                                            [&](double fraction) { report(0.55 + 0.45 * fraction); });
    const std::filesystem::path destination = prepared.audioFile->url();
    report(1.0);
    const TranscriptionAudioMetrics& m = inspection.metrics;
    prepared.gain = gain;
    prepared.warnings.push_back(channel.label + " transcription gain " + fixed4(gain) + " applied (RMS " +
                                fixed4(m.rms) + ", active RMS " + fixed4(m.activeRMS.value_or(m.rms)) + ", peak " +
                                fixed4(m.peak) + ", p95 peak " + fixed4(m.p95Peak.value_or(m.peak)) + ").");
    // The path is captured by value, so cleanup stays valid after this object is gone.
    prepared.cleanup = [destination] { removeQuietly(destination); };
    return prepared;
}

std::shared_ptr<AudioFileForReading> TranscriptionAudioPreprocessor::writeAmplifiedCopy(
    AudioFileForReading& source, std::vector<std::vector<float>>& buffer, const std::string& namePrefix,
    std::int64_t fromFrame, std::int64_t toFrame, double gain, const TranscriptionProgressHandler& progress) const {
    const std::filesystem::path destination =
        temporaryDirectory_ / (namePrefix + host::UUID::random().uuidString() + ".caf");
    {
        Float32CAFFileWriter writer(destination, source.sampleRate(), source.channelCount());
        const std::vector<float*> views = pointers(buffer);
        const std::vector<const float*> constViews = constPointers(buffer);
        const auto capacity = static_cast<std::int64_t>(buffer[0].size());
        ProgressThrottle throttle(progress);
        source.setFramePosition(fromFrame);
        std::int64_t position = fromFrame;
        while (position < toFrame) {
            const std::int64_t got = source.read(views, std::min(capacity, toFrame - position));
            if (got <= 0) break;
            for (float* channelData : views) {
                applyGain(static_cast<float>(gain), {channelData, static_cast<std::size_t>(got)});
            }
            writer.append(constViews, got);
            position += got;
            // Progress is measured within [fromFrame, toFrame), not against the whole file.
            throttle.report(position - fromFrame, toFrame - fromFrame);
        }
        writer.finish();
    }
    // Rewinds to frame 0 even after an excerpt, as the class's contract requires.
    source.setFramePosition(0);
    try {
        // If the finished file cannot be opened, it is removed and the same exception is rethrown.
        return AudioFileForReading::open(destination);
    } catch (...) {
        removeQuietly(destination);
        throw;
    }
}

PreparedTranscriptionAudioExcerpt TranscriptionAudioPreprocessor::writeAmplifiedExcerpt(
    const std::shared_ptr<AudioFileForReading>& source, double startSeconds, double endSeconds, double gain) const {
    const double rate = source->sampleRate();
    const std::int64_t length = source->length();
    // Truncates to a frame index and clamps it to [0, length]. NaN and negative times map to 0.
    // Example: 1.5 s at 48,000 Hz gives frame 72,000.
    const auto frameAt = [&](double seconds) {
        const double frame = std::trunc(seconds * rate);
        if (!(frame > 0)) return std::int64_t{0};
        return frame >= static_cast<double>(length) ? length : static_cast<std::int64_t>(frame);
    };
    const std::int64_t startFrame = frameAt(startSeconds);
    // An end before the start collapses to an empty range instead of a reversed one.
    const std::int64_t endFrame = std::max(startFrame, frameAt(endSeconds));
    auto buffer = makeBuffer(source->channelCount(), chunkFrames);
    // Unlike prepareAudioFile, which falls back to the unamplified source, an excerpt has no
    // fallback and throws.
    if (!buffer) {
        throw RecordingTranscriptionError::transcriptionFailed("Gap excerpt buffer allocation failed for " +
                                                               source->url().filename().string() + ".");
    }
    PreparedTranscriptionAudioExcerpt excerpt;
    excerpt.audioFile = writeAmplifiedCopy(*source, *buffer, "KestovyTranscribeGap-", startFrame, endFrame, gain, {});
    const std::filesystem::path destination = excerpt.audioFile->url();
    // Reported from the truncated frame. Example: 1.500001 s becomes frame 72,000, which is
    // exactly 1.5 s.
    excerpt.startSeconds = static_cast<double>(startFrame) / rate;
    excerpt.cleanup = [destination] { removeQuietly(destination); };
    return excerpt;
}

}  // namespace kestovy
