/*
 * Small float vector helpers built on host::dsp: scaling to unit length, a stable log-sum-exp, and
 * a sum of squares taken as a vector's dot product with itself.
 */
#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include "Host/DSP/VectorOps.hpp"

#include <cmath>
#include <limits>

namespace sonavera::VDSPOperations {

std::vector<float> l2Normalize(std::span<const float> v) {
    if (v.empty()) return {};
    const float norm = std::sqrt(host::dsp::dot(v.data(), v.data(), v.size()));
    // Example: a zero vector has norm 0, gets divisor 1e-12, and scaling 0 by 1e12 keeps it zero.
    const float divisor = norm <= 1e-12f ? 1e-12f : norm;
    std::vector<float> result(v.size());
    host::dsp::scale(v.data(), 1.0f / divisor, result.data(), v.size());
    return result;
}

float logSumExp(std::span<const float> v) {
    if (v.empty()) return -std::numeric_limits<float>::infinity();
    float m = v[0];
    for (float x : v)
        if (x > m) m = x;
    // With the maximum m subtracted, the largest term is exp(0) = 1, so the sum lies in [1, n] and
    // cannot overflow; m is added back after the log.
    float sum = 0;
    for (float x : v) sum += std::exp(x - m);
    return m + std::log(sum);
}

float sumOfSquares(std::span<const float> v) { return host::dsp::dot(v.data(), v.data(), v.size()); }

}  // namespace sonavera::VDSPOperations
