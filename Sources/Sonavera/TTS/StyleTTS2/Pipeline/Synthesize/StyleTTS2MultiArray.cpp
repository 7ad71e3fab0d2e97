/*
 * Moves data between flat vectors and model arrays. The makers check the value count against the
 * shape's product, allocate a dense array of the given type, and copy the bytes in. extractFloats
 * copies contiguous float32, float16, float64 and int32 arrays directly. It reads other types, and
 * strided arrays, one element at a time.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include "Host/DSP/Float16.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cstring>
#include <string>

namespace sonavera::StyleTTS2MultiArray {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using host::ml::Shape;

namespace {

// An empty shape has product 1, so a scalar needs one value. For example, shape {1, 80, 120} needs
// 9600 values. A negative product is rejected.
MultiArrayPtr make(const Shape& shape, MultiArrayDataType type, std::size_t valueCount) {
    std::int64_t product = 1;
    for (const std::int64_t dimension : shape) product *= dimension;
    if (product < 0 || static_cast<std::size_t>(product) != valueCount) {
        throw StyleTTS2Error::invalidTensorShape("multiarray", host::ml::shapeText(shape),
                                                 std::to_string(valueCount) + " values");
    }
    return MultiArray::make(shape, type);
}

}  // namespace

MultiArrayPtr makeFloat32(std::span<const float> values, const Shape& shape) {
    MultiArrayPtr array = make(shape, MultiArrayDataType::float32, values.size());
    // A zero-element array gets no copy.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

MultiArrayPtr makeInt32(std::span<const std::int32_t> values, const Shape& shape) {
    MultiArrayPtr array = make(shape, MultiArrayDataType::int32, values.size());
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

std::vector<float> extractFloats(const MultiArray& array) {
    const auto n = static_cast<std::size_t>(array.count());
    std::vector<float> out(n);
    if (n == 0) return out;
    // The fast paths read the buffer as dense row-major elements of the array's type. float16 is
    // widened by the host converter.
    if (array.isContiguous()) {
        switch (array.dataType()) {
            case MultiArrayDataType::float32:
                std::memcpy(out.data(), array.dataPointer(), n * sizeof(float));
                return out;
            case MultiArrayDataType::float16:
                host::dsp::convertFloat16ToFloat32(array.data<const std::uint16_t>(), out.data(), n);
                return out;
            case MultiArrayDataType::float64: {
                const double* source = array.data<const double>();
                for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(source[i]);
                return out;
            }
            case MultiArrayDataType::int32: {
                const std::int32_t* source = array.data<const std::int32_t>();
                for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(source[i]);
                return out;
            }
            // int64 and int8 fall through to the generic path below.
            case MultiArrayDataType::int64:
            case MultiArrayDataType::int8: break;
        }
    }
    // Reads linear index i through number(), converts it to double, then rounds it to float.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(array.number(static_cast<std::int64_t>(i)));
    return out;
}

Shape shape(const MultiArray& array) { return array.shape(); }

}  // namespace sonavera::StyleTTS2MultiArray
