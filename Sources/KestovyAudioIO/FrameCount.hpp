#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace kestovy {

// A duration at a sample rate as a whole count of frames: rounded, halves away from
// zero, at least 1. Any rate a header can claim is safe here: a product too large for
// 64 bits saturates instead of reaching an undefined conversion, and NaN counts as 1.
inline std::int64_t frameCountForDuration(double sampleRate, double seconds) {
    const double frames = sampleRate * seconds;
    if (!(frames >= 1)) {
        return 1;
    }
    if (frames >= 0x1p63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return std::llround(frames);
}

}  // namespace kestovy
