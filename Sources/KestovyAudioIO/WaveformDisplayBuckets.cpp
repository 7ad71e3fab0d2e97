/*
 * Turns amplitude buckets, or mono samples, into display bars from 0 to 1. Each bar gathers a run
 * of buckets, either by index through indexRun or by time over the recording's duration.
 * detail::displayBucketValue blends each bucket's RMS and peak, then weighs the loudest 35 % of
 * the run against the mean of the whole run. detail::normalizeDisplayBuckets then rescales every
 * bar against a reference taken from all bars, so a bar's final height depends on the whole
 * recording and not only on its own buckets. peakBuckets uses neither step. bucketCount and
 * displayProfile both switch at longSessionThresholdSeconds.
 */
#include "KestovyAudioIO/WaveformDisplayBuckets.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy::WaveformBucketBuilder {

namespace {

// Long sessions scale the blended value by 1.1 before the cap at 1; standard ones leave it as it
// is.
float gain(WaveformDisplayBucketProfile profile) {
    return profile == WaveformDisplayBucketProfile::longSession ? 1.1f : 1.0f;
}

// An exponent below 1 lifts quiet bars, and 0.74 lifts them more than 0.8 does.
float exponent(WaveformDisplayBucketProfile profile) {
    return profile == WaveformDisplayBucketProfile::longSession ? 0.74f : 0.8f;
}

// Bar i of `barCount` over `itemCount` items: [start, end), each bar at least one item.
std::pair<std::int64_t, std::int64_t> indexRun(std::int64_t bar, std::int64_t itemCount, std::int64_t barCount) {
    // Integer division spreads the items evenly: 10 items over 4 bars give [0,2), [2,5), [5,7),
    // [7,10). With more bars than items, start + 1 keeps at least one item per bar: 2 items over 4
    // bars give [0,1), [0,1), [1,2), [1,2).
    const std::int64_t start = bar * itemCount / barCount;
    const std::int64_t end = std::min(itemCount, std::max((bar + 1) * itemCount / barCount, start + 1));
    return {start, end};
}

}  // namespace

float blendedDisplayBucket(float rms, float peak, WaveformDisplayBucketProfile profile) {
    // For example, rms 0.5 and peak 0.9 give 0.325 + 0.315 = 0.64 with the standard profile and
    // 0.704 with the long-session profile.
    const float value = (rms * displayBucketRMSWeight + peak * displayBucketPeakWeight) * gain(profile);
    // A NaN input draws as a full bar, and std::min below caps infinities at 1. Negative values
    // are not clamped here; normalisation clamps them later.
    if (std::isnan(value)) {
        return 1;
    }
    return std::min(value, 1.0f);
}

namespace detail {

float displayBucketValue(std::span<const AmplitudeBucket> buckets, WaveformDisplayBucketProfile profile) {
    if (buckets.empty()) {
        return 0;
    }
    std::vector<float> values;
    values.reserve(buckets.size());
    for (const AmplitudeBucket& bucket : buckets) {
        values.push_back(
            blendedDisplayBucket(static_cast<float>(bucket.rms()), static_cast<float>(bucket.peak), profile));
    }
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());

    const auto count = static_cast<float>(values.size());
    // This is ceil(35 %) of the buckets, with a minimum of one. Five buckets give ceil(1.75) = 2,
    // so the two largest values are summed.
    const auto topCount = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(count * 0.35f)), 1);
    float topSum = 0;
    for (std::size_t i = sorted.size() - std::min(topCount, sorted.size()); i < sorted.size(); ++i) {
        topSum += sorted[i];
    }
    float allSum = 0;
    for (const float value : values) {
        allSum += value;
    }
    const float topMean = topSum / static_cast<float>(topCount);
    const float allMean = allSum / count;
    // For values 0.1 to 0.5, the top two average 0.45 and all five average 0.3, giving 0.68 × 0.45
    // + 0.32 × 0.3 = 0.402.
    return std::min(0.68f * topMean + 0.32f * allMean, 1.0f);
}

std::vector<float> normalizeDisplayBuckets(std::span<const float> values, WaveformDisplayBucketProfile profile) {
    std::vector<float> cleaned;
    cleaned.reserve(values.size());
    for (const float value : values) {
        // Non-finite values become 0. All other values are clamped into [0, 1] before any
        // statistic is taken.
        cleaned.push_back(std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f);
    }
    std::vector<float> positive;
    for (const float value : cleaned) {
        if (value > 0) {
            positive.push_back(value);
        }
    }
    // When no bar is above 0, the bars stay at 0 and do not get the 0.025 floor used below.
    if (positive.empty()) {
        return cleaned;
    }
    std::sort(positive.begin(), positive.end());

    // The index is round((n − 1) × 0.95). With 21 positive bars this is 19, the second largest.
    const auto p95Index = static_cast<std::size_t>(std::round(static_cast<float>(positive.size() - 1) * 0.95f));
    const float p95 = positive[std::min(p95Index, positive.size() - 1)];
    const float top = positive.back();
    // The reference is at least 60 % of the loudest bar. With p95 at 0.2 and a top of 0.5, the
    // reference is 0.3.
    const float reference = std::max(p95, top * 0.6f);
    // The noise floor is 1.8 % of the reference, with a minimum of 0.0015. A reference of 0.3
    // gives 0.0054.
    const float noiseFloor = reference * 0.018f > 0.0015f ? reference * 0.018f : 0.0015f;
    // A minimum scale of 0.015 keeps a nearly silent recording from being stretched to full
    // height.
    const float scale = std::max(reference, 0.015f);
    const float power = exponent(profile);

    for (float& value : cleaned) {
        // Bars at or below the floor, zeros included, become a thin 0.025. Other bars are (value /
        // scale) raised to the power, capped at 1 and at least 0.045. For example, 0.15 over a
        // scale of 0.3 with power 0.8 gives 0.5^0.8 ≈ 0.574.
        if (value <= noiseFloor) {
            value = 0.025f;
        } else {
            value = std::max(std::pow(std::min(value / scale, 1.0f), power), 0.045f);
        }
    }
    return cleaned;
}

}  // namespace detail

