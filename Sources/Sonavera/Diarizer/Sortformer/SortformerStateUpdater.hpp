#pragma once

// Carries the Sortformer model's memory from one chunk to the next: picks the chunk's
// confirmed and tentative probabilities out of the model output, appends the core
// embeddings to the FIFO, moves the oldest FIFO frames into the speaker cache when the
// FIFO overflows (keeping a running mean of silent frames), and compresses an
// overflowing cache back to its capacity by keeping, per speaker, the frames that speak
// most clearly for that speaker plus a few silence slots.
//
// The model output lists, numSpeakers values per frame, the cache frames, the FIFO
// frames, then the chunk's left-context, core and right-context frames.
//
// Scratch is kept between updates, so a stream allocates nothing per chunk once its
// buffers have grown to their regular sizes. One updater serves one stream at a time.

#include "Sonavera/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <span>
#include <utility>
#include <vector>

namespace sonavera {

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(const SortformerConfig& config);

    // Throws SortformerError (insufficientPredsLength, insufficientChunkLength) with the
    // required and available counts. A failure after the FIFO predictions' refresh
    // leaves only that refresh behind.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int leftContext, int rightContext);
    // The same into a result whose storage is reused.
    void streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk, std::span<const float> preds,
                         int leftContext, int rightContext, StreamingUpdateResult& into);

    static std::vector<float> applySigmoid(std::span<const float> values);

    const SortformerConfig& config() const { return config_; }

    // The compression's steps, exposed for tests. Scores are frame-major like the
    // predictions; a NaN prediction scores as minus infinity.
    void getLogPredScores(std::span<const float> preds, int frameCount, std::vector<float>& scores) const;
    void disableLowScores(std::span<const float> preds, std::span<float> scores, int frameCount,
                          int minPosScores) const;
    // Per speaker, the k highest finite scores (earlier frame first on ties) get `boost`.
    void boostTopKScores(std::span<float> scores, int frameCount, int k, float boost);
    // k cache slots, speaker-major: each entry a frame, or disabled (index 0) for a slot
    // without a frame (minus infinity, a silence pseudo-frame or too few candidates).
    void getTopKIndices(std::span<const float> scores, int frameCount, int k, std::vector<int>& indices,
                        std::vector<bool>& isDisabled);
    void compressSpkcache(SortformerStreamingState& state);

private:
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, int frameCount) const;

    AppLogger logger_{"SortformerStateUpdater"};
    SortformerConfig config_;
    // Scratch reused across updates.
    std::vector<float> scores_;
    std::vector<std::pair<float, int>> candidates_;
    std::vector<int> indices_;
    std::vector<bool> disabled_;
    std::vector<float> newCache_;
    std::vector<float> newPreds_;
};

}  // namespace sonavera
