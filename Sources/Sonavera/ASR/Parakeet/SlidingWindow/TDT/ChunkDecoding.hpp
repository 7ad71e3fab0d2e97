#pragma once

// One chunk of a long-audio run, as both chunk runs decode it: its samples read straight
// into a window array the decoding thread keeps from chunk to chunk, then one model
// window with a fresh decoder state.

#include "Host/ML/MultiArray.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace sonavera {

struct ChunkJob {
    std::int64_t readOffset = 0;  // left context or warm-up prefix included
    std::int64_t readCount = 0;
    std::int64_t contextCount = 0;  // samples of left context before the chunk's own audio
    std::int64_t globalStart = 0;   // sample the decoder counts its frames from
    bool isLastChunk = false;
    std::optional<std::int64_t> emissionStart;  // first global frame whose tokens are kept
};

// A window array for one decoding thread, taken from the shared array cache when first
// needed and handed back when the window goes away.
class ChunkWindow {
public:
    ChunkWindow() = default;
    ~ChunkWindow();
    ChunkWindow(const ChunkWindow&) = delete;
    ChunkWindow& operator=(const ChunkWindow&) = delete;

    // [1, samples] float32, its contents left from the last use.
    const host::ml::MultiArrayPtr& array(std::int64_t samples);

private:
    host::ml::MultiArrayPtr array_;
};

// Reads the job's samples into the window, silence after them up to max(readCount,
// modelSamples), and decodes them on `decoder` with a fresh decoder state of
// `decoderLayers`. Throws what the read, the state or the model throws,
// host::CancellationError, or ASRError::processingFailed for a misaligned hypothesis.
std::vector<TokenRecord> decodeChunk(const AudioSampleSource& source, AsrManager& decoder, ChunkWindow& window,
                                     const ChunkJob& job, std::int64_t modelSamples, std::int64_t decoderLayers,
                                     std::optional<Language> language, const std::stop_token& stopToken);

}  // namespace sonavera
