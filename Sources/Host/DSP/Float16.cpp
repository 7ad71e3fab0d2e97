#include "Host/DSP/Float16.hpp"

#include <bit>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace host::dsp {

std::uint16_t floatToHalf(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    std::uint32_t mantissa = bits & 0x7FFFFFu;

    if (exponent == 0xFF) {  // infinity or NaN
        if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
        return static_cast<std::uint16_t>(sign | 0x7E00u | (mantissa >> 13));
    }
    const int halfExponent = static_cast<int>(exponent) - 127 + 15;
    if (halfExponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    if (halfExponent <= 0) {
        // Subnormal half (or zero): shift the full significand into place, rounding.
        if (halfExponent < -10) return sign;
        mantissa |= 0x800000u;
        const int shift = 14 - halfExponent;  // 14 .. 24
        std::uint32_t result = mantissa >> shift;
        const std::uint32_t remainder = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
        return static_cast<std::uint16_t>(sign | result);  // a carry lands in the exponent, as it should
    }
    std::uint32_t result = (static_cast<std::uint32_t>(halfExponent) << 10) | (mantissa >> 13);
    const std::uint32_t remainder = mantissa & 0x1FFFu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;  // may carry into infinity
    return static_cast<std::uint16_t>(sign | result);
}

float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // normalise the subnormal
            int e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

#if defined(__x86_64__)
namespace {

// Eight halves per instruction where the processor has F16C (exact, like the scalar
// form; a signalling NaN comes out quiet).
__attribute__((target("avx,f16c"))) void widenWithF16C(const std::uint16_t* source, float* destination,
                                                       std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    for (; i < n; ++i) destination[i] = halfToFloat(source[i]);
}

// Rounds to nearest even whatever the rounding mode, like the scalar form; NaN comes out
// quiet with its sign and top payload bits, as there.
__attribute__((target("avx,f16c"))) void narrowWithF16C(const float* source, std::uint16_t* destination,
                                                        std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    for (; i < n; ++i) destination[i] = floatToHalf(source[i]);
}

bool hasF16C() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        __builtin_cpu_init();
        // avx also tells that the system saves the wide registers.
        return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
    }();
    return has;
}

}  // namespace
#endif

void convertFloat32ToFloat16(const float* source, std::uint16_t* destination, std::size_t n) {
#if defined(__x86_64__)
    if (n >= 8 && hasF16C()) {
        narrowWithF16C(source, destination, n);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) destination[i] = floatToHalf(source[i]);
}

void convertFloat16ToFloat32(const std::uint16_t* source, float* destination, std::size_t n) {
#if defined(__x86_64__)
    if (n >= 8 && hasF16C()) {
        widenWithF16C(source, destination, n);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) destination[i] = halfToFloat(source[i]);
}

}  // namespace host::dsp
