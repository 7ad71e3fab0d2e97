/*
 * Tests how amplitude buckets become normalised display bars. blendedDisplayBucket mixes a
 * bucket's RMS and peak; displayBucketValue weighs the loudest third of a run of buckets against
 * the run's mean; normalizeDisplayBuckets scales values to the loudest, bends them by a profile
 * exponent and floors the quiet ones; and displayBuckets assigns runs to bars either by bucket
 * order or by time. The standard and longSession profiles differ in gain and exponent, and
 * bucketCount and displayProfile switch to the long-session settings at 3600 s.
 */
#include "KestovyAudioIO/WaveformDisplayBuckets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AmplitudeBucket;
using kestovy::WaveformDisplayBucketProfile;
namespace Builder = kestovy::WaveformBucketBuilder;

constexpr auto standard = WaveformDisplayBucketProfile::standard;
constexpr auto longSession = WaveformDisplayBucketProfile::longSession;

// A bucket of `frames` frames whose RMS and peak are both `level`.
AmplitudeBucket bucket(std::int64_t index, std::int64_t startFrame, std::int64_t frames, double level) {
    return AmplitudeBucket{.index = index, .startFrame = startFrame, .frameCount = frames,
                           .sumSquares = level * level * static_cast<double>(frames), .peak = level};
}

TEST(WaveformDisplayBucketsTest, BlendedValue) {
    // Standard blend is 0.65 × RMS + 0.35 × peak: 0.13 + 0.21 = 0.34.
    EXPECT_FLOAT_EQ(Builder::blendedDisplayBucket(0.2f, 0.6f, standard), 0.2f * 0.65f + 0.6f * 0.35f);
    // longSession multiplies the same blend by 1.1, giving 0.374.
    EXPECT_FLOAT_EQ(Builder::blendedDisplayBucket(0.2f, 0.6f, longSession), (0.2f * 0.65f + 0.6f * 0.35f) * 1.1f);
    // 1 × 1.1 = 1.1 is capped at 1.
    EXPECT_EQ(Builder::blendedDisplayBucket(1, 1, longSession), 1.0f);
    // A NaN RMS gives 1, the top of the range.
    EXPECT_EQ(Builder::blendedDisplayBucket(std::nanf(""), 0.5f, standard), 1.0f);
}

TEST(WaveformDisplayBucketsTest, BarValueWeighsTheLoudestThirdAgainstTheMean) {
    // Buckets of equal RMS and peak blend to their level (in float).
    std::vector<AmplitudeBucket> buckets;
    std::vector<float> blended;
    for (int i = 0; i < 4; ++i) {
        const double level = 0.1 * (i + 1);
        buckets.push_back(bucket(i, i * 10, 10, level));
        blended.push_back(Builder::blendedDisplayBucket(static_cast<float>(buckets.back().rms()),
                                                        static_cast<float>(level), standard));
    }
    // With four buckets, the loudest third is the top two.
    const float top = (blended[2] + blended[3]) / 2;
    const float all = (((blended[0] + blended[1]) + blended[2]) + blended[3]) / 4;
    const float value = Builder::detail::displayBucketValue(buckets, standard);
    // The loudest part weighs 0.68 and the mean 0.32.
    EXPECT_FLOAT_EQ(value, 0.68f * top + 0.32f * all);
    // Levels 0.1 to 0.4 blend to themselves: top = 0.35, all = 0.25, and 0.68 × 0.35 + 0.32 × 0.25
    // = 0.238 + 0.08 = 0.318.
    EXPECT_NEAR(value, 0.318f, 1e-6f);
    // An empty run is 0.
    EXPECT_EQ(Builder::detail::displayBucketValue({}, standard), 0.0f);
}

