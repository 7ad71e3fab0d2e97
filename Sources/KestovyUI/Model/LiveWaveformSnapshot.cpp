/*
 * Compares two snapshots within a tolerance, checking the peak first and then each bar, and stops
 * at the first difference beyond it.
 */
#include "KestovyUI/Model/LiveWaveformSnapshot.hpp"

#include <cmath>

namespace kestovy {

bool LiveWaveformSnapshot::matches(const LiveWaveformSnapshot& other, float tolerance) const {
    if (std::fabs(peak - other.peak) > tolerance) {
        return false;
    }
    for (std::size_t i = 0; i < barCount; ++i) {
        if (std::fabs(values[i] - other.values[i]) > tolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace kestovy
