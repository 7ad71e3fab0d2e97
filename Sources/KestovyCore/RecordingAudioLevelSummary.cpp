/*
 * Reads and writes the audio-level records as JSON objects whose keys are the field names. A
 * summary holds an optional profile, and a profile holds its buckets. The summary and profile
 * decoders reach the nested records through the reader's typed optional and list reads, and the
 * encoders hand them to the writer the same way. Each encoder writes its keys in the same order
 * its decoder reads them.
 */
#include "KestovyCore/RecordingAudioLevelSummary.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy {

// Braced initialisation evaluates in declaration order, so the first broken key
// is the one reported.

RecordingAudioLevelBucket RecordingAudioLevelBucket::decode(const ObjectReader& reader) {
    // index is read as an int while startFrame and frameCount are 64-bit. At 48 000 frames a
    // second, a 32-bit count (at most 2 147 483 647) would run out after about 12.4 hours of one
    // channel.
    return RecordingAudioLevelBucket{
        .index = reader.required<int>("index"),
        .startFrame = reader.required<std::int64_t>("startFrame"),
        .frameCount = reader.required<std::int64_t>("frameCount"),
        .rms = reader.required<double>("rms"),
        .peak = reader.required<double>("peak"),
    };
}

void RecordingAudioLevelBucket::encode(ObjectWriter& writer) const {
    writer.required("index", index);
    writer.required("startFrame", startFrame);
    writer.required("frameCount", frameCount);
    writer.required("rms", rms);
    writer.required("peak", peak);
}

RecordingAudioLevelProfile RecordingAudioLevelProfile::decode(const ObjectReader& reader) {
    // version is taken as stored and nothing here compares it with currentVersion, so a profile of
    // version 2 decodes the same way as version 1.
    return RecordingAudioLevelProfile{
        .version = reader.required<std::int64_t>("version"),
        .bucketDurationSeconds = reader.required<double>("bucketDurationSeconds"),
        .buckets = reader.required<std::vector<RecordingAudioLevelBucket>>("buckets"),
    };
}

void RecordingAudioLevelProfile::encode(ObjectWriter& writer) const {
    writer.required("version", version);
    writer.required("bucketDurationSeconds", bucketDurationSeconds);
    // The buckets are passed through elements() rather than as the SharedVector itself; decode
    // reads them back as a std::vector and stores that in buckets.
    writer.required("buckets", buckets.elements());
}

RecordingAudioLevelSummary RecordingAudioLevelSummary::decode(const ObjectReader& reader) {
    return RecordingAudioLevelSummary{
        .version = reader.required<std::int64_t>("version"),
        .sampleRate = reader.required<double>("sampleRate"),
        .channelCount = reader.required<int>("channelCount"),
        .frameCount = reader.required<std::int64_t>("frameCount"),
        .durationSeconds = reader.required<double>("durationSeconds"),
        .overallRMS = reader.required<double>("overallRMS"),
        .peak = reader.required<double>("peak"),
        .activeRMS = reader.required<double>("activeRMS"),
        .p95Peak = reader.required<double>("p95Peak"),
        .activeDurationSeconds = reader.required<double>("activeDurationSeconds"),
        .audioFileByteCount = reader.optional<std::int64_t>("audioFileByteCount"),
        .levelProfile = reader.optional<RecordingAudioLevelProfile>("levelProfile"),
    };
}

void RecordingAudioLevelSummary::encode(ObjectWriter& writer) const {
    writer.required("version", version);
    writer.required("sampleRate", sampleRate);
    writer.required("channelCount", channelCount);
    writer.required("frameCount", frameCount);
    writer.required("durationSeconds", durationSeconds);
    writer.required("overallRMS", overallRMS);
    writer.required("peak", peak);
    writer.required("activeRMS", activeRMS);
    writer.required("p95Peak", p95Peak);
    writer.required("activeDurationSeconds", activeDurationSeconds);
    writer.optional("audioFileByteCount", audioFileByteCount);
    writer.optional("levelProfile", levelProfile);
}

}  // namespace kestovy
