#pragma once

// Powerset speaker segmentation over overlapping windows of a whole recording: per
// window, frame log-probabilities of the 8 powerset classes (no speaker, each of three
// local speakers alone, each pair, all three) and the local speakers' frame weights,
// handed to a consumer as each window is decoded.

#include "Host/ML/Model.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Diarizer/Offline/Core/Signposter.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioSampleSource.hpp"

#include <array>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace sonavera {

enum class SegmentationChunkContinuation { proceed, stop };

using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(SegmentationChunk)>;

class OfflineSegmentationProcessor {
public:
    // Without `keepLogProbs` the returned output holds the speaker weights only (the chunks
    // handed over still carry their log-probabilities): an hour of them is about 30 MB that
    // the pipeline never reads.
    explicit OfflineSegmentationProcessor(bool keepLogProbs = true) : keepLogProbs_(keepLogProbs) {}

    static constexpr std::size_t powersetSize = 8;
    static constexpr std::int64_t maxWindowsPerBatch = 32;
    // Class index -> the local speakers active in it.
    static const std::array<std::vector<int>, powersetSize>& powerset();

    // Windows of config.samplesPerWindow() every config.samplesPerStep() samples, predicted
    // up to 32 at a time as "audio" [windows, 1, window]. The model's "segments" output
    // (else "log_probs", else its first array) is [windows, frames, classes], or
    // [frames, classes] for a batch of one window, read through its strides. Each chunk goes
    // to `chunkHandler` right after it is decoded, until it answers stop; processing goes
    // on to the end either way. Throws OfflineDiarizationError (noSpeechDetected for an
    // empty source, processingFailed for an output it cannot read or whose frames or classes
    // differ from the first batch's), host::CancellationError
    // when stopped (before each batch and each prediction), and the source's and model's
    // errors unchanged.
    SegmentationOutput process(const AudioSampleSource& audioSource, const host::ml::Model& segmentationModel,
                               const OfflineDiarizerConfig& config,
                               const SegmentationChunkHandler& chunkHandler = {}, std::stop_token stopToken = {});

private:
    bool keepLogProbs_;
    AppLogger logger_{"OfflineSegmentation"};
    Signposter signposter_ = Signposter::diarization();
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
};

}  // namespace sonavera
