#pragma once

// Model arrays of the StyleTTS2 chain built from flat row-major values and read back.

#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonavera::StyleTTS2MultiArray {

// Dense arrays holding the values in order. A value count other than the shape's
// product: StyleTTS2Error::invalidTensorShape (stage "multiarray").
host::ml::MultiArrayPtr makeFloat32(std::span<const float> values, const host::ml::Shape& shape);
host::ml::MultiArrayPtr makeInt32(std::span<const std::int32_t> values, const host::ml::Shape& shape);

// Every element in row-major order as float (float16 widened, float64 rounded, integers
// converted); a strided array is read through its strides.
std::vector<float> extractFloats(const host::ml::MultiArray& array);
host::ml::Shape shape(const host::ml::MultiArray& array);

}  // namespace sonavera::StyleTTS2MultiArray
