#pragma once

// Frame and byte arithmetic of microphone cleaning: every result saturates at the ends
// of the 64-bit range instead of wrapping, so absurd track descriptions give absurd
// but ordered figures, never negative ones.

#include <cmath>
#include <cstdint>
#include <limits>

namespace kestovy::micclean {

inline constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t result;
    if (__builtin_add_overflow(a, b, &result)) return b > 0 ? int64Max : int64Min;
    return result;
}

inline std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t result;
    if (__builtin_mul_overflow(a, b, &result)) return (a < 0) != (b < 0) ? int64Min : int64Max;
    return result;
}

// A double as a 64-bit integer: NaN gives 0, values beyond the range the nearest end.
// The value must already be whole (floor, ceil, round or trunc applied).
inline std::int64_t clampedInt64(double whole) noexcept {
    if (std::isnan(whole)) return 0;
    if (whole >= 0x1p63) return int64Max;
    if (whole < -0x1p63) return int64Min;
    return static_cast<std::int64_t>(whole);
}

inline bool isUsable(double rateOrDuration) noexcept {
    return std::isfinite(rateOrDuration) && rateOrDuration > 0;
}

}  // namespace kestovy::micclean
