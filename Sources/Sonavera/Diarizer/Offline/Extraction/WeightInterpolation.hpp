#pragma once

// Linear resampling of a frame-weight mask to another frame count, with half-sample
// centres (corners not aligned), all in float.

#include <cstdint>
#include <span>
#include <vector>

namespace sonavera::WeightInterpolation {

struct InterpolationCoefficients {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t maxSourceIndex = 0;
    std::int64_t outputLength = 0;

    // Both lengths at least 1.
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);
    // outputLength values; nothing for an empty input. A non-empty input must hold more
    // than maxSourceIndex values (missing ones read as 0).
    std::vector<float> interpolate(std::span<const float> input) const;
};

}  // namespace sonavera::WeightInterpolation
