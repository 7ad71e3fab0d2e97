/*
 * Builds the Sortformer engine's shared pieces: the streaming state with buffers pre-sized from
 * the config, an error whose message is fixed at construction, the log-mel front end, and the
 * feature loader. The loader computes the whole recording's mel features once in its constructor.
 * Each next() call then copies out one chunk and moves startFeat to that chunk's end, so chunks
 * come in order and their cores never overlap.
 */
#include "Sonavera/Diarizer/Sortformer/SortformerTypes.hpp"

#include "Sonavera/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>

namespace sonavera {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
    const auto dims = static_cast<std::size_t>(config.preEncoderDims);
    spkcache.reserve(static_cast<std::size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) * dims);
    fifo.reserve(static_cast<std::size_t>(config.fifoLen + config.chunkLen) * dims);
}

// vector::clear keeps capacity, so the constructor's reservations survive; the silence embedding,
// though, ends up with no values rather than preEncoderDims zeros.
void SortformerStreamingState::cleanup() {
    spkcache.clear();
    fifo.clear();
    meanSilenceEmbedding.clear();
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

namespace {

std::string describe(SortformerError::Case c, const std::string& payload) {
    using Case = SortformerError::Case;
    switch (c) {
        case Case::modelLoadFailed: return "Failed to load Sortformer model: " + payload;
        case Case::preprocessorFailed: return "Preprocessor failed: " + payload;
        case Case::inferenceFailed: return "Inference failed: " + payload;
        case Case::invalidState: return "Invalid state: " + payload;
        case Case::configurationError: return "Configuration error: " + payload;
        case Case::insufficientChunkLength: return "Insufficient chunk length: " + payload;
        case Case::insufficientPredsLength: return "Insufficient preds length: " + payload;
        // These two cases ignore the payload.
        case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case Case::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only for a value outside the enum's named cases; the payload alone is then the
    // message.
    return payload;
}

}  // namespace

// description_ is built from payload_, not from the moved-from parameter; this works because
// payload_ is declared, and so initialised, before description_.
SortformerError::SortformerError(Case c, std::string payload)
    : case_(c), payload_(std::move(payload)), description_(describe(c, payload_)) {}

std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram() {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures) {
    auto mel = makeSortformerMelSpectrogram()->computeFlatTransposed(audio, 0,
                                                                     AudioMelSpectrogram::PaddingMode::center);
    featSeq = std::move(mel.mel);
    featLength = mel.melLength;
    featSeqLength = mel.numFrames;
    // Counts only chunks whose full right context exists: with featLength 1000, rc 8 and chunkLen
    // 48, (1000 - 8) / 48 = 20; a negative quotient is clamped to 0.
    numChunks = std::max(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    const int end = std::min(featLength, startFeat + chunkLen);
    // Stops at the end of the features or when the right context would run past them; with the
    // numbers above, the call at startFeat 960 needs frames up to 1008 and returns nullopt.
    if (startFeat >= end || featLength < end + rc) return std::nullopt;
    endFeat = end;
    // The first chunk gets no left context; later ones get the full lc, so startFeat 48 with lc 8
    // starts the copy at frame 40.
    const int leftOffset = std::min(startFeat, lc);
    const auto first = static_cast<std::size_t>(startFeat - leftOffset) * static_cast<std::size_t>(melFeatures);
    const auto last = static_cast<std::size_t>(endFeat + rc) * static_cast<std::size_t>(melFeatures);
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(first),
                               featSeq.begin() + static_cast<std::ptrdiff_t>(last));
    chunk.chunkLength =
        std::max(0, std::min(endFeat + rc - (startFeat - leftOffset), featSeqLength - startFeat + leftOffset));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

}  // namespace sonavera
