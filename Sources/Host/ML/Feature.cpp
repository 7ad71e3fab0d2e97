/*
 * Implements DictionaryFeatureProvider over a map ordered by name, so featureNames comes out
 * sorted and unique, and featureValue looks up a string_view without building a string.
 */
#include "Host/ML/Feature.hpp"

namespace host::ml {

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (const auto& entry : features_) names.push_back(entry.first);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

}  // namespace host::ml
