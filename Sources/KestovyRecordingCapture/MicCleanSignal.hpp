#pragma once

// Signal helpers shared by echo detection, alignment and reference subtraction.

#include <cstdint>
#include <span>
#include <vector>

namespace kestovy::micclean {

// floor(seconds × rate) and ceil(seconds × rate); 0 when either is not finite and
// above 0, INT64_MAX when the result is not representable.
std::int64_t frameOffset(double seconds, double sampleRate) noexcept;
std::int64_t frameCount(double seconds, double sampleRate) noexcept;

// Linear resampling of `input` at `sourceRate` to `targetFrameCount` frames at
// `targetRate`. Empty for an empty input or a count below 1; the input itself when the
// rates are equal and it already has the count; its first frames when a rate is not
// finite and above 0. Positions past the input's end give 0.
std::vector<float> resample(std::span<const float> input, double sourceRate, double targetRate,
                            std::int64_t targetFrameCount);

// Linear interpolation between source[index] and the next sample (the last one at the
// end), weighted in single precision.
inline float interpolate(std::span<const float> source, std::int64_t index, float fraction) noexcept {
    const auto last = static_cast<std::int64_t>(source.size()) - 1;
    const float next = source[static_cast<std::size_t>(index < last ? index + 1 : last)];
    return (1.0f - fraction) * source[static_cast<std::size_t>(index)] + fraction * next;
}

// Σ x[j]·y[j − lag], Σ x[j]² and Σ y[j − lag]² over j in [lag, end), in double precision.
struct LagSums {
    double xy = 0;
    double xx = 0;
    double yy = 0;

    bool hasEnergy() const noexcept { return xx > 0 && yy > 0; }
    // Normalised cross-correlation; only meaningful with energy on both sides.
    double correlation() const noexcept;
};
LagSums lagSums(std::span<const float> x, std::span<const float> y, std::int64_t lag, std::int64_t end) noexcept;

// Root mean square in double precision; 0 for an empty signal.
double rootMeanSquare(std::span<const float> samples) noexcept;

}  // namespace kestovy::micclean
