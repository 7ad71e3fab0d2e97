/*
 * Checks encoder and decoder model outputs and copies them into the fixed arrays the joint model
 * reads, then runs the joint and decoder models. Each joint step copies one encoder frame into the
 * encoder step through EncoderFrameView, prefetches both step arrays, binds the three output
 * backings and reads one token, probability and duration bin, plus top-K lists on request.
 * runJointPrepared and runDecoder share predictionOptions, so switching between them replaces the
 * backing map, while repeated calls of one kind only reassign its entries. Results land in
 * jointOutputs_ or decoderOutputs_ and stay valid only until the next call of the same kind.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace sonavera {

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

// The frame and projection copies refuse sizes and strides outside this range before copying
// anything.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Every check in this file throws through here, so each failure is ASRError::processingFailed;
// [[noreturn]] lets checks call it inside a branch with no return after it.
[[noreturn]] void fail(std::string message) { throw ASRError::processingFailed(std::move(message)); }

// One strided copy of n floats; element i of the source lies at source + i * sourceStride.
void stridedCopy(std::int64_t n, const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride) {
    // Fast path for contiguous runs; a negative n is clamped to 0 so memcpy copies nothing, just
    // as the loop below does for n <= 0.
    if (sourceStride == 1 && destinationStride == 1) {
        std::memcpy(destination, source, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

// Reassigns the three joint backings in place when the map holds exactly these names, so a run of
// joint calls keeps its entries; otherwise, as after runDecoder bound h_out/c_out, it clears the
// map and inserts all three.
void setBacking(host::ml::PredictionOptions& options, const std::array<std::string_view, 3>& names,
                const std::array<const MultiArrayPtr*, 3>& arrays) {
    auto& backings = options.outputBackings;
    // With three distinct names, an equal size plus every name found means the key set is exactly
    // these names.
    bool same = backings.size() == names.size();
    for (std::size_t i = 0; same && i < names.size(); ++i) same = backings.find(names[i]) != backings.end();
    if (!same) {
        backings.clear();
        for (std::size_t i = 0; i < names.size(); ++i) backings.emplace(std::string(names[i]), *arrays[i]);
        return;
    }
    for (std::size_t i = 0; i < names.size(); ++i) backings.find(names[i])->second = *arrays[i];
}

}  // namespace

// Only these two names are served, each as a fresh FeatureValue around the same stored array; any
// other name yields nullopt.
std::optional<host::ml::FeatureValue> ReusableJointInputProvider::featureValue(std::string_view name) const {
    if (name == "encoder_step") return host::ml::FeatureValue(encoderStep_);
    if (name == "decoder_step") return host::ml::FeatureValue(decoderStep_);
    return std::nullopt;
}

// Holding encoderOutput in owner_ keeps basePointer valid for as long as the view lives.
EncoderFrameView::EncoderFrameView(MultiArrayPtr encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize) {
    const MultiArray& array = *encoderOutput;
    owner_ = encoderOutput;
    build(static_cast<const float*>(array.dataPointer()), array.shape(), array.strides(), array.dataType(),
          validLength, expectedHiddenSize);
}

// Builds on a default view after taking owner, so the storage outlives the view's pointer.
EncoderFrameView EncoderFrameView::fromStridedStorage(std::shared_ptr<const void> owner, const float* storage,
                                                      const host::ml::Shape& shape, const host::ml::Shape& strides,
                                                      MultiArrayDataType type, std::int64_t validLength,
                                                      std::int64_t expectedHiddenSize) {
    EncoderFrameView view;
    view.owner_ = std::move(owner);
    view.build(storage, shape, strides, type, validLength, expectedHiddenSize);
    return view;
}

void EncoderFrameView::build(const float* storage, const host::ml::Shape& shape, const host::ml::Shape& strides,
                             MultiArrayDataType type, std::int64_t validLength, std::int64_t expectedHiddenSize) {
    // Accepts rank 3 with batch 1 only; strides must match the rank because they are indexed by
    // axis below.
    if (shape.size() != 3 || strides.size() != 3) fail("Invalid encoder output shape: " + host::ml::shapeText(shape));
    if (shape[0] != 1) fail("Unsupported batch dimension: " + std::to_string(shape[0]));
    // Axis 1 is tried first, so with shape [1, 1024, 1024] and expected hidden size 1024 the
    // hidden axis is 1.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        fail("Encoder hidden size mismatch: " + host::ml::shapeText(shape) + ", expected " +
             std::to_string(expectedHiddenSize));
    }
    hiddenSize = expectedHiddenSize;
    const std::int64_t frames = shape[static_cast<std::size_t>(timeAxis)];
    // Frames past validLength are never readable: with 188 frames and validLength 150, count is
    // 150; a validLength of 0 or less fails as no frames.
    count = std::min(frames, validLength);
    if (count < 1) fail("Encoder output has no frames");
    if (type != MultiArrayDataType::float32) {
        fail("Unsupported encoder output type: " + std::string(host::ml::dataTypeName(type)));
    }
    timeStride = strides[static_cast<std::size_t>(timeAxis)];
    hiddenStride = strides[static_cast<std::size_t>(hiddenAxis)];
    // Frame 0 (and hidden element 0) lie at the far end of an axis walked backwards.
    timeBaseOffset = timeStride < 0 ? -timeStride * (frames - 1) : 0;
    // Example: hiddenStride -1 and hiddenSize 1024 add 1023, so element 0 of each frame is read
    // from the top of the run and later elements walk downward.
    if (hiddenStride < 0) timeBaseOffset += -hiddenStride * (hiddenSize - 1);
    basePointer = storage;
}

// Bounds use count, the valid length, not the array's frame count; the checks run before any data
// is read.
void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count) fail("Encoder frame index out of range: " + std::to_string(index));
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    if (hiddenStride == 0) fail("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) fail("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) fail("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) fail("Destination stride exceeds supported range");
    // memmove tolerates overlap between source and destination; an identical pointer needs no copy
    // at all.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (destination != source) std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        return;
    }
    stridedCopy(hiddenSize, source, hiddenStride, destination, destinationStride);
}

// Accepts [1, hidden, 1] or [1, 1, hidden] float32, with hidden equal to
// ASRConstants::decoderHiddenSize.
MultiArrayPtr TdtModelInference::normalizeDecoderProjection(const MultiArray& source, MultiArrayPtr destination) {
    const auto& shape = source.shape();
    constexpr std::int64_t hidden = ASRConstants::decoderHiddenSize;
    if (shape.size() != 3) fail("Invalid decoder projection rank: " + host::ml::shapeText(shape));
    if (shape[0] != 1) fail("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (source.dataType() != MultiArrayDataType::float32) {
        fail("Unsupported decoder projection type: " + std::string(host::ml::dataTypeName(source.dataType())));
    }
    int hiddenAxis = 0;
    // Axis 2 is tried first here, the reverse of EncoderFrameView::build.
    if (shape[2] == hidden) {
        hiddenAxis = 2;
    } else if (shape[1] == hidden) {
        hiddenAxis = 1;
    } else {
        fail("Decoder projection hidden size mismatch: " + host::ml::shapeText(shape));
    }
    // 3 - hiddenAxis is the other non-batch axis: axis 1 when hidden is on 2, axis 2 when hidden
    // is on 1; it must hold exactly one step.
    if (shape[static_cast<std::size_t>(3 - hiddenAxis)] != 1) {
        fail("Decoder projection time axis must be 1: " + host::ml::shapeText(shape));
    }
    // A supplied destination must already be [1, hidden, 1] float32; the message joins its dims
    // with "x", such as 1x640x2.
    if (destination) {
        const auto& d = destination->shape();
        if (destination->dataType() != MultiArrayDataType::float32 || d.size() != 3 || d[0] != 1 || d[1] != hidden ||
            d[2] != 1) {
            std::string joined;
            for (std::size_t i = 0; i < d.size(); ++i) joined += (i == 0 ? "" : "x") + std::to_string(d[i]);
            fail("Prepared decoder step shape mismatch: " + joined);
        }
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, hidden, 1}, MultiArrayDataType::float32, true);
    }
    // Both strides are taken along each array's own hidden axis, so either layout copies element
    // by element into axis 1 of the destination.
    const std::int64_t destinationStride = destination->strides()[1];
    const std::int64_t sourceStride = source.strides()[static_cast<std::size_t>(hiddenAxis)];
    if (!fitsInt32(destinationStride)) fail("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) fail("Decoder projection stride exceeds supported range");
    stridedCopy(hidden, source.data<const float>(), sourceStride, destination->data<float>(), destinationStride);
    return destination;
}

TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, std::int64_t timeIndex, const MultiArray& preparedDecoderStep,
    const host::ml::Model& model, const MultiArray& encoderStep, float* encoderDestPtr, std::int64_t encoderDestStride,
    const ReusableJointInputProvider& inputProvider, const MultiArrayPtr& tokenIdBacking,
    const MultiArrayPtr& tokenProbBacking, const MultiArrayPtr& durationBacking, bool needsTopK) {
    // The frame is copied before prefetching and prediction, so the model sees this step's frame
    // at encoderDestPtr.
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    prefetchToNeuralEngine(encoderStep);
    prefetchToNeuralEngine(preparedDecoderStep);
    setBacking(predictionOptions, {"token_id", "token_prob", "duration"},
               {&tokenIdBacking, &tokenProbBacking, &durationBacking});
    // Outputs land in jointOutputs_, which every joint call reuses.
    model.prediction(inputProvider, predictionOptions, jointOutputs_);

    const MultiArrayPtr& tokenId = jointOutputs_.multiArray("token_id");
    if (!tokenId) fail("Joint decision output missing token_id");
    const MultiArrayPtr& tokenProb = jointOutputs_.multiArray("token_prob");
    if (!tokenProb) fail("Joint decision output missing token_prob");
    const MultiArrayPtr& duration = jointOutputs_.multiArray("duration");
    if (!duration) fail("Joint decision output missing duration");
    // Each output must hold exactly one element; a batched or empty result throws rather than
    // being read.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
        fail("Joint decision returned unexpected tensor shapes");
    }
    const auto expect = [](const MultiArray& array, MultiArrayDataType type, const char* key) {
        if (array.dataType() != type) {
            fail(std::string(type == MultiArrayDataType::int32 ? "Expected Int32 for " : "Expected Float32 for ") + key +
                 ", got " + std::to_string(static_cast<std::int32_t>(array.dataType())));
        }
    };
    expect(*tokenId, MultiArrayDataType::int32, "token_id");
    expect(*tokenProb, MultiArrayDataType::float32, "token_prob");
    expect(*duration, MultiArrayDataType::int32, "duration");

    TdtJointDecision decision;
    // The int32 token and duration bin are widened to int64 in the decision.
    decision.token = tokenId->data<std::int32_t>()[0];
    decision.probability = tokenProb->data<float>()[0];
    decision.durationBin = duration->data<std::int32_t>()[0];
    // Top-K is read only on request; both lists absent leaves the fields empty, while one without
    // the other or unequal lengths throws.
    if (needsTopK) {
        auto ids = extractInt32Array(jointOutputs_, "top_k_ids");
        auto logits = extractFloat32Array(jointOutputs_, "top_k_logits");
        if (ids.has_value() != logits.has_value()) {
            fail("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        if (ids && ids->size() != logits->size()) {
            fail("Joint decision top-K length mismatch: " + std::to_string(ids->size()) + " vs " +
                 std::to_string(logits->size()));
        }
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

// Same in-place-or-rebuild rule as setBacking, for the two state outputs; the returned reference
// is overwritten by the next runDecoder.
const host::ml::OutputFeatures& TdtModelInference::runDecoder(const host::ml::Model& model,
                                                              const host::ml::FeatureProvider& inputs,
                                                              const MultiArrayPtr& hidden, const MultiArrayPtr& cell) {
    auto& backings = predictionOptions.outputBackings;
    auto h = backings.find(std::string_view("h_out"));
    auto c = backings.find(std::string_view("c_out"));
    if (backings.size() == 2 && h != backings.end() && c != backings.end()) {
        h->second = hidden;
        c->second = cell;
    } else {
        backings.clear();
        backings.emplace("h_out", hidden);
        backings.emplace("c_out", cell);
    }
    model.prediction(inputs, predictionOptions, decoderOutputs_);
    return decoderOutputs_;
}

namespace {

// A missing key or a non-array value gives nullopt, while a wrong element type throws; the stored
// type is read and cast to T, widening int32 to int64.
template <class T>
std::optional<std::vector<T>> extractArray(const host::ml::FeatureProvider& provider, std::string_view key,
                                           MultiArrayDataType type) {
    auto value = provider.featureValue(key);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const MultiArray& array = *value->multiArrayValue();
    if (array.dataType() != type) {
        fail(std::string(type == MultiArrayDataType::int32 ? "Expected Int32 for " : "Expected Float32 for ") +
             std::string(key) + ", got " + std::to_string(static_cast<std::int32_t>(array.dataType())));
    }
    using Stored = std::conditional_t<std::is_same_v<T, float>, float, std::int32_t>;
    const Stored* data = array.data<const Stored>();
    std::vector<T> values(static_cast<std::size_t>(array.count()));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(data[i]);
    return values;
}

}  // namespace

// Fixes the element type to int32 and returns the values widened to int64.
std::optional<std::vector<std::int64_t>> TdtModelInference::extractInt32Array(const host::ml::FeatureProvider& provider,
                                                                              std::string_view key) {
    return extractArray<std::int64_t>(provider, key, MultiArrayDataType::int32);
}

// Fixes the element type to float32; values are copied unchanged.
std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const host::ml::FeatureProvider& provider,
                                                                         std::string_view key) {
    return extractArray<float>(provider, key, MultiArrayDataType::float32);
}

}  // namespace sonavera
