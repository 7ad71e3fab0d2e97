/*
 * Runs the seven stage models in chain order, feeding each one named arrays built from the
 * caller's inputs and from earlier stages' outputs. Outputs are copied into fresh dense arrays of
 * the width the next stage takes: float16 for most, float32 for the noise stage's F0 input and for
 * the tail's input. Durations predicted by postAlbert are rounded to whole frames, summed and
 * checked against the frame cap before alignment. Each stage's prediction time is recorded into
 * one timings struct that ends up in the result.
 */
#include "Sonavera/TTS/ZuradiDur/ZuradiDurSynthesizer.hpp"

#include "Host/ML/Model.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurConstants.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace sonavera {

using host::ml::FeatureMap;
using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayPtr;
using host::ml::OutputFeatures;

namespace {

// Used only to check the two style spans; the array shapes below spell out 128 directly.
constexpr std::size_t styleHalf = 128;

// Wraps the named arrays in a feature provider, runs one prediction and records its wall time in
// milliseconds under the stage. Only the prediction call is timed, and only when it succeeds. A
// std::exception is rethrown as predictionFailed naming the stage; other exception types pass
// through unchanged.
OutputFeatures predict(ZuradiDurStage stage, const host::ml::Model& model,
                       std::initializer_list<std::pair<const char*, MultiArrayPtr>> inputs,
                       ZuradiDurStageTimings& timings) {
    FeatureMap features;
    for (const auto& [name, array] : inputs) features.emplace(name, FeatureValue(array));
    const host::ml::DictionaryFeatureProvider provider(std::move(features));
    const auto start = std::chrono::steady_clock::now();
    try {
        OutputFeatures outputs = model.prediction(provider);
        timings[stage] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return outputs;
    } catch (const std::exception& error) {
        throw ZuradiDurError::predictionFailed(std::string(stage.rawValue()), error);
    }
}

// A null array for the key is reported as unexpectedOutputShape with "nil". The returned reference
// points into outputs, so it is valid only while outputs lives.
const MultiArray& outputArray(const OutputFeatures& outputs, const char* key, ZuradiDurStage stage) {
    const MultiArrayPtr& array = outputs.multiArray(key);
    if (!array) {
        throw ZuradiDurError::unexpectedOutputShape(std::string(stage.rawValue()),
                                                    std::string("MLMultiArray for '") + key + "'", "nil");
    }
    return *array;
}

// Copies the output into a new dense float16 array of the same shape, converting the width when
// the model returned float32.
MultiArrayPtr rebuild16(const OutputFeatures& outputs, const char* key, ZuradiDurStage stage) {
    const MultiArray& array = outputArray(outputs, key, stage);
    return ZuradiDurArrays::float16Array(array.shape(), array);
}

MultiArrayPtr rebuild32(const OutputFeatures& outputs, const char* key, ZuradiDurStage stage) {
    const MultiArray& array = outputArray(outputs, key, stage);
    return ZuradiDurArrays::float32Array(array.shape(), array);
}

}  // namespace

// Examples: 2.5 becomes 3, 0.4 becomes 0 and then 1, and -3.2 becomes -3 and then 1. The range
// check runs before the cast, because casting an out-of-range double to int32 is undefined. NaN
// and infinities are refused as predictionFailed under postAlbert.
std::vector<std::int32_t> ZuradiDurSynthesizer::integerDurations(std::span<const float> raw) {
    std::vector<std::int32_t> durations;
    durations.reserve(raw.size());
    for (const float value : raw) {
        const double rounded = std::round(static_cast<double>(value));
        if (!std::isfinite(rounded) || rounded < -2147483648.0 || rounded > 2147483647.0) {
            throw ZuradiDurError::predictionFailed(
                std::string(ZuradiDurStage(ZuradiDurStage::postAlbert).rawValue()),
                std::runtime_error("duration " + std::to_string(value) + " is not a frame count"));
        }
        durations.push_back(std::max<std::int32_t>(1, static_cast<std::int32_t>(rounded)));
    }
    return durations;
}