TEST(WaveformDisplayBucketsTest, NormalisationExample) {
    const std::vector<float> values = {0.5f, 0.25f, 0.0f, 0.0001f};
    // The largest value, 0.5, maps to 1; 0.25 becomes (0.25 / 0.5)^0.8; both 0 and 0.0001 end at
    // 0.025, the floor once any bar has sound.
    const auto bars = Builder::detail::normalizeDisplayBuckets(values, standard);
    ASSERT_EQ(bars.size(), 4u);
    EXPECT_EQ(bars[0], 1.0f);
    EXPECT_FLOAT_EQ(bars[1], std::pow(0.5f, 0.8f));
    EXPECT_NEAR(bars[1], 0.574f, 1e-3f);
    EXPECT_EQ(bars[2], 0.025f);
    EXPECT_EQ(bars[3], 0.025f);

    // Long sessions use the flatter exponent.
    EXPECT_FLOAT_EQ(Builder::detail::normalizeDisplayBuckets(values, longSession)[1], std::pow(0.5f, 0.74f));
}

TEST(WaveformDisplayBucketsTest, NormalisationCleansAndFloors) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // NaN, negative and negative infinite values count as 0, so this set is silent and gets no
    // floor.
    EXPECT_EQ(Builder::detail::normalizeDisplayBuckets(std::vector<float>{0, nan, -1, -inf}, standard),
              (std::vector<float>{0, 0, 0, 0}));
    // 2.0 counts as 1; a value just above the noise floor is lifted to 0.045.
    const auto bars = Builder::detail::normalizeDisplayBuckets(std::vector<float>{2.0f, 0.02f, inf}, standard);
    EXPECT_EQ(bars[0], 1.0f);
    EXPECT_EQ(bars[1], 0.045f);
    // Positive infinity is treated like silence and gets only the 0.025 floor.
    EXPECT_EQ(bars[2], 0.025f);
}

TEST(WaveformDisplayBucketsTest, BarsByIndexShareBucketsWhenThereAreMoreBars) {
    // Distinct levels show which bucket each bar took.
    const std::vector<AmplitudeBucket> buckets = {bucket(0, 0, 10, 0.2), bucket(1, 10, 10, 0.4), bucket(2, 20, 10, 0.8)};
    // Five bars share three buckets by index as 0, 0, 1, 1, 2; the loudest bucket, 0.8, gives bar
    // 4 the full 1.
    const auto bars = Builder::displayBuckets(buckets, 5, standard);
    ASSERT_EQ(bars.size(), 5u);
    EXPECT_EQ(bars[0], bars[1]);
    EXPECT_EQ(bars[2], bars[3]);
    EXPECT_LT(bars[1], bars[2]);
    EXPECT_LT(bars[3], bars[4]);
    EXPECT_EQ(bars[4], 1.0f);

    // No buckets, or a bar count of zero, gives no bars.
    EXPECT_TRUE(Builder::displayBuckets({}, 5, standard).empty());
    EXPECT_TRUE(Builder::displayBuckets(buckets, 0, standard).empty());
}