std::vector<float> peakBuckets(std::span<const float> monoSamples, std::int64_t bucketCount) {
    // An empty input, or a bar count of zero or less, yields no bars.
    if (monoSamples.empty() || bucketCount <= 0) {
        return {};
    }
    const auto sampleCount = static_cast<std::int64_t>(monoSamples.size());
    std::vector<float> bars;
    bars.reserve(static_cast<std::size_t>(bucketCount));
    for (std::int64_t bar = 0; bar < bucketCount; ++bar) {
        const auto [start, end] = indexRun(bar, sampleCount, bucketCount);
        float peak = 0;
        for (std::int64_t i = start; i < end; ++i) {
            const float sample = monoSamples[static_cast<std::size_t>(i)];
            if (std::isfinite(sample)) {
                peak = std::max(peak, std::fabs(sample));
            }
        }
        bars.push_back(std::min(peak, 1.0f));
    }
    return bars;
}

std::vector<float> displayBuckets(std::span<const AmplitudeBucket> buckets, std::int64_t bucketCount,
                                  WaveformDisplayBucketProfile profile) {
    // Bars come in index order. The whole set is normalised together at the end.
    if (buckets.empty() || bucketCount < 1) {
        return {};
    }
    const auto total = static_cast<std::int64_t>(buckets.size());
    std::vector<float> bars;
    bars.reserve(static_cast<std::size_t>(bucketCount));
    for (std::int64_t bar = 0; bar < bucketCount; ++bar) {
        const auto [start, end] = indexRun(bar, total, bucketCount);
        bars.push_back(detail::displayBucketValue(
            buckets.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), profile));
    }
    return detail::normalizeDisplayBuckets(bars, profile);
}

std::vector<float> displayBuckets(std::span<const AmplitudeBucket> buckets, double sampleRate,
                                  double bucketDurationSeconds, double durationSeconds, std::int64_t bucketCount,
                                  WaveformDisplayBucketProfile profile) {
    if (buckets.empty() || bucketCount < 1) {
        return {};
    }
    // Writing the tests as !(x > 0) also catches NaN, which falls back to the index layout.
    if (!(sampleRate > 0) || !(bucketDurationSeconds > 0) || !(durationSeconds > 0)) {
        return displayBuckets(buckets, bucketCount, profile);
    }
    auto startTime = [&](const AmplitudeBucket& bucket) { return static_cast<double>(bucket.startFrame) / sampleRate; };
    auto endTime = [&](const AmplitudeBucket& bucket) {
        return static_cast<double>(bucket.startFrame + bucket.frameCount) / sampleRate;
    };

    std::vector<float> bars;
    bars.reserve(static_cast<std::size_t>(bucketCount));
    // The cursor only moves forward, so the buckets are taken in order of start frame. Bar b
    // covers [duration × b / n, duration × (b + 1) / n) and takes every bucket that overlaps it. A
    // bucket that straddles a boundary counts toward both bars: with 10 s and 4 bars, a bucket
    // from 2.4 s to 2.6 s falls in bars 0 and 1.
    std::size_t cursor = 0;
    const auto bars64 = static_cast<double>(bucketCount);
    for (std::int64_t bar = 0; bar < bucketCount; ++bar) {
        const double barStart = durationSeconds * static_cast<double>(bar) / bars64;
        const double barEnd = durationSeconds * static_cast<double>(bar + 1) / bars64;
        while (cursor < buckets.size() && endTime(buckets[cursor]) <= barStart) {
            ++cursor;
        }
        std::size_t end = cursor;
        while (end < buckets.size() && startTime(buckets[end]) < barEnd) {
            ++end;
        }
        // A bar with no overlapping bucket gets 0. If any bar is positive, normalisation turns
        // this 0 into the 0.025 floor.
        bars.push_back(end > cursor ? detail::displayBucketValue(buckets.subspan(cursor, end - cursor), profile) : 0.0f);
    }
    return detail::normalizeDisplayBuckets(bars, profile);
}

// Exactly one hour already counts as a long session.
std::int64_t bucketCount(double durationSeconds) {
    return durationSeconds >= longSessionThresholdSeconds ? longSessionDisplayBucketCount : defaultDisplayBucketCount;
}

WaveformDisplayBucketProfile displayProfile(double durationSeconds) {
    return durationSeconds >= longSessionThresholdSeconds ? WaveformDisplayBucketProfile::longSession
                                                          : WaveformDisplayBucketProfile::standard;
}

}  // namespace kestovy::WaveformBucketBuilder
