/*
 * Runs the segmentation model on one chunk and turns its output into per-frame speaker slots. The
 * samples go into a float32 "audio" array; the "segments" output is checked for type, shape and
 * finite values. The scores of batch item 0 are copied frame-major through the strides, and each
 * frame's best of the 7 powerset classes is expanded into 0/1 values for three slots. The raw
 * outputs are returned alongside the activity.
 */
#include "Sonavera/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>

namespace sonavera {

namespace {

// Class index -> active slots.
constexpr float powerset[7][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};

// The scores of batch item 0, read through the array's strides (any layout).
std::vector<float> readScores(const MultiArray& output, std::int64_t frames) {
    // Element (0, f, c) lies at f * strides[1] + c * strides[2] from the data pointer, because
    // batch item 0 adds no offset; this reads transposed or padded layouts too. The caller has
    // already checked float32, at least one frame and 7 classes.
    const auto& strides = output.strides();
    const float* base = output.data<float>();
    std::vector<float> scores(static_cast<std::size_t>(frames * SegmentationProcessor::classCount));
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t c = 0; c < SegmentationProcessor::classCount; ++c)
            scores[static_cast<std::size_t>(f * SegmentationProcessor::classCount + c)] =
                base[f * strides[1] + c * strides[2]];
    return scores;
}

}  // namespace

// Each frame takes the index of its highest score (0..6) and copies that powerset row. For
// example, a frame whose class 5 scores highest gets slots {1, 0, 1}. scores must hold frames * 7
// values.
SpeakerActivity SegmentationProcessor::decodePowerset(std::span<const float> scores, std::int64_t frames) {
    SpeakerActivity activity;
    activity.frames = frames;
    activity.values.assign(static_cast<std::size_t>(frames * SpeakerActivity::slots), 0.0f);
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto best = host::dsp::maxWithIndex(scores.data() + f * classCount, classCount);
        std::copy_n(powerset[best.index], 3, activity.values.data() + f * SpeakerActivity::slots);
    }
    return activity;
}

SegmentationOutput SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                      const host::ml::Model& segmentationModel,
                                                      std::int64_t chunkSize) const {
    const MultiArrayPtr input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, MultiArrayDataType::float32);
    // A chunk longer than chunkSize is cut to its first chunkSize samples.
    memoryOptimizer_.optimizedCopy(audioChunk.first(std::min<std::size_t>(audioChunk.size(),
                                                                          static_cast<std::size_t>(chunkSize))),
                                   *input, 0, true);
    const ZeroCopyDiarizerFeatureProvider provider(
        host::ml::FeatureMap{{"audio", host::ml::FeatureValue(input)}});
    host::ml::OutputFeatures outputs = segmentationModel.prediction(provider);

    const MultiArrayPtr& segments = outputs.multiArray("segments");
    if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    // The model is outside input: check what the reading below relies on.
    const auto& shape = segments->shape();
    // readScores relies on shape[2] == 7 and shape[1] >= 1. Dimensions after the third are allowed
    // and are read only at index 0.
    if (segments->dataType() != MultiArrayDataType::float32 || shape.size() < 3 || shape[0] < 1 ||
        shape[2] != classCount || shape[1] < 1 || segments->count() < 1)
        throw DiarizerError::processingFailed("Segmentation output has shape " + host::ml::shapeText(shape) + " of " +
                                              std::string(host::ml::dataTypeName(segments->dataType())) +
                                              "; expected float32 [batch, frames >= 1, 7, ...] (model bundle " +
                                              segmentationModel.bundlePath().string() + ")");
    const std::int64_t frames = shape[1];
    const std::vector<float> scores = readScores(*segments, frames);
    // A frame's speakers come from comparing its scores, which a NaN defeats.
    if (auto text = nonFiniteOutputText("Segmentation model", segmentationModel, "segments", scores))
        throw DiarizerError::processingFailed(*text);
    // The outputs are moved into the result so the caller receives the model's arrays as well as
    // the decoded activity.
    return {decodePowerset(scores, frames), std::move(outputs)};
}

}  // namespace sonavera
