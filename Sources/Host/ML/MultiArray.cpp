/*
 * Implements the element-type helpers and MultiArray itself: make allocates its own aligned,
 * zero-filled dense storage, and wrap adopts caller storage once the strided extent is shown to
 * fit inside it. Both paths validate through spannedElements and checkedCount, which reject
 * negative values and cap counts at 2^50 elements. Element access maps a row-major linear index
 * onto the strides with storageOffset, then converts to or from double. The release action given
 * at construction runs in the destructor.
 */
#include "Host/ML/MultiArray.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/ML/MLError.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace host::ml {

std::size_t elementSize(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16: return 2;
        case MultiArrayDataType::float64:
        case MultiArrayDataType::int64: return 8;
        case MultiArrayDataType::int8: return 1;
        case MultiArrayDataType::float32:
        case MultiArrayDataType::int32: return 4;
    }
    // Reached only for a raw value outside the listed enumerators, which is then sized as 4 bytes.
    return 4;
}

std::string_view dataTypeName(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16: return "float16";
        case MultiArrayDataType::float32: return "float32";
        case MultiArrayDataType::float64: return "float64";
        case MultiArrayDataType::int32: return "int32";
        case MultiArrayDataType::int64: return "int64";
        case MultiArrayDataType::int8: return "int8";
    }
    return "unknown";
}

bool isFloatingPoint(MultiArrayDataType type) {
    return type == MultiArrayDataType::float16 || type == MultiArrayDataType::float32 ||
           type == MultiArrayDataType::float64;
}

std::optional<MultiArrayDataType> dataTypeFromName(std::string_view name) {
    for (auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32, MultiArrayDataType::float64,
                      MultiArrayDataType::int32, MultiArrayDataType::int64, MultiArrayDataType::int8}) {
        if (dataTypeName(type) == name) return type;
    }
    return std::nullopt;
}

std::string shapeText(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// Built from the last dimension back, so shape [2, 3, 4] gives strides [12, 4, 1].
Shape denseStrides(std::span<const std::int64_t> shape) {
    Shape strides(shape.size(), 1);
    std::int64_t running = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = running;
        // A zero dimension counts as 1 here, so the strides stay positive for empty arrays too.
        running *= shape[i] > 0 ? shape[i] : 1;
    }
    return strides;
}

namespace {

// With at most 8 bytes per element, a capped count stays at or below 2^53 bytes, far inside 64-bit
// range.
constexpr std::int64_t maxElements = std::int64_t{1} << 50;

std::int64_t checkedCount(std::span<const std::int64_t> shape) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) {
        if (d < 0) throw MLError(MLError::Kind::invalidArray, "Array shape " + shapeText(shape) + " has a negative dimension");
        // Tests against the cap before multiplying, so the product itself cannot overflow; a zero
        // dimension skips the test and leaves the count at 0.
        if (d != 0 && count > maxElements / d) {
            throw MLError(MLError::Kind::invalidArray, "Array shape " + shapeText(shape) + " is too large");
        }
        count *= d;
    }
    return count;
}

// Saturates instead of the undefined conversion of out-of-range values; NaN becomes 0.
template <class T>
T saturated(double value) {
    // NaN is the only value that compares unequal to itself.
    if (value != value) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // The largest double not above max() (2^63 - 1 itself rounds up to 2^63).
    constexpr double hi = std::numeric_limits<T>::max() == std::numeric_limits<std::int64_t>::max()
                              ? 9223372036854774784.0
                              : static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(value < lo ? lo : (value > hi ? hi : value));
}

}  // namespace

std::size_t spannedElements(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    if (shape.size() != strides.size()) {
        throw MLError(MLError::Kind::invalidArray, "Array strides " + shapeText(strides) + " do not match shape " +
                                                       shapeText(shape));
    }
    // An empty array reaches no element, so its strides are not range-checked.
    if (checkedCount(shape) == 0) return 0;
    std::int64_t last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (strides[i] < 0 || strides[i] > maxElements) {
            throw MLError(MLError::Kind::invalidArray, "Array strides " + shapeText(strides) + " are out of range");
        }
        // Adds the farthest step along each dimension; shape [2, 3] with strides [3, 1] gives 1*3
        // + 2*1 = 5, so 6 elements are spanned.
        last += (shape[i] - 1) * strides[i];
        if (last > maxElements) throw MLError(MLError::Kind::invalidArray, "Array strides " + shapeText(strides) + " are too large");
    }
    return static_cast<std::size_t>(last + 1);
}

