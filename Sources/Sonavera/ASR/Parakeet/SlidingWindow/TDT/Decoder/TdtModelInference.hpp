#pragma once

// The calls into the decoder (prediction) and joint models of the greedy decoder: the
// joint's fixed inputs behind one provider, its outputs written into fixed backings, a
// strided view that copies single encoder frames, and the copy of a decoder output into
// the joint's decoder input. Every error here is ASRError::processingFailed except the
// models' own prediction errors.

#include "Host/ML/Feature.hpp"
#include "Host/ML/Model.hpp"
#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

struct TdtJointDecision {
    std::int64_t token = 0;
    float probability = 0;
    std::int64_t durationBin = 0;
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// Hands the joint model its two fixed arrays; a new feature value per request, the same
// arrays every time.
class ReusableJointInputProvider final : public host::ml::FeatureProvider {
public:
    ReusableJointInputProvider(host::ml::MultiArrayPtr encoderStep, host::ml::MultiArrayPtr decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
    std::vector<std::string> featureNames() const override { return {"decoder_step", "encoder_step"}; }
    std::optional<host::ml::FeatureValue> featureValue(std::string_view name) const override;
    const host::ml::MultiArrayPtr& encoderStep() const { return encoderStep_; }
    const host::ml::MultiArrayPtr& decoderStep() const { return decoderStep_; }

private:
    host::ml::MultiArrayPtr encoderStep_;
    host::ml::MultiArrayPtr decoderStep_;
};

// One encoder frame at a time out of [1, hidden, frames] or [1, frames, hidden] output
// (the first wins when both fit). Keeps the array alive.
class EncoderFrameView {
public:
    EncoderFrameView(host::ml::MultiArrayPtr encoderOutput, std::int64_t validLength, std::int64_t expectedHiddenSize);
    // Storage the platform may hand over with strides of either sign: `storage` is the
    // lowest address the shape and strides reach, frame 0 lies at the highest address
    // along a negative frame stride. `owner` keeps it alive.
    static EncoderFrameView fromStridedStorage(std::shared_ptr<const void> owner, const float* storage,
                                               const host::ml::Shape& shape, const host::ml::Shape& strides,
                                               host::ml::MultiArrayDataType type, std::int64_t validLength,
                                               std::int64_t expectedHiddenSize);

    // Copies frame `index` (hiddenSize floats) to destination, destinationStride apart.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

    std::int64_t hiddenSize = 0;
    std::int64_t count = 0;
    int timeAxis = 2;
    int hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;  // elements from basePointer to frame 0
    const float* basePointer = nullptr;

private:
    EncoderFrameView() = default;
    void build(const float* storage, const host::ml::Shape& shape, const host::ml::Shape& strides,
               host::ml::MultiArrayDataType type, std::int64_t validLength, std::int64_t expectedHiddenSize);
    std::shared_ptr<const void> owner_;
};

class TdtModelInference {
public:
    host::ml::PredictionOptions predictionOptions;

    // Sets the three joint backings on the options (in place when they are set already,
    // so a run of joint calls allocates nothing), copies the frame into the encoder step,
    // runs the joint and reads its decision.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const host::ml::MultiArray& preparedDecoderStep, const host::ml::Model& model,
                                      const host::ml::MultiArray& encoderStep, float* encoderDestPtr,
                                      std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
                                      const host::ml::MultiArrayPtr& tokenIdBacking,
                                      const host::ml::MultiArrayPtr& tokenProbBacking,
                                      const host::ml::MultiArrayPtr& durationBacking, bool needsTopK);

    // Runs the decoder model with "h_out"/"c_out" written into the given state arrays
    // (the same arrays as "h_in"/"c_in"); the outputs stay readable until the next call.
    const host::ml::OutputFeatures& runDecoder(const host::ml::Model& model, const host::ml::FeatureProvider& inputs,
                                               const host::ml::MultiArrayPtr& hidden,
                                               const host::ml::MultiArrayPtr& cell);

    // Copies the 640 values of a rank-3 decoder output into `destination` ([1, 640, 1]
    // float32), or into a new such array when none is given.
    static host::ml::MultiArrayPtr normalizeDecoderProjection(const host::ml::MultiArray& source,
                                                              host::ml::MultiArrayPtr destination = nullptr);

    // Absent when the output is missing or not an array; wrong element type throws.
    static std::optional<std::vector<std::int64_t>> extractInt32Array(const host::ml::FeatureProvider& provider,
                                                                      std::string_view key);
    static std::optional<std::vector<float>> extractFloat32Array(const host::ml::FeatureProvider& provider,
                                                                 std::string_view key);

private:
    host::ml::OutputFeatures jointOutputs_;
    host::ml::OutputFeatures decoderOutputs_;
};

}  // namespace sonavera
