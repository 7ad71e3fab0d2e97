#pragma once

// One PocketTTS model call each: conditioning rows into the key-value cache, a FlowLM
// step, the fused flow decoder and the Mimi decoder, plus the state they carry (per-layer
// caches and positions, the Mimi streaming state, the seeded noise generator). The
// networks keep no state; every call hands the state in and takes the returned arrays
// back by reference, so no cache is ever copied per step.

#include "Host/ML/Model.hpp"
#include "Host/ML/MultiArray.hpp"
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

// SplitMix64-seeded xoshiro256**; the draws the flow decoder's noise is made of.
struct SeededRNG {
    std::array<std::uint64_t, 4> state{};

    explicit SeededRNG(std::uint64_t seed);
    std::uint64_t next();
    // Lemire's multiply-high draw below `bound` (> 0), redrawing the biased low range.
    std::uint32_t nextBelow(std::uint32_t bound);
    // r / 2^24 for r drawn in 0 ... 2^24: both ends included, exact in single precision.
    float nextUnitFloat();

    friend bool operator==(const SeededRNG&, const SeededRNG&) = default;
};

namespace PocketTtsSynthesizer {

struct KVCacheState {
    // Copies share the arrays; the runners replace elements, never write into them.
    std::vector<host::ml::MultiArrayPtr> caches;     // layer i: [2, 1, 512, 16, 64]
    std::vector<host::ml::MultiArrayPtr> positions;  // layer i: [1], filled positions
};

struct MimiState {
    std::map<std::string, host::ml::MultiArrayPtr, std::less<>> tensors;  // by state input name
};

struct FlowLMStepResult {
    host::ml::MultiArrayPtr transformerOut;
    float eosLogit = 0;
};

KVCacheState emptyKVCacheState(std::int64_t layers);
// Each snapshot layer holds both halves' first cacheSeqLen positions back to back.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers);
// Shares no array with the source; float16 arrays copy two bytes per element.
KVCacheState cloneKVCacheState(const KVCacheState& state);

// [1, 1, dim] holding values[offset ..< offset + dim]; throws when the list is short.
host::ml::MultiArrayPtr createConditioningToken(const std::vector<float>& values, std::int64_t offset,
                                                std::int64_t dim);

void runCondStep(const host::ml::MultiArrayPtr& conditioning, KVCacheState& state, const host::ml::Model& model,
                 const PocketTtsLayerKeys& layerKeys);
// tokenCount rows of 1024 floats, in batches of up to 256 rows with "valid_len"; rows the
// list does not hold go in as zeros.
void runCondPrefill(const std::vector<float>& flatConditioning, std::int64_t tokenCount, KVCacheState& state,
                    const host::ml::Model& model, const PocketTtsLayerKeys& layerKeys);
FlowLMStepResult runFlowLMStep(const host::ml::MultiArrayPtr& sequence, const host::ml::MultiArrayPtr& bosEmb,
                               KVCacheState& state, const host::ml::Model& model,
                               const PocketTtsLayerKeys& layerKeys);
// The noise takes 64 draws whatever the temperature.
std::vector<float> flowDecode(const host::ml::MultiArray& transformerOut, float temperature,
                              const host::ml::Model& model, SeededRNG& rng);

// Frames allowed for a chunk: two seconds more than its space-separated words.
std::int64_t estimateMaxFrames(std::string_view text);
host::ml::MultiArrayPtr createNaNSequence();
host::ml::MultiArrayPtr createSequenceFromLatent(const std::vector<float>& latent);
host::ml::MultiArrayPtr createBosEmbedding(const std::vector<float>& bosEmbedding);

// The pack's "constants_bin/mimi_init_state/<input>.bin" files; an absent file or one
// of another size starts as zeros.
MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);
// One latent to 1920 samples, carrying the state from output to input.
std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const host::ml::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys);

// The first `count` values as floats (float16 converted); throws when the array is short.
std::vector<float> readFloatArray(const host::ml::MultiArray& array, std::int64_t count);
// Element 0 of the first position as an integer, for log lines (0 when not finite).
std::int64_t firstPosition(const KVCacheState& state);

}  // namespace PocketTtsSynthesizer
}  // namespace sonavera
