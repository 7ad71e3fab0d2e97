/*
 * Precomputes, for each output position, two neighbouring source indices and their blend weights,
 * so one set of coefficients can resample many inputs of the same length. The constructor maps
 * output i to source coordinate (i + 0.5) / scale − 0.5, clamps it to [0, last] and splits it into
 * a floor and a fraction; interpolate then mixes the two source values for each output.
 */
#include "Sonavera/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>

namespace sonavera::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength_)
    : outputLength(std::max<std::int64_t>(outputLength_, 0)) {
    const auto n = static_cast<std::size_t>(outputLength);
    lowerIndices.resize(n);
    upperIndices.resize(n);
    lowerWeights.resize(n);
    upperWeights.resize(n);
    // A non-positive input length is treated as 1, which makes last 0 and sends every index to
    // source 0.
    const std::int64_t last = std::max<std::int64_t>(inputLength, 1) - 1;
    const float scale = static_cast<float>(outputLength) / static_cast<float>(std::max<std::int64_t>(inputLength, 1));
    for (std::size_t i = 0; i < n; ++i) {
        // For input 4 and output 8, scale is 2; i = 3 gives 3.5 / 2 − 0.5 = 1.25, so indices 1 and
        // 2 with weights 0.75 and 0.25.
        float x = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (x > static_cast<float>(last)) x = static_cast<float>(last);
        if (x <= 0) x = 0;
        const float lower = std::floor(x);
        lowerIndices[i] = static_cast<std::int64_t>(lower);
        // At the right edge the upper index is held at last, so both indices may name the same
        // sample.
        upperIndices[i] = std::min<std::int64_t>(lowerIndices[i] + 1, last);
        upperWeights[i] = x - lower;
        lowerWeights[i] = 1.0f - upperWeights[i];
        maxSourceIndex = std::max(maxSourceIndex, upperIndices[i]);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> input) const {
    if (input.empty()) return {};
    // Indices past the input's end read as 0 instead of reading out of range.
    const auto at = [&](std::int64_t index) {
        return static_cast<std::size_t>(index) < input.size() ? input[static_cast<std::size_t>(index)] : 0.0f;
    };
    std::vector<float> output(static_cast<std::size_t>(outputLength));
    for (std::size_t i = 0; i < output.size(); ++i) {
        const float a = at(lowerIndices[i]) * lowerWeights[i];
        const float b = at(upperIndices[i]) * upperWeights[i];
        output[i] = a + b;
    }
    return output;
}

}  // namespace sonavera::WeightInterpolation
