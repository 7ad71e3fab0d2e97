#pragma once

// Fills a decoder cache with a speaker's context before the first frame: in one call of
// the batched prefill model, or one "decoder_step" call per context vector. Also makes
// the text-free inputs of the unconditional (guidance) stream.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"

#include <memory>
#include <span>
#include <utility>

namespace sonavera {

class MagpiePrefill {
public:
    explicit MagpiePrefill(std::shared_ptr<host::ml::Model> decoderStep);

    // A speaker context that is not speakerContextLength x dModel values throws
    // inferenceFailed (stage "prefill") before any model runs. Model errors pass
    // through; cache errors are the cache's.
    void prefillFast(const host::ml::Model& decoderPrefill, std::span<const float> speakerEmbedding,
                     int speakerContextLength, int dModel, const host::ml::MultiArrayPtr& encoderOutput,
                     const host::ml::MultiArrayPtr& encoderMask, MagpieKvCache& cache) const;
    void prefill(std::span<const float> speakerEmbedding, int speakerContextLength, int dModel,
                 const host::ml::MultiArrayPtr& encoderOutput, const host::ml::MultiArrayPtr& encoderMask,
                 MagpieKvCache& cache) const;

    // A zero float32 encoder output of the given shape and a [1, maxTextLen] mask that is
    // 1 at its first element only.
    static std::pair<host::ml::MultiArrayPtr, host::ml::MultiArrayPtr> makeUnconditional(
        const host::ml::Shape& encoderOutputShape, int maxTextLen);

private:
    AppLogger logger_{"MagpiePrefill"};
    std::shared_ptr<host::ml::Model> decoderStep_;
};

}  // namespace sonavera
