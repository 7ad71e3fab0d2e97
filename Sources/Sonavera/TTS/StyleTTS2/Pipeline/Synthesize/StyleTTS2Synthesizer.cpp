/*
 * Runs the whole StyleTTS2 chain for one utterance. First the text encoder and BERT read the token
 * ids, the reference encoder reads the reference mel, and a fused diffusion sampler fed seeded
 * noise samples a style, which is blended with the reference. Then the duration predictor's logits
 * become an alignment used on the CPU to expand features to frames. Those frames drive the F0,
 * noise and harmonic source and two decoder stages, and the waveform's tail is trimmed. Each call
 * takes its models from the shared store, and multi-output stages are read in sorted output-name
 * order. The only mutable state is a mutex-guarded pool of glue buffers, which each call leases
 * and returns.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"

#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>
#include <utility>

namespace sonavera {

using host::ml::FeatureMap;
using host::ml::FeatureValue;
using host::ml::Model;
using host::ml::MultiArrayPtr;
using host::ml::OutputFeatures;
using host::ml::Shape;
namespace ma = StyleTTS2MultiArray;

namespace {

// melBands matches the reference encoder's [1, 1, 80, frames] input. xPreChannels is the channel
// count decoder_pre must return. The noise is one block of 256 draws, then 4 more blocks.
constexpr std::int64_t melBands = 80;
constexpr std::int64_t xPreChannels = 512;
constexpr std::size_t noiseBlock = 256;
constexpr std::size_t auxiliaryNoiseBlocks = 4;

std::string count(std::size_t n) { return std::to_string(n) + " values"; }

// A model input over the chain's own storage, which outlives the prediction.
MultiArrayPtr view(std::vector<float>& values, const Shape& shape) {
    // The array points into values, so values must not be resized or destroyed before the
    // prediction returns.
    return host::ml::MultiArray::wrap(values.data(), values.size() * sizeof(float), shape,
                                      host::ml::MultiArrayDataType::float32, host::ml::denseStrides(shape));
}

// Moves each name and array into a feature map. Any exception from the prediction becomes
// inferenceFailed, tagged with the stage and the caught error's description.
OutputFeatures predict(const Model& model, std::vector<std::pair<std::string, MultiArrayPtr>> inputs,
                       const std::string& stage) {
    FeatureMap features;
    for (auto& [name, array] : inputs) features.emplace(std::move(name), FeatureValue(std::move(array)));
    const host::ml::DictionaryFeatureProvider provider(std::move(features));
    try {
        return model.prediction(provider);
    } catch (...) {
        throw StyleTTS2Error::inferenceFailed(stage, localizedDescription(std::current_exception()));
    }
}

// The first output in name order, which for these stages is the one they declare.
MultiArrayPtr singleOutput(const Model& model, const OutputFeatures& outputs, const std::string& stage) {
    // No declared outputs, or a missing value for the first name, fails as inferenceFailed.
    const std::vector<std::string> names = StyleTTS2Synthesizer::orderedOutputs(model);
    const MultiArrayPtr array = names.empty() ? nullptr : outputs.multiArray(names.front());
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return array;
}

// Requires exactly `expected` declared outputs, each with a value. The arrays come back in
// sorted-name order, so the callers' [0], [1] and [2] refer to that order.
std::vector<MultiArrayPtr> multiOutputs(const Model& model, const OutputFeatures& outputs, const std::string& stage,
                                        std::size_t expected) {
    const std::vector<std::string> names = StyleTTS2Synthesizer::orderedOutputs(model);
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " +
                                                         std::to_string(names.size()));
    }
    std::vector<MultiArrayPtr> arrays;
    for (const std::string& name : names) {
        MultiArrayPtr array = outputs.multiArray(name);
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(std::move(array));
    }
    return arrays;
}

// Values per token of a stage output that must hold a whole number of channels per
// token; at least one channel.
std::int64_t channelsPer(std::size_t values, std::int64_t tokens, const std::string& stage, const Shape& shape) {
    // For example, 3584 values over 7 tokens give 512 channels. Zero values, or a count that does
    // not divide evenly, are rejected. tokens is at least 1 at every call site.
    if (values == 0 || values % static_cast<std::size_t>(tokens) != 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, "C x " + std::to_string(tokens) + " values",
                                                 host::ml::shapeText(shape));
    }
    return static_cast<std::int64_t>(values / static_cast<std::size_t>(tokens));
}

// A style must hold exactly styleDim values.
std::vector<float> styleVector(const MultiArrayPtr& array, const std::string& stage) {
    std::vector<float> values = ma::extractFloats(*array);
    if (values.size() != static_cast<std::size_t>(StyleTTS2Constants::styleDim)) {
        throw StyleTTS2Error::invalidTensorShape(stage, count(StyleTTS2Constants::styleDim), count(values.size()));
    }
    return values;
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

// Sorting fixes an order that does not depend on how the model lists its outputs.
std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const Model& model) {
    std::vector<std::string> names = model.modelDescription().outputNames;
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) const {
    const auto realN = static_cast<std::int64_t>(tokenIds.size());
    if (realN == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "[1, N] with N >= 1", "[1, 0]");
    // Checking frames against INT64_MAX / 80 before multiplying keeps 80 * frames from
    // overflowing.
    if (referenceMelFrames < 1 || referenceMelFrames > INT64_MAX / melBands ||
        referenceMel.size() != static_cast<std::size_t>(melBands * referenceMelFrames)) {
        throw StyleTTS2Error::invalidTensorShape(
            "ref_encoder", "[1, 1, 80, " + std::to_string(referenceMelFrames) + "] with at least 1 frame",
            count(referenceMel.size()));
    }

    // 1. Bucket.
    const std::int64_t paddedT = realN <= StyleTTS2Constants::defaultBertTokens
                                     ? StyleTTS2Constants::defaultBertTokens
                                     : StyleTTS2ModelStore::resolveBucket(realN);

    // 2. Text encoder, at the true length.
    std::vector<float> textFeatures;
    // Set from the text encoder's output size. It is also the channel count of the asr expansion.
    std::int64_t asrChannels = 0;
    {
        const std::string stage = "text_encoder";
        const auto model = store_->textEncoder();
        const std::vector<float> mask(static_cast<std::size_t>(realN), 0.0f);
        const auto outputs = predict(*model,
                                     {{"tokens", ma::makeInt32(tokenIds, {1, realN})},
                                      {"input_lengths", ma::makeInt32(std::vector{static_cast<std::int32_t>(realN)}, {1})},
                                      {"text_mask", ma::makeFloat32(mask, {1, realN})}},
                                     stage);
        const MultiArrayPtr array = singleOutput(*model, outputs, stage);
        textFeatures = ma::extractFloats(*array);
        // The output is used as channel-major [asrChannels x realN], the layout matmulAligned
        // expects.
        asrChannels = channelsPer(textFeatures.size(), realN, stage, array->shape());
    }

    // 3. BERT, at the padded length.
    std::vector<float> bertDur;
    std::vector<float> dEn;
    std::int64_t bertDurChannels = 0;
    std::int64_t dEnChannels = 0;
    {
        const std::string stage = "bert";
        const auto model = store_->bertModel(realN);
        // For example, realN 40 in a bucket of 64 gives tokens 40..63 set to 0 with attention 0
        // there, and attention 1 over the first 40.
        std::vector<std::int32_t> tokens(static_cast<std::size_t>(paddedT), 0);
        std::vector<std::int32_t> attention(static_cast<std::size_t>(paddedT), 0);
        std::copy(tokenIds.begin(), tokenIds.end(), tokens.begin());
        std::fill_n(attention.begin(), realN, 1);
        const auto outputs = predict(
            *model, {{"tokens", ma::makeInt32(tokens, {1, paddedT})}, {"attention_mask", ma::makeInt32(attention, {1, paddedT})}},
            stage);
        const auto arrays = multiOutputs(*model, outputs, stage, 2);
        const Shape& dEnShape = arrays[1]->shape();
        // The second sorted output must be [1, C, paddedT]. Only its first realN columns per
        // channel are kept, because the duration predictor runs at the true length. For example,
        // 40 of each 64.
        if (dEnShape.size() != 3 || dEnShape[0] < 1 || dEnShape[1] < 1 || dEnShape[2] != paddedT) {
            throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                     host::ml::shapeText(dEnShape));
        }
        dEnChannels = dEnShape[1];
        const std::vector<float> full = ma::extractFloats(*arrays[1]);
        dEn.resize(static_cast<std::size_t>(dEnChannels * realN));
        for (std::int64_t c = 0; c < dEnChannels; ++c) {
            std::copy_n(full.begin() + c * paddedT, realN, dEn.begin() + c * realN);
        }
        // The first sorted output is passed to the sampler unsliced as [1, paddedT, C]. C comes
        // from its size over paddedT.
        bertDur = ma::extractFloats(*arrays[0]);
        bertDurChannels = channelsPer(bertDur.size(), paddedT, stage, arrays[0]->shape());
    }

    // 4. Reference encoder.
    std::vector<float> refS;
    {
        const std::string stage = "ref_encoder";
        const auto model = store_->refEncoder();
        const auto outputs =
            predict(*model, {{"mel", ma::makeFloat32(referenceMel, {1, 1, melBands, referenceMelFrames})}}, stage);
        refS = styleVector(singleOutput(*model, outputs, stage), stage);
    }

    // 5. Noise: one seeded source, 256 values then four blocks of 256.
    StyleTTS2NoiseSource noise(noiseSeed);
    // The order of draws fixes the result. noiseInit takes the seed's first 256 values and the
    // auxiliary noise the next 1024, so reordering these lines changes both.
    const std::vector<float> noiseInit = noise.nextGaussianArray(noiseBlock);
    const std::vector<float> auxiliaryNoise = noise.nextGaussianArray(noiseBlock * auxiliaryNoiseBlocks);

    // 6. Diffusion sampler, one prediction of the fused model.
    std::vector<float> sampled;
    {
        const std::string stage = "fused_diffusion_sampler";
        const auto model = store_->samplerModel(realN);
        const auto& inputNames = model->modelDescription().inputNames;
        // The auxiliary noise is bound to the model's second declared input by position. The other
        // inputs are bound by name.
        if (inputNames.size() < 2) throw StyleTTS2Error::inferenceFailed(stage, "the model declares no noise input");
        const auto outputs = predict(
            *model,
            {{"noise_init", ma::makeFloat32(noiseInit, {1, 1, static_cast<std::int64_t>(noiseBlock)})},
             {inputNames[1], ma::makeFloat32(auxiliaryNoise, {static_cast<std::int64_t>(auxiliaryNoiseBlocks), 1, 1,
                                                               static_cast<std::int64_t>(noiseBlock)})},
             {"embedding", ma::makeFloat32(bertDur, {1, paddedT, bertDurChannels})},
             {"features", ma::makeFloat32(refS, {1, static_cast<std::int64_t>(refS.size())})}},
            stage);
        sampled = styleVector(singleOutput(*model, outputs, stage), stage);
    }

    // 7. Style blend.
    const StyleTTS2GlueOps::BlendedStyle style = StyleTTS2GlueOps::blendStyle(sampled, refS, alpha, beta);
    // half is the width given to the [1, half] style inputs of the later stages.
    const std::int64_t half = StyleTTS2Constants::refSplit;

    // 8. Duration predictor, at the true length.
    std::vector<float> d;
    std::vector<std::int32_t> durations;
    Shape dShape;
    {
        const std::string stage = "duration_predictor";
        const auto model = store_->durationPredictor();
        const std::vector<float> mask(static_cast<std::size_t>(realN), 0.0f);
        const auto outputs = predict(*model,
                                     {{"d_en", ma::makeFloat32(dEn, {1, dEnChannels, realN})},
                                      {"s", ma::makeFloat32(style.s128, {1, half})},
                                      {"text_mask", ma::makeFloat32(mask, {1, realN})}},
                                     stage);
        // The first sorted output is d and the second holds the duration logits.
        const auto arrays = multiOutputs(*model, outputs, stage, 2);
        d = ma::extractFloats(*arrays[0]);
        dShape = arrays[0]->shape();
        // 9.1 Durations.
        durations = StyleTTS2GlueOps::roundDurations(*arrays[1]);
        // roundDurations yields shape[1] durations, and each token must get exactly one.
        if (static_cast<std::int64_t>(durations.size()) != realN) {
            throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(realN) + ", C]",
                                                     host::ml::shapeText(arrays[1]->shape()));
        }
    }

    // 9. Alignment, expansion and shift, in storage kept from earlier syntheses.
    const auto glueLease = std::shared_ptr<GlueBuffers>(takeGlueBuffers().release(), [this](GlueBuffers* buffers) {
        returnGlueBuffers(std::unique_ptr<GlueBuffers>(buffers));
    });
    GlueBuffers& glue = *glueLease;
    const std::int64_t totalFrames = StyleTTS2GlueOps::buildAlignmentMatrix(durations, glue.alignment);
    logger_.info("StyleTTS2 alignment: " + std::to_string(realN) + " tokens \u2192 " + std::to_string(totalFrames) +
                 " frames");
    // d is read as token-major [realN x C] and transposed to channel-major for the expansion.
    const std::int64_t enChannels = channelsPer(d.size(), realN, "duration_predictor", dShape);
    const std::vector<float> dChannelMajor = StyleTTS2GlueOps::transposeLast2D(d, realN, enChannels);
    // A compile-time constant picks the shifted or the plain expansion. Both write glue.en and
    // glue.asr, which later stages read by view.
    if (StyleTTS2Constants::applyHifiganAsrShift) {
        StyleTTS2GlueOps::matmulAlignedShifted(dChannelMajor, enChannels, realN, glue.alignment, totalFrames, glue.en);
        StyleTTS2GlueOps::matmulAlignedShifted(textFeatures, asrChannels, realN, glue.alignment, totalFrames, glue.asr);
    } else {
        StyleTTS2GlueOps::matmulAligned(dChannelMajor, enChannels, realN, glue.alignment, totalFrames, glue.en);
        StyleTTS2GlueOps::matmulAligned(textFeatures, asrChannels, realN, glue.alignment, totalFrames, glue.asr);
    }

    // 10. F0, noise and harmonic source.
    std::vector<float> f0;
    std::vector<float> n;
    std::vector<float> har;
    {
        const std::string stage = "fused_f0n_har_source";
        const auto model = store_->fusedF0nHarSource();
        // en is a view over glue.en, which stays leased until synthesize returns.
        const auto outputs = predict(*model,
                                     {{"en", view(glue.en, {1, enChannels, totalFrames})},
                                      {"s", ma::makeFloat32(style.s128, {1, half})}},
                                     stage);
        // Three outputs in sorted order: f0, then the noise prediction, then the harmonic source.
        const auto arrays = multiOutputs(*model, outputs, stage, 3);
        f0 = ma::extractFloats(*arrays[0]);
        n = ma::extractFloats(*arrays[1]);
        har = ma::extractFloats(*arrays[2]);
    }

    // 11. Decoder front.
    std::vector<float> xPre;
    // decoder_pre must return 512 channels at twice the aligned frames. For example, 100 frames
    // need 512 * 200 = 102400 values.
    const std::int64_t xPreFrames = 2 * totalFrames;
    {
        const std::string stage = "decoder_pre";
        const auto model = store_->decoderPre();
        const auto outputs = predict(*model,
                                     {{"asr", view(glue.asr, {1, asrChannels, totalFrames})},
                                      {"f0_pred", ma::makeFloat32(f0, {1, static_cast<std::int64_t>(f0.size())})},
                                      {"n_pred", ma::makeFloat32(n, {1, static_cast<std::int64_t>(n.size())})},
                                      {"ref", ma::makeFloat32(style.ref128, {1, half})}},
                                     stage);
        const MultiArrayPtr array = singleOutput(*model, outputs, stage);
        xPre = ma::extractFloats(*array);
        if (xPre.size() != static_cast<std::size_t>(xPreChannels * xPreFrames)) {
            throw StyleTTS2Error::invalidTensorShape(stage, "[1, 512, " + std::to_string(xPreFrames) + "]",
                                                     host::ml::shapeText(array->shape()));
        }
    }

    // 12. Decoder upsampler.
    std::vector<float> waveform;
    {
        const std::string stage = "decoder_upsample";
        const auto model = store_->decoderUpsample();
        const auto outputs = predict(*model,
                                     {{"x_pre", ma::makeFloat32(xPre, {1, xPreChannels, xPreFrames})},
                                      {"ref", ma::makeFloat32(style.ref128, {1, half})},
                                      {"har_source", ma::makeFloat32(har, {1, 1, static_cast<std::int64_t>(har.size())})}},
                                     stage);
        waveform = ma::extractFloats(*singleOutput(*model, outputs, stage));
    }

    // 13. Trim.
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
    // Drops tailTrimSamples from the end. A waveform no longer than that becomes empty.
    waveform.resize(waveform.size() > trim ? waveform.size() - trim : 0);
    return waveform;
}

// Hands out the most recently returned buffers, or a new empty set when the pool is empty. The
// mutex lets concurrent syntheses share the pool.
std::unique_ptr<StyleTTS2Synthesizer::GlueBuffers> StyleTTS2Synthesizer::takeGlueBuffers() const {
    std::lock_guard lock(glueMutex_);
    if (spareGlue_.empty()) return std::make_unique<GlueBuffers>();
    std::unique_ptr<GlueBuffers> buffers = std::move(spareGlue_.back());
    spareGlue_.pop_back();
    return buffers;
}

// The returned buffers keep their grown capacity for the next take.
void StyleTTS2Synthesizer::returnGlueBuffers(std::unique_ptr<GlueBuffers> buffers) const {
    std::lock_guard lock(glueMutex_);
    spareGlue_.push_back(std::move(buffers));
}

}  // namespace sonavera
