/*
 * Checks candidate shapes against a feature's constraint and renders the allowed shapes for error
 * messages; enumerated shapes, when present, take precedence over the fixed shape and the ranges.
 */
#include "Host/ML/ModelDescription.hpp"

#include <algorithm>

namespace host::ml {

bool MultiArrayConstraint::accepts(std::span<const std::int64_t> candidate) const {
    // Enumerated shapes need an exact match, rank included, so [1, 80, 100] does not accept [1,
    // 80].
    if (!enumeratedShapes.empty()) {
        for (const Shape& allowed : enumeratedShapes) {
            if (std::equal(allowed.begin(), allowed.end(), candidate.begin(), candidate.end())) return true;
        }
        return false;
    }
    if (candidate.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shapeRanges.empty()) {
            if (candidate[i] != shape[i]) return false;
        } else {
            const auto [lo, hi] = shapeRanges[i];
            // An upper bound of -1 means unbounded, so the range [1, -1] accepts 500 but not 0.
            if (candidate[i] < lo || (hi != -1 && candidate[i] > hi)) return false;
        }
    }
    return true;
}

std::string MultiArrayConstraint::allowedShapesText() const {
    if (!enumeratedShapes.empty()) {
        constexpr std::size_t shown = 8;
        std::string text;
        const std::size_t n = enumeratedShapes.size();
        for (std::size_t i = 0; i < n && i < shown; ++i) {
            // Three shapes read "A, B or C"; with ten, the first eight are listed, then " and 2
            // more shapes".
            if (i > 0) text += i + 1 == n ? " or " : ", ";
            text += shapeText(enumeratedShapes[i]);
        }
        if (n > shown) text += " and " + std::to_string(n - shown) + " more shapes";
        return text;
    }
    if (shapeRanges.empty()) return shapeText(shape);
    std::string text = "[";
    for (std::size_t i = 0; i < shapeRanges.size(); ++i) {
        const auto [lo, hi] = shapeRanges[i];
        if (i > 0) text += ", ";
        text += std::to_string(lo);
        // Equal bounds print one number and -1 leaves the end open, so [[1, 1], [1, -1]] gives
        // "[1, 1...]".
        if (hi != lo) text += "..." + (hi == -1 ? std::string() : std::to_string(hi));
    }
    return text + "]";
}

}  // namespace host::ml
