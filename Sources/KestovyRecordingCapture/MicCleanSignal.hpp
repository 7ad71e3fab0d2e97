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

// Root mean square in double precision; 0 for an empty signal.
double rootMeanSquare(std::span<const float> samples) noexcept;

}  // namespace kestovy::micclean
