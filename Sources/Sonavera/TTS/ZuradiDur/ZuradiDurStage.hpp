#pragma once

// The Kokoro chain's stage models, their per-stage prediction times, the chain's result,
// and the conversions of the arrays that pass between stages.

#include "Host/ML/MultiArray.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonavera {

class ZuradiDurStage {
public:
    enum Case { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

    constexpr ZuradiDurStage(Case value) : case_(value) {}

    // Chain order.
    static const std::array<ZuradiDurStage, 7>& allCases();
    static std::optional<ZuradiDurStage> fromRawValue(std::string_view rawValue);

    constexpr Case value() const { return case_; }
    std::string_view rawValue() const;
    // "KokoroAlbert.mlmodelc", ...
    std::string_view bundleName() const;

    friend constexpr bool operator==(ZuradiDurStage a, ZuradiDurStage b) { return a.case_ == b.case_; }
    friend constexpr bool operator<(ZuradiDurStage a, ZuradiDurStage b) { return a.case_ < b.case_; }

private:
    Case case_;
};

struct ZuradiDurStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    double& operator[](ZuradiDurStage stage);
    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    friend bool operator==(const ZuradiDurStageTimings&, const ZuradiDurStageTimings&) = default;
};

struct ZuradiDurSynthesisResult {
    std::vector<float> samples;
    std::int64_t sampleRate = 0;
    std::int64_t encoderTokens = 0;
    std::int64_t acousticFrames = 0;
    ZuradiDurStageTimings timings;

    double durationSeconds() const {
        return sampleRate == 0 ? 0.0 : static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

// Builds dense model arrays and converts between float widths. A shape whose element
// count differs from the data is a caller error: std::invalid_argument. Sources need not
// be dense: a strided array is read through its strides.
namespace ZuradiDurArrays {

host::ml::MultiArrayPtr int32Array(const host::ml::Shape& shape, std::span<const std::int32_t> values);
host::ml::MultiArrayPtr float16Array(const host::ml::Shape& shape, std::span<const float> values);
host::ml::MultiArrayPtr float32Array(const host::ml::Shape& shape, std::span<const float> values);
host::ml::MultiArrayPtr float16Array(const host::ml::Shape& shape, const host::ml::MultiArray& source);
host::ml::MultiArrayPtr float32Array(const host::ml::Shape& shape, const host::ml::MultiArray& source);
std::vector<float> readFloats(const host::ml::MultiArray& array);

}  // namespace ZuradiDurArrays

}  // namespace sonavera
