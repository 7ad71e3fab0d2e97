/*
 * Measures audio into amplitude buckets (a sum of per-frame mean squares and a peak magnitude) for
 * waveform display, and stores them as a JSON document. makeDocument opens each file through
 * AVAudioSampleReader and caps the bucket duration so that long audio yields a bounded count. It
 * then streams chunks frame by frame into a BucketAccumulator, which closes a bucket every
 * framesPerBucket frames. With several files, each is bucketed with the shared duration, and
 * bucket k across files is merged by taking the largest peak and RMS. makeSampledDocument reads
 * separate windows at a stride instead, and buildBuckets does the accumulation on an interleaved
 * buffer held in memory.
 */
#include "KestovyAudioIO/WaveformBuckets.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/AVAudioSampleReader.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/FrameCount.hpp"
#include "KestovyCore/JSON.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestovy {

namespace {

// Far above any real waveform.json (the bucket count is capped when it is made).
constexpr std::uintmax_t maximumDocumentByteCount = std::uintmax_t{256} << 20;

// Chunk size of the streaming pass over a file.
constexpr std::int64_t streamingChunkFrames = 16384;

// A duration in seconds as a count of frames; an enormous one saturates, giving one
// bucket rather than one per frame.
std::int64_t framesFor(double sampleRate, double seconds) { return frameCountForDuration(sampleRate, seconds); }

double durationOf(const AVAudioSampleReader::Descriptor& descriptor) {
    // A descriptor without a positive sample rate counts as zero length instead of dividing by
    // zero.
    return descriptor.sampleRate > 0 ? static_cast<double>(descriptor.frameCount) / descriptor.sampleRate : 0;
}

// The magnitude of one sample as every bucket measures it: in float, a sample that is
// not finite counting as silence, then widened.
double magnitudeOf(float sample) {
    const float magnitude = std::fabs(sample);
    // fabs of NaN stays NaN and of infinity stays infinite. Both are counted as 0, so one bad
    // sample cannot poison a bucket's sums or peak.
    return std::isfinite(magnitude) ? static_cast<double>(magnitude) : 0.0;
}

// Collects frames into buckets of a fixed length, in file order.
class BucketAccumulator {
public:
    explicit BucketAccumulator(std::int64_t framesPerBucket) : framesPerBucket_(framesPerBucket) {}

    void addFrame(double meanSquare, double peak) {
        // The first frame of a new bucket stamps its index (the number of buckets closed so far)
        // and its start frame.
        if (open_.frameCount == 0) {
            open_.index = static_cast<std::int64_t>(buckets_.size());
            open_.startFrame = nextFrame_;
        }
        // The value added is the frame's mean square across channels. rms() divides by frameCount,
        // so the result is the RMS over every sample of the bucket.
        open_.sumSquares += meanSquare;
        open_.peak = std::max(open_.peak, peak);
        ++open_.frameCount;
        ++nextFrame_;
        // The bucket is closed at exactly framesPerBucket frames, and the next frame opens a fresh
        // one.
        if (open_.frameCount == framesPerBucket_) {
            buckets_.push_back(open_);
            open_ = AmplitudeBucket{};
        }
    }

