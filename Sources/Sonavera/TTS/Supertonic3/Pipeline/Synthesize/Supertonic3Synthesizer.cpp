/*
 * Runs one chunk of text through four models in order: the duration predictor, the text encoder,
 * the vector estimator in a loop and then the vocoder. infer encodes the text and builds int32 and
 * float32 inputs through the local tensor wrappers. It checks the duration, latent and audio
 * outputs, and pads the starting latent to the estimator's frame count, cropping it back
 * afterwards. It then trims the audio to the first predicted duration. predict and reshape are the
 * shared helpers for running a model and for fitting its output to a shape.
 */
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"

#include "Host/Text/NumberText.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <limits>

namespace sonavera {

using host::ml::FeatureMap;
using host::ml::FeatureValue;
using host::ml::MultiArrayPtr;
using host::ml::Shape;

namespace {

// The synthesizer's own tensor builders: a count that does not fill the shape names
// the shape and the count.
template <typename T, typename Make>
MultiArrayPtr tensor(std::span<const T> values, const Shape& shape, Make make) {
    // Any exception from the builder, including its own shape error, is rethrown as
    // invalidTensorShape under the stage "tensor", with the shape, the value count and the
    // original message.
    try {
        return make(values, shape);
    } catch (...) {
        throw Supertonic3Error::invalidTensorShape("tensor", host::ml::shapeText(shape),
                                                   "len=" + std::to_string(values.size()) + " (" +
                                                       localizedDescription(std::current_exception()) + ")");
    }
}

MultiArrayPtr float32(std::span<const float> values, const Shape& shape) {
    return tensor(values, shape, Supertonic3MultiArray::makeFloat32);
}

MultiArrayPtr int32(std::span<const std::int32_t> values, const Shape& shape) {
    return tensor(values, shape, Supertonic3MultiArray::makeInt32);
}

// [1] followed by the stored dims without their first one.
Shape styleShape(const std::vector<std::int64_t>& dims) {
    // Stored dims {3, 50, 256} give {1, 50, 256}; empty dims give {1}, which then takes exactly
    // one value.
    Shape shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

MultiArrayPtr output(const host::ml::OutputFeatures& outputs, const char* name, const char* stage) {
    // A null array for the name becomes inferenceFailed naming the missing output, so later stages
    // never dereference it.
    const MultiArrayPtr& array = outputs.multiArray(name);
    if (!array) throw Supertonic3Error::inferenceFailed(stage, std::string("missing '") + name + "' output");
    return array;
}

// The longest speech a chunk's text may be predicted to take, before the speed: a second
// for each text position is far beyond any speaking rate, and keeps a runaway
// prediction from sizing the latent and the audio.
constexpr std::int64_t maxPredictedSecondsPerTextPosition = 1;

void requireFinite(const char* stage, const char* role, const host::ml::Model& model, const char* name,
                   const host::ml::MultiArray& array) {
    // When nonFiniteOutputText reports text for the array, that text becomes the reason of
    // inferenceFailed under the given stage.
    if (auto text = nonFiniteOutputText(role, model, name, array)) throw Supertonic3Error::inferenceFailed(stage, *text);
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               Supertonic3LatentSampler::UniformSource uniformSource)
    : store_(std::move(store)), processor_(std::move(processor)), uniformSource_(std::move(uniformSource)) {}

host::ml::OutputFeatures Supertonic3Synthesizer::predict(const char* stage, const host::ml::Model& model,
                                                         FeatureMap inputs) {
    // The input map is moved into the provider, and any exception from prediction becomes
    // inferenceFailed with the stage and the error's own description.
    const host::ml::DictionaryFeatureProvider provider(std::move(inputs));
    try {
        return model.prediction(provider);
    } catch (...) {
        throw Supertonic3Error::inferenceFailed(stage, localizedDescription(std::current_exception()));
    }
}

MultiArrayPtr Supertonic3Synthesizer::reshape(const MultiArrayPtr& array, const Shape& shape) {
    std::int64_t count = 1;
    // The product of the shape is compared with the array's count: 1 x 144 x 16 needs 2304
    // elements.
    for (const std::int64_t d : shape) count *= d;
    if (count != array->count()) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", host::ml::shapeText(shape),
                                                   "count=" + std::to_string(array->count()));
    }
    // An array already float32, contiguous and of this shape is returned without copying. Any
    // other array is read out as floats and rebuilt, so a float16 or strided estimator output
    // still feeds the next step as float32.
    if (array->shape() == shape && array->dataType() == host::ml::MultiArrayDataType::float32 && array->isContiguous()) {
        return array;
    }
    return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

Supertonic3Audio Supertonic3Synthesizer::infer(std::string_view text, std::string_view language,
                                               const Supertonic3VoiceStyle& style, int totalSteps, float speed) const {
    // Checked before encoding, so no model runs. Zero steps is allowed: the loop is skipped and
    // the vocoder gets the starting latent.
    if (totalSteps < 0) {
        throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                "total steps " + std::to_string(totalSteps) + " is negative");
    }
    // 1-2. Encode the text and build the text and style inputs.
    const auto encoded = processor_.encode({std::string(text)}, {std::string(language)});
    if (encoded.ids.empty() || encoded.mask.empty() || encoded.mask.front().empty()) {
        throw Supertonic3Error::emptyText();
    }
    std::vector<std::int32_t> ids;
    ids.reserve(encoded.ids.front().size());
    for (const std::int64_t id : encoded.ids.front()) {
        // Ids outside the int32 range are clamped to its ends rather than wrapped.
        ids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(),
                                                                         std::numeric_limits<std::int32_t>::max())));
    }
    const auto length = static_cast<std::int64_t>(ids.size());
    const MultiArrayPtr textIds = int32(ids, {1, length});
    // The first mask row must hold exactly length values, one per text position, or float32 throws
    // invalidTensorShape.
    const MultiArrayPtr textMask = float32(encoded.mask.front().front(), {1, 1, length});
    const MultiArrayPtr styleTtl = float32(style.ttlValues, styleShape(style.ttlDims));
    const MultiArrayPtr styleDp = float32(style.dpValues, styleShape(style.dpDims));

    // 3-4. Durations, adjusted for speed and floored at 0.05 s.
    const Supertonic3Config config = store_->config();
    std::vector<float> durations;
    {
        // Scoped so the predictor handle and its outputs live only for this stage.
        const auto predictor = store_->durationPredictor();
        const auto outputs = predict("duration_predictor", *predictor,
                                     {{"text_ids", FeatureValue(textIds)},
                                      {"text_mask", FeatureValue(textMask)},
                                      {"style_dp", FeatureValue(styleDp)}});
        const MultiArrayPtr duration = output(outputs, "duration", "duration_predictor");
        requireFinite("duration_predictor", "Duration predictor", *predictor, "duration", *duration);
        durations = Supertonic3MultiArray::extractFloats(*duration);
        // The limit is one second per text position, so 128 positions allow up to 128 s.
        const std::int64_t longest = maxPredictedSecondsPerTextPosition * length;
        for (const float d : durations) {
            if (d <= static_cast<float>(longest)) continue;
            throw Supertonic3Error::inferenceFailed(
                "duration_predictor",
                modelOutputMismatchText("Duration predictor", *predictor, "duration",
                                        host::Text::swiftDescription(d) + " s",
                                        "at most " + std::to_string(longest) + " s (one second for each of the " +
                                            std::to_string(length) + " text positions)"));
        }
    }
    // Speeds at or below 0.05 are raised to 0.05. A 2.1 s prediction at speed 1.05 becomes 2.0 s,
    // and 0.03 s at speed 1 is raised to the 0.05 s floor.
    const float s = speed <= 0.05f ? 0.05f : speed;
    for (float& d : durations) {
        d = std::max(d / s, 0.05f);
        // A NaN speed or prediction fails here, not in an undefined conversion later.
        Supertonic3MultiArray::sampleCount(d, config.ae.sampleRate, "duration_predictor");
    }

    // 5. Text embedding.
    MultiArrayPtr textEmb;
    {
        const auto outputs = predict("text_encoder", *store_->textEncoder(),
                                     {{"text_ids", FeatureValue(textIds)},
                                      {"text_mask", FeatureValue(textMask)},
                                      {"style_ttl", FeatureValue(styleTtl)}});
        textEmb = output(outputs, "text_emb", "text_encoder");
    }

    // 6-10. Starting latent, fitted to the estimator's frame count.
    auto latent = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                              config.ttl.chunkCompressFactor, config.ttl.latentDim,
                                                              uniformSource_);
    const std::int64_t bsz = latent.bsz;
    const std::int64_t channels = latent.channels;
    const std::int64_t frames = latent.length;
    // The store picks an estimator for this frame count and reports the length that estimator
    // takes, which may exceed frames.
    const auto estimator = store_->vectorEstimator(frames);
    const std::int64_t padded = estimator.paddedLength;
    // Each of the bsz x channels rows is padded with zeros to padded, and the mask too, so the
    // extra frames are marked unused. With frames 15 and padded 16, row r's values go to r x 16
    // through r x 16 + 14, and slot r x 16 + 15 stays 0.
    if (padded > frames) {
        std::vector<float> values(static_cast<std::size_t>(bsz * channels * padded), 0.0f);
        for (std::int64_t row = 0; row < bsz * channels; ++row) {
            std::copy_n(latent.noisyLatent.begin() + row * frames, frames, values.begin() + row * padded);
        }
        latent.noisyLatent = std::move(values);
        std::vector<float> mask(static_cast<std::size_t>(bsz * padded), 0.0f);
        for (std::int64_t b = 0; b < bsz; ++b) {
            std::copy_n(latent.latentMask.begin() + b * frames, frames, mask.begin() + b * padded);
        }
        latent.latentMask = std::move(mask);
    }
    const Shape latentShape{bsz, channels, padded};
    MultiArrayPtr noisy = float32(latent.noisyLatent, latentShape);
    const MultiArrayPtr latentMask = float32(latent.latentMask, {bsz, 1, padded});

    // 11. Denoise: the estimator's output is the next step's input, as it comes.
    const MultiArrayPtr total = float32(std::vector<float>{static_cast<float>(totalSteps)}, {1});
    // total_step is built once, while current_step is a fresh one-value tensor each step. Each
    // output, reshaped to latentShape, replaces noisy, so step n reads the result of step n - 1.
    for (int step = 0; step < totalSteps; ++step) {
        FeatureMap inputs{{"noisy_latent", FeatureValue(noisy)},
                          {"text_emb", FeatureValue(textEmb)},
                          {"style_ttl", FeatureValue(styleTtl)},
                          {"latent_mask", FeatureValue(latentMask)},
                          {"text_mask", FeatureValue(textMask)},
                          {"current_step", FeatureValue(float32(std::vector<float>{static_cast<float>(step)}, {1}))},
                          {"total_step", FeatureValue(total)}};
        const auto outputs = predict("vector_estimator", *estimator.model, std::move(inputs));
        noisy = reshape(output(outputs, "denoised_latent", "vector_estimator"), latentShape);
        // Caught here, not as the vocoder's NaN audio under the vocoder's name.
        requireFinite("vector_estimator", "Vector estimator", *estimator.model, "denoised_latent", *noisy);
    }

    // 12. Crop back to the latent's own frames.
    if (padded > frames) {
        // The estimator output is read back as floats, and only the first frames of each padded
        // row are kept, undoing the padding before the vocoder.
        const std::vector<float> values = Supertonic3MultiArray::extractFloats(*noisy);
        std::vector<float> cropped(static_cast<std::size_t>(bsz * channels * frames));
        for (std::int64_t row = 0; row < bsz * channels; ++row) {
            std::copy_n(values.begin() + row * padded, frames, cropped.begin() + row * frames);
        }
        noisy = float32(cropped, {bsz, channels, frames});
    }

    // 13-15. Vocode and trim to the predicted duration.
    std::vector<float> samples;
    {
        const auto vocoder = store_->vocoder();
        const auto outputs = predict("vocoder", *vocoder, {{"latent", FeatureValue(noisy)}});
        const MultiArrayPtr wav = output(outputs, "wav", "vocoder");
        // The trim below takes frameSize samples a frame: a vocoder at another rate gives
        // speech at the wrong speed, or cut short of the predicted duration.
        const std::int64_t frameSize = config.ae.baseChunkSize * config.ttl.chunkCompressFactor;
        // With one item, 15 frames and a frameSize of 3072, the vocoder must return 46080 samples.
        if (wav->count() != bsz * frames * frameSize)
            throw Supertonic3Error::inferenceFailed(
                "vocoder", modelOutputMismatchText("Vocoder model", *vocoder, "wav",
                                                   std::to_string(wav->count()) + " samples for " +
                                                       std::to_string(frames) + " latent frames",
                                                   std::to_string(bsz * frames * frameSize) + " (" +
                                                       std::to_string(frameSize) + " samples per latent frame)"));
        requireFinite("vocoder", "Vocoder model", *vocoder, "wav", *wav);
        samples = Supertonic3MultiArray::extractFloats(*wav);
    }
    // Only the first item's duration sets the trim; empty durations give 0 s.
    const float d0 = durations.empty() ? 0.0f : durations.front();
    // For d0 = 1 s at 44100 Hz, wanted is 44100, so the 46080 vocoder samples are cut to 44100.
    // With n below 1 the samples are kept whole. The returned duration is the predicted d0, not
    // samples.size() over the rate.
    const std::int64_t wanted = Supertonic3MultiArray::sampleCount(d0, config.ae.sampleRate, "vocoder");
    const auto n = std::min(static_cast<std::int64_t>(samples.size()), wanted);
    if (n >= 1) samples.resize(static_cast<std::size_t>(n));
    return {std::move(samples), d0};
}

}  // namespace sonavera
