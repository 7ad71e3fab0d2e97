#pragma once

// Checks the engines share on what a network returns. A network is outside input: a
// NaN, an infinity or a count at another rate than the engine assumes would otherwise
// come out as a wrong result without an error. Each engine throws the texts below in
// its own error type.

#include "Host/ML/Model.hpp"
#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonavera {

// The NaN and infinite values among an output's.
struct NonFiniteValues {
    std::int64_t count = 0;        // how many
    std::int64_t firstIndex = -1;  // linear index of the first, -1 when none
    double firstValue = 0;         // its value: NaN, +inf or -inf
};

// Reads the array in place (any strides, float16/32/64; integer arrays have none) and
// copies nothing.
NonFiniteValues nonFiniteValues(const host::ml::MultiArray& array);
NonFiniteValues nonFiniteValues(std::span<const float> values);

// Nothing when every value is finite; otherwise "<role> <bundle> gives nan in <output>
// (<n> of <total> values are NaN or infinite, the first at index <i>); expected finite
// numbers". `role` names the network as the engine calls it ("Vocoder model").
std::optional<std::string> nonFiniteOutputText(std::string_view role, const host::ml::Model& model,
                                               std::string_view output, const host::ml::MultiArray& array);
std::optional<std::string> nonFiniteOutputText(std::string_view role, const host::ml::Model& model,
                                               std::string_view output, std::span<const float> values);

// "<role> <bundle> gives <found> in <output>; expected <expected>": an output whose size,
// rate or value the engine's contract fixes otherwise.
std::string modelOutputMismatchText(std::string_view role, const host::ml::Model& model, std::string_view output,
                                    std::string_view found, std::string_view expected);

}  // namespace sonavera