    // Call this once, after the last frame. A trailing partial bucket is kept, with its smaller
    // frameCount.
    std::vector<AmplitudeBucket> finish() {
        if (open_.frameCount > 0) {
            buckets_.push_back(open_);
            open_ = AmplitudeBucket{};
        }
        return std::move(buckets_);
    }

private:
    std::int64_t framesPerBucket_;
    std::int64_t nextFrame_ = 0;
    AmplitudeBucket open_;
    std::vector<AmplitudeBucket> buckets_;
};

// Measures `frameCount` frames given per channel into one bucket's sums.
void measureChannels(AVAudioSampleReader::ChannelViews channels, std::int64_t frameCount, double divisor,
                     AmplitudeBucket& bucket) {
    // Adds to the bucket's existing sums rather than resetting them, so the caller must pass a
    // zeroed bucket.
    for (std::int64_t i = 0; i < frameCount; ++i) {
        double frameSum = 0;
        for (const std::span<const float> channel : channels) {
            const double value = magnitudeOf(channel[static_cast<std::size_t>(i)]);
            frameSum += value * value;
            bucket.peak = std::max(bucket.peak, value);
        }
        // Dividing by the channel count per frame makes a stereo frame of 0.5 and 0 contribute
        // (0.25 + 0) / 2 = 0.125.
        bucket.sumSquares += frameSum / divisor;
    }
}

std::vector<AmplitudeBucket> buildStreamingBuckets(AVAudioSampleReader::File& file, double bucketDurationSeconds) {
    const AVAudioSampleReader::Descriptor& descriptor = file.descriptor();
    // The negated comparison also rejects a NaN duration.
    if (!(bucketDurationSeconds > 0)) {
        return {};
    }
    // At least 1, so a descriptor that reports zero channels does not divide by zero.
    const double divisor = static_cast<double>(std::max<std::int64_t>(descriptor.channelCount, 1));
    BucketAccumulator accumulator(framesFor(descriptor.sampleRate, bucketDurationSeconds));
    file.forEachChunk(
        streamingChunkFrames,
        [&](AVAudioSampleReader::ChannelViews channels, std::int64_t frameCount, std::int64_t) {
            for (std::int64_t i = 0; i < frameCount; ++i) {
                double frameSum = 0;
                double framePeak = 0;
                for (const std::span<const float> channel : channels) {
                    const double value = magnitudeOf(channel[static_cast<std::size_t>(i)]);
                    frameSum += value * value;
                    framePeak = std::max(framePeak, value);
                }
                accumulator.addFrame(frameSum / divisor, framePeak);
            }
        });
    return accumulator.finish();
}

std::vector<AmplitudeBucket> buildSampledBuckets(AVAudioSampleReader::File& file, double bucketDurationSeconds,
                                                 double strideSeconds) {
    const AVAudioSampleReader::Descriptor& descriptor = file.descriptor();
    // An empty file, a duration that is not positive or a NaN stride yields no buckets.
    if (!(bucketDurationSeconds > 0) || !(strideSeconds > 0) || descriptor.frameCount <= 0) {
        return {};
    }
    const std::int64_t windowFrames = framesFor(descriptor.sampleRate, bucketDurationSeconds);
    const std::int64_t strideFrames = framesFor(descriptor.sampleRate, strideSeconds);
    const double divisor = static_cast<double>(std::max<std::int64_t>(descriptor.channelCount, 1));
    std::vector<AmplitudeBucket> buckets;
    // A window starts every strideFrames. Windows overlap when the stride is shorter than the
    // window and leave gaps when it is longer. For example, a 10-frame window with a 25-frame
    // stride over 100 frames measures frames 0–9, 25–34, 50–59 and 75–84.
    for (std::int64_t position = 0; position < descriptor.frameCount; position += strideFrames) {
        // The last window is clipped to the file's end. For example, with 100 frames, position 95
        // and a 10-frame window, the length is 5.
        const std::int64_t length = std::min(windowFrames, descriptor.frameCount - position);
        const AVAudioSampleReader::Window window = file.readWindow(position, length);
        // Copies the window's channel views into spans, the form measureChannels iterates.
        std::vector<std::span<const float>> views(window.channels.begin(), window.channels.end());
        AmplitudeBucket bucket;
        bucket.index = static_cast<std::int64_t>(buckets.size());
        bucket.startFrame = position;
        bucket.frameCount = length;
        measureChannels(views, window.frameCount, divisor, bucket);
        buckets.push_back(bucket);
    }
    return buckets;
}

// The cap: longer audio gets longer buckets so that about `maximumBucketCount` remain.
double cappedBucketDuration(double requested, double durationSeconds, std::optional<std::int64_t> maximumBucketCount) {
    // Only a cap of at least 1 with a positive request and duration applies. For example, 0.01 s
    // over 3600 s with a cap of 2000 becomes 1.8 s, while a request that is already coarser is
    // kept.
    if (maximumBucketCount.has_value() && *maximumBucketCount >= 1 && requested > 0 && durationSeconds > 0) {
        return std::max(requested, durationSeconds / static_cast<double>(*maximumBucketCount));
    }
    return requested;
}

WaveformBucketsDocument makeCombinedDocument(const std::vector<std::filesystem::path>& audioURLs,
                                             double bucketDurationSeconds,
                                             std::optional<std::int64_t> maximumBucketCount) {
    // Each file stays open from its descriptor to its pass.
    std::vector<AVAudioSampleReader::File> files;
    files.reserve(audioURLs.size());
    for (const std::filesystem::path& url : audioURLs) {
        files.emplace_back(url);
    }
    double longest = 0;
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    for (const AVAudioSampleReader::File& file : files) {
        const AVAudioSampleReader::Descriptor& descriptor = file.descriptor();
        longest = std::max(longest, durationOf(descriptor));
        // Keeps the highest positive sample rate. Files that report none do not lower it.
        if (descriptor.sampleRate > 0) {
            sampleRate = std::max(sampleRate, descriptor.sampleRate);
        }
        // Channels are summed across files, each counting at least 1.
        channelCount += std::max<std::int64_t>(descriptor.channelCount, 1);
    }
    if (!(sampleRate > 0)) {
        // Falls back to 1 so that the frame arithmetic below stays finite when no file reports a
        // rate.
        sampleRate = 1;
    }
    channelCount = std::max<std::int64_t>(channelCount, 1);
    // One duration from the longest file is used for every file, so bucket k covers the same time
    // span in each.
    const double bucketDuration = cappedBucketDuration(bucketDurationSeconds, longest, maximumBucketCount);

    std::vector<std::vector<AmplitudeBucket>> perFile;
    perFile.reserve(audioURLs.size());
    for (std::size_t i = 0; i < audioURLs.size(); ++i) {
        // Each file is bucketed at its own sample rate. Only the shared duration aligns their
        // buckets in time.
        perFile.push_back(buildStreamingBuckets(files[i], bucketDuration));
    }

    WaveformBucketsDocument document;
    document.sampleRate = sampleRate;
    document.channelCount = channelCount;
    document.bucketDurationSeconds = bucketDuration;
    if (longest > 0 && bucketDuration > 0) {
        // Rounds up so that a partial tail gets a bucket. For example, 10.5 s in 2 s buckets gives
        // ceil(5.25) = 6.
        const std::int64_t count = frameCountForDuration(std::ceil(longest / bucketDuration), 1);
        document.buckets.reserve(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
            double peak = 0;
            double rms = 0;
            for (const std::vector<AmplitudeBucket>& buckets : perFile) {
                // A shorter file contributes nothing past its last bucket.
                if (k < static_cast<std::int64_t>(buckets.size())) {
                    const AmplitudeBucket& bucket = buckets[static_cast<std::size_t>(k)];
                    peak = std::max(peak, bucket.peak);
                    // An empty bucket contributes its peak but no RMS.
                    if (bucket.frameCount >= 1) {
                        rms = std::max(rms, bucket.rms());
                    }
                }
            }
            const double bucketStart = bucketDuration * static_cast<double>(k);
            // Clamping gives the last bucket only the time left. In the 10.5 s example, bucket 5
            // gets 0.5 s.
            const double remaining = std::clamp(longest - bucketStart, 0.0, bucketDuration);
            AmplitudeBucket combined;
            combined.index = k;
            // Start frames and counts use the document's highest sample rate, not any one file's.
            combined.startFrame = std::llround(sampleRate * bucketStart);
            combined.frameCount = framesFor(sampleRate, remaining);
            // Rebuilt from the largest RMS so that rms() on the combined bucket returns it. For
            // example, an RMS of 0.2 over 480 frames gives 19.2.
            combined.sumSquares = rms * rms * static_cast<double>(combined.frameCount);
            combined.peak = peak;
            document.buckets.push_back(combined);
        }
    }
    return document;
}

}  // namespace

