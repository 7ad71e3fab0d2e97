/*
 * Runs Cohere speech recognition end to end: loadModels loads a compiled encoder, a cache-external
 * decoder and the vocabulary, and transcribe or transcribeLong then use them. Each pass turns
 * audio into log-mel features fitted to 3500 frames and runs the encoder once. It then decodes
 * greedily, one token per decoder call, feeding the prompt first and carrying the per-layer key
 * and value caches from each call's outputs into the next call's inputs. Long audio is split by
 * chunkPlan, and each chunk gets its own pass. The chunks' token streams are merged before the
 * text is built from the vocabulary.
 */
#include "Sonavera/ASR/Cohere/CoherePipeline.hpp"

#include "Host/DSP/Float16.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace sonavera {
namespace {

using host::ml::DictionaryFeatureProvider;
using host::ml::FeatureMap;
using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using Clock = std::chrono::steady_clock;

// The encoder's fixed input width in mel frames; longer features are truncated and shorter ones
// zero-padded to it.
constexpr int fixedMelFrames = 3500;
// Encoder frames for a full 3500-frame input, used to scale the valid feature length: 1000 valid
// mel frames give ceil(1000 * 438 / 3500) = 126 valid encoder frames.
constexpr int encoderFramesForFullInput = 438;

const AppLogger& pipelineLogger() {
    static const AppLogger logger("CoherePipeline");
    return logger;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A [1, 1] int32 array, the form used for input_id and position_id.
MultiArrayPtr scalarInt32(int value) {
    auto array = MultiArray::make({1, 1}, MultiArrayDataType::int32);
    *array->data<std::int32_t>() = value;
    return array;
}

// The decoder's inputs, updated in place between steps without rebuilding the map.
class StepFeatures final : public host::ml::FeatureProvider {
public:
    // Keeps a reference, not a copy: the map must outlive this provider, and each look-up sees
    // whatever value the map holds at that moment.
    explicit StepFeatures(const FeatureMap& features) : features_(features) {}
    std::vector<std::string> featureNames() const override {
        std::vector<std::string> names;
        names.reserve(features_.size());
        for (const auto& entry : features_) names.push_back(entry.first);
        return names;
    }
    // An unknown name gives nullopt rather than throwing.
    std::optional<FeatureValue> featureValue(std::string_view name) const override {
        const auto found = features_.find(name);
        if (found == features_.end()) return std::nullopt;
        return found->second;
    }

private:
    const FeatureMap& features_;
};

// Rank and every dimension must match; the four-iterator std::equal fails for any rank other than
// 4.
bool isCacheShape(const host::ml::Shape& shape) {
    static constexpr std::array<std::int64_t, 4> expected{1, CohereAsrConfig::numDecoderHeads,
                                                          CohereAsrConfig::maxSeqLen, CohereAsrConfig::headDim};
    return std::equal(shape.begin(), shape.end(), expected.begin(), expected.end());
}

}  // namespace

// Any variant other than v2 maps to the v1 file name.
std::string CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
    if (!melExtractor_) throw std::invalid_argument("CoherePipeline needs a mel front end");
}

