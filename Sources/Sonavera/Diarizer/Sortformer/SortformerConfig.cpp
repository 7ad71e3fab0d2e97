/*
 * Builds a Sortformer configuration from raw parameters. It rejects negative counts, clamps the
 * chunk, cache and update period into usable ranges, and refuses sizes whose derived buffers would
 * not fit an int. The named presets take the per-variant defaults kept by ModelNames::Sortformer.
 */
#include "Sonavera/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sonavera {

SortformerConfig SortformerConfig::make(std::optional<ModelNames::Sortformer::Variant> modelVariant, int chunkLen,
                                        int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                                        int spkcacheUpdatePeriod, float silenceThreshold,
                                        int spkcacheSilFramesPerSpk, float predScoreThreshold,
                                        float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                        float minPosScoresRate, bool debugMode) {
    // chunkLen and spkcacheUpdatePeriod are not checked here, because the clamps below raise a
    // chunk under 1 and a period under the chunk.
    if (chunkLeftContext < 0 || chunkRightContext < 0 || fifoLen < 0 || spkcacheLen < 0 ||
        spkcacheSilFramesPerSpk < 0) {
        throw std::invalid_argument("Sortformer contexts, FIFO, cache and silence frame counts must not be negative.");
    }
    SortformerConfig config;
    config.modelVariant = modelVariant;
    // Example: a chunkLen of 0 or -5 becomes 1.
    const long long chunk = std::max(chunkLen, 1);
    // The cache keeps at least spkcacheSilFramesPerSpk + 1 frames per speaker. With 3 silence
    // frames that floor is 4 * numSpeakers, and it replaces any smaller spkcacheLen.
    const long long cache = std::max<long long>(spkcacheLen, (static_cast<long long>(spkcacheSilFramesPerSpk) + 1) *
                                                                 config.numSpeakers);
    // The period is clamped to [chunk, fifoLen + chunk]. For chunk 6 and fifoLen 40, a period of
    // 100 becomes 46 and a period of 2 (or a negative one) becomes 6.
    const long long period =
        std::max<long long>(chunk, std::min<long long>(static_cast<long long>(fifoLen) + chunk, spkcacheUpdatePeriod));
    // Every size the engine derives (mel frames of a chunk, cache plus one update of
    // embeddings) must fit an int.
    const long long limit = std::numeric_limits<int>::max();
    // These sizes are formed in long long so that products of int inputs can be compared with the
    // int limit before anything is narrowed.
    const long long window = (chunk + chunkLeftContext + chunkRightContext) * config.subsamplingFactor;
    const long long cacheValues = (cache + period) * config.preEncoderDims;
    const long long fifoValues = (static_cast<long long>(fifoLen) + chunk) * config.preEncoderDims;
    if (cache > limit || window > limit || cacheValues > limit || fifoValues > limit) {
        throw std::invalid_argument("Sortformer chunk, FIFO or cache sizes are too large.");
    }
    // Fields are stored only after every check has passed; the three clamped values are narrowed
    // back to int, which the check above keeps in range.
    config.chunkLen = static_cast<int>(chunk);
    config.chunkLeftContext = chunkLeftContext;
    config.chunkRightContext = chunkRightContext;
    config.fifoLen = fifoLen;
    config.spkcacheLen = static_cast<int>(cache);
    config.spkcacheUpdatePeriod = static_cast<int>(period);
    config.silenceThreshold = silenceThreshold;
    config.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
    config.predScoreThreshold = predScoreThreshold;
    config.scoresBoostLatest = scoresBoostLatest;
    config.strongBoostRate = strongBoostRate;
    config.weakBoostRate = weakBoostRate;
    config.minPosScoresRate = minPosScoresRate;
    config.debugMode = debugMode;
    return config;
}

using Variant = ModelNames::Sortformer::Variant;

// defaultConfig and fastV2_1 return the same configuration.
SortformerConfig SortformerConfig::defaultConfig() { return fastV2_1(); }
SortformerConfig SortformerConfig::fastV2() { return ModelNames::Sortformer::defaultConfiguration(Variant::fastV2); }
SortformerConfig SortformerConfig::fastV2_1() {
    return ModelNames::Sortformer::defaultConfiguration(Variant::fastV2_1);
}
SortformerConfig SortformerConfig::balancedV2() {
    return ModelNames::Sortformer::defaultConfiguration(Variant::balancedV2);
}
SortformerConfig SortformerConfig::balancedV2_1() {
    return ModelNames::Sortformer::defaultConfiguration(Variant::balancedV2_1);
}
SortformerConfig SortformerConfig::highContextV2() {
    return ModelNames::Sortformer::defaultConfiguration(Variant::highContextV2);
}
SortformerConfig SortformerConfig::highContextV2_1() {
    return ModelNames::Sortformer::defaultConfiguration(Variant::highContextV2_1);
}

}  // namespace sonavera
