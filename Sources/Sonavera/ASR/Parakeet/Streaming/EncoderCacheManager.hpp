#pragma once

// Zero-filled arrays of the cache-aware streaming encoders: the attention cache, the
// convolution cache and the valid attention-cache length, made at the start of a stream
// and after a reset. Stateless; every call returns new arrays the caller owns alone.

#include "Host/ML/Feature.hpp"
#include "Host/ML/MultiArray.hpp"

#include <string_view>

namespace sonavera {

struct EncoderCacheManager {
    struct CacheConfig {
        host::ml::Shape channelShape;
        host::ml::Shape timeShape;
        host::ml::Shape lenShape;
    };

    struct Caches {
        host::ml::MultiArrayPtr channel;  // float32
        host::ml::MultiArrayPtr time;     // float32
        host::ml::MultiArrayPtr len;      // int32
    };

    // A new array of every element zero. Throws host::ml::MLError(invalidArray) for a
    // negative dimension or an impossible size, std::bad_alloc when memory is short.
    static host::ml::MultiArrayPtr createZeroArray(const host::ml::Shape& shape, host::ml::MultiArrayDataType dataType);

    // Made in the order channel, time, len; a failure throws and releases the ones made.
    static Caches createInitialCaches(const CacheConfig& config);

    // The named outputs that are arrays; a missing output is null. Never throws.
    static Caches extractCachesFromOutput(const host::ml::FeatureProvider& output, std::string_view channelKey,
                                          std::string_view timeKey, std::string_view lenKey);
};

}  // namespace sonavera
