/*
 * Allocates and views tensors laid out for the neural engine. The innermost dimension is padded to
 * a multiple of aneTileSize, and storage is aligned to aneAlignment and sized in whole alignment
 * units. createAlignedArray owns its memory through the release function it passes to
 * MultiArray::wrap, while createZeroCopyView points into an existing array's storage after
 * checking that the view fits. ANEMemoryOptimizer adds a keyed pool of shared buffers and
 * MLArrayCache a free list per shape and type, each map guarded by its own mutex. The remaining
 * helpers copy between layouts, convert to float16, fill arrays and assemble feature providers by
 * name.
 */
#include "Sonavera/Shared/ANEMemory.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/DSP/VectorOps.hpp"
#include "Host/ML/MLError.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sonavera {

namespace ANEMemoryUtils {

// Each case maps to a fixed message carrying its index; the trailing return covers values outside
// the named cases.
const char* ANEMemoryError::what() const noexcept {
    switch (case_) {
        case Case::allocationFailed: return "The operation couldn't be completed. (ANEMemoryError error 0.)";
        case Case::invalidShape: return "The operation couldn't be completed. (ANEMemoryError error 1.)";
        case Case::unsupportedDataType: return "The operation couldn't be completed. (ANEMemoryError error 2.)";
    }
    return "ANEMemoryError";
}

std::size_t getElementSize(MultiArrayDataType type) { return host::ml::elementSize(type); }

// Strides are in elements, innermost 1; the innermost width rounds up to a multiple of aneTileSize
// and each outer stride is the padded size of everything inside it. For shape [2, 3, W] where W
// rounds up to P, strides are [3P, P, 1]; an empty shape gives empty strides.
Shape calculateOptimalStrides(std::span<const std::int64_t> shape) {
    Shape strides(shape.size());
    if (shape.empty()) return strides;
    strides.back() = 1;
    std::int64_t running = shape.back();
    if (running % aneTileSize != 0) running = (running / aneTileSize + 1) * aneTileSize;
    // Walks from the second-to-last dimension down to 0; the i-- > 0 test avoids unsigned
    // underflow.
    for (std::size_t i = shape.size() - 1; i-- > 0;) {
        strides[i] = running;
        running *= shape[i];
    }
    return strides;
}

namespace {

// Elements from the first to one past the last that shape and strides reach, as the
// strides lay them out (first stride x first dimension).
std::int64_t span(const Shape& shape, const Shape& strides) {
    return shape.empty() ? 0 : strides.front() * shape.front();
}

}  // namespace

MultiArrayPtr createAlignedArray(const Shape& shape, MultiArrayDataType type, bool zeroClear) {
    Shape strides = calculateOptimalStrides(shape);
    for (std::int64_t d : shape) {
        // A negative dimension is refused before any allocation.
        if (d < 0) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    }
    const std::int64_t elements = span(shape, strides);
    // Caps the element count at 2^46 before it is multiplied by the element size.
    if (elements < 0 || elements > (std::int64_t{1} << 46)) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    std::size_t bytes = static_cast<std::size_t>(elements) * getElementSize(type);
    // aligned_alloc needs a size that is a multiple of the alignment, so bytes round up to one; an
    // empty array still gets one alignment unit.
    bytes = bytes == 0 ? aneAlignment : (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    void* storage = std::aligned_alloc(aneAlignment, bytes);
    if (storage == nullptr) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    if (zeroClear) std::memset(storage, 0, bytes);
    // Once wrap returns, the array frees the storage through the lambda; if wrap throws, the block
    // is freed here and the exception rethrown.
    try {
        return MultiArray::wrap(storage, bytes, shape, type, std::move(strides), [storage] { std::free(storage); });
    } catch (...) {
        std::free(storage);
        throw;
    }
}

MultiArrayPtr createZeroCopyView(const MultiArrayPtr& source, std::int64_t offset, const Shape& shape,
                                 std::optional<Shape> strides) {
    // Strides default to the padded layout of the view's own shape, not the source's.
    Shape viewStrides = strides ? std::move(*strides) : calculateOptimalStrides(shape);
    const std::size_t e = getElementSize(source->dataType());
    const std::int64_t sourceSpan = span(source->shape(), source->strides());
    // The view's real extent, padded strides included, must lie in the source's span and
    // inside the source's storage.
    const auto viewExtent = static_cast<std::int64_t>(host::ml::spannedElements(shape, viewStrides));
    const std::int64_t available =
        std::min<std::int64_t>(sourceSpan, static_cast<std::int64_t>(source->storageBytes() / e));
    // Both the spanned extent and the first-stride span must fit after offset; a negative offset
    // is refused.
    if (offset < 0 || std::max(viewExtent, span(shape, viewStrides)) > available - offset) {
        throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    }
    auto* start = static_cast<std::uint8_t*>(source->dataPointer()) + static_cast<std::size_t>(offset) * e;
    // The view sees the storage from its start to the source's end, and unlike createAlignedArray
    // no release function is passed.
    const std::size_t bytes = source->storageBytes() - static_cast<std::size_t>(offset) * e;
    return MultiArray::wrap(start, bytes, shape, source->dataType(), std::move(viewStrides));
}

// Both arrays need the same shape and type and a unit innermost stride; their outer strides may
// differ.
void strideAwareCopy(const MultiArray& source, MultiArray& destination) {
    const Shape& shape = source.shape();
    const Shape& s = source.strides();
    const Shape& d = destination.strides();
    if (shape != destination.shape() || source.dataType() != destination.dataType() || s.size() < shape.size() ||
        d.size() < shape.size() || (!shape.empty() && (s[shape.size() - 1] != 1 || d[shape.size() - 1] != 1))) {
        throw std::invalid_argument("strideAwareCopy: arrays of different shapes, types or layouts");
    }
    if (shape.empty() || source.count() == 0) return;
    const std::size_t e = getElementSize(source.dataType());
    const auto* from = static_cast<const std::uint8_t*>(source.dataPointer());
    auto* to = static_cast<std::uint8_t*>(destination.dataPointer());
    if (s == d) {
        // Copy what both storages hold; equal strides mean equal layouts.
        const auto extent = host::ml::spannedElements(shape, s) * e;
        std::memmove(to, from, std::min({extent, source.storageBytes(), destination.storageBytes()}));
        return;
    }
    // Otherwise each innermost row is copied on its own while the outer indices step like an
    // odometer: for shape [2, 3, 4] the six rows go (0,0), (0,1), (0,2), (1,0), (1,1), (1,2), and
    // the wrap of dimension 0 ends the copy.
    const std::size_t rowBytes = static_cast<std::size_t>(shape.back()) * e;
    const std::size_t outer = shape.size() - 1;
    std::vector<std::int64_t> index(outer, 0);
    while (true) {
        std::int64_t fromOffset = 0, toOffset = 0;
        for (std::size_t i = 0; i < outer; ++i) {
            fromOffset += index[i] * s[i];
            toOffset += index[i] * d[i];
        }
        std::memmove(to + static_cast<std::size_t>(toOffset) * e, from + static_cast<std::size_t>(fromOffset) * e, rowBytes);
        std::size_t dim = outer;
        while (dim > 0) {
            --dim;
            if (++index[dim] < shape[dim]) break;
            index[dim] = 0;
            if (dim == 0) return;
        }
        // A one-dimensional array has no outer index, so its single row is the whole copy.
        if (outer == 0) return;
    }
}

MultiArrayPtr convertToFloat16(const MultiArray& source) {
    // Only float32 input is accepted; the result is a fresh, uncleared float16 array of the same
    // shape.
    if (source.dataType() != MultiArrayDataType::float32) {
        throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
    }
    MultiArrayPtr result = createAlignedArray(source.shape(), MultiArrayDataType::float16, false);
    // Dense runs on both sides, bounded by what each storage holds.
    const std::size_t n = std::min({static_cast<std::size_t>(source.count()), source.storageBytes() / 4,
                                    result->storageBytes() / 2});
    host::dsp::convertFloat32ToFloat16(source.data<float>(), result->data<std::uint16_t>(), n);
    return result;
}

}  // namespace ANEMemoryUtils

MultiArrayPtr ANEMemoryOptimizer::createAlignedArray(const Shape& shape, MultiArrayDataType type) const {
    // The array is zeroed; any failure, including a bad shape, surfaces as
    // DiarizerError::memoryAllocationFailed.
    try {
        return ANEMemoryUtils::createAlignedArray(shape, type, true);
    } catch (...) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

MultiArrayPtr ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape, MultiArrayDataType type) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    // Returns the pooled array while its shape and type still match, so callers under one key
    // share one buffer; a mismatch replaces the entry with a new zeroed array.
    if (it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == type) return it->second;
    MultiArrayPtr array = createAlignedArray(shape, type);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const Shape& shape, MultiArrayDataType type) {
    std::lock_guard lock(bufferLock_);
    // Always replaces the entry, even when a matching one exists.
    bufferPool_[key] = createAlignedArray(shape, type);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MultiArray& destination, std::int64_t offset,
                                       bool pad) const {
    // A non-float32 destination, or an offset beyond the count, is ignored without error.
    if (destination.dataType() != MultiArrayDataType::float32) return;
    // The destination is addressed densely; never beyond what its storage holds.
    const auto count = std::min<std::int64_t>(destination.count(), static_cast<std::int64_t>(destination.storageBytes() / 4));
    if (offset < 0 || offset > count) return;
    // For count 10, offset 2 and 5 source values, the values land in [2, 7) and, with pad, [7, 10)
    // is zeroed.
    const auto n = std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(source.size()));
    float* out = destination.data<float>() + offset;
    if (n > 0) std::memmove(out, source.data(), static_cast<std::size_t>(n) * sizeof(float));
    if (pad && offset + n < count) host::dsp::clear(out + n, static_cast<std::size_t>(count - offset - n));
}

