/*
 * Pins down the summary RecordingAudioLevelAccumulator builds from interleaved float buffers. The
 * summary holds the frame count, duration, overall and active RMS, peak, 95th-percentile peak, and
 * an optional profile of fixed-length buckets. The tests feed buffers through
 * appendInterleavedFloat32 and read the result with makeSummary, whose argument is passed through
 * as audioFileByteCount. They cover input the accumulator must ignore or condition, bucket lengths
 * at odd rates, the bucket cap, that a summary leaves the accumulator unchanged, that copies are
 * independent, and that how buffers are split never changes the result.
 */
#include "KestovyAudioIO/RecordingAudioLevelAccumulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::RecordingAudioLevelAccumulator;
using kestovy::RecordingAudioLevelBucket;
using kestovy::RecordingAudioLevelSummary;

// Makes a single-channel accumulator at 48 kHz unless a rate is given.
RecordingAudioLevelAccumulator mono(double rate = 48'000) { return RecordingAudioLevelAccumulator(rate, 1); }

TEST(RecordingAudioLevelAccumulatorTest, IgnoresBuffersThatAreNotWholeFrames) {
    RecordingAudioLevelAccumulator accumulator(48'000, 2);
    const RecordingAudioLevelSummary empty = accumulator.makeSummary(std::nullopt);
    accumulator.appendInterleavedFloat32({});
    // With two channels, buffers of 5 and 1 samples are not whole frames. They are dropped
    // entirely, not truncated to the whole frames they contain.
    accumulator.appendInterleavedFloat32(std::vector<float>(5, 0.5f));
    accumulator.appendInterleavedFloat32(std::vector<float>(1, 0.5f));
    // Nothing was taken in, so the summary still equals the one made before any append.
    EXPECT_EQ(accumulator.makeSummary(std::nullopt), empty);
    EXPECT_EQ(empty.frameCount, 0);
    EXPECT_FALSE(empty.levelProfile.has_value());
    EXPECT_EQ(empty.version, 1);
}

TEST(RecordingAudioLevelAccumulatorTest, ZeroSampleRateIgnoresEverything) {
    RecordingAudioLevelAccumulator accumulator(0, 1);
    accumulator.appendInterleavedFloat32(std::vector<float>(100, 0.5f));
    // The 10 is not derived from audio: it comes back unchanged as audioFileByteCount even when
    // everything else is zero.
    const auto summary = accumulator.makeSummary(10);
    EXPECT_EQ(summary.frameCount, 0);
    EXPECT_EQ(summary.durationSeconds, 0);
    EXPECT_EQ(summary.overallRMS, 0);
    EXPECT_EQ(summary.p95Peak, 0);
    EXPECT_FALSE(summary.levelProfile.has_value());
    EXPECT_EQ(summary.audioFileByteCount, 10);
}

TEST(RecordingAudioLevelAccumulatorTest, AnyRateAHeaderCanClaimStaysBounded) {
    // 1e19 Hz once reached an undefined double-to-integer conversion of the bucket
    // length; it now saturates to one endless bucket.
    RecordingAudioLevelAccumulator huge(1e19, 1);
    huge.appendInterleavedFloat32(std::vector<float>(10, 0.5f));
    const auto hugeSummary = huge.makeSummary(std::nullopt);
    ASSERT_TRUE(hugeSummary.levelProfile.has_value());
    EXPECT_EQ(hugeSummary.levelProfile->buckets.size(), 1u);

    // 1 Hz gives a bucket per frame; the profile stops at its cap while the overall
    // measures still take in every frame.
    const std::size_t cap = RecordingAudioLevelAccumulator::maximumProfileBucketCount;
    RecordingAudioLevelAccumulator slow(1, 1);
    // At 1 Hz each frame is its own bucket, so cap + 1000 frames overrun the profile by 1,000
    // buckets.
    slow.appendInterleavedFloat32(std::vector<float>(cap + 1000, 0.5f));
    const auto slowSummary = slow.makeSummary(std::nullopt);
    EXPECT_EQ(slowSummary.frameCount, static_cast<std::int64_t>(cap + 1000));
    ASSERT_TRUE(slowSummary.levelProfile.has_value());
    EXPECT_EQ(slowSummary.levelProfile->buckets.size(), cap);
    // Bucket indexes start at 0, so the last kept bucket is cap - 1.
    EXPECT_EQ(slowSummary.levelProfile->buckets.back().index, static_cast<int>(cap - 1));
}

TEST(RecordingAudioLevelAccumulatorTest, ConditionsSamples) {
    auto accumulator = mono();
    // 2.5 is clamped to 1.0 before it counts toward the peak and the RMS.
    accumulator.appendInterleavedFloat32(std::vector<float>{2.5f});
    EXPECT_EQ(accumulator.makeSummary(std::nullopt).peak, 1.0);
    EXPECT_EQ(accumulator.makeSummary(std::nullopt).overallRMS, 1.0);

    auto silent = mono();
    silent.appendInterleavedFloat32(std::vector<float>{std::numeric_limits<float>::infinity(),
                                                       -std::numeric_limits<float>::infinity(), std::nanf("")});
    const auto summary = silent.makeSummary(std::nullopt);
    // Non-finite samples still count as frames but contribute 0 to every level.
    EXPECT_EQ(summary.frameCount, 3);
    EXPECT_EQ(summary.peak, 0);
    EXPECT_EQ(summary.overallRMS, 0);
}

TEST(RecordingAudioLevelAccumulatorTest, StereoFrameAtFullScaleOnOneChannel) {
    RecordingAudioLevelAccumulator accumulator(48'000, 2);
    accumulator.appendInterleavedFloat32(std::vector<float>{1.0f, 0.0f});
    const auto summary = accumulator.makeSummary(std::nullopt);
    // RMS averages over all samples of the frame: (1 × 1 + 0 × 0) / 2 = 0.5, giving sqrt(0.5).
    EXPECT_DOUBLE_EQ(summary.overallRMS, std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(summary.activeRMS, std::sqrt(0.5));
    // The frame counts as active, so the active time is one frame at 48 kHz.
    EXPECT_DOUBLE_EQ(summary.activeDurationSeconds, 1.0 / 48'000);
    EXPECT_EQ(summary.peak, 1.0);
    EXPECT_EQ(summary.p95Peak, 1.0);  // bin 100
}

TEST(RecordingAudioLevelAccumulatorTest, ActivityFloor) {
    auto accumulator = mono();
    accumulator.appendInterleavedFloat32(std::vector<float>{0.02f, 0.005f, -0.02f, 0.0f});
    const auto summary = accumulator.makeSummary(std::nullopt);
    // Only 0.02 and -0.02 clear the activity floor, while 0.005 and 0 do not, so two of the four
    // frames are active.
    EXPECT_DOUBLE_EQ(summary.activeDurationSeconds, 2.0 / 48'000);
    // Active RMS averages the active frames only: sqrt((0.02 × 0.02 + 0.02 × 0.02) / 2) = 0.02.
    EXPECT_DOUBLE_EQ(summary.activeRMS, static_cast<double>(0.02f));
    EXPECT_DOUBLE_EQ(summary.durationSeconds, 4.0 / 48'000);
}

TEST(RecordingAudioLevelAccumulatorTest, ProfileBucketsOfOneSecond) {
    auto accumulator = mono();
    accumulator.appendInterleavedFloat32(std::vector<float>(100'000, 0.5f));
    const auto profile = accumulator.makeSummary(std::nullopt).levelProfile;
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->version, 1);
    EXPECT_EQ(profile->bucketDurationSeconds, 1.0);
    // 100,000 frames at 48,000 per bucket make two full buckets and 4,000 frames in the third.
    ASSERT_EQ(profile->buckets.size(), 3u);
    const std::int64_t starts[] = {0, 48'000, 96'000}, counts[] = {48'000, 48'000, 4'000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(profile->buckets[i].index, i);
        EXPECT_EQ(profile->buckets[i].startFrame, starts[i]);
        EXPECT_EQ(profile->buckets[i].frameCount, counts[i]);
        EXPECT_DOUBLE_EQ(profile->buckets[i].rms, 0.5);
        EXPECT_EQ(profile->buckets[i].peak, 0.5);
    }

    // The open bucket continues: a later summary shows it full with the same index and start.
    accumulator.appendInterleavedFloat32(std::vector<float>(44'000, 0.25f));
    const std::vector<RecordingAudioLevelBucket> later =
        accumulator.makeSummary(std::nullopt).levelProfile.value().buckets;
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[2].startFrame, 96'000);
    EXPECT_EQ(later[2].frameCount, 48'000);
    // The quieter 0.25 samples do not lower the bucket's peak, which keeps the 0.5 from before.
    EXPECT_EQ(later[2].peak, 0.5);
}

TEST(RecordingAudioLevelAccumulatorTest, BucketLengthRoundsHalfAwayFromZero) {
    // Bucket length is the rate times one second, rounded half away from zero: 10.5 gives 11
    // frames and 10.4 gives 10.
    for (const auto& [rate, length] : {std::pair{10.5, 11}, std::pair{10.4, 10}}) {
        auto accumulator = mono(rate);
        accumulator.appendInterleavedFloat32(std::vector<float>(25, 0.1f));
        const auto buckets = accumulator.makeSummary(std::nullopt).levelProfile->buckets;
        EXPECT_EQ(buckets.front().frameCount, length) << rate;
    }
    // A zero in the fourth constructor argument turns the profile off.
    RecordingAudioLevelAccumulator noProfile(48'000, 1, 0.01, 0);
    noProfile.appendInterleavedFloat32(std::vector<float>(10, 0.1f));
    EXPECT_FALSE(noProfile.makeSummary(std::nullopt).levelProfile.has_value());
}

TEST(RecordingAudioLevelAccumulatorTest, NinetyFifthPercentilePeak) {
    auto oneLoud = mono();
    std::vector<float> samples(19, 0.25f);
    samples.push_back(0.75f);
    oneLoud.appendInterleavedFloat32(samples);
    // Of these 20 frames, 19 (95%) are at 0.25 and one is loud. So the 95th-percentile peak stays
    // 0.25 while the peak is 0.75.
    EXPECT_EQ(oneLoud.makeSummary(std::nullopt).p95Peak, 0.25);
    EXPECT_EQ(oneLoud.makeSummary(std::nullopt).peak, 0.75);

    auto twoLoud = mono();
    // Making frame 18 loud too leaves only 18 quiet frames, fewer than 95%, so the 95th-percentile
    // peak rises to 0.75.
    samples[18] = 0.75f;
    twoLoud.appendInterleavedFloat32(samples);
    EXPECT_EQ(twoLoud.makeSummary(std::nullopt).p95Peak, 0.75);
}

TEST(RecordingAudioLevelAccumulatorTest, SilenceAndRepeatableSummaries) {
    auto accumulator = mono();
    accumulator.appendInterleavedFloat32(std::vector<float>(1'000, 0.0f));
    const auto summary = accumulator.makeSummary(std::nullopt);
    EXPECT_EQ(summary.p95Peak, 0);
    EXPECT_EQ(summary.overallRMS, 0);
    EXPECT_EQ(summary.activeRMS, 0);
    EXPECT_EQ(summary.activeDurationSeconds, 0);
    // 1,000 frames fit in one 48,000-frame bucket.
    ASSERT_EQ(summary.levelProfile->buckets.size(), 1u);
    EXPECT_EQ(summary.levelProfile->buckets[0].rms, 0);
    // makeSummary leaves the accumulator unchanged, so asking again gives the same summary.
    EXPECT_EQ(accumulator.makeSummary(std::nullopt), summary);

    // Copies are independent.
    auto copy = accumulator;
    copy.appendInterleavedFloat32(std::vector<float>(10, 0.5f));
    EXPECT_EQ(accumulator.makeSummary(std::nullopt), summary);
    // The copy keeps the 1,000 silent frames it was made with and adds its own 10, while the
    // original stays at 1,000.
    EXPECT_EQ(copy.makeSummary(std::nullopt).frameCount, 1'010);
}

TEST(RecordingAudioLevelAccumulatorTest, SplittingABufferChangesNothing) {
    std::vector<float> samples;
    for (int i = 0; i < 30'000; ++i) {
        samples.push_back(static_cast<float>(std::sin(i * 0.01)) * 0.8f);
        samples.push_back(static_cast<float>(std::cos(i * 0.003)) * 0.3f);
    }
    RecordingAudioLevelAccumulator whole(16'000, 2), pieces(16'000, 2);
    whole.appendInterleavedFloat32(samples);
    // 962 samples are 481 stereo frames, so each piece holds whole frames. 60,000 samples give 62
    // full pieces and a last piece of 356 samples, and the pieces cross the 16,000-frame bucket
    // boundaries partway through.
    for (std::size_t offset = 0; offset < samples.size(); offset += 962) {
        pieces.appendInterleavedFloat32(
            std::span<const float>(samples).subspan(offset, std::min<std::size_t>(962, samples.size() - offset)));
    }
    // Equal summaries, profile included, show that the accumulator carries its running state
    // across calls without loss.
    EXPECT_EQ(whole.makeSummary(5), pieces.makeSummary(5));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
