#pragma once

// Array steps of the streaming decoders. Model outputs come from downloaded networks, so
// every read goes through the array's own shape and strides and is checked first.

#include "Host/ML/Feature.hpp"
#include "Host/ML/MultiArray.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavera::StreamingArrays {

// Throws ASRError(processingFailed) naming `what` unless `array` has rank 3, a floating
// element type and at least one batch row.
void requireFrames(const host::ml::MultiArray& array, std::string_view what);

// Column t of a [1, C, T] array (batch row 0) into `into`, a contiguous float32 [1, C, 1];
// C is the source's dimension 1 and must equal the destination's.
void copyColumn(const host::ml::MultiArray& source, std::int64_t t, host::ml::MultiArray& into);
// The same into a new array.
host::ml::MultiArrayPtr column(const host::ml::MultiArray& source, std::int64_t t);

// Position of the largest element read through the array's strides, the first of equal
// maxima; NaN never wins. Throws ASRError(processingFailed) naming `what` for an empty or
// non-floating array. `scratch` holds a copy when the array is not dense float32.
std::int64_t argmax(const host::ml::MultiArray& scores, std::vector<float>& scratch, std::string_view what);

// Inputs of a prediction in fixed slots, so a decoding step builds no map.
template <std::size_t N>
class FixedFeatures final : public host::ml::FeatureProvider {
public:
    explicit FixedFeatures(std::array<std::pair<std::string_view, host::ml::MultiArrayPtr>, N> features)
        : features_(std::move(features)) {}
    std::vector<std::string> featureNames() const override {
        std::vector<std::string> names;
        for (const auto& feature : features_) names.emplace_back(feature.first);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::optional<host::ml::FeatureValue> featureValue(std::string_view name) const override {
        for (const auto& feature : features_) {
            if (feature.first == name) return host::ml::FeatureValue(feature.second);
        }
        return std::nullopt;
    }
    void set(std::size_t slot, host::ml::MultiArrayPtr array) { features_[slot].second = std::move(array); }

private:
    std::array<std::pair<std::string_view, host::ml::MultiArrayPtr>, N> features_;
};

}  // namespace sonavera::StreamingArrays
