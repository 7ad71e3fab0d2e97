/*
 * Holds one decoding stream's per-layer key and value caches and position counters as float16
 * arrays, in two sets: a current set and a spare set. Input and output feature names are built
 * once in static tables, so a step only looks them up. `addInputs` hands the current set to the
 * model and `addOutputBackings` hands over the spare set. After a backed prediction `swapBackings`
 * exchanges the two sets; after a plain prediction `absorbOutputs` takes the returned arrays over.
 * `seedFromPrefillOutputs` instead copies a batched prefill's stacked results into the current
 * arrays.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"

#include "Host/DSP/Float16.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <cstring>

namespace sonavera {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

namespace {

// Names are made for all `maxLayers` layers whatever the stream's layer count, so one table serves
// every cache.
struct InputNames {
    std::array<std::string, MagpieKvCache::maxLayers> k, v, position;
    InputNames() {
        for (int i = 0; i < MagpieKvCache::maxLayers; ++i) {
            const auto at = static_cast<std::size_t>(i);
            k[at] = "cache_k" + std::to_string(i);
            v[at] = "cache_v" + std::to_string(i);
            position[at] = "position" + std::to_string(i);
        }
    }
};

// Built once: a step then looks names up without making strings.
const InputNames& inputNames() {
    static const InputNames names;
    return names;
}

// Maps a key from one of the three step-output lists to a `std::string` made once, so filling the
// backings map builds no strings; `map::at` throws `std::out_of_range` for any other name.
const std::string& outputName(std::string_view name) {
    static const auto table = [] {
        std::map<std::string_view, std::string> all;
        for (const auto* list : {&MagpieKvCache::cacheKOutputKeys, &MagpieKvCache::cacheVOutputKeys,
                                 &MagpieKvCache::positionOutputKeys}) {
            for (const auto key : *list) all.emplace(key, std::string(key));
        }
        return all;
    }();
    return table.at(name);
}

MultiArrayPtr zeroedHalf(host::ml::Shape shape) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float16);
    zeroFillFloat16(*array);
    return array;
}

// Null when the model returned no feature under `name`, which callers turn into a missing-key
// error.
MultiArrayPtr outputArray(const host::ml::FeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

void zeroFillFloat16(MultiArray& array) {
    // All-zero bits are +0.0 in IEEE half precision, so a contiguous float16 array is cleared with
    // one memset of 2 bytes per element; other types or layouts go through `setNumber`.
    if (array.dataType() == MultiArrayDataType::float16 && array.isContiguous()) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * 2);
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setNumber(i, 0.0);
}

void MagpieKvCache::checkLayerCount(int numLayers) {
    // The key tables have 12 entries, so layer `i` must stay below 12 for every lookup.
    if (numLayers < 1 || numLayers > maxLayers) {
        throw MagpieError::inferenceFailed("decoder_step", "unsupported decoder layer count " +
                                                               std::to_string(numLayers) + " (1...12)");
    }
}

MagpieKvCache::MagpieKvCache(int numLayers, int maxCacheLength, int numHeads, int headDim)
    : numLayers_(numLayers), maxCacheLength_(maxCacheLength), numHeads_(numHeads), headDim_(headDim) {
    checkLayerCount(numLayers);
    // Checked before any array is made, so a bad size allocates nothing.
    if (maxCacheLength < 1 || numHeads < 1 || headDim < 1) {
        throw MagpieError::inferenceFailed("decoder_step", "cache sizes must be positive");
    }
    const host::ml::Shape cacheShape{1, maxCacheLength, numHeads, headDim};
    const auto layers = static_cast<std::size_t>(numLayers);
    for (auto* list : {&cachesK_, &cachesV_, &positions_, &cachesKBack_, &cachesVBack_, &positionsBack_}) {
        list->reserve(layers);
    }
    // Every array is allocated on its own, so the current and spare sets never share storage and a
    // swap always exchanges distinct buffers.
    for (std::size_t i = 0; i < layers; ++i) cachesK_.push_back(zeroedHalf(cacheShape));
    for (std::size_t i = 0; i < layers; ++i) cachesV_.push_back(zeroedHalf(cacheShape));
    for (std::size_t i = 0; i < layers; ++i) positions_.push_back(zeroedHalf({1}));
    for (std::size_t i = 0; i < layers; ++i) cachesKBack_.push_back(zeroedHalf(cacheShape));
    for (std::size_t i = 0; i < layers; ++i) cachesVBack_.push_back(zeroedHalf(cacheShape));
    for (std::size_t i = 0; i < layers; ++i) positionsBack_.push_back(zeroedHalf({1}));
}

void MagpieKvCache::addInputs(host::ml::FeatureMap& inputs) const {
    const InputNames& names = inputNames();
    for (std::size_t i = 0; i < cachesK_.size(); ++i) {
        // `insert_or_assign` overwrites the same keys on every call, so one map can be refreshed
        // each step without growing.
        inputs.insert_or_assign(names.k[i], host::ml::FeatureValue(cachesK_[i]));
        inputs.insert_or_assign(names.v[i], host::ml::FeatureValue(cachesV_[i]));
        inputs.insert_or_assign(names.position[i], host::ml::FeatureValue(positions_[i]));
    }
}

void MagpieKvCache::addOutputBackings(std::map<std::string, MultiArrayPtr, std::less<>>& backings) const {
    for (std::size_t i = 0; i < cachesKBack_.size(); ++i) {
        // Layer `i` takes the `i`-th entry of each output key list; the spare arrays go in, so the
        // model writes there while the current arrays are still its inputs.
        backings.insert_or_assign(outputName(cacheKOutputKeys[i]), cachesKBack_[i]);
        backings.insert_or_assign(outputName(cacheVOutputKeys[i]), cachesVBack_[i]);
        backings.insert_or_assign(outputName(positionOutputKeys[i]), positionsBack_[i]);
    }
}

// Only the pointer vectors are exchanged; no array data moves.
void MagpieKvCache::swapBackings() {
    cachesK_.swap(cachesKBack_);
    cachesV_.swap(cachesVBack_);
    positions_.swap(positionsBack_);
}

void MagpieKvCache::absorbOutputs(const host::ml::FeatureProvider& outputs) {
    for (std::size_t i = 0; i < cachesK_.size(); ++i) {
        auto k = outputArray(outputs, cacheKOutputKeys[i]);
        if (!k) throw MagpieError::inferenceFailed("decoder_step", "missing K cache output key " + std::string(cacheKOutputKeys[i]));
        auto v = outputArray(outputs, cacheVOutputKeys[i]);
        if (!v) throw MagpieError::inferenceFailed("decoder_step", "missing V cache output key " + std::string(cacheVOutputKeys[i]));
        auto position = outputArray(outputs, positionOutputKeys[i]);
        if (!position) {
            throw MagpieError::inferenceFailed("decoder_step",
                                               "missing position output key " + std::string(positionOutputKeys[i]));
        }
        // The returned arrays replace the current ones, and the spare set is left as it was.
        cachesK_[i] = std::move(k);
        cachesV_[i] = std::move(v);
        positions_[i] = std::move(position);
    }
}

void MagpieKvCache::seedFromPrefillOutputs(const host::ml::FeatureProvider& outputs, int prefillLength) {
    // Elements in one half of the stacked output, e.g. cache length 4, 2 heads and headDim 8 give
    // 64, so V starts at element 64.
    const std::int64_t e = static_cast<std::int64_t>(maxCacheLength_) * numHeads_ * headDim_;
    const host::ml::Shape expected{2, 1, maxCacheLength_, numHeads_, headDim_};
    for (std::size_t i = 0; i < cachesK_.size(); ++i) {
        const std::string name(prefillCacheOutputKeys[i]);
        const MultiArrayPtr stacked = outputArray(outputs, name);
        if (!stacked) throw MagpieError::inferenceFailed("decoder_prefill", "missing prefill output key " + name);
        if (stacked->dataType() != MultiArrayDataType::float16) {
            throw MagpieError::inferenceFailed(
                "decoder_prefill", "prefill output " + name + " dtype is " +
                                       std::to_string(static_cast<std::int32_t>(stacked->dataType())) + ", expected fp16");
        }
        if (stacked->shape() != expected) {
            throw MagpieError::inferenceFailed("decoder_prefill", "prefill output " + name + " has unexpected shape " +
                                                                      host::ml::shapeText(stacked->shape()));
        }
        // Half 0 of the leading dimension is K, half 1 is V.
        const MultiArray* targets[] = {cachesK_[i].get(), cachesV_[i].get()};
        for (std::int64_t half = 0; half < 2; ++half) {
            auto* target = targets[half]->data<std::uint16_t>();
            // A contiguous source is copied as `e` 16-bit values; otherwise `storageOffset` maps
            // each logical index to where it is stored.
            if (stacked->isContiguous()) {
                std::memcpy(target, stacked->data<std::uint16_t>() + half * e, static_cast<std::size_t>(e) * 2);
            } else {
                const auto* source = stacked->data<std::uint16_t>();
                for (std::int64_t j = 0; j < e; ++j) target[j] = source[stacked->storageOffset(half * e + j)];
            }
        }
        // A fresh array replaces the counter, so the old one is left untouched; e.g.
        // `prefillLength` 100 is stored as half 100.0, exact since halves hold every integer up to
        // 2048.
        auto position = zeroedHalf({1});
        position->data<std::uint16_t>()[0] = host::dsp::floatToHalf(static_cast<float>(prefillLength));
        positions_[i] = std::move(position);
    }
}

int MagpieKvCache::position() const {
    // Read through float and truncated toward zero, so a counter of 37.0 gives 37.
    if (positions_.empty()) return 0;
    return static_cast<int>(static_cast<float>(positions_[0]->number(0)));
}

}  // namespace sonavera
