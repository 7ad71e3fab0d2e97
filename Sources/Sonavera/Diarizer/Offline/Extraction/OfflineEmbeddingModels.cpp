// Binding the FBANK and embedding networks and running them.
#include "Sonavera/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Sonavera/Diarizer/Offline/Utils/ModelArrays.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace sonavera {

namespace {

// Returns null when the input is absent or is not a multiarray. Otherwise it points into the
// model's description.
const host::ml::MultiArrayConstraint* inputConstraint(const host::ml::Model& model, std::string_view name) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(name);
    if (found == inputs.end() || !found->second.multiArrayConstraint) return nullptr;
    return &*found->second.multiArrayConstraint;
}

bool hasArrayOutput(const host::ml::Model& model, std::string_view name) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    const auto found = outputs.find(name);
    return found != outputs.end() && found->second.multiArrayConstraint.has_value();
}

// Joins the dimensions with "×". For example, {1, 1, 160000} becomes "1×1×160000".
std::string joined(const host::ml::Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "×" : "") + std::to_string(shape[i]);
    return text;
}

// Compares each dimension with the limit divided by the running product before multiplying, so the
// product never overflows. The dimensions are at least 1 after sanitizedShape, so the divisor is
// never zero.
bool withinInputLimit(const host::ml::Shape& shape) {
    std::int64_t count = 1;
    for (const auto d : shape) {
        if (d > OfflineModelArrays::maximumInputElements / count) return false;
        count *= d;
    }
    return true;
}

// Writes values at row-major positions 0... of the array, one innermost row at a time.
void writeFloats(MultiArray& array, std::span<const float> values) {
    if (values.empty()) return;
    const std::int64_t inner = array.shape().empty() ? 1 : array.shape().back();
    // Copies each innermost row separately, because storageOffset maps flat positions to possibly
    // strided storage. For example, with rows of 589, 1000 values are written as 589 and then 411.
    for (std::int64_t first = 0; first < static_cast<std::int64_t>(values.size()); first += inner) {
        const std::int64_t n = std::min<std::int64_t>(inner, static_cast<std::int64_t>(values.size()) - first);
        std::memcpy(array.data<float>() + array.storageOffset(first), values.data() + first,
                    static_cast<std::size_t>(n) * sizeof(float));
    }
}

}  // namespace

// Uses the last dimension when it is positive, else the one before it, else the fallback. For
// example, {1, 589} gives 589, {1, -1} gives 1, and {-1} gives the fallback.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const host::ml::MultiArrayConstraint* constraint,
                                                            std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Gives the rank from the first enumerated shape, else from the fixed shape, else the number of
// ranges. It is 0 when the constraint declares none of these.
std::size_t OfflineEmbeddingExtractor::dimensionHint(const host::ml::MultiArrayConstraint& constraint) {
    if (!constraint.enumeratedShapes.empty() && !constraint.enumeratedShapes.front().empty())
        return constraint.enumeratedShapes.front().size();
    if (!constraint.shape.empty()) return constraint.shape.size();
    return constraint.shapeRanges.size();
}

// Keeps each positive dimension. Any other takes the fallback's dimension at the same index, or
// the fallback's last when it is shorter, or 1 when it is empty, and never less than 1. For
// example, {-1, 0, 5} with fallback {1, 589} gives {1, 589, 5}.
host::ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const host::ml::Shape& shape, const host::ml::Shape& fallback) {
    host::ml::Shape result(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] >= 1) {
            result[i] = shape[i];
            continue;
        }
        const std::int64_t replacement = fallback.empty() ? 1 : i < fallback.size() ? fallback[i] : fallback.back();
        result[i] = std::max<std::int64_t>(replacement, 1);
    }
    return result;
}

// Tries, in order, the first enumerated shape, the fixed shape and the lower bounds of the ranges.
// Failing all of these, it returns the fallback with every dimension raised to at least 1.
host::ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const host::ml::MultiArrayConstraint& constraint,
                                                          const host::ml::Shape& fallback) {
    if (!constraint.enumeratedShapes.empty() && !constraint.enumeratedShapes.front().empty())
        return sanitizedShape(constraint.enumeratedShapes.front(), fallback);
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    if (!constraint.shapeRanges.empty()) {
        host::ml::Shape lower;
        for (const auto& range : constraint.shapeRanges) lower.push_back(range.first);
        return sanitizedShape(lower, fallback);
    }
    host::ml::Shape result = fallback;
    for (auto& d : result) d = std::max<std::int64_t>(d, 1);
    return result;
}

