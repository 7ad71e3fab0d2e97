#pragma once

#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyCore/RawValueEnum.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

// Gain and exponent of the display bars; long sessions are drawn a little hotter.
enum class WaveformDisplayBucketProfile { standard, longSession };

template <>
struct EnumRawValues<WaveformDisplayBucketProfile> {
    static constexpr std::string_view typeName = "WaveformDisplayBucketProfile";
    static constexpr std::array<std::pair<WaveformDisplayBucketProfile, std::string_view>, 2> table{{
        {WaveformDisplayBucketProfile::standard, "standard"},
        {WaveformDisplayBucketProfile::longSession, "longSession"},
    }};
};

// The display half of the bucket builder: amplitude buckets (or mono samples) turned
// into bars from 0 to 1, normalised against the loudest part of the recording.
// All arithmetic is in 32-bit float; nothing here fails.
namespace WaveformBucketBuilder {

inline constexpr std::int64_t defaultDisplayBucketCount = 240;
inline constexpr std::int64_t longSessionDisplayBucketCount = 480;
inline constexpr double longSessionThresholdSeconds = 3600;
inline constexpr float displayBucketRMSWeight = 0.65f;
inline constexpr float displayBucketPeakWeight = 0.35f;

// Largest magnitude per bar (non-finite samples count as 0), at most 1; not normalised.
std::vector<float> peakBuckets(std::span<const float> monoSamples, std::int64_t bucketCount);

// Bars laid out by bucket index; neighbouring bars share a bucket when there are more
// bars than buckets.
std::vector<float> displayBuckets(std::span<const AmplitudeBucket> buckets, std::int64_t bucketCount,
                                  WaveformDisplayBucketProfile profile);

// Bars laid out by time over `durationSeconds`; bars past the last bucket are empty.
// Falls back to the layout by index when a rate or duration is not positive.
std::vector<float> displayBuckets(std::span<const AmplitudeBucket> buckets, double sampleRate,
                                  double bucketDurationSeconds, double durationSeconds, std::int64_t bucketCount,
                                  WaveformDisplayBucketProfile profile);

float blendedDisplayBucket(float rms, float peak, WaveformDisplayBucketProfile profile);

// 480 bars from an hour on, else 240.
std::int64_t bucketCount(double durationSeconds);
WaveformDisplayBucketProfile displayProfile(double durationSeconds);

// The steps behind the bars, exposed for tests.
namespace detail {
// One bar's value from the buckets it covers: the mean of the top 35 % of their blended
// values weighed against the mean of all, at most 1; 0 for no buckets.
float displayBucketValue(std::span<const AmplitudeBucket> buckets, WaveformDisplayBucketProfile profile);
// Scales bar values against the recording's loud part, with a floor for quiet bars.
std::vector<float> normalizeDisplayBuckets(std::span<const float> values, WaveformDisplayBucketProfile profile);
}  // namespace detail

}  // namespace WaveformBucketBuilder

}  // namespace kestovy