// --- AmplitudeBucket -------------------------------------------------------------

double AmplitudeBucket::rms() const noexcept {
    // An empty bucket reports 0 instead of dividing by zero.
    return frameCount > 0 ? std::sqrt(sumSquares / static_cast<double>(frameCount)) : 0;
}

std::vector<AmplitudeBucket> AmplitudeBucket::rebucket(const std::vector<AmplitudeBucket>& buckets,
                                                       double sourceBucketDurationSeconds,
                                                       double targetBucketDurationSeconds) {
    if (!(sourceBucketDurationSeconds > 0) || !(targetBucketDurationSeconds > 0)) {
        // Durations that are not positive or are NaN leave the buckets unchanged.
        return buckets;
    }
    // The ratio becomes a whole group size. A ratio of 5 merges every five source buckets.
    const std::int64_t groupSize = frameCountForDuration(targetBucketDurationSeconds / sourceBucketDurationSeconds, 1);
    std::vector<AmplitudeBucket> result;
    result.reserve(buckets.size() / static_cast<std::size_t>(groupSize) + 1);
    for (std::size_t start = 0; start < buckets.size(); start += static_cast<std::size_t>(groupSize)) {
        // The last group may hold fewer buckets than groupSize.
        const std::size_t end = std::min(buckets.size(), start + static_cast<std::size_t>(groupSize));
        AmplitudeBucket merged;
        merged.index = static_cast<std::int64_t>(result.size());
        merged.startFrame = buckets[start].startFrame;
        for (std::size_t i = start; i < end; ++i) {
            // Frame counts and sums of squares add exactly, so the merged rms() is the true RMS
            // over all the frames, while the peak is the largest one. Indices are renumbered from
            // 0.
            merged.frameCount += buckets[i].frameCount;
            merged.sumSquares += buckets[i].sumSquares;
            merged.peak = std::max(merged.peak, buckets[i].peak);
        }
        result.push_back(merged);
    }
    return result;
}

