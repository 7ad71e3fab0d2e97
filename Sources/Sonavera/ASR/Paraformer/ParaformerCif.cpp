/*
 * Turns per-frame encoder rows and their weights into token-level vectors for the Paraformer
 * decoder, emitting one vector each time the running weight crosses the threshold.
 */
#include "Sonavera/ASR/Paraformer/ParaformerCif.hpp"

#include "Sonavera/ASR/Paraformer/ParaformerConfig.hpp"

#include <stdexcept>

namespace sonavera::ParaformerCif {

std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                 const std::vector<float>& alphas) {
    if (alphas.size() < encRows.size())
        throw std::invalid_argument("integrate-and-fire: fewer weights than encoder frames");
    // With no frames the width falls back to encoderDim. Rows may be wider than the first, but
    // only `width` values of each are used.
    const std::size_t width = encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim)
                                              : encRows.front().size();
    for (const auto& row : encRows) {
        if (row.size() < width) throw std::invalid_argument("integrate-and-fire: encoder frames of unequal width");
    }
    const float threshold = ParaformerConfig::cifThreshold;
    float integrate = 0.0F;
    std::vector<float> frame(width, 0.0F);
    std::vector<std::vector<float>> fires;
    for (std::size_t t = 0; t < encRows.size(); ++t) {
        const float alpha = alphas[t];
        const float* row = encRows[t].data();
        integrate += alpha;
        if (integrate < threshold) {
            for (std::size_t d = 0; d < width; ++d) frame[d] += alpha * row[d];
            continue;
        }
        // The crossing frame splits its weight. With a running 0.6 and alpha 0.6, 0.4 of the row
        // completes this fire and 0.2 starts the next one. A frame fires at most once, so a
        // leftover above the threshold carries on to the next frame.
        const float remainder = integrate - threshold;
        const float cur = alpha - remainder;
        for (std::size_t d = 0; d < width; ++d) frame[d] += cur * row[d];
        fires.push_back(std::move(frame));
        frame.assign(width, 0.0F);
        for (std::size_t d = 0; d < width; ++d) frame[d] = remainder * row[d];
        integrate = remainder;
    }
    // Tail example: a leftover of 0.5 plus 0.45 is 0.95, below 1.0, so the partial frame is
    // dropped; a leftover of 0.6 would fire it.
    integrate += ParaformerConfig::cifTailThreshold;
    if (integrate >= threshold) fires.push_back(std::move(frame));
    return fires;
}

}  // namespace sonavera::ParaformerCif
