#pragma once

// Named model inputs and outputs. A feature value wraps one model array without copying.

#include "Host/ML/MultiArray.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::ml {

class FeatureValue {
public:
    FeatureValue() = default;
    explicit FeatureValue(MultiArrayPtr array) : array_(std::move(array)) {}
    static FeatureValue withMultiArray(MultiArrayPtr array) { return FeatureValue(std::move(array)); }

    // The array, or null for an empty value.
    const MultiArrayPtr& multiArrayValue() const { return array_; }

private:
    MultiArrayPtr array_;
};

// What a model reads its inputs from and returns its outputs as. Implementations must
// answer featureValue() without side effects; the model layer may ask more than once.
class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    // The names answered, sorted, each once.
    virtual std::vector<std::string> featureNames() const = 0;
    virtual std::optional<FeatureValue> featureValue(std::string_view name) const = 0;
};

using FeatureMap = std::map<std::string, FeatureValue, std::less<>>;

class DictionaryFeatureProvider : public FeatureProvider {
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(FeatureMap features) : features_(std::move(features)) {}

    std::vector<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(std::string_view name) const override;
    const FeatureMap& features() const { return features_; }

private:
    FeatureMap features_;
};

}  // namespace host::ml