AmplitudeBucket AmplitudeBucket::decode(const ObjectReader& reader) {
    // Each bucket field is read as a required key, under the same names that encode writes.
    return {
        .index = reader.required<std::int64_t>("index"),
        .startFrame = reader.required<std::int64_t>("startFrame"),
        .frameCount = reader.required<std::int64_t>("frameCount"),
        .sumSquares = reader.required<double>("sumSquares"),
        .peak = reader.required<double>("peak"),
    };
}

void AmplitudeBucket::encode(ObjectWriter& writer) const {
    writer.required("index", index);
    writer.required("startFrame", startFrame);
    writer.required("frameCount", frameCount);
    writer.required("sumSquares", sumSquares);
    writer.required("peak", peak);
}

// --- WaveformBucketsDocument -----------------------------------------------------

WaveformBucketsDocument WaveformBucketsDocument::read(const std::filesystem::path& url) {
    // Read like the session's record: never through a symlink, never blocking on a
    // FIFO, and never more than a real document could be.
    return KestovyJSON::makeDecoder().decode<WaveformBucketsDocument>(
        host::readRegularFile(url, maximumDocumentByteCount));
}

void WaveformBucketsDocument::writeAtomically(const std::filesystem::path& url) const {
    // The whole JSON text is built before anything touches the file, so writeFileAtomically
    // receives it in one piece.
    const std::string text = KestovyJSON::makeEncoder(true).encode(*this);
    // Private like every other file of a session.
    host::writeFileAtomically(url, text, 0600);
}

WaveformBucketsDocument WaveformBucketsDocument::decode(const ObjectReader& reader) {
    // Uses the same keys as encode, and every key is required.
    return {
        .version = reader.required<std::int64_t>("version"),
        .sampleRate = reader.required<double>("sampleRate"),
        .channelCount = reader.required<std::int64_t>("channelCount"),
        .bucketDurationSeconds = reader.required<double>("bucketDurationSeconds"),
        .buckets = reader.required<std::vector<AmplitudeBucket>>("buckets"),
    };
}

void WaveformBucketsDocument::encode(ObjectWriter& writer) const {
    writer.required("version", version);
    writer.required("sampleRate", sampleRate);
    writer.required("channelCount", channelCount);
    writer.required("bucketDurationSeconds", bucketDurationSeconds);
    writer.required("buckets", buckets);
}

// --- WaveformBucketBuilder ------------------------------------------------------

