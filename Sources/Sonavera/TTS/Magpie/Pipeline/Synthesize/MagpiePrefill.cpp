/*
 * Feeds a speaker's context into a decoder cache after checking that it holds exactly
 * speakerContextLength x dModel values. prefillFast sends the whole context to the batched prefill
 * model in one call, and the cache is seeded from that call's outputs. prefill makes one
 * decoder-step call per context row; the cache adds its inputs before each call and takes in the
 * outputs after it. makeUnconditional builds the zero-filled encoder inputs used by the text-free
 * stream.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.hpp"

#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <algorithm>
#include <cstring>

namespace sonavera {

using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

namespace {

// Both sizes are cast to size_t before they are multiplied, so a large product does not overflow
// int. For example, 110 x 768 needs 84480 values. A length of 0 with dModel of at least 1 accepts
// an empty span, and the row loop in prefill then makes no model call.
void checkContext(std::span<const float> speakerEmbedding, int speakerContextLength, int dModel) {
    if (speakerContextLength < 0 || dModel < 1 ||
        speakerEmbedding.size() != static_cast<std::size_t>(speakerContextLength) * static_cast<std::size_t>(dModel)) {
        throw MagpieError::inferenceFailed(
            "prefill", "speaker context holds " + std::to_string(speakerEmbedding.size()) + " values, expected " +
                           std::to_string(speakerContextLength) + " x " + std::to_string(dModel));
    }
}

// For a contiguous float32 array, memset over count x 4 bytes gives all elements +0.0f, because
// IEEE zero is all zero bits. Any other type or layout is zeroed one element at a time through
// setNumber.
void zeroFillFloat32(MultiArray& array) {
    if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * 4);
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setNumber(i, 0.0);
}

}  // namespace

MagpiePrefill::MagpiePrefill(std::shared_ptr<host::ml::Model> decoderStep) : decoderStep_(std::move(decoderStep)) {}

void MagpiePrefill::prefillFast(const host::ml::Model& decoderPrefill, std::span<const float> speakerEmbedding,
                                int speakerContextLength, int dModel, const host::ml::MultiArrayPtr& encoderOutput,
                                const host::ml::MultiArrayPtr& encoderMask, MagpieKvCache& cache) const {
    checkContext(speakerEmbedding, speakerContextLength, dModel);
    // The whole context goes in as one [1, L, dModel] tensor, copied in the span's order.
    const auto embed = MultiArray::make({1, speakerContextLength, dModel}, MultiArrayDataType::float32);
    std::copy(speakerEmbedding.begin(), speakerEmbedding.end(), embed->data<float>());
    const host::ml::DictionaryFeatureProvider input({{"audio_embed", FeatureValue(embed)},
                                                     {"encoder_output", FeatureValue(encoderOutput)},
                                                     {"encoder_mask", FeatureValue(encoderMask)}});
    const auto outputs = decoderPrefill.prediction(input);
    // The batched path hands the cache the prefill outputs together with the context length. The
    // per-step addInputs and absorbOutputs round trip is not used here.
    cache.seedFromPrefillOutputs(outputs, speakerContextLength);
}

void MagpiePrefill::prefill(std::span<const float> speakerEmbedding, int speakerContextLength, int dModel,
                            const host::ml::MultiArrayPtr& encoderOutput, const host::ml::MultiArrayPtr& encoderMask,
                            MagpieKvCache& cache) const {
    checkContext(speakerEmbedding, speakerContextLength, dModel);
    const auto width = static_cast<std::size_t>(dModel);
    // Row t covers values t*dModel up to but not including (t+1)*dModel. With dModel 768, row 2
    // starts at value 1536.
    for (int t = 0; t < speakerContextLength; ++t) {
        const auto embed = MultiArray::make({1, 1, dModel}, MultiArrayDataType::float32);
        const auto row = speakerEmbedding.subspan(static_cast<std::size_t>(t) * width, width);
        std::copy(row.begin(), row.end(), embed->data<float>());
        host::ml::FeatureMap inputs{{"audio_embed", FeatureValue(embed)},
                                    {"encoder_output", FeatureValue(encoderOutput)},
                                    {"encoder_mask", FeatureValue(encoderMask)}};
        // The order of steps is fixed. The cache adds its own inputs to the map before the map is
        // moved into the provider, and it absorbs the outputs before the next row builds its
        // inputs.
        cache.addInputs(inputs);
        const auto outputs = decoderStep_->prediction(host::ml::DictionaryFeatureProvider(std::move(inputs)));
        cache.absorbOutputs(outputs);
    }
    logger_.info("Prefill complete: position = " + std::to_string(cache.position()));
}

std::pair<host::ml::MultiArrayPtr, host::ml::MultiArrayPtr> MagpiePrefill::makeUnconditional(
    const host::ml::Shape& encoderOutputShape, int maxTextLen) {
    auto output = MultiArray::make(encoderOutputShape, MultiArrayDataType::float32);
    zeroFillFloat32(*output);
    auto mask = MultiArray::make({1, maxTextLen}, MultiArrayDataType::float32);
    zeroFillFloat32(*mask);
    // The guard covers maxTextLen 0. The mask then stays empty and no element is set to 1.
    if (mask->count() > 0) mask->setNumber(0, 1.0);
    return {std::move(output), std::move(mask)};
}

}  // namespace sonavera
