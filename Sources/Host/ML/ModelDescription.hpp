#pragma once

// What a model bundle declares about its network: named inputs, outputs and states with
// their array constraints, and the creator's metadata.

#include "Host/ML/MultiArray.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::ml {

struct MultiArrayConstraint {
    // The declared shape; for a flexible feature, its default shape.
    Shape shape;
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    // Per dimension (lower, upper) with upper -1 for unbounded; empty when the shape is fixed.
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRanges;

    bool isFlexible() const { return !shapeRanges.empty(); }
    bool accepts(std::span<const std::int64_t> shape) const;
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
