#pragma once

// Speaker embeddings of a segmented recording: per window the FBANK network on its
// audio, per local speaker a frame-weight mask resized to the embedding network's frames
// and one embedding run, then the PLDA projection, batched.

#include "Host/ML/Model.hpp"
#include "Host/ML/ModelDescription.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Diarizer/Offline/Core/SegmentationChunkQueue.hpp"
#include "Sonavera/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonavera/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioSampleSource.hpp"

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace sonavera {

class OfflineEmbeddingExtractor {
public:
    // Embeddings in, one rho row per embedding out (PLDATransform::transform by default).
    using PLDAProjection =
        std::function<std::vector<std::vector<double>>(std::span<const std::vector<float>>, std::stop_token)>;

    // Binds the networks from their descriptions: FBANK "audio" → "fbank_features";
    // embedding "fbank_features" + "weights" → "embedding". The first broken contract is
    // logged as an error and thrown as OfflineDiarizationError::processingFailed with the
    // same text; so is an input shape of more than 2^28 elements.
    static OfflineEmbeddingExtractor make(std::shared_ptr<host::ml::Model> fbankModel,
                                          std::shared_ptr<host::ml::Model> embeddingModel,
                                          PLDATransform pldaTransform, OfflineDiarizerConfig config);
    static OfflineEmbeddingExtractor make(std::shared_ptr<host::ml::Model> fbankModel,
                                          std::shared_ptr<host::ml::Model> embeddingModel,
                                          PLDAProjection pldaProjection, OfflineDiarizerConfig config);

    // One TimedEmbedding per accepted (window, local speaker), in window and slot order.
    // Throws the sequence's, the source's and the networks' errors, OfflineDiarizationError
    // (processingFailed for unusable outputs), host::CancellationError (tested before each
    // window); nothing partial is returned.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  SegmentationChunkSequence& segmentationStream,
                                                  std::stop_token stopToken = {}) const;
    std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                                                  std::stop_token stopToken = {}) const;

    const host::ml::Shape& fbankInputShape() const { return fbankInputShape_; }
    const host::ml::Shape& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }

    // Binding rules, public for their tests.
    static std::int64_t resolveElementCount(const host::ml::MultiArrayConstraint* constraint, std::int64_t fallback);
    static std::size_t dimensionHint(const host::ml::MultiArrayConstraint& constraint);
    static host::ml::Shape sanitizedShape(const host::ml::Shape& shape, const host::ml::Shape& fallback);
    static host::ml::Shape sanitizedShape(const host::ml::MultiArrayConstraint& constraint,
                                          const host::ml::Shape& fallback);

private:
    OfflineEmbeddingExtractor() = default;

    // The array of place `slot` in the FBANK batch, valid until that place is prepared again.
    MultiArrayPtr prepareFbankInput(const float* samples, std::int64_t length, std::size_t slot) const;
    MultiArrayPtr prepareWeightsInput(std::span<const float> weights) const;
    std::vector<MultiArrayPtr> runFbankBatch(const std::vector<MultiArrayPtr>& audioArrays) const;
    std::vector<float> runEmbeddingModel(const MultiArrayPtr& fbankFeatures, const MultiArrayPtr& weights) const;
    void performEmbeddingWarmup() const;

    std::shared_ptr<host::ml::Model> fbankModel_;
    std::shared_ptr<host::ml::Model> embeddingModel_;
    PLDAProjection pldaProjection_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    host::ml::Shape fbankInputShape_;
    host::ml::Shape weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
};

}  // namespace sonavera
