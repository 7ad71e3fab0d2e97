#pragma once

// Aligned model arrays: 64-byte-aligned storage in whole 64-byte blocks with the innermost
// rows of arrays of two or more dimensions padded to 16 elements; views, stride-aware
// copies, half-float conversion, a named pool, a per-shape cache and feature providers
// that hand arrays to models without copying.

#include "Host/ML/Feature.hpp"
#include "Host/ML/Model.hpp"
#include "Host/ML/MultiArray.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sonavera {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using host::ml::Shape;

namespace ANEMemoryUtils {

constexpr std::size_t aneAlignment = 64;
constexpr std::int64_t aneTileSize = 16;

// Cases without descriptions of their own.
class ANEMemoryError : public std::exception {
public:
    enum class Case { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Case c) : case_(c) {}
    Case errorCase() const noexcept { return case_; }
    const char* what() const noexcept override;

private:
    Case case_;
};

std::size_t getElementSize(MultiArrayDataType type);
Shape calculateOptimalStrides(std::span<const std::int64_t> shape);
// Throws ANEMemoryError(allocationFailed) or host::ml::MLError for an impossible shape.
MultiArrayPtr createAlignedArray(const Shape& shape, MultiArrayDataType type, bool zeroClear);
// A view offset elements into the source's storage; the source must outlive it. Throws
// ANEMemoryError(invalidShape) when the view's spanned extent leaves the source's span or
// the offset is negative.
MultiArrayPtr createZeroCopyView(const MultiArrayPtr& source, std::int64_t offset, const Shape& shape,
                                 std::optional<Shape> strides = std::nullopt);
// Copies equal-shaped arrays of one element type through their own strides. Throws
// std::invalid_argument when shapes, types or innermost strides do not allow it.
void strideAwareCopy(const MultiArray& source, MultiArray& destination);
// A new float16 array of a float32 array's first count() elements, taken densely.
MultiArrayPtr convertToFloat16(const MultiArray& source);

}  // namespace ANEMemoryUtils

class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr std::int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    // Zero-filled aligned array; DiarizerError::memoryAllocationFailed for any failure.
    MultiArrayPtr createAlignedArray(const Shape& shape, MultiArrayDataType type) const;
    // The same array for the same key, shape and type on every call (not cleared).
    MultiArrayPtr getPooledBuffer(const std::string& key, const Shape& shape, MultiArrayDataType type);
    void initializePooledBuffer(const std::string& key, const Shape& shape, MultiArrayDataType type);
    void clearBufferPool();
    // Copies min(count - offset, source size) floats to element `offset` of a float32
    // destination taken densely; with pad, zeros the rest. Other element types and an
    // offset outside 0 ... count are left alone.
    void optimizedCopy(std::span<const float> source, MultiArray& destination, std::int64_t offset, bool pad) const;
    // A dense view of `shape` at `offset`; DiarizerError::invalidArrayBounds when its
    // spanned extent leaves the source's elements.
    MultiArrayPtr createZeroCopyView(const MultiArrayPtr& source, const Shape& shape, std::int64_t offset) const;

private:
    std::mutex bufferLock_;
    std::map<std::string, MultiArrayPtr> bufferPool_;
};

// Zero-filled arrays by shape and type for reuse; every array handed out reads as zeros.
// Thread-safe.
class MLArrayCache {
public:
    static constexpr std::size_t maxCacheSize = 100;

    MultiArrayPtr getArray(const Shape& shape, MultiArrayDataType type);
    void returnArray(const MultiArrayPtr& array);
    void prewarm(const std::vector<std::pair<Shape, MultiArrayDataType>>& shapes);
    void clear();
    std::size_t cachedCount(const Shape& shape, MultiArrayDataType type) const;

private:
    using CacheKey = std::pair<Shape, MultiArrayDataType>;
    mutable std::mutex mutex_;
    std::map<CacheKey, std::vector<MultiArrayPtr>> cache_;
};

MLArrayCache& sharedMLArrayCache();

// Sets every element of a float32 (or int32) array, taken densely, to value; other
// element types are left unchanged.
void reset(MultiArray& array, double value);
// Touches the first and last element.
void prefetchToNeuralEngine(const MultiArray& array);

class ZeroCopyFeatureProvider : public host::ml::FeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(host::ml::FeatureMap features) : features_(std::move(features)) {}
    std::vector<std::string> featureNames() const override;
    std::optional<host::ml::FeatureValue> featureValue(std::string_view name) const override;
    const host::ml::FeatureMap& features() const { return features_; }

    static std::optional<ZeroCopyFeatureProvider> chain(const host::ml::FeatureProvider& from,
                                                        std::string_view outputName, const std::string& inputName);

protected:
    host::ml::FeatureMap features_;
};

class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
public:
    using ZeroCopyFeatureProvider::ZeroCopyFeatureProvider;
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(const host::ml::FeatureProvider& from,
                                                                std::string_view outputName,
                                                                const std::string& inputName,
                                                                host::ml::FeatureMap additionalFeatures);
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(std::span<const MultiArrayPtr> waveforms,
                                                                      std::span<const MultiArrayPtr> masks);
};

}  // namespace sonavera
