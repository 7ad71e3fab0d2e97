#pragma once

#include <span>
#include <vector>

namespace sonavera::VDSPOperations {

// v / |v|, with |v| taken as 1e-12 when it is that small (a zero vector stays zero).
std::vector<float> l2Normalize(std::span<const float> v);
// log(sum(exp(v))) without overflow; -infinity for an empty vector.
float logSumExp(std::span<const float> v);
// Sum of squares (dot product of v with itself).
float sumOfSquares(std::span<const float> v);

}  // namespace sonavera::VDSPOperations