OfflineEmbeddingExtractor OfflineEmbeddingExtractor::make(std::shared_ptr<host::ml::Model> fbankModel,
                                                          std::shared_ptr<host::ml::Model> embeddingModel,
                                                          PLDATransform pldaTransform, OfflineDiarizerConfig config) {
    // Wraps the transform in a projection, so both overloads bind through one path.
    auto projection = [transform = std::move(pldaTransform)](std::span<const std::vector<float>> embeddings,
                                                             std::stop_token stopToken) {
        return transform.transform(embeddings, std::move(stopToken));
    };
    return make(std::move(fbankModel), std::move(embeddingModel), PLDAProjection(std::move(projection)),
                std::move(config));
}

OfflineEmbeddingExtractor OfflineEmbeddingExtractor::make(std::shared_ptr<host::ml::Model> fbankModel,
                                                          std::shared_ptr<host::ml::Model> embeddingModel,
                                                          PLDAProjection pldaProjection, OfflineDiarizerConfig config) {
    OfflineEmbeddingExtractor extractor;
    extractor.memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    // Logs the text as an error and returns the matching error, which each failed check then
    // throws.
    const auto refuse = [&](const std::string& text) {
        extractor.logger_.error(text);
        return OfflineDiarizationError::processingFailed(text);
    };
    if (!fbankModel || !embeddingModel) throw refuse("Offline embedding needs both the FBANK and the embedding model");

    const auto* audio = inputConstraint(*fbankModel, "audio");
    if (!audio) throw refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const std::int64_t n = config.samplesPerWindow();
    // The model's sample count is capped at the configured window length and kept at least 1. For
    // example, a model count of 160000 and a window of 80000 give 80000.
    extractor.audioSampleCount_ = std::max<std::int64_t>(1, std::min(resolveElementCount(audio, n), n));
    // The fallback shape has at least three dimensions, all 1 except the last, which is the sample
    // count. For example, a rank hint of 2 gives {1, 1, count}.
    host::ml::Shape audioFallback(std::max<std::size_t>(dimensionHint(*audio), 3), 1);
    audioFallback.back() = extractor.audioSampleCount_;
    extractor.fbankInputShape_ = sanitizedShape(*audio, audioFallback);

    if (!hasArrayOutput(*fbankModel, "fbank_features"))
        throw refuse("FBANK model missing `fbank_features` multiarray output");
    if (!inputConstraint(*embeddingModel, "fbank_features"))
        throw refuse("Embedding model missing `fbank_features` multiarray input");
    const auto* weights = inputConstraint(*embeddingModel, "weights");
    if (!weights) throw refuse("Embedding model missing `weights` multiarray input");
    // When the weights input declares no frame count, 589 is used.
    extractor.weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(weights, 589));
    host::ml::Shape weightFallback(std::max<std::size_t>(dimensionHint(*weights), 2), 1);
    weightFallback.back() = extractor.weightFrameCount_;
    extractor.weightInputShape_ = sanitizedShape(*weights, weightFallback);
    // The configured batch size is clamped to [1, 32]. Both the FBANK batches and the PLDA batches
    // use this limit.
    extractor.modelBatchLimit_ = std::min<std::int64_t>(std::max<std::int64_t>(config.embedding.batchSize, 1), 32);
    // This checks the output's name only, not that it is a multiarray.
    if (!embeddingModel->modelDescription().outputDescriptionsByName.contains("embedding"))
        throw refuse("Embedding model missing `embedding` multiarray output");
    // Both input shapes are checked after sanitizing, so each dimension is at least 1.
    for (const auto* shape : {&extractor.fbankInputShape_, &extractor.weightInputShape_}) {
        if (!withinInputLimit(*shape))
            throw refuse("Offline embedding input shape " + host::ml::shapeText(*shape) + " exceeds " +
                         std::to_string(OfflineModelArrays::maximumInputElements) + " elements");
    }

    // The models, projection and config move into the extractor only after every check has passed.
    extractor.fbankModel_ = std::move(fbankModel);
    extractor.embeddingModel_ = std::move(embeddingModel);
    extractor.pldaProjection_ = std::move(pldaProjection);
    extractor.config_ = std::move(config);
    extractor.logger_.debug("Offline embedding configured with FBANK input audio[" + joined(extractor.fbankInputShape_) +
                            "] → fbank_features; embedding consumes fbank_features + weights[" +
                            joined(extractor.weightInputShape_) + "] (frames=" +
                            std::to_string(extractor.weightFrameCount_) + "), maxBatch=" +
                            std::to_string(extractor.modelBatchLimit_) + ", output=embedding");
    return extractor;
}