ZuradiDurSynthesisResult ZuradiDurSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const ZuradiDurStageModels& store) {
    if (styleS.size() != styleHalf || styleTimbre.size() != styleHalf) {
        throw ZuradiDurError::inputProcessingFailed("style halves must hold 128 values each, got " +
                                                    std::to_string(styleS.size()) + " and " +
                                                    std::to_string(styleTimbre.size()));
    }
    ZuradiDurStageTimings timings;
    const auto tokens = static_cast<std::int64_t>(inputIds.size());
    const MultiArrayPtr ids = ZuradiDurArrays::int32Array({1, tokens}, inputIds);
    // The attention mask marks every token as real, with one 1 per input id.
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const MultiArrayPtr mask = ZuradiDurArrays::int32Array({1, tokens}, ones);
    const MultiArrayPtr style16 = ZuradiDurArrays::float16Array({1, 128}, styleS);
    // Timbre is built twice because the noise stage takes it as float32 and the vocoder as
    // float16.
    const MultiArrayPtr timbre32 = ZuradiDurArrays::float32Array({1, 128}, styleTimbre);
    const MultiArrayPtr timbre16 = ZuradiDurArrays::float16Array({1, 128}, styleTimbre);
    // Speed goes in as a one-element float16 array of shape {1}.
    const MultiArrayPtr speed16 = ZuradiDurArrays::float16Array({1}, std::span<const float>(&speed, 1));

    using S = ZuradiDurStage;
    const OutputFeatures albert =
        predict(S::albert, *store.model(S::albert), {{"input_ids", ids}, {"attention_mask", mask}}, timings);
    const MultiArrayPtr bertDur = rebuild16(albert, "bert_dur", S::albert);

    const OutputFeatures postAlbert = predict(S::postAlbert, *store.model(S::postAlbert),
                                              {{"bert_dur", bertDur},
                                               {"input_ids", ids},
                                               {"style_s", style16},
                                               {"speed", speed16},
                                               {"attention_mask", mask}},
                                              timings);
    // Raw durations are read as floats for rounding below, while d and t_en are kept as float16
    // arrays for alignment.
    const std::vector<float> rawDurations = ZuradiDurArrays::readFloats(outputArray(postAlbert, "duration", S::postAlbert));
    const MultiArrayPtr d = rebuild16(postAlbert, "d", S::postAlbert);
    const MultiArrayPtr tEn = rebuild16(postAlbert, "t_en", S::postAlbert);
    const std::vector<std::int32_t> durations = integerDurations(rawDurations);
    std::int64_t frames = 0;
    // Summed in int64, so adding many int32 durations cannot overflow; for example, [1, 3, 2]
    // gives 6 frames.
    for (const std::int32_t duration : durations) frames += duration;
    // Runs before alignment, so no later stage sees more frames than the cap.
    if (frames > ZuradiDurConstants::maxAcousticFrames) {
        throw ZuradiDurError::acousticFramesExceedCap(frames, ZuradiDurConstants::maxAcousticFrames);
    }

    const MultiArrayPtr predDur =
        ZuradiDurArrays::int32Array({1, static_cast<std::int64_t>(durations.size())}, durations);
    const OutputFeatures alignment = predict(S::alignment, *store.model(S::alignment),
                                             {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings);
    const MultiArrayPtr en = rebuild16(alignment, "en", S::alignment);
    const MultiArrayPtr asr = rebuild16(alignment, "asr", S::alignment);

    const OutputFeatures prosody =
        predict(S::prosody, *store.model(S::prosody), {{"en", en}, {"style_s", style16}}, timings);
    // f0 and n stay references into prosody's outputs, which live until the function returns. F0
    // is converted twice: to float32 now for noise, and to float16 later for the vocoder.
    const MultiArray& f0 = outputArray(prosody, "F0", S::prosody);
    const MultiArray& n = outputArray(prosody, "N", S::prosody);
    const MultiArrayPtr f0Curve32 = ZuradiDurArrays::float32Array(f0.shape(), f0);

    const OutputFeatures noise = predict(S::noise, *store.model(S::noise),
                                         {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, timings);
    const MultiArrayPtr source0 = rebuild16(noise, "x_source_0", S::noise);
    const MultiArrayPtr source1 = rebuild16(noise, "x_source_1", S::noise);
    const MultiArrayPtr f0Curve16 = ZuradiDurArrays::float16Array(f0.shape(), f0);
    const MultiArrayPtr n16 = ZuradiDurArrays::float16Array(n.shape(), n);

    const OutputFeatures vocoder = predict(S::vocoder, *store.model(S::vocoder),
                                           {{"asr", asr},
                                            {"F0_curve", f0Curve16},
                                            {"N_pred", n16},
                                            {"x_source_0", source0},
                                            {"x_source_1", source1},
                                            {"style_timbre", timbre16}},
                                           timings);
    // Rebuilt as float32 because the tail stage takes that width.
    const MultiArrayPtr xPre = rebuild32(vocoder, "x_pre", S::vocoder);

    const OutputFeatures tail = predict(S::tail, *store.model(S::tail), {{"x_pre", xPre}}, timings);
    // The tail's audio array is read into a plain float vector, whatever width the model returned.
    std::vector<float> samples = ZuradiDurArrays::readFloats(outputArray(tail, "audio", S::tail));

    // The sample rate comes from the constants, not from the model. encoderTokens is the input id
    // count and acousticFrames is the sum of the rounded durations.
    return {std::move(samples), ZuradiDurConstants::sampleRate, tokens, frames, timings};
}

}  // namespace sonavera
