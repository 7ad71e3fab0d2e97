/*
 * A 32-bit Mersenne Twister following the reference generation and tempering, with draws taken
 * from a tempered block that twist refills 624 words at a time. uniformDouble builds a 53-bit
 * double in [0, 1) from two words, and numpyChoice draws an index by inverse CDF over non-negative
 * weights. MagpieSamplerRng seeds the generator from the low 32 bits of a given seed, or from
 * system randomness when none is given.
 */
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieMT19937.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <vector>

namespace sonavera {

namespace {

constexpr std::size_t stateSize = 624;
constexpr std::size_t shift = 397;
constexpr std::uint32_t matrixA = 0x9908b0dfU;
constexpr std::uint32_t upperMask = 0x80000000U;
constexpr std::uint32_t lowerMask = 0x7fffffffU;
constexpr double twoToMinus53 = 1.0 / 9007199254740992.0;

// Bisection for the smallest i with u < cdf[i], capped at the last index.
template <typename Cdf>
int searchCdf(const Cdf& cdf, double u) {
    // Finds the first index whose cdf exceeds u (strictly). For cdf {0.2, 0.5, 1.0}, u = 0.5 gives
    // index 2 and u = 0.1 gives index 0. A u at or past the last entry, as rounding can produce,
    // returns the last index.
    std::size_t lo = 0;
    std::size_t hi = cdf.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (u < cdf[mid]) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return static_cast<int>(std::min(lo, cdf.size() - 1));
}

std::uint32_t systemRandomSeed() {
    std::uint32_t seed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    std::size_t filled = 0;
    while (filled < sizeof seed) {
        // Partial reads continue from where they stopped, and an EINTR interruption retries.
        const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            // No kernel source: the standard library's device stands in.
            return std::random_device{}();
        }
    }
    return seed;
}

}  // namespace

// The reference seeding fills the 624 words. mti_ = stateSize marks that no tempered words are
// available yet.
MagpieMT19937::MagpieMT19937(std::uint32_t seed) {
    mt_[0] = seed;
    for (std::size_t i = 1; i < stateSize; ++i) {
        mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    }
    mti_ = stateSize;
}

namespace {
// Combines the top bit of `current` with the low 31 bits of `next`. The mask 0 - (y & 1) is all
// ones when y is odd and zero otherwise, so matrixA is applied without a branch.
inline std::uint32_t twisted(std::uint32_t current, std::uint32_t next, std::uint32_t far) {
    const std::uint32_t y = (current & upperMask) | (next & lowerMask);
    return far ^ (y >> 1) ^ ((0U - (y & 1U)) & matrixA);
}
}  // namespace

// The reference twist in three runs so that no index wraps inside a loop.
void MagpieMT19937::twist() {
    // The first run (k up to 226) reads k + 397 ahead. The second reads k + 397 - 624, whose words
    // are already updated, as in the reference. The last word pairs with mt_[0].
    std::size_t k = 0;
    for (; k < stateSize - shift; ++k) {
        mt_[k] = twisted(mt_[k], mt_[k + 1], mt_[k + shift]);
    }
    for (; k < stateSize - 1; ++k) {
        mt_[k] = twisted(mt_[k], mt_[k + 1], mt_[k + shift - stateSize]);
    }
    mt_[stateSize - 1] = twisted(mt_[stateSize - 1], mt_[0], mt_[shift - 1]);
    // The reference tempering, done for the whole block in one loop the compiler runs
    // several words wide, instead of one word per draw.
    for (std::size_t i = 0; i < stateSize; ++i) {
        std::uint32_t y = mt_[i];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= y >> 18;
        tempered_[i] = y;
    }
    mti_ = 0;
}

double MagpieMT19937::uniformDouble() {
    // a keeps 27 bits and b keeps 26 bits; a·2^26 + b lies in [0, 2^53), and times 2^-53 it lies
    // in [0, 1).
    const std::uint32_t a = genrandInt32() >> 5;
    const std::uint32_t b = genrandInt32() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * twoToMinus53;
}

std::uint64_t MagpieMT19937::next() {
    const std::uint64_t low = genrandInt32();
    const std::uint64_t high = genrandInt32();
    return low | (high << 32);
}

// Negative and NaN weights count as 0, because (p > 0) is false for them. u falls in [0, s).
int MagpieMT19937::numpyChoice(std::span<const double> probs) {
    std::vector<double> cdf(probs.size());
    double s = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        const double p = probs[i];
        s += (p > 0) ? p : 0.0;
        cdf[i] = s;
    }
    // All-zero, negative or empty weights return the last index (-1 when empty) without drawing,
    // so the generator does not advance.
    if (!(s > 0)) {
        return static_cast<int>(probs.size()) - 1;
    }
    const double u = uniformDouble() * s;
    return searchCdf(cdf, u);
}

MagpieSamplerRng::MagpieSamplerRng(std::optional<std::uint64_t> seed)
    : mt_(seed ? static_cast<std::uint32_t>(*seed & 0xffffffffU) : systemRandomSeed()) {}

int MagpieSamplerRng::numpyChoice(std::span<const float> probs) {
    std::vector<double> cdf(probs.size());
    // The running sum is kept in float and only widened to double when stored, so the CDF carries
    // float rounding.
    float s = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        const float p = probs[i];
        s += (p > 0) ? p : 0.0F;
        cdf[i] = static_cast<double>(s);
    }
    if (!(s > 0)) {
        return static_cast<int>(probs.size()) - 1;
    }
    const double u = mt_.uniformDouble() * static_cast<double>(s);
    return searchCdf(cdf, u);
}

}  // namespace sonavera
