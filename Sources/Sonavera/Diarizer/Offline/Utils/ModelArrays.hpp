#pragma once

// Reading model outputs the offline stages cannot trust: through the array's own strides,
// with its element type converted to float; and the one helper that writes the
// "[Profiling] " lines.

#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace sonavera::OfflineModelArrays {

// Larger inputs are refused: a shape taken from a model description must not make the
// stages allocate without bound.
inline constexpr std::int64_t maximumInputElements = std::int64_t{1} << 28;

// Elements [first, first + count) in row-major order as float32. Requires
// first + count <= array.count().
void readFloats(const host::ml::MultiArray& array, std::int64_t first, std::int64_t count, float* destination);
std::vector<float> readFloats(const host::ml::MultiArray& array, std::int64_t count);

// Writes "[Profiling] " + message + "\n" to standard error in one write; a failed write
// is logged as a warning under `category`, never thrown.
void emitProfileLog(std::string_view message, std::string_view category);

}  // namespace sonavera::OfflineModelArrays
