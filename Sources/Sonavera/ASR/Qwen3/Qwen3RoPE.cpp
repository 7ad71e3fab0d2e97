/*
 * Turns a position into the rotary cos/sin rows the Qwen3 decoder takes. The constructor first
 * fills `invFreq_`, then uses `computeDynamic` with those frequencies to precompute one row per
 * cached position. `fill` copies a tabled row or computes it on the spot, and `compute` and
 * `computeRange` size their result vectors and go through `fill` or `computeDynamic`.
 */
#include "Sonavera/ASR/Qwen3/Qwen3RoPE.hpp"

#include "Sonavera/ASR/Qwen3/Qwen3AsrConfig.hpp"

#include <algorithm>
#include <cmath>

namespace sonavera {

static_assert(Qwen3RoPE::headDim == Qwen3AsrConfig::headDim);
static_assert(Qwen3RoPE::maxPosition == Qwen3AsrConfig::maxCacheSeqLen);

namespace {
constexpr std::size_t half = Qwen3RoPE::headDim / 2;
constexpr std::size_t width = Qwen3RoPE::headDim;
}  // namespace

Qwen3RoPE::Qwen3RoPE()
    : invFreq_(half), cosTable_(width * maxPosition), sinTable_(width * maxPosition) {
    const auto theta = static_cast<float>(Qwen3AsrConfig::ropeTheta);
    // 0.0078125 is 1/128, so invFreq_[j] = theta^(-2j/headDim); for example j = 0 gives 1 and j =
    // 1 gives theta^(-1/64). The position tables below depend on these values, so they must be set
    // first.
    for (std::size_t j = 0; j < half; ++j)
        invFreq_[j] = 1.0F / std::pow(theta, static_cast<float>(2 * j) * 0.0078125F);
    for (int p = 0; p < maxPosition; ++p)
        computeDynamic(p, cosTable_.data() + p * width, sinTable_.data() + p * width);
}

// The angle is invFreq_[j] x position, and each value is written to both j and j + half. Negative
// and out-of-table positions work the same way, just without the table.
void Qwen3RoPE::computeDynamic(int position, float* cosOut, float* sinOut) const {
    for (std::size_t j = 0; j < half; ++j) {
        const float angle = invFreq_[j] * static_cast<float>(position);
        cosOut[j] = cosOut[j + half] = std::cos(angle);
        sinOut[j] = sinOut[j + half] = std::sin(angle);
    }
}

void Qwen3RoPE::fill(int position, float* cosOut, float* sinOut) const {
    if (position >= 0 && position < maxPosition) {
        std::copy_n(cosTable_.data() + position * width, width, cosOut);
        std::copy_n(sinTable_.data() + position * width, width, sinOut);
    } else {
        computeDynamic(position, cosOut, sinOut);
    }
}

Qwen3RoPE::Rows Qwen3RoPE::compute(int position) const {
    Rows rows{std::vector<float>(width), std::vector<float>(width)};
    fill(position, rows.first.data(), rows.second.data());
    return rows;
}

Qwen3RoPE::Rows Qwen3RoPE::computeRange(int startPosition, int count) const {
    // A negative count yields two empty vectors.
    const auto n = static_cast<std::size_t>(std::max(count, 0));
    Rows rows{std::vector<float>(n * width), std::vector<float>(n * width)};
    // The whole range is checked once, in long so start + count cannot overflow int. For start 500
    // and count 20 the end is 520 > 512, so every row is computed directly, including 500..511,
    // which are in the tables.
    const bool inTables = startPosition >= 0 && static_cast<long>(startPosition) + count <= maxPosition;
    for (std::size_t i = 0; i < n; ++i) {
        const int position = startPosition + static_cast<int>(i);
        if (inTables)
            fill(position, rows.first.data() + i * width, rows.second.data() + i * width);
        else
            computeDynamic(position, rows.first.data() + i * width, rows.second.data() + i * width);
    }
    return rows;
}

}  // namespace sonavera
