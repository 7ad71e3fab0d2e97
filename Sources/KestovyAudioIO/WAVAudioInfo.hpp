#pragma once

#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>

namespace kestovy {

// What a streaming writer or WAV repair reports about a finished file. Stored with the
// six field names as keys; `durationSeconds` is not stored.
struct WAVAudioInfo {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t bitsPerSample = 0;
    std::int64_t frameCount = 0;
    bool isTruncated = false;  // frames were dropped at the file's size limit
    std::int64_t droppedFrameCount = 0;

    // frameCount / sampleRate, 0 when the rate is not positive.
    double durationSeconds() const noexcept;

    static WAVAudioInfo decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const WAVAudioInfo&, const WAVAudioInfo&) = default;
};

}  // namespace kestovy
