/*
 * Returns the earliest sorted placement whose second-next neighbour lies within a millisecond,
 * else the earliest of all.
 */
#include "Host/AudioDevice/FirstFramePlacement.hpp"

#include <algorithm>
#include <cstddef>

namespace host {

std::optional<double> placeFirstFrame(std::vector<double> placements) {
    if (placements.empty()) return std::nullopt;
    std::sort(placements.begin(), placements.end());
    constexpr std::size_t confirmations = 2;
    constexpr double tolerance = 0.001;
    // Example: 0.95, 1.0000, 1.0004, 1.0008 skips 0.95 and returns 1.0000.
    for (std::size_t i = 0; i + confirmations < placements.size(); ++i) {
        if (placements[i + confirmations] - placements[i] <= tolerance) return placements[i];
    }
    return placements.front();
}

}  // namespace host
