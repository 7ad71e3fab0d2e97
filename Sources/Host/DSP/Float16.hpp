#pragma once

// IEEE 754 binary16 conversions. Narrowing rounds to nearest, ties to even; values beyond
// the half range become infinity, tiny values become subnormals or signed zero, NaN stays
// NaN (quiet, sign and top payload bits kept). Widening is exact. The array forms run
// eight values per instruction where the processor converts in hardware (F16C), with
// the same results bit for bit.

#include <cstddef>
#include <cstdint>

namespace host::dsp {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t half);

void convertFloat32ToFloat16(const float* source, std::uint16_t* destination, std::size_t n);
void convertFloat16ToFloat32(const std::uint16_t* source, float* destination, std::size_t n);

}  // namespace host::dsp