// The decoder file's existence is checked before any model is loaded, using an error_code so that
// a failed check reports as not found instead of throwing. A decoder without a k_cache_0 input is
// rejected, since decodeCacheExternal supplies the caches itself.
CoherePipeline::LoadedModels CoherePipeline::loadModels(const std::filesystem::path& encoderDir,
                                                        const std::filesystem::path& decoderDir,
                                                        const std::filesystem::path& vocabDir,
                                                        DecoderVariant decoderVariant,
                                                        host::ml::ComputeUnits computeUnits) {
    const host::ml::ModelConfiguration configuration{computeUnits, false};
    const auto encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const auto decoderPath = decoderDir / compiledFileName(decoderVariant);
    std::error_code ignored;
    if (!std::filesystem::exists(decoderPath, ignored)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() + " (variant: " +
                                            (decoderVariant == DecoderVariant::v2 ? "v2" : "v1") + ").");
    }
    LoadedModels models;
    models.decoderVariant = decoderVariant;
    pipelineLogger().info("Loading encoder from " + encoderPath.string());
    models.encoder = host::ml::Model::load(encoderPath, configuration);
    pipelineLogger().info("Loading decoder from " + decoderPath.string());
    models.decoder = host::ml::Model::load(decoderPath, configuration);
    if (!models.decoder->modelDescription().inputDescriptionsByName.contains("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    const auto vocabPath = vocabDir / "vocab.json";
    models.vocabulary = CohereDecodingRules::parseVocabulary(ModelFile::readWhole(vocabPath, ModelFileLimits::textBytes));
    pipelineLogger().info("Loaded vocabulary with " + std::to_string(models.vocabulary.size()) + " tokens");
    return models;
}

// Gives the element type of every cache and mask array: taken from k_cache_0's constraint, or
// float16 when that input or its constraint is absent.
MultiArrayDataType CoherePipeline::cacheDataType(const host::ml::ModelDescription& decoder) {
    const auto found = decoder.inputDescriptionsByName.find("k_cache_0");
    if (found == decoder.inputDescriptionsByName.end() || !found->second.multiArrayConstraint)
        return MultiArrayDataType::float16;
    return found->second.multiArrayConstraint->dataType;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MultiArray& logits) {
    std::vector<float> scores;
    copyLogitsFloat32(logits, scores);
    return scores;
}

// Resizes scores to the element count and reuses its storage across decoder steps. Contiguous
// float16 and float32 logits are copied in bulk; strided arrays or other types go element by
// element through number().
void CoherePipeline::copyLogitsFloat32(const MultiArray& logits, std::vector<float>& scores) {
    const auto count = static_cast<std::size_t>(logits.count());
    scores.resize(count);
    if (logits.isContiguous() && logits.dataType() == MultiArrayDataType::float16) {
        host::dsp::convertFloat16ToFloat32(logits.data<const std::uint16_t>(), scores.data(), count);
    } else if (logits.isContiguous() && logits.dataType() == MultiArrayDataType::float32) {
        std::memcpy(scores.data(), logits.dataPointer(), count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i)
            scores[i] = static_cast<float>(logits.number(static_cast<std::int64_t>(i)));
    }
}

// Shape [1, 1, 1, S] in the requested type, so masks match the decoder's cache type.
MultiArrayPtr CoherePipeline::maskArray(const std::vector<float>& values, MultiArrayDataType type) {
    auto array = MultiArray::make({1, 1, 1, static_cast<std::int64_t>(values.size())}, type);
    if (type == MultiArrayDataType::float32) {
        std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(float));
    } else if (type == MultiArrayDataType::float16) {
        host::dsp::convertFloat32ToFloat16(values.data(), array->data<std::uint16_t>(), values.size());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) array->setNumber(static_cast<std::int64_t>(i), values[i]);
    }
    return array;
}

