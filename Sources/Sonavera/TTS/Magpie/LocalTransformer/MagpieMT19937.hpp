#pragma once

// The 32-bit Mersenne Twister (reference init_genrand seeding, twist and tempering) and
// NumPy-compatible weighted choice, so that seeded sampling is reproducible bit for bit.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sonavera {

class MagpieMT19937 {
public:
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }

    explicit MagpieMT19937(std::uint32_t seed);

    // Inline: a draw is an array read, far cheaper than a call.
    std::uint32_t genrandInt32() {
        if (mti_ >= tempered_.size()) {
            twist();
        }
        return tempered_[mti_++];
    }
    // 53 random bits from two outputs, the first giving the high bits; in [0, 1).
    double uniformDouble();
    // The first output in the low 32 bits, the second in the high.
    std::uint64_t next();
    result_type operator()() { return next(); }
    // The smallest index whose running weight sum exceeds a uniform draw; negative
    // weights and NaN count as 0. Without positive weight, count - 1 without a draw.
    int numpyChoice(std::span<const double> probs);

private:
    void twist();

    std::array<std::uint32_t, 624> mt_{};
    std::array<std::uint32_t, 624> tempered_{};  // the outputs of the current block of words
    std::size_t mti_ = 624;
};

class MagpieSamplerRng {
public:
    // Seeds with the low 32 bits of `seed`; without one, with 32 bits from the system's
    // cryptographic random source.
    explicit MagpieSamplerRng(std::optional<std::uint64_t> seed);

    // As MagpieMT19937::numpyChoice with the running sum kept in 32-bit floats.
    int numpyChoice(std::span<const float> probs);
    MagpieMT19937& generator() { return mt_; }

private:
    MagpieMT19937 mt_;
};

}  // namespace sonavera
