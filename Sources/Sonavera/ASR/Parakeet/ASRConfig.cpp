/*
 * Builds the shared default TdtConfig and ASRConfig, each a function-local static made once on
 * first call from the member initialisers and returned by reference.
 */
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"

#include <algorithm>
#include <utility>

namespace sonavera {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig value;
    return value;
}

// Clamps parallelChunkConcurrency to at least 1, so 0 or -3 become 1; the other arguments are
// stored unchecked.
ASRConfig::ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                     std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
                     bool melChunkContext, bool dualDecodeArbitration)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max<std::int64_t>(parallelChunkConcurrency, 1)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContext(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration) {}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig value;
    return value;
}

}  // namespace sonavera
