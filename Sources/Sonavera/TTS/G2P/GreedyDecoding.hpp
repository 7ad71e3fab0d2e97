#pragma once

#include "Host/ML/MultiArray.hpp"

#include <cstdint>

namespace sonavera {

// The index of the greatest score at row n - 1 of logits [1, n, V] (row-major), the
// lowest index winning a tie and NaN never winning; 0 when V is 0 or nothing beats
// minus infinity.
std::int32_t greedyNextToken(const host::ml::MultiArray& logits, std::int64_t n);

}  // namespace sonavera
