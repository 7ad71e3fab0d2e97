#include "Host/ML/ModelDescription.hpp"

namespace host::ml {

bool MultiArrayConstraint::accepts(std::span<const std::int64_t> candidate) const {
    if (candidate.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shapeRanges.empty()) {
            if (candidate[i] != shape[i]) return false;
        } else {
            const auto [lo, hi] = shapeRanges[i];
            if (candidate[i] < lo || (hi != -1 && candidate[i] > hi)) return false;
        }
    }
    return true;
}

}  // namespace host::ml
