#pragma once

// Multi-dimensional model arrays: a shape, strides in elements, an element type and a
// storage pointer. Arrays are shared by reference (std::shared_ptr), as the engines hand
// one array to several providers, pools and predictions; identity is pointer identity.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host::ml {

// Raw values follow the platform convention (kind << 16 | bits), which error texts print.
enum class MultiArrayDataType : std::int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
    // Integer types for networks that index (gather, embeddings) or take bytes.
    int64 = 0x20000 | 64,
    int8 = 0x20000 | 8,
};

std::size_t elementSize(MultiArrayDataType type);
std::string_view dataTypeName(MultiArrayDataType type);  // "float16", "float32", "float64", "int32", "int64", "int8"
bool isFloatingPoint(MultiArrayDataType type);
std::optional<MultiArrayDataType> dataTypeFromName(std::string_view name);

using Shape = std::vector<std::int64_t>;

// "[1, 2, 3]"
std::string shapeText(std::span<const std::int64_t> shape);
// Row-major dense strides of a shape (last stride 1).
Shape denseStrides(std::span<const std::int64_t> shape);
// Elements an array of this shape and these strides reaches from its first element:
// 0 when any dimension is 0, else 1 + sum((shape[i] - 1) * strides[i]). Throws
// MLError(invalidArray) for negative values, mismatched lengths or overflow.
std::size_t spannedElements(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides);

class MultiArray {
public:
    using ReleaseAction = std::function<void()>;

    // New dense row-major array over 64-byte-aligned, zero-filled storage of its own.
    // Throws MLError(invalidArray) for a negative dimension or an impossible size,
    // std::bad_alloc when memory is short.
    static std::shared_ptr<MultiArray> make(Shape shape, MultiArrayDataType type);

    // An array over caller storage of `byteCount` bytes. The spanned extent of shape and
    // strides must lie inside the storage, so no element access can leave it; otherwise
    // MLError(invalidArray) and `release` is not called (the caller still owns the
    // storage). On success `release`, when given, runs once when the array is destroyed.
    static std::shared_ptr<MultiArray> wrap(void* data, std::size_t byteCount, Shape shape,
                                            MultiArrayDataType type, Shape strides,
                                            ReleaseAction release = {});

    ~MultiArray();
    MultiArray(const MultiArray&) = delete;
    MultiArray& operator=(const MultiArray&) = delete;

    const Shape& shape() const { return shape_; }
    const Shape& strides() const { return strides_; }
    MultiArrayDataType dataType() const { return type_; }
    // Product of the shape (1 for an empty shape).
    std::int64_t count() const { return count_; }
    void* dataPointer() const { return data_; }
    std::size_t storageBytes() const { return byteCount_; }
    template <class T>
    T* data() const { return static_cast<T*>(data_); }
    // Strides equal the dense row-major strides of the shape.
    bool isContiguous() const;

    // Element access by linear (row-major) index, through the strides, converted to and
    // from double (integers saturate; int64 beyond 2^53 loses its low bits). Throws std::out_of_range outside 0 ..< count().
    double number(std::int64_t linearIndex) const;
    void setNumber(std::int64_t linearIndex, double value);
    // Element offset in storage of a linear index.
    std::int64_t storageOffset(std::int64_t linearIndex) const;

private:
    MultiArray(void* data, std::size_t byteCount, Shape shape, MultiArrayDataType type, Shape strides,
               ReleaseAction release);

    void* data_;
    std::size_t byteCount_;
    Shape shape_;
    Shape strides_;
    MultiArrayDataType type_;
    std::int64_t count_;
    ReleaseAction release_;
};

using MultiArrayPtr = std::shared_ptr<MultiArray>;

}  // namespace host::ml
