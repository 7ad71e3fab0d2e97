/*
 * Creates the zero-filled arrays that start an encoder stream and collects the updated caches from
 * a model's outputs. createZeroArray is the one allocation path: createInitialCaches calls it
 * three times, two float32 arrays then one int32, while extractCachesFromOutput reads three named
 * outputs through arrayOutput. The functions keep no state, so they can be called in any order.
 */
#include "Sonavera/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include <cstring>

namespace sonavera {

namespace {

host::ml::MultiArrayPtr arrayOutput(const host::ml::FeatureProvider& output, std::string_view name) noexcept {
    try {
        const auto value = output.featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

host::ml::MultiArrayPtr EncoderCacheManager::createZeroArray(const host::ml::Shape& shape,
                                                             host::ml::MultiArrayDataType dataType) {
    auto array = host::ml::MultiArray::make(shape, dataType);
    // Zeroed again on purpose: the contract is zeros, whatever the allocator gives.
    std::memset(array->dataPointer(), 0, array->storageBytes());
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, host::ml::MultiArrayDataType::float32);
    caches.time = createZeroArray(config.timeShape, host::ml::MultiArrayDataType::float32);
    caches.len = createZeroArray(config.lenShape, host::ml::MultiArrayDataType::int32);
    return caches;
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const host::ml::FeatureProvider& output,
                                                                         std::string_view channelKey,
                                                                         std::string_view timeKey,
                                                                         std::string_view lenKey) {
    return {arrayOutput(output, channelKey), arrayOutput(output, timeKey), arrayOutput(output, lenKey)};
}

}  // namespace sonavera