std::vector<AmplitudeBucket> WaveformBucketBuilder::buildBuckets(std::span<const float> interleavedSamples,
                                                                 double sampleRate, std::int64_t channelCount,
                                                                 double bucketDurationSeconds) {
    // Rejects a nonpositive or NaN rate or duration, fewer than one channel, and a buffer that is
    // not made of whole frames. For example, 5 samples in stereo return no buckets.
    if (!(sampleRate > 0) || channelCount < 1 || !(bucketDurationSeconds > 0) ||
        interleavedSamples.size() % static_cast<std::size_t>(channelCount) != 0) {
        return {};
    }
    const std::int64_t frameCount = static_cast<std::int64_t>(interleavedSamples.size()) / channelCount;
    const double divisor = static_cast<double>(channelCount);
    BucketAccumulator accumulator(framesFor(sampleRate, bucketDurationSeconds));
    for (std::int64_t i = 0; i < frameCount; ++i) {
        // Interleaved layout: frame i occupies channelCount consecutive samples starting at i ×
        // channelCount.
        const float* frame = interleavedSamples.data() + i * channelCount;
        double frameSum = 0;
        double framePeak = 0;
        for (std::int64_t c = 0; c < channelCount; ++c) {
            const double value = magnitudeOf(frame[c]);
            frameSum += value * value;
            framePeak = std::max(framePeak, value);
        }
        accumulator.addFrame(frameSum / divisor, framePeak);
    }
    return accumulator.finish();
}

// --- WaveformArtifactWriter -----------------------------------------------------

WaveformBucketsDocument WaveformArtifactWriter::makeDocument(const std::filesystem::path& audioURL,
                                                             double bucketDurationSeconds,
                                                             std::optional<std::int64_t> maximumBucketCount) {
    // Wraps the single path so that it takes the same checks and branching as the list overload.
    return makeDocument(std::vector<std::filesystem::path>{audioURL}, bucketDurationSeconds, maximumBucketCount);
}

WaveformBucketsDocument WaveformArtifactWriter::makeDocument(const std::vector<std::filesystem::path>& audioURLs,
                                                             double bucketDurationSeconds,
                                                             std::optional<std::int64_t> maximumBucketCount) {
    if (audioURLs.empty()) {
        throw AudioIOError::invalidFormat("At least one audio source is required for waveform generation.");
    }
    // Several files are merged by time. A single file keeps its own rate and channel count below.
    if (audioURLs.size() > 1) {
        return makeCombinedDocument(audioURLs, bucketDurationSeconds, maximumBucketCount);
    }
    AVAudioSampleReader::File file(audioURLs.front());
    const AVAudioSampleReader::Descriptor descriptor = file.descriptor();
    const double bucketDuration =
        cappedBucketDuration(bucketDurationSeconds, durationOf(descriptor), maximumBucketCount);
    WaveformBucketsDocument document;
    document.sampleRate = descriptor.sampleRate;
    document.channelCount = descriptor.channelCount;
    document.bucketDurationSeconds = bucketDuration;
    document.buckets = buildStreamingBuckets(file, bucketDuration);
    return document;
}

WaveformBucketsDocument WaveformArtifactWriter::makeSampledDocument(const std::filesystem::path& audioURL,
                                                                    double bucketDurationSeconds,
                                                                    double strideSeconds) {
    AVAudioSampleReader::File file(audioURL);
    const AVAudioSampleReader::Descriptor descriptor = file.descriptor();
    WaveformBucketsDocument document;
    document.sampleRate = descriptor.sampleRate;
    document.channelCount = descriptor.channelCount;
    // Keeps the requested duration uncapped. The buckets may overlap or have gaps, depending on
    // the stride.
    document.bucketDurationSeconds = bucketDurationSeconds;
    document.buckets = buildSampledBuckets(file, bucketDurationSeconds, strideSeconds);
    return document;
}

WaveformArtifactWriterResult WaveformArtifactWriter::write(const std::filesystem::path& audioURL,
                                                           const std::filesystem::path& outputURL,
                                                           const std::string& relativePath,
                                                           double bucketDurationSeconds) {
    return write(std::vector<std::filesystem::path>{audioURL}, outputURL, relativePath, bucketDurationSeconds);
}

WaveformArtifactWriterResult WaveformArtifactWriter::write(const std::vector<std::filesystem::path>& audioURLs,
                                                           const std::filesystem::path& outputURL,
                                                           const std::string& relativePath,
                                                           double bucketDurationSeconds) {
    WaveformBucketsDocument document =
        makeDocument(audioURLs, bucketDurationSeconds, WaveformBucketBuilder::persistedDisplayBucketCount);
    document.writeAtomically(outputURL);
    // Returns the document that was written, together with both paths.
    return {relativePath, outputURL, std::move(document)};
}

}  // namespace kestovy
