#pragma once

#include "KestovyCore/RecordingAudioLevelSummary.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestovy {

// Running level measurement of streamed audio; a value type, copies are independent.
// Not synchronised: its owner (a writer) changes it from one thread at a time.
class RecordingAudioLevelAccumulator {
public:
    static constexpr double defaultActiveRMSFloor = 0.01;
    static constexpr double defaultProfileBucketDurationSeconds = 1.0;
    // The profile keeps its first buckets up to this count (three days of one-second
    // buckets), so an odd rate or bucket length cannot grow the record without bound;
    // the overall measures still take in everything.
    static constexpr std::size_t maximumProfileBucketCount = std::size_t{1} << 18;

    RecordingAudioLevelAccumulator(double sampleRate, std::int64_t channelCount,
                                   double activeRMSFloor = defaultActiveRMSFloor,
                                   double profileBucketDurationSeconds = defaultProfileBucketDurationSeconds);

    double sampleRate() const noexcept { return sampleRate_; }
    std::int64_t channelCount() const noexcept { return channelCount_; }
    double activeRMSFloor() const noexcept { return activeRMSFloor_; }
    double profileBucketDurationSeconds() const noexcept { return profileBucketDurationSeconds_; }

    // Interleaved samples, whole frames. A buffer that is not whole frames, is empty,
    // or meets an invalid rate or channel count is ignored.
    void appendInterleavedFloat32(std::span<const float> samples);

    // A summary of everything taken in so far; the accumulator is left as it was.
    RecordingAudioLevelSummary makeSummary(std::optional<std::int64_t> audioFileByteCount) const;

private:
    double percentilePeak(double fraction) const;
    std::optional<RecordingAudioLevelProfile> makeProfile() const;
    RecordingAudioLevelBucket openBucket() const;

    double sampleRate_;
    std::int64_t channelCount_;
    double activeRMSFloor_;
    double profileBucketDurationSeconds_;
    std::int64_t frameCount_ = 0;
    double sumSquares_ = 0;
    double peak_ = 0;
    std::int64_t activeFrameCount_ = 0;
    double activeSumSquares_ = 0;
    std::array<std::int64_t, 101> peakHistogram_{};
    std::vector<RecordingAudioLevelBucket> profileBuckets_;
    std::int64_t profileBucketStartFrame_ = 0;
    std::int64_t profileBucketFrameCount_ = 0;
    double profileBucketSumSquares_ = 0;
    double profileBucketPeak_ = 0;
    std::int64_t profileBucketLength_ = 0;  // frames per bucket; 0 without a profile
};

}  // namespace kestovy
