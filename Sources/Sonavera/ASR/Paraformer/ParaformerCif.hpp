#pragma once

#include <vector>

namespace sonavera::ParaformerCif {

// Continuous integrate-and-fire: sums the per-frame weights and fires the weighted sum of
// the contributing frames each time the sum reaches the threshold (once more at the end
// when the tail weight lifts the leftover over it). Throws std::invalid_argument when
// `alphas` is shorter than `encRows` or a row is narrower than the first.
std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                 const std::vector<float>& alphas);

}  // namespace sonavera::ParaformerCif