std::shared_ptr<MultiArray> MultiArray::make(Shape shape, MultiArrayDataType type) {
    Shape strides = denseStrides(shape);
    const std::size_t elements = spannedElements(shape, strides);
    std::size_t bytes = elements * elementSize(type);
    // aligned_alloc needs a size that is a multiple of the alignment: 12 bytes become 64, 100
    // become 128, and an empty array still gets 64 so the pointer is never null.
    bytes = bytes == 0 ? 64 : (bytes + 63) / 64 * 64;
    void* storage = std::aligned_alloc(64, bytes);
    if (storage == nullptr) throw std::bad_alloc();
    std::memset(storage, 0, bytes);
    return std::shared_ptr<MultiArray>(
        new MultiArray(storage, bytes, std::move(shape), type, std::move(strides), [storage] { std::free(storage); }));
}

std::shared_ptr<MultiArray> MultiArray::wrap(void* data, std::size_t byteCount, Shape shape, MultiArrayDataType type,
                                             Shape strides, ReleaseAction release) {
    const std::size_t elements = spannedElements(shape, strides);
    // A null pointer is accepted only when no element can be reached.
    if (elements > 0 && data == nullptr) throw MLError(MLError::Kind::invalidArray, "Array storage is missing");
    // Divides the byte count instead of multiplying the element count, so the comparison cannot
    // overflow; 10 bytes hold 2 float32 elements.
    if (elements > byteCount / elementSize(type)) {
        throw MLError(MLError::Kind::invalidArray, "Array of shape " + shapeText(shape) + " with strides " +
                                                       shapeText(strides) + " spans " + std::to_string(elements) +
                                                       " elements, beyond its storage of " +
                                                       std::to_string(byteCount) + " bytes");
    }
    return std::shared_ptr<MultiArray>(
        new MultiArray(data, byteCount, std::move(shape), type, std::move(strides), std::move(release)));
}

// count_ reads shape_, which is declared, and so initialized, before it; checkedCount can still
// throw here.
MultiArray::MultiArray(void* data, std::size_t byteCount, Shape shape, MultiArrayDataType type, Shape strides,
                       ReleaseAction release)
    : data_(data),
      byteCount_(byteCount),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      type_(type),
      count_(checkedCount(shape_)),
      release_(std::move(release)) {}

MultiArray::~MultiArray() {
    // For make this frees the storage; for wrap it is whatever the caller passed, possibly
    // nothing.
    if (release_) release_();
}

// Compared in place: callers ask per row, and a strides list made for each question
// would be an allocation per row.
bool MultiArray::isContiguous() const {
    // A strides list of another length cannot match the dense layout.
    if (strides_.size() != shape_.size()) return false;
    std::int64_t running = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (strides_[i] != running) return false;
        running *= shape_[i] > 0 ? shape_[i] : 1;
    }
    return true;
}

std::int64_t MultiArray::storageOffset(std::int64_t linearIndex) const {
    // Once the index is below a positive count, every dimension is nonzero, so the divisions below
    // are defined.
    if (linearIndex < 0 || linearIndex >= count_) throw std::out_of_range("Array index out of range");
    std::int64_t offset = 0;
    // Peels indices off from the last dimension; shape [2, 3] with strides [1, 2] and index 4
    // gives 1*2 at the last dimension, then 1*1 at the first, so offset 3.
    for (std::size_t i = shape_.size(); i-- > 0;) {
        const std::int64_t d = shape_[i];
        offset += (linearIndex % d) * strides_[i];
        linearIndex /= d;
    }
    return offset;
}

double MultiArray::number(std::int64_t linearIndex) const {
    const std::int64_t at = storageOffset(linearIndex);
    switch (type_) {
        // float16 elements are held as raw 16-bit patterns and widened through the DSP helper.
        case MultiArrayDataType::float16: return dsp::halfToFloat(data<std::uint16_t>()[at]);
        case MultiArrayDataType::float32: return data<float>()[at];
        case MultiArrayDataType::float64: return data<double>()[at];
        case MultiArrayDataType::int32: return data<std::int32_t>()[at];
        case MultiArrayDataType::int64: return static_cast<double>(data<std::int64_t>()[at]);
        case MultiArrayDataType::int8: return data<std::int8_t>()[at];
    }
    // Reached only for a raw type value outside the enumerators.
    return 0;
}

void MultiArray::setNumber(std::int64_t linearIndex, double value) {
    const std::int64_t at = storageOffset(linearIndex);
    switch (type_) {
        // Narrows to float first, then to half precision.
        case MultiArrayDataType::float16: data<std::uint16_t>()[at] = dsp::floatToHalf(static_cast<float>(value)); break;
        case MultiArrayDataType::float32: data<float>()[at] = static_cast<float>(value); break;
        case MultiArrayDataType::float64: data<double>()[at] = value; break;
        // Integer targets clamp to their range and take NaN as 0.
        case MultiArrayDataType::int32: data<std::int32_t>()[at] = saturated<std::int32_t>(value); break;
        case MultiArrayDataType::int64: data<std::int64_t>()[at] = saturated<std::int64_t>(value); break;
        case MultiArrayDataType::int8: data<std::int8_t>()[at] = saturated<std::int8_t>(value); break;
    }
}

}  // namespace host::ml
