/*
 * Moves flat number lists into and out of host::ml arrays, and converts durations to sample
 * counts. The make template checks a shape against the value count before copying the bytes in.
 * extractFloats reads any array back in linear order as floats, by one copy, a half-float
 * conversion or per-element widening. sampleCount guards the float-to-integer conversion that the
 * synthesizer and the sampler rely on.
 */
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cmath>
#include <cstring>

namespace sonavera::Supertonic3MultiArray {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

namespace {

template <typename T>
MultiArrayPtr make(std::span<const T> values, const host::ml::Shape& shape, MultiArrayDataType type,
                   const char* stage) {
    // The overflow flag is sticky across dimensions, so a shape whose product wraps is rejected
    // even if count later lands on values.size(); shape {1, 3, 5} takes exactly 15 values.
    std::int64_t count = 1;
    bool overflow = false;
    for (const std::int64_t d : shape) overflow = __builtin_mul_overflow(count, d, &count) || overflow;
    if (overflow || count != static_cast<std::int64_t>(values.size())) {
        throw Supertonic3Error::invalidTensorShape(stage, std::to_string(count) + " (shape " + host::ml::shapeText(shape) + ")",
                                                   std::to_string(values.size()));
    }
    MultiArrayPtr array = MultiArray::make(shape, type);
    // memcpy is skipped for an empty span, whose data pointer may be null.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

template <typename T>
void widen(const MultiArray& array, std::vector<float>& out) {
    const T* data = array.data<T>();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(data[i]);
}

}  // namespace

MultiArrayPtr makeFloat32(std::span<const float> values, const host::ml::Shape& shape) {
    return make(values, shape, MultiArrayDataType::float32, "makeFloat32");
}

MultiArrayPtr makeInt32(std::span<const std::int32_t> values, const host::ml::Shape& shape) {
    return make(values, shape, MultiArrayDataType::int32, "makeInt32");
}

std::vector<float> extractFloats(const MultiArray& array) {
    std::vector<float> out(static_cast<std::size_t>(array.count()));
    // A strided array is read element by element through number(i) at each linear index, instead
    // of copying its raw buffer.
    if (!array.isContiguous()) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(array.number(static_cast<std::int64_t>(i)));
        return out;
    }
    switch (array.dataType()) {
        case MultiArrayDataType::float32:
            if (!out.empty()) std::memcpy(out.data(), array.dataPointer(), out.size() * sizeof(float));
            break;
        case MultiArrayDataType::float16:
            host::dsp::convertFloat16ToFloat32(array.data<std::uint16_t>(), out.data(), out.size());
            break;
        case MultiArrayDataType::float64: widen<double>(array, out); break;
        case MultiArrayDataType::int32: widen<std::int32_t>(array, out); break;
        case MultiArrayDataType::int64: widen<std::int64_t>(array, out); break;
        case MultiArrayDataType::int8: widen<std::int8_t>(array, out); break;
    }
    return out;
}

std::int64_t sampleCount(float seconds, std::int64_t rate, const char* stage) {
    const float product = seconds * static_cast<float>(rate);
    // 2^63 is exactly representable; every float below it converts.
    if (!std::isfinite(product) || product >= 9.2233720368547758e18f || product <= -9.2233720368547758e18f) {
        throw Supertonic3Error::inferenceFailed(
            stage, "duration " + host::Text::swiftDescription(seconds) + " s at " + std::to_string(rate) +
                       " Hz gives no usable sample count");
    }
    return static_cast<std::int64_t>(product);
}

}  // namespace sonavera::Supertonic3MultiArray