MultiArrayPtr ANEMemoryOptimizer::createZeroCopyView(const MultiArrayPtr& source, const Shape& shape,
                                                     std::int64_t offset) const {
    std::int64_t requested = 1;
    // Negative dimensions count as 0 here; this flat check runs first and the layout check in
    // ANEMemoryUtils second.
    for (std::int64_t d : shape) requested *= d < 0 ? 0 : d;
    if (offset < 0 || offset + requested > source->count()) throw DiarizerError::invalidArrayBounds();
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // A padded multi-dimensional view can reach past the source although its element
        // count fits; refuse it the same way instead of reading beyond the storage.
        throw DiarizerError::invalidArrayBounds();
    }
}

MultiArrayPtr MLArrayCache::getArray(const Shape& shape, MultiArrayDataType type) {
    {
        // The lock covers only the lookup, so on a miss the new zeroed array is allocated outside
        // it.
        std::lock_guard lock(mutex_);
        auto it = cache_.find({shape, type});
        if (it != cache_.end() && !it->second.empty()) {
            MultiArrayPtr array = std::move(it->second.back());
            it->second.pop_back();
            return array;
        }
    }
    return ANEMemoryUtils::createAlignedArray(shape, type, true);
}

void MLArrayCache::returnArray(const MultiArrayPtr& array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    const CacheKey key{array->shape(), array->dataType()};
    // Each key's list is capped at maxCacheSize divided by the number of keys already present, so
    // with four keys each holds at most a quarter; a first array of a new shape is measured
    // against the existing keys' count, since its key is added only afterwards.
    const std::size_t keys = cache_.empty() ? 1 : cache_.size();
    const std::size_t limit = maxCacheSize / keys;
    auto it = cache_.find(key);
    const std::size_t length = it == cache_.end() ? 0 : it->second.size();
    if (length >= limit) return;
    // Zeroed before caching, with one memset when contiguous or element by element otherwise.
    if (array->isContiguous()) {
        std::memset(array->dataPointer(), 0, static_cast<std::size_t>(array->count()) * host::ml::elementSize(array->dataType()));
    } else {
        for (std::int64_t i = 0; i < array->count(); ++i) array->setNumber(i, 0);
    }
    cache_[key].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, MultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    // At most five arrays per shape, fewer when maxCacheSize split over the shapes is smaller; a
    // shape whose allocation fails is skipped, and any list already cached for a shape is
    // replaced.
    const std::size_t n = std::min<std::size_t>(5, maxCacheSize / shapes.size());
    for (const auto& [shape, type] : shapes) {
        std::vector<MultiArrayPtr> arrays;
        try {
            for (std::size_t i = 0; i < n; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
        } catch (...) {
            continue;
        }
        std::lock_guard lock(mutex_);
        cache_[{shape, type}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const Shape& shape, MultiArrayDataType type) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find({shape, type});
    return it == cache_.end() ? 0 : it->second.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache;
    return cache;
}

void reset(MultiArray& array, double value) {
    // Only float32 and int32 are filled and other types are left as they are; writes are bounded
    // by both count and storage.
    const auto bytes = array.storageBytes();
    if (array.dataType() == MultiArrayDataType::float32) {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(array.count()), bytes / 4);
        host::dsp::fill(array.data<float>(), static_cast<float>(value), n);
    } else if (array.dataType() == MultiArrayDataType::int32) {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(array.count()), bytes / 4);
        // value != value is true only for NaN, which becomes 0; other values are clamped to the
        // int32 range before truncation.
        const auto v = static_cast<std::int32_t>(std::max(-2147483648.0, std::min(2147483647.0, value != value ? 0 : value)));
        std::fill_n(array.data<std::int32_t>(), n, v);
    }
}

