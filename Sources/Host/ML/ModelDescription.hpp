#pragma once

// What a model bundle declares about its network: named inputs, outputs and states with
// their array constraints, and the creator's metadata.

#include "Host/ML/MultiArray.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::ml {

// The shapes a feature accepts: one fixed shape, a set of enumerated shapes, or per
// dimension ranges. A description gives at most one of the last two.
struct MultiArrayConstraint {
    // The declared shape; for a flexible feature, its default shape (one of the
    // enumerated shapes, or inside the ranges).
    Shape shape;
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    // Per dimension (lower, upper) with upper -1 for unbounded; empty when not ranged.
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRanges;
    // Every shape accepted, in declared order; empty when not enumerated.
    std::vector<Shape> enumeratedShapes;

    bool isFlexible() const { return !shapeRanges.empty() || !enumeratedShapes.empty(); }
    bool accepts(std::span<const std::int64_t> shape) const;
    // What accepts() takes, for error texts: "[1, 2]", "[1, 80, 100] or [1, 80, 200]",
    // "[1, 1...4, 16...]". Long sets are cut short with a count.
    std::string allowedShapesText() const;
};

struct FeatureDescription {
    std::string name;
    std::optional<MultiArrayConstraint> multiArrayConstraint;
};

using FeatureDescriptions = std::map<std::string, FeatureDescription, std::less<>>;

struct ModelDescription {
    FeatureDescriptions inputDescriptionsByName;
    FeatureDescriptions outputDescriptionsByName;
    FeatureDescriptions stateDescriptionsByName;
    // The same names in the order the bundle declares them.
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<std::string> stateNames;
    // Creator-defined key/value metadata.
    std::map<std::string, std::string> metadata;
};

}  // namespace host::ml
