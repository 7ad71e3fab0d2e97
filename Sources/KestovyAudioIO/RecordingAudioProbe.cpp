/*
 * Reports facts about a recorded audio file through AVAudioSampleReader and converts the result
 * records to and from JSON objects with every field required. durationSeconds, inspect and
 * inspectDescriptor read only the file's descriptor. inspectMetrics also reads every sample to
 * compute RMS and peak. fromLevelSummary fills the same metrics record from an existing level
 * summary instead of reading the file.
 */
#include "KestovyAudioIO/RecordingAudioProbe.hpp"

#include "KestovyAudioIO/AVAudioSampleReader.hpp"
#include "KestovyCore/JSON.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"

#include <cmath>
#include <vector>

namespace kestovy {

namespace {

double durationOf(const AVAudioSampleReader::Descriptor& descriptor) {
    // A descriptor without a positive rate gives a duration of 0.
    return descriptor.sampleRate > 0 ? static_cast<double>(descriptor.frameCount) / descriptor.sampleRate : 0;
}

}  // namespace

RecordingAudioProbeResult RecordingAudioProbeResult::decode(const ObjectReader& reader) {
    return {.durationSeconds = reader.required<double>("durationSeconds")};
}

void RecordingAudioProbeResult::encode(ObjectWriter& writer) const {
    writer.required("durationSeconds", durationSeconds);
}

RecordingAudioProbeDescriptor RecordingAudioProbeDescriptor::decode(const ObjectReader& reader) {
    return {
        .durationSeconds = reader.required<double>("durationSeconds"),
        .sampleRate = reader.required<double>("sampleRate"),
        .channelCount = reader.required<std::int64_t>("channelCount"),
        .frameCount = reader.required<std::int64_t>("frameCount"),
        .bitsPerSample = reader.required<std::int64_t>("bitsPerSample"),
    };
}

void RecordingAudioProbeDescriptor::encode(ObjectWriter& writer) const {
    writer.required("durationSeconds", durationSeconds);
    writer.required("sampleRate", sampleRate);
    writer.required("channelCount", channelCount);
    writer.required("frameCount", frameCount);
    writer.required("bitsPerSample", bitsPerSample);
}

// rms is the summary's overall RMS. bitsPerSample comes from the caller because the summary does
// not carry it.
RecordingAudioProbeMetrics RecordingAudioProbeMetrics::fromLevelSummary(const RecordingAudioLevelSummary& levelSummary,
                                                                        std::int64_t bitsPerSample) {
    return {
        .durationSeconds = levelSummary.durationSeconds,
        .sampleRate = levelSummary.sampleRate,
        .channelCount = levelSummary.channelCount,
        .frameCount = levelSummary.frameCount,
        .bitsPerSample = bitsPerSample,
        .rms = levelSummary.overallRMS,
        .peak = levelSummary.peak,
    };
}

RecordingAudioProbeMetrics RecordingAudioProbeMetrics::decode(const ObjectReader& reader) {
    return {
        .durationSeconds = reader.required<double>("durationSeconds"),
        .sampleRate = reader.required<double>("sampleRate"),
        .channelCount = reader.required<std::int64_t>("channelCount"),
        .frameCount = reader.required<std::int64_t>("frameCount"),
        .bitsPerSample = reader.required<std::int64_t>("bitsPerSample"),
        .rms = reader.required<double>("rms"),
        .peak = reader.required<double>("peak"),
    };
}

void RecordingAudioProbeMetrics::encode(ObjectWriter& writer) const {
    writer.required("durationSeconds", durationSeconds);
    writer.required("sampleRate", sampleRate);
    writer.required("channelCount", channelCount);
    writer.required("frameCount", frameCount);
    writer.required("bitsPerSample", bitsPerSample);
    writer.required("rms", rms);
    writer.required("peak", peak);
}

namespace RecordingAudioProbe {

double durationSeconds(const std::filesystem::path& url) { return durationOf(AVAudioSampleReader::descriptor(url)); }

RecordingAudioProbeResult inspect(const std::filesystem::path& url) {
    return {.durationSeconds = durationSeconds(url)};
}

// The descriptor is read once, and the duration is derived from it.
RecordingAudioProbeDescriptor inspectDescriptor(const std::filesystem::path& url) {
    const AVAudioSampleReader::Descriptor descriptor = AVAudioSampleReader::descriptor(url);
    return {
        .durationSeconds = durationOf(descriptor),
        .sampleRate = descriptor.sampleRate,
        .channelCount = descriptor.channelCount,
        .frameCount = descriptor.frameCount,
        .bitsPerSample = descriptor.bitsPerSample,
    };
}

RecordingAudioProbeMetrics inspectMetrics(const std::filesystem::path& url, std::uint32_t bufferFrames) {
    AVAudioSampleReader::File file(url);
    const AVAudioSampleReader::Descriptor descriptor = file.descriptor();
    // Mean squares divide by the descriptor's channel count, with 1 used when that count is 0.
    const double divisor = descriptor.channelCount >= 1 ? static_cast<double>(descriptor.channelCount) : 1.0;
    double peak = 0;
    double sumOfFrameMeans = 0;
    std::int64_t framesSeen = 0;
    // frameSums is reused across chunks and reset to zeros at each chunk's length.
    std::vector<double> frameSums;
    file.forEachChunk(
        static_cast<std::int64_t>(bufferFrames),
        [&](AVAudioSampleReader::ChannelViews channels, std::int64_t frameCount, std::int64_t) {
            // Channel by channel into per-frame sums, which adds each frame's squares in
            // channel order as a frame-by-frame walk would.
            frameSums.assign(static_cast<std::size_t>(frameCount), 0.0);
            for (const std::span<const float> channel : channels) {
                for (std::int64_t i = 0; i < frameCount; ++i) {
                    // Unlike the accumulator, magnitudes are not clipped at 1, so peak and rms can
                    // exceed full scale. Only NaN and infinities count as 0.
                    const float magnitude = std::fabs(channel[static_cast<std::size_t>(i)]);
                    const double value = std::isfinite(magnitude) ? static_cast<double>(magnitude) : 0.0;
                    frameSums[static_cast<std::size_t>(i)] += value * value;
                    if (value > peak) {
                        peak = value;
                    }
                }
            }
            for (const double frameSum : frameSums) {
                // Each frame adds its mean square: stereo (0.6, 0.8) gives (0.36 + 0.64) / 2 =
                // 0.5.
                sumOfFrameMeans += frameSum / divisor;
            }
            // rms rests on the frames actually delivered, while frameCount and duration come from
            // the descriptor.
            framesSeen += frameCount;
        });
    return {
        .durationSeconds = durationOf(descriptor),
        .sampleRate = descriptor.sampleRate,
        .channelCount = descriptor.channelCount,
        .frameCount = descriptor.frameCount,
        .bitsPerSample = descriptor.bitsPerSample,
        .rms = framesSeen >= 1 ? std::sqrt(sumOfFrameMeans / static_cast<double>(framesSeen)) : 0,
        .peak = peak,
    };
}

}  // namespace RecordingAudioProbe

}  // namespace kestovy
