#pragma once

// Lists of numbers into and out of model arrays, by one contiguous copy or one linear
// conversion pass.

#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonavera::Supertonic3MultiArray {

// The product of `shape` (1 when empty) must equal values.size(), else
// Supertonic3Error::invalidTensorShape("makeFloat32" / "makeInt32",
// "<count> (shape [..])", "<values>"). Array errors pass through.
host::ml::MultiArrayPtr makeFloat32(std::span<const float> values, const host::ml::Shape& shape);
host::ml::MultiArrayPtr makeInt32(std::span<const std::int32_t> values, const host::ml::Shape& shape);

// The elements in linear (row-major) order as 32-bit floats, whatever the element type.
std::vector<float> extractFloats(const host::ml::MultiArray& array);

// A check the synthesizer shares with the sampler and the engine: `seconds` at `rate`
// as a whole sample count, computed in 32-bit floats and truncated toward zero.
// Supertonic3Error::inferenceFailed(stage, ...) when that is not finite or leaves the
// 64-bit range, rather than an undefined conversion.
std::int64_t sampleCount(float seconds, std::int64_t rate, const char* stage);

}  // namespace sonavera::Supertonic3MultiArray
