#pragma once

// The values the greedy decoder and its callers pass around: the recurrent decoder state
// with its last token, cached decoder output and time jump; one call's hypothesis; the
// duration-class table lookup; the blank-id adapter of the older vocabularies.

#include "Host/ML/Feature.hpp"
#include "Host/ML/MultiArray.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonavera {

// Copies share the two arrays: the decoder model writes its next hidden and cell state
// into them, so a change through one copy is seen through all. One decoding at a time.
struct TdtDecoderState {
    host::ml::MultiArrayPtr hiddenState;  // float32 [layers, 1, 640]
    host::ml::MultiArrayPtr cellState;    // float32 [layers, 1, 640]
    std::optional<std::int64_t> lastToken;
    host::ml::MultiArrayPtr predictorOutput;  // cached "decoder" output; null when none
    std::optional<std::int64_t> timeJump;

    // Zeroed aligned arrays. Throws the allocator's error (ANEMemoryError, MLError,
    // std::bad_alloc).
    explicit TdtDecoderState(std::int64_t decoderLayers);
    // The same for callers that need a state to go on: any allocation failure becomes
    // ASRError::processingFailed("Failed to allocate decoder state: <reason>"), failing
    // the caller's run instead of the process.
    static TdtDecoderState make(std::int64_t decoderLayers);

    std::int64_t decoderLayers() const { return hiddenState ? hiddenState->shape().front() : 0; }
    // Zeroes both arrays in place; clears the last token, cached output and time jump.
    void reset();
    // Takes "h_out" and "c_out" of the decoder model's outputs. A missing feature leaves
    // its member alone; an output that is the state's own array (an output backing) is
    // already in place; another array of the same shape and type is copied in, so copies
    // keep sharing. Another shape or type throws ASRError::processingFailed and changes
    // nothing.
    void update(const host::ml::FeatureProvider& outputs);
};

struct TdtHypothesis {
    float score = 0;
    std::vector<std::int64_t> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<std::int64_t> timestamps;      // global encoder frames
    std::vector<std::int64_t> tokenDurations;  // frames
    std::vector<float> tokenConfidences;
    std::optional<std::int64_t> lastToken;
};

namespace TdtDurationMapping {
// durationBins[index]; ASRError::processingFailed("Duration bin index out of range: <i>").
std::int64_t mapDurationBin(std::int64_t index, std::span<const std::int64_t> durationBins);
}  // namespace TdtDurationMapping

// The configuration of the version-2 and 110M vocabularies, whose blank id is 1024.
struct TdtDecoderV2 {
    ASRConfig config;
    explicit TdtDecoderV2(const ASRConfig& config);
};

}  // namespace sonavera