TEST(WaveformDisplayBucketsTest, BarsByTimeTakeStraddlingBucketsTwice) {
    // 0.2 s in 3 bars over four 0.05 s buckets: runs [0, 1], [1, 2], [2, 3].
    const std::vector<AmplitudeBucket> buckets = {bucket(0, 0, 2'400, 0.1), bucket(1, 2'400, 2'400, 0.2),
                                                  bucket(2, 4'800, 2'400, 0.3), bucket(3, 7'200, 2'400, 0.4)};
    const std::vector<AmplitudeBucket> runs[] = {{buckets[0], buckets[1]}, {buckets[1], buckets[2]},
                                                 {buckets[2], buckets[3]}};
    std::vector<float> expected;
    for (const auto& run : runs) {
        expected.push_back(Builder::detail::displayBucketValue(run, standard));
    }
    // Arguments after the buckets are rate, bucket duration, total duration and bar count; each
    // bar covers 0.2 / 3 ≈ 0.067 s, which crosses a bucket boundary, so neighbouring bars share a
    // bucket.
    EXPECT_EQ(Builder::displayBuckets(buckets, 48'000, 0.05, 0.2, 3, standard),
              Builder::detail::normalizeDisplayBuckets(expected, standard));
}

TEST(WaveformDisplayBucketsTest, BarsByTimePastTheAudioAreEmpty) {
    const std::vector<AmplitudeBucket> buckets = {bucket(0, 0, 4'800, 0.5), bucket(1, 4'800, 4'800, 0.5)};
    // Two 0.1 s buckets fill half of a 0.4 s span, so bars 2 and 3 lie past the audio and take
    // only the 0.025 floor.
    const auto bars = Builder::displayBuckets(buckets, 48'000, 0.1, 0.4, 4, standard);
    EXPECT_EQ(bars, (std::vector<float>{1.0f, 1.0f, 0.025f, 0.025f}));
    // Without usable times the layout falls back to bucket order.
    EXPECT_EQ(Builder::displayBuckets(buckets, 0, 0.1, 0.4, 4, standard), Builder::displayBuckets(buckets, 4, standard));
    EXPECT_EQ(Builder::displayBuckets(buckets, 48'000, 0.1, std::nan(""), 4, standard),
              Builder::displayBuckets(buckets, 4, standard));
}

TEST(WaveformDisplayBucketsTest, SilenceGivesZeroBarsAndAnySoundLiftsThemAll) {
    std::vector<AmplitudeBucket> buckets;
    for (int i = 0; i < 10; ++i) {
        buckets.push_back(bucket(i, i * 100, 100, 0));
    }
    // All-silent buckets give bars of exactly 0.
    EXPECT_EQ(Builder::displayBuckets(buckets, 5, standard), std::vector<float>(5, 0.0f));
    buckets[9] = bucket(9, 900, 100, 0.3);
    // One loud bucket makes the set non-silent, so every bar, silent ones included, is raised to
    // at least 0.025.
    for (const float bar : Builder::displayBuckets(buckets, 5, standard)) {
        EXPECT_GE(bar, 0.025f);
    }
}

TEST(WaveformDisplayBucketsTest, PeakBars) {
    const std::vector<float> samples = {0.1f, -0.7f, 0.2f, std::nanf(""), 3.0f, -0.05f};
    // Six samples split into three bars of two: |0.1| and |-0.7| give 0.7; 0.2 and NaN give 0.2;
    // 3.0 is capped at 1.
    EXPECT_EQ(Builder::peakBuckets(samples, 3), (std::vector<float>{0.7f, 0.2f, 1.0f}));
    // Asking for more bars than samples still returns exactly that many bars.
    EXPECT_EQ(Builder::peakBuckets(samples, 8).size(), 8u);
    EXPECT_TRUE(Builder::peakBuckets(samples, 0).empty());
    EXPECT_TRUE(Builder::peakBuckets({}, 3).empty());
}

TEST(WaveformDisplayBucketsTest, LongSessionThreshold) {
    // Durations below 3600 s get 240 bars, and from 3600 s on 480; a NaN duration falls back to
    // 240.
    EXPECT_EQ(Builder::bucketCount(3'599.9), 240);
    EXPECT_EQ(Builder::bucketCount(3'600), 480);
    EXPECT_EQ(Builder::bucketCount(std::nan("")), 240);
    EXPECT_EQ(Builder::displayProfile(3'600), longSession);
    EXPECT_EQ(Builder::displayProfile(10), standard);
    // Raw values are the enumerator names, matched case-sensitively.
    EXPECT_EQ(kestovy::enumRawValue(longSession), "longSession");
    EXPECT_EQ(kestovy::enumFromRawValue<WaveformDisplayBucketProfile>("standard"), standard);
    EXPECT_FALSE(kestovy::enumFromRawValue<WaveformDisplayBucketProfile>("Standard").has_value());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
