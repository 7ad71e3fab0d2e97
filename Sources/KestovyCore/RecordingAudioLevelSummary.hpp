#pragma once

#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/SharedVector.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestovy {

// Levels are linear magnitudes relative to full scale (1.0); frame counts are per
// channel. Stored inside metadata.json under the field names as keys.

struct RecordingAudioLevelBucket {
    int index = 0;
    std::int64_t startFrame = 0;
    std::int64_t frameCount = 0;
    double rms = 0;
    double peak = 0;

    static RecordingAudioLevelBucket decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingAudioLevelBucket&, const RecordingAudioLevelBucket&) = default;
};

struct RecordingAudioLevelProfile {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    double bucketDurationSeconds = 0;
    // Shared between copies of a record until one changes (a listing copies every record).
    SharedVector<RecordingAudioLevelBucket> buckets{};

    static RecordingAudioLevelProfile decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingAudioLevelProfile&, const RecordingAudioLevelProfile&) = default;
};

// Decoding takes `version` as stored; readers that rely on the figures compare it
// with currentVersion themselves.
struct RecordingAudioLevelSummary {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    double sampleRate = 0;
    int channelCount = 0;
    std::int64_t frameCount = 0;
    double durationSeconds = 0;
    double overallRMS = 0;
    double peak = 0;
    double activeRMS = 0;
    double p95Peak = 0;
    double activeDurationSeconds = 0;
    std::optional<std::int64_t> audioFileByteCount{};
    std::optional<RecordingAudioLevelProfile> levelProfile{};  // absent when no frame was measured

    static RecordingAudioLevelSummary decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingAudioLevelSummary&, const RecordingAudioLevelSummary&) = default;
};

}  // namespace kestovy
