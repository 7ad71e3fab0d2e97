/*
 * Decodes one chunk job. The window array is reused across calls and replaced only when the needed
 * length changes. The job's samples are copied in and padded with silence up to the model length.
 * One inference request then carries the chunk's frame offsets and emission bound to the decoder,
 * and its hypothesis becomes token records.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"

#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"

#include <algorithm>

namespace sonavera {

namespace {

// Samples per encoder frame; every sample-to-frame conversion below divides by it.
constexpr std::int64_t frameSamples = 1280;

}  // namespace

ChunkWindow::~ChunkWindow() { sharedMLArrayCache().returnArray(array_); }

const host::ml::MultiArrayPtr& ChunkWindow::array(std::int64_t samples) {
    // The cached array is kept only when its element count equals the request; otherwise it goes
    // back to the cache before a fresh [1, samples] array is taken.
    if (!array_ || array_->count() != samples) {
        sharedMLArrayCache().returnArray(array_);
        array_.reset();
        array_ = sharedMLArrayCache().getArray({1, samples}, host::ml::MultiArrayDataType::float32);
    }
    return array_;
}

std::vector<TokenRecord> decodeChunk(const AudioSampleSource& source, AsrManager& decoder, ChunkWindow& window,
                                     const ChunkJob& job, std::int64_t modelSamples, std::int64_t decoderLayers,
                                     std::optional<Language> language, const std::stop_token& stopToken) {
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    const std::int64_t n = job.readCount;
    if (n <= 0) return {};
    // The window is never shorter than the model input, e.g. a 100000-sample tail with
    // modelSamples 240000 gets 140000 samples of padding.
    const std::int64_t windowSamples = std::max(n, modelSamples);
    const host::ml::MultiArrayPtr& array = window.array(windowSamples);
    float* samples = array->data<float>();
    source.copySamples(samples, job.readOffset, n);
    // The source ends where it ends; what it did not write is silence.
    const std::int64_t copied =
        std::clamp<std::int64_t>(source.sampleCount() - std::max<std::int64_t>(job.readOffset, 0), 0, n);
    std::fill(samples + copied, samples + windowSamples, 0.0f);

    AsrManager::WindowRequest request;
    request.originalLength = n;
    // Rounds up, so 1281 samples of own audio count as 2 frames, while the context adjustment
    // below rounds down.
    request.actualAudioFrames = (n - job.contextCount + frameSamples - 1) / frameSamples;
    request.contextFrameAdjustment = job.contextCount / frameSamples;
    request.isLastChunk = job.isLastChunk;
    request.globalFrameOffset = job.globalStart / frameSamples;
    request.language = language;
    request.emitTokensAfterGlobalFrame = job.emissionStart;
    // An emission bound also forces the starting time index to 0.
    if (job.emissionStart) request.initialTimeIndexOverride = 0;
    const auto result = decoder.executeMLInferenceWithTimings(array, state, request, stopToken);
    return tokenRecords(result.hypothesis, result.encoderSequenceLength);
}

}  // namespace sonavera