MultiArrayPtr OfflineEmbeddingExtractor::prepareFbankInput(const float* samples, std::int64_t length,
                                                           std::size_t slot) const {
    // One pooled array per place in the batch, refilled once that batch has run: a window's
    // input is too large to allocate anew every 2 s of audio.
    auto array = memoryOptimizer_->getPooledBuffer("offline_fbank_audio_" + std::to_string(slot), fbankInputShape_,
                                                   MultiArrayDataType::float32);
    reset(*array, 0);
    // The array is reset to zero first. Then at most the smallest of its size, the model's sample
    // count and the window's real length is written, so any remainder stays zero.
    const std::int64_t n = std::max<std::int64_t>(0, std::min({array->count(), audioSampleCount_, length}));
    writeFloats(*array, std::span<const float>(samples, static_cast<std::size_t>(n)));
    return array;
}

MultiArrayPtr OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
    // A fresh array is made for each mask. It receives at most weightFrameCount_ values, fewer if
    // the mask or the array is shorter.
    auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, MultiArrayDataType::float32);
    const std::int64_t n =
        std::min({array->count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())});
    writeFloats(*array, weights.first(static_cast<std::size_t>(n)));
    return array;
}

// Builds one provider per input under the name "audio" and passes pointers to them as one batch.
// The providers vector must stay alive until predictions returns.
std::vector<MultiArrayPtr> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<MultiArrayPtr>& audioArrays) const {
    if (audioArrays.empty()) return {};
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    providers.reserve(audioArrays.size());
    for (const auto& array : audioArrays) providers.emplace_back(host::ml::FeatureMap{{"audio", host::ml::FeatureValue(array)}});
    std::vector<const host::ml::FeatureProvider*> batch;
    batch.reserve(providers.size());
    for (const auto& provider : providers) batch.push_back(&provider);
    const auto results = fbankModel_->predictions(batch);
    // Each result must carry fbank_features with only finite values. Otherwise the whole batch
    // fails with its index or the check's text.
    if (results.size() != audioArrays.size())
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) +
                                                        " outputs for " + std::to_string(audioArrays.size()) + " inputs");
    std::vector<MultiArrayPtr> features;
    features.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const MultiArrayPtr& array = results[i].multiArray("fbank_features");
        if (!array)
            throw OfflineDiarizationError::processingFailed("FBANK model missing fbank_features output at batch index " +
                                                            std::to_string(i));
        // The embedding of a NaN feature is NaN, and such a speaker would be dropped unnoticed.
        if (auto text = nonFiniteOutputText("FBANK model", *fbankModel_, "fbank_features", *array))
            throw OfflineDiarizationError::processingFailed(*text);
        features.push_back(array);
    }
    return features;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const MultiArrayPtr& fbankFeatures,
                                                                const MultiArrayPtr& weights) const {
    const auto result = embeddingModel_->prediction(ZeroCopyDiarizerFeatureProvider(
        {{"fbank_features", host::ml::FeatureValue(fbankFeatures)}, {"weights", host::ml::FeatureValue(weights)}}));
    const MultiArrayPtr& embedding = result.multiArray("embedding");
    if (!embedding) throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
    // The output must hold at least embeddingDimension values. Only the first embeddingDimension
    // values are read and then checked for finiteness.
    if (embedding->count() < PLDATransform::embeddingDimension)
        throw OfflineDiarizationError::processingFailed("Embedding model produced " + std::to_string(embedding->count()) +
                                                        " values; expected " +
                                                        std::to_string(PLDATransform::embeddingDimension));
    std::vector<float> values = OfflineModelArrays::readFloats(*embedding, PLDATransform::embeddingDimension);
    if (auto text = nonFiniteOutputText("Embedding model", *embeddingModel_, "embedding", values))
        throw OfflineDiarizationError::processingFailed(*text);
    return values;
}

// Runs each network once, on a freshly made FBANK input and an all-zero mask of weightFrameCount_
// frames, and discards the result. Any error it throws is caught and logged by extractEmbeddings.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    auto audio = memoryOptimizer_->createAlignedArray(fbankInputShape_, MultiArrayDataType::float32);
    const auto features = runFbankBatch({audio});
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
    (void)runEmbeddingModel(features.front(), prepareWeightsInput(zeros));
}

}  // namespace sonavera
