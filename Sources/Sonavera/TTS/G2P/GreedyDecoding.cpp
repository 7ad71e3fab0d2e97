/*
 * Picks the next token for greedy decoding from the last used row of a decoder's logits.
 */
#include "Sonavera/TTS/G2P/GreedyDecoding.hpp"

#include <limits>

namespace sonavera {

std::int32_t greedyNextToken(const host::ml::MultiArray& logits, std::int64_t n) {
    const host::ml::Shape& shape = logits.shape();
    if (shape.empty() || n < 1) return 0;
    const std::int64_t v = shape.back();
    // For n = 3 and V = 100 the row covers indices 200 to 299, and it must lie within count();
    // otherwise 0.
    const std::int64_t rowStart = (n - 1) * v;
    if (v <= 0 || rowStart + v > logits.count()) return 0;
    std::int64_t best = 0;
    float bestScore = -std::numeric_limits<float>::infinity();
    for (std::int64_t k = 0; k < v; ++k) {
        const auto score = static_cast<float>(logits.number(rowStart + k));
        // The strict comparison keeps the lowest index on ties, and a NaN never compares greater.
        if (score > bestScore) {
            bestScore = score;
            best = k;
        }
    }
    return best > std::numeric_limits<std::int32_t>::max() ? 0 : static_cast<std::int32_t>(best);
}

}  // namespace sonavera