void prefetchToNeuralEngine(const MultiArray& array) {
    if (array.count() < 1) return;
    // The first and last elements are read through a volatile so the reads are not optimised away.
    volatile double sink = array.number(0);
    sink = array.number(array.count() - 1);
    (void)sink;
}

std::vector<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    // Names come in features_'s iteration order.
    for (const auto& entry : features_) names.push_back(entry.first);
    return names;
}

std::optional<host::ml::FeatureValue> ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const host::ml::FeatureProvider& from,
                                                                      std::string_view outputName,
                                                                      const std::string& inputName) {
    // Exposes one output of from under a new input name; nullopt when from lacks that output.
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    return ZeroCopyFeatureProvider({{inputName, *value}});
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const host::ml::FeatureProvider& from, std::string_view outputName, const std::string& inputName,
    host::ml::FeatureMap additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    // Overwrites any entry in additionalFeatures already named inputName.
    additionalFeatures[inputName] = *value;
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    std::span<const MultiArrayPtr> waveforms, std::span<const MultiArrayPtr> masks) {
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    // Waveforms and masks are paired by index; extras in the longer list are dropped.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < n; ++i) {
        providers.emplace_back(host::ml::FeatureMap{{"waveform", host::ml::FeatureValue(waveforms[i])},
                                                    {"mask", host::ml::FeatureValue(masks[i])}});
    }
    return providers;
}

}  // namespace sonavera
