/*
 * Computes the duration of a reported file and maps its six fields to and from objects under the
 * same key names.
 */
#include "KestovyAudioIO/WAVAudioInfo.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy {

double WAVAudioInfo::durationSeconds() const noexcept {
    // Guards against a zero, negative or NaN rate; 96000 frames at 48000 Hz give 2 seconds.
    return sampleRate > 0 ? static_cast<double>(frameCount) / sampleRate : 0;
}

WAVAudioInfo WAVAudioInfo::decode(const ObjectReader& reader) {
    // Every field is read with required, and encode writes the same keys, so an encoded value
    // decodes equal.
    return WAVAudioInfo{
        .sampleRate = reader.required<double>("sampleRate"),
        .channelCount = reader.required<std::int64_t>("channelCount"),
        .bitsPerSample = reader.required<std::int64_t>("bitsPerSample"),
        .frameCount = reader.required<std::int64_t>("frameCount"),
        .isTruncated = reader.required<bool>("isTruncated"),
        .droppedFrameCount = reader.required<std::int64_t>("droppedFrameCount"),
    };
}

void WAVAudioInfo::encode(ObjectWriter& writer) const {
    writer.required("sampleRate", sampleRate);
    writer.required("channelCount", channelCount);
    writer.required("bitsPerSample", bitsPerSample);
    writer.required("frameCount", frameCount);
    writer.required("isTruncated", isTruncated);
    writer.required("droppedFrameCount", droppedFrameCount);
}

}  // namespace kestovy