// Needs at least numMelBins rows; extra rows are ignored and each row contributes at most 3500
// frames.
CoherePipeline::EncoderOutput CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         int featureLength, const host::ml::Model& encoder) {
    constexpr int bands = CohereAsrConfig::numMelBins;
    if (paddedMel.size() < static_cast<std::size_t>(bands))
        throw CohereAsrError::invalidInput("The mel front end gives " + std::to_string(paddedMel.size()) +
                                           " bands; the encoder needs " + std::to_string(bands));
    auto features = MultiArray::make({1, bands, fixedMelFrames}, MultiArrayDataType::float32);
    float* out = features->data<float>();
    for (std::size_t m = 0; m < static_cast<std::size_t>(bands); ++m) {
        const auto& row = paddedMel[m];
        const std::size_t n = std::min<std::size_t>(row.size(), fixedMelFrames);
        std::copy_n(row.begin(), n, out + m * fixedMelFrames);
    }
    auto length = MultiArray::make({1}, MultiArrayDataType::int32);
    *length->data<std::int32_t>() = featureLength;
    const DictionaryFeatureProvider input(
        FeatureMap{{"input_features", FeatureValue(features)}, {"feature_length", FeatureValue(length)}});
    const auto output = encoder.prediction(input);
    const auto& hidden = output.multiArray("hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // Dimension 1 is taken as the encoder sequence length, so it must exist and be at least 1.
    if (hidden->shape().size() < 2 || hidden->shape()[1] < 1)
        throw CohereAsrError::encodingFailed("Encoder 'hidden_states' has shape " + host::ml::shapeText(hidden->shape()) +
                                             "; expected [1, frames, ...]");
    const auto sequence = static_cast<int>(hidden->shape()[1]);
    return {hidden, CohereDecodingRules::encoderValidFrames(featureLength, sequence, fixedMelFrames,
                                                            encoderFramesForFullInput)};
}

// Greedy decoding against a decoder that holds no state. Each call gets one token, its position,
// both masks, the encoder states and every layer's caches, and it returns logits plus updated
// caches. Prompt tokens are forced in order; from step promptLength - 1 on, the best-scoring token
// is emitted and fed back. Decoding stops at EOS, which is not emitted, or after min(promptLength
// + maxNewTokens, maxSeqLen) steps.
std::vector<int> CoherePipeline::decodeCacheExternal(const MultiArrayPtr& encoderHidden, int encoderValidFrames,
                                                     CohereAsrConfig::Language language, int maxNewTokens,
                                                     float repetitionPenalty, int noRepeatNgram,
                                                     const host::ml::Model& decoder, bool useStaticSelfMask) {
    if (maxNewTokens < 0) throw CohereAsrError::invalidInput("maxNewTokens must not be negative");
    if (!encoderHidden || encoderHidden->shape().size() < 2)
        throw CohereAsrError::invalidInput("Encoder hidden states of rank 2 or more are needed");
    constexpr int layers = CohereAsrConfig::numDecoderLayers;
    const MultiArrayDataType cacheType = cacheDataType(decoder.modelDescription());
    // Built once for all calls; entries 2 and 3 name the outputs that replace the inputs named by
    // entries 0 and 1.
    static const auto cacheNames = [] {
        std::vector<std::array<std::string, 4>> names;
        for (int i = 0; i < layers; ++i) {
            const auto n = std::to_string(i);
            names.push_back({"k_cache_" + n, "v_cache_" + n, "k_cache_" + n + "_out", "v_cache_" + n + "_out"});
        }
        return names;
    }();

    FeatureMap inputs;
    const host::ml::Shape cacheShape{1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                     CohereAsrConfig::headDim};
    // The caches' map entries, so a step swaps in the returned arrays without a look-up.
    std::vector<std::pair<FeatureValue*, FeatureValue*>> cacheSlots;
    cacheSlots.reserve(layers);
    // Each decode starts from newly made cache arrays rather than from arrays left by an earlier
    // decode.
    for (int i = 0; i < layers; ++i) {
        const auto& names = cacheNames[static_cast<std::size_t>(i)];
        auto& key = inputs[names[0]] = FeatureValue(MultiArray::make(cacheShape, cacheType));
        auto& value = inputs[names[1]] = FeatureValue(MultiArray::make(cacheShape, cacheType));
        cacheSlots.emplace_back(&key, &value);
    }
    const auto sequence = static_cast<int>(encoderHidden->shape()[1]);
    inputs["encoder_hidden_states"] = FeatureValue(encoderHidden);
    // The cross mask is fixed for the whole decode: zeros over the valid encoder frames and -10000
    // over the padding frames.
    inputs["cross_attention_mask"] =
        FeatureValue(maskArray(CohereDecodingRules::crossAttentionMask(sequence, encoderValidFrames), cacheType));
    // The id arrays and the static mask are rewritten in place each step: a prediction
    // keeps no input beyond its call. The growing mask changes shape, so it is made anew.
    const auto inputId = scalarInt32(0);
    const auto positionId = scalarInt32(0);
    inputs["input_id"] = FeatureValue(inputId);
    inputs["position_id"] = FeatureValue(positionId);
    // Static mask: one 108-value array that starts open only at position 0, and each later step
    // opens its own position, so at step 3 positions 0 to 3 are zero. Growing mask: a new array of
    // step + 1 zeros every step.
    FeatureValue& selfMask = inputs["attention_mask"];
    if (useStaticSelfMask) selfMask = FeatureValue(maskArray(CohereDecodingRules::selfAttentionMask(0, true), cacheType));

    const auto prompt = CohereAsrConfig::promptSequence(language);
    const int promptLength = static_cast<int>(prompt.size());
    // Capped by maxSeqLen, the sequence dimension of the caches.
    const int steps = std::min(promptLength + maxNewTokens, CohereAsrConfig::maxSeqLen);
    std::vector<int> history;
    history.reserve(static_cast<std::size_t>(std::max(steps, 0)));
    std::vector<int> output;
    output.reserve(static_cast<std::size_t>(std::max(steps, 0)));
    std::vector<float> scores;
    host::ml::OutputFeatures result;
    const host::ml::PredictionOptions options;
    const StepFeatures features(inputs);
    int token = prompt[0];
    for (int step = 0; step < steps; ++step) {
        *inputId->data<std::int32_t>() = token;
        *positionId->data<std::int32_t>() = step;
        if (!useStaticSelfMask) {
            selfMask = FeatureValue(maskArray(CohereDecodingRules::selfAttentionMask(step, false), cacheType));
        } else if (step > 0 && step < CohereAsrConfig::maxSeqLen) {
            selfMask.multiArrayValue()->setNumber(step, 0.0);
        }
        // result is reused across steps; its arrays are read before the next prediction overwrites
        // them.
        decoder.prediction(features, options, result);

        const auto& logits = result.multiArray("logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        copyLogitsFloat32(*logits, scores);
        if (scores.empty()) throw CohereAsrError::decodingFailed("Decoder 'logits' are empty");
        // The history includes prompt tokens, so the repetition penalty and the n-gram ban also
        // act on them.
        CohereDecodingRules::applyRepetitionPenalty(scores, history, repetitionPenalty);
        CohereDecodingRules::applyNoRepeatNgram(scores, history, noRepeatNgram);
        const int best = CohereDecodingRules::argmax(scores);
        history.push_back(token);

        // Inside the prompt the model's choice is ignored and the next prompt token is forced.
        if (step < promptLength - 1) {
            token = prompt[static_cast<std::size_t>(step + 1)];
        } else {
            // EOS returns before the caches are copied, since no further step runs.
            if (best == CohereAsrConfig::SpecialTokens::eosToken) return output;
            output.push_back(best);
            token = best;
        }
        // Each layer's returned caches are checked against [1, heads, maxSeqLen, headDim] and
        // written into the map slots read by the next step. The error names whichever shape is
        // wrong, checking the key's first.
        for (int i = 0; i < layers; ++i) {
            const auto& names = cacheNames[static_cast<std::size_t>(i)];
            const auto& key = result.multiArray(names[2]);
            const auto& value = result.multiArray(names[3]);
            if (!key || !value)
                throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
            if (!isCacheShape(key->shape()) || !isCacheShape(value->shape()))
                throw CohereAsrError::decodingFailed("Updated cache for layer " + std::to_string(i) + " has shape " +
                                                     host::ml::shapeText(isCacheShape(key->shape()) ? value->shape()
                                                                                                    : key->shape()) +
                                                     "; expected " + host::ml::shapeText(cacheShape));
            *cacheSlots[static_cast<std::size_t>(i)].first = FeatureValue(key);
            *cacheSlots[static_cast<std::size_t>(i)].second = FeatureValue(value);
        }
    }
    return output;
}

// Fails as invalid input when the audio holds less than one full hop, since featureLength is then
// 0: at hop 160, 159 samples give 0 frames. Audio beyond 3500 frames is truncated here;
// transcribeLong is the path that splits it into chunks.
CoherePipeline::Pass CoherePipeline::runPass(const std::vector<float>& audio, const LoadedModels& models,
                                             CohereAsrConfig::Language language, int maxNewTokens,
                                             float repetitionPenalty, int noRepeatNgram) const {
    if (maxNewTokens < 0) throw CohereAsrError::invalidInput("maxNewTokens must not be negative");
    auto mel = melExtractor_->compute(audio);
    auto fixed = CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, fixedMelFrames);
    if (fixed.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    Pass pass;
    const auto encoderStart = Clock::now();
    const auto encoded = runEncoder(fixed.mel, fixed.featureLength, *models.encoder);
    pass.encoderSeconds = secondsSince(encoderStart);
    const auto decoderStart = Clock::now();
    pass.tokens = decodeCacheExternal(encoded.hiddenStates, encoded.validFrames, language, maxNewTokens,
                                      repetitionPenalty, noRepeatNgram, *models.decoder,
                                      usesStaticSelfMask(models.decoderVariant));
    pass.decoderSeconds = secondsSince(decoderStart);
    return pass;
}

// totalSeconds also covers the mel front end and the text conversion, so it is at least the sum of
// the encoder and decoder times.
CoherePipeline::TranscriptionResult CoherePipeline::transcribe(const std::vector<float>& audio,
                                                               const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) const {
    const auto start = Clock::now();
    auto pass = runPass(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    TranscriptionResult result;
    result.text = CohereDecodingRules::convertTokensToText(pass.tokens, models.vocabulary);
    result.tokenIds = std::move(pass.tokens);
    result.encoderSeconds = pass.encoderSeconds;
    result.decoderSeconds = pass.decoderSeconds;
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(const std::vector<float>& audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   int maxNewTokens, float repetitionPenalty,
                                                                   int noRepeatNgram) const {
    // Audio up to maxSamples takes the single-pass path.
    if (audio.size() <= static_cast<std::size_t>(CohereAsrConfig::maxSamples))
        return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    const auto start = Clock::now();
    TranscriptionResult result;
    for (const auto& range : CohereDecodingRules::chunkPlan(static_cast<std::int64_t>(audio.size()))) {
        // Each chunk is copied out because runPass takes a whole vector.
        const std::vector<float> chunk(audio.begin() + range.begin, audio.begin() + range.end);
        const auto pass = runPass(chunk, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
        // The first merge has an empty prefix; later ones look for a shared run of at least 4
        // tokens within 32 tokens of the seam.
        result.tokenIds = CohereDecodingRules::mergeTokenStreams(result.tokenIds, pass.tokens, 32, 4);
        // Encoder and decoder times are summed over chunks, while totalSeconds is the wall time of
        // the whole loop plus the text conversion.
        result.encoderSeconds += pass.encoderSeconds;
        result.decoderSeconds += pass.decoderSeconds;
    }
    result.text = CohereDecodingRules::convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = secondsSince(start);
    return result;
}

}  // namespace sonavera
