#pragma once

// Values the Sortformer engine's parts share: the streaming memory (speaker cache and
// FIFO of pre-encoder embeddings), one update's result, the engine's error and the
// chunk iterator over a whole recording's features.
//
// Matrices are flat frame-major arrays: probabilities frames x numSpeakers, embeddings
// frames x preEncoderDims, log-mel features frames x melFeatures. A mel frame is one hop
// of 160 samples; a model frame is subsamplingFactor (8) mel frames.

#include "Sonavera/Diarizer/Sortformer/SortformerConfig.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavera {

struct SortformerStreamingState {
    std::vector<float> spkcache;  // spkcacheLength x preEncoderDims
    int spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // absent until the cache first overflows
    std::vector<float> fifo;  // fifoLength x preEncoderDims
    int fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;  // absent until the first chunk
    std::vector<float> meanSilenceEmbedding;      // preEncoderDims values
    int silenceFrameCount = 0;

    // Room reserved for the largest regular cache and FIFO, so updates do not allocate.
    explicit SortformerStreamingState(const SortformerConfig& config);
    // Empties everything (the silence embedding too).
    void cleanup();
};

struct StreamingUpdateResult {
    std::vector<float> confirmed;  // the chunk's core frames
    std::vector<float> tentative;  // its right-context frames, which later chunks revisit
    int numSpeakers = 4;
    int confirmedFrameCount() const { return static_cast<int>(confirmed.size()) / numSpeakers; }
    int tentativeFrameCount() const { return static_cast<int>(tentative.size()) / numSpeakers; }
};

class SortformerError : public std::exception {
public:
    enum class Case {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };
    SortformerError(Case c, std::string payload = {});
    static SortformerError notInitialized() { return SortformerError(Case::notInitialized); }
    Case errorCase() const noexcept { return case_; }
    const std::string& payload() const noexcept { return payload_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string payload_;
    std::string description_;
};

// The Sortformer log-mel front end's settings: 16 kHz, 128 mels, 512-point DFT, hop 160,
// symmetric 400-point Hann window, pre-emphasis 0.97, log of energy + 2^-24.
class AudioMelSpectrogram;
std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram();

// Chunks of a whole recording's features, in mel frames: each chunk's core with up to
// the left context before it and the full right context after it; a core whose right
// context is incomplete is not yielded.
class SortformerFeatureLoader {
public:
    struct Chunk {
        std::vector<float> chunkFeatures;
        int chunkLength = 0;
        int leftOffset = 0;
        int rightOffset = 0;
    };
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
    std::optional<Chunk> next();

    int numChunks = 0;
    int lc = 0;
    int rc = 0;
    int chunkLen = 0;
    int melFeatures = 0;
    std::vector<float> featSeq;
    int featLength = 0;
    int featSeqLength = 0;
    int startFeat = 0;
    int endFeat = 0;
};

}  // namespace sonavera
