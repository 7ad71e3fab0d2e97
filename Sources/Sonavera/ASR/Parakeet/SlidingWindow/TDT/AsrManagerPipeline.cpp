// One model window: preprocessor, encoder when the version has a separate one, then the
// greedy decoder the version calls for.

#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sonavera {

namespace {

// Sorts a copy of the names and joins them with ", " for error text. For example, {"b", "a"} gives
// "a, b", and an empty list gives an empty string.
std::string joinedSorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
    return text;
}

// Fills each input the encoder's description names, looking in the preprocessor output first and
// then in the window's own inputs (where "audio_length" can come from). On a name clash the
// preprocessor's value wins. The first name found in neither throws, listing both sets so the
// mismatch can be read from the message.
host::ml::DictionaryFeatureProvider prepareEncoderInput(const host::ml::Model& encoder,
                                                        const host::ml::FeatureProvider& preprocessorOutput,
                                                        const host::ml::FeatureProvider& originalInput) {
    host::ml::FeatureMap features;
    for (const auto& name : encoder.modelDescription().inputNames) {
        if (auto value = preprocessorOutput.featureValue(name)) {
            features[name] = *value;
        } else if (auto fallback = originalInput.featureValue(name)) {
            features[name] = *fallback;
        } else {
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joinedSorted(preprocessorOutput.featureNames()) +
                                             ", fallback inputs: " + joinedSorted(originalInput.featureNames()));
        }
    }
    return host::ml::DictionaryFeatureProvider(std::move(features));
}

// Timestamps take frame i at i x 1280 samples, and NaN frames decode to one token over
// and over: an encoder at another rate, or one giving non-finite values, is refused by
// name. The real network gives ceil(n / 1280) frames, or one more where its 160-sample
// mel frames end a frame early.
void checkEncoderOutput(const char* role, const host::ml::Model& encoder, const host::ml::MultiArray& output,
                        std::int64_t samples, std::int64_t hiddenSize) {
    const auto& shape = output.shape();
    // The rate is checked only for a 3-D output with one axis equal to the hidden size; the other
    // axis is taken as the frame count. For example, [1, H, 188] gives 188 frames. Any other shape
    // skips this test, but the non-finite test below still runs.
    if (shape.size() == 3 && (shape[1] == hiddenSize || shape[2] == hiddenSize)) {
        const std::int64_t frames = shape[1] == hiddenSize ? shape[2] : shape[1];
        const std::int64_t expected = ASRConstants::calculateEncoderFrames(samples);
        // Exactly one extra frame is tolerated: if the expected count is 188, then 188 and 189
        // pass and 187 or 190 throw.
        if (frames != expected && frames != expected + 1)
            throw ASRError::processingFailed(modelOutputMismatchText(
                role, encoder, "encoder",
                std::to_string(frames) + " frames for " + std::to_string(samples) + " samples",
                std::to_string(expected) + " (one frame per " + std::to_string(ASRConstants::samplesPerEncoderFrame) +
                    " samples)"));
    }
    if (auto text = nonFiniteOutputText(role, encoder, "encoder", output))
        throw ASRError::processingFailed(*text);
}

// The valid frames bound what the decoder reads: a negative count, or one past the frames
// given, would decode nothing and pass for silence.
std::int64_t checkedEncoderLength(const char* role, const host::ml::Model& encoder, const host::ml::MultiArray& frames,
                                  const host::ml::MultiArray& length, std::int64_t hiddenSize) {
    // The length is read as a double so that NaN, fractions and out-of-range values can all be
    // caught by a single test.
    const double value = length.number(0);
    const auto& shape = frames.shape();
    const std::int64_t given =
        shape.size() == 3 ? (shape[1] == hiddenSize ? shape[2] : shape[1]) : std::numeric_limits<std::int64_t>::max();
    // Written as a negated conjunction so that NaN, which fails every comparison, is rejected too.
    // Negative values, fractional values such as 12.5, and values above the given frames also
    // throw.
    if (!(value >= 0 && value <= static_cast<double>(given) && value == std::floor(value)))
        throw ASRError::processingFailed(modelOutputMismatchText(
            role, encoder, "encoder_length",
            "length " + (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18
                             ? std::to_string(static_cast<std::int64_t>(value))
                             : host::Text::swiftDescription(value)),
            "a whole number from 0 to " + std::to_string(given) + " (the frames of encoder)"));
    return static_cast<std::int64_t>(value);
}

std::shared_ptr<host::ml::DictionaryFeatureProvider> preprocessorFeatures(const host::ml::MultiArrayPtr& audioSignal,
                                                                          std::int64_t length) {
    // "audio_length" is a one-element int32 array, so the length is narrowed to 32 bits here.
    auto lengthArray = host::ml::MultiArray::make({1}, host::ml::MultiArrayDataType::int32);
    lengthArray->data<std::int32_t>()[0] = static_cast<std::int32_t>(length);
    return std::make_shared<host::ml::DictionaryFeatureProvider>(
        host::ml::FeatureMap{{"audio_signal", host::ml::FeatureValue(audioSignal)},
                             {"audio_length", host::ml::FeatureValue(std::move(lengthArray))}});
}

}  // namespace

AsrManager::PreprocessorInput AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                                   std::optional<std::int64_t> actualLength) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    PreprocessorInput input;
    // The array is borrowed from the shared cache and must go back through returnArray. The
    // overload below does this with a scope guard.
    input.audioSignal = sharedMLArrayCache().getArray({1, n}, host::ml::MultiArrayDataType::float32);
    std::memcpy(input.audioSignal->dataPointer(), samples.data(), samples.size() * sizeof(float));
    // Without actualLength the whole buffer counts as audio. With it, padded samples beyond that
    // length are still present in the array but are reported as invalid.
    input.provider = preprocessorFeatures(input.audioSignal, actualLength.value_or(n));
    return input;
}

AsrManager::WindowResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                                   TdtDecoderState& decoderState,
                                                                   const WindowRequest& request,
                                                                   std::stop_token stopToken) {
    const PreprocessorInput input = preparePreprocessorInput(samples, request.originalLength);
    // The guard hands the borrowed array back on every exit, including when runWindow throws or
    // the stop token fires. It is declared after input, so it runs before input is destroyed and
    // the reference it holds stays valid.
    struct Return {
        const host::ml::MultiArrayPtr& array;
        ~Return() { sharedMLArrayCache().returnArray(array); }
    } giveBack{input.audioSignal};
    return runWindow(input, decoderState, request, stopToken);
}

AsrManager::WindowResult AsrManager::executeMLInferenceWithTimings(const host::ml::MultiArrayPtr& audioSignal,
                                                                   TdtDecoderState& decoderState,
                                                                   const WindowRequest& request,
                                                                   std::stop_token stopToken) {
    PreprocessorInput input;
    input.audioSignal = audioSignal;
    // The caller owns this array, so nothing is borrowed or returned. The default length is its
    // element count, which is n for a [1, n] array.
    input.provider = preprocessorFeatures(audioSignal, request.originalLength.value_or(audioSignal->count()));
    return runWindow(input, decoderState, request, stopToken);
}

AsrManager::WindowResult AsrManager::runWindow(const PreprocessorInput& input, TdtDecoderState& decoderState,
                                               const WindowRequest& request, const std::stop_token& stopToken) {
    // The window works from this one snapshot of the models and vocabulary. Holding the shared
    // pointers keeps them alive to the end of the window even if the manager's own pointers are
    // replaced meanwhile.
    const std::shared_ptr<const AsrModels> models = this->models();
    const std::shared_ptr<const TokenVocabulary> vocabulary = this->vocabulary();
    if (!models || !models->preprocessor) throw ASRError::notInitialized();

    // Cancellation is checked only before each prediction. A model call that is already running
    // finishes before the stop is seen.
    host::throwIfStopRequested(stopToken);
    const host::ml::OutputFeatures preprocessed = models->preprocessor->prediction(*input.provider, predictionOptions_);
    host::ml::OutputFeatures encoded;
    // When the version has no separate encoder, the "encoder" and "encoder_length" features are
    // read straight from the preprocessor output.
    const host::ml::FeatureProvider* encoderOutput = &preprocessed;
    if (models->encoder) {
        const auto encoderInput = prepareEncoderInput(*models->encoder, preprocessed, *input.provider);
        host::throwIfStopRequested(stopToken);
        encoded = models->encoder->prediction(encoderInput, predictionOptions_);
        encoderOutput = &encoded;
    }
    const auto frames = encoderOutput->featureValue("encoder");
    if (!frames || !frames->multiArrayValue()) throw ASRError::processingFailed("Invalid encoder output");
    // Without an encoder of its own (110m) the preprocessor gives the frames.
    checkEncoderOutput(models->encoder ? "TDT encoder" : "TDT preprocessor",
                       models->encoder ? *models->encoder : *models->preprocessor, *frames->multiArrayValue(),
                       input.audioSignal->count(), AsrModelVersionInfo::encoderHiddenSize(models->version));
    const auto length = encoderOutput->featureValue("encoder_length");
    // The count test comes before number(0) is read inside checkedEncoderLength, so an empty
    // length array throws here instead.
    if (!length || !length->multiArrayValue() || length->multiArrayValue()->count() < 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const std::int64_t encoderSequenceLength =
        checkedEncoderLength(models->encoder ? "TDT encoder" : "TDT preprocessor",
                             models->encoder ? *models->encoder : *models->preprocessor, *frames->multiArrayValue(),
                             *length->multiArrayValue(), AsrModelVersionInfo::encoderHiddenSize(models->version));
    // The number of audio frames comes from the real sample count, not the padded one. For
    // example, a buffer padded to 240,000 with originalLength 100,000 has its audio frames
    // computed from 100,000 samples, unless actualAudioFrames overrides this.
    const std::int64_t valid = request.originalLength.value_or(input.audioSignal->count());
    const std::int64_t audioFrames =
        request.actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(std::max<std::int64_t>(valid, 0)));

    // The decoder and joint are checked only at this point, so a model set missing them still
    // spends a preprocessor and encoder run before throwing notInitialized.
    if (!models->decoder || !models->joint) throw ASRError::notInitialized();
    // The per-version blank id and hidden size go into a local copy, so config_ stays as the
    // caller built it.
    ASRConfig decoderConfig = config_;
    decoderConfig.tdtConfig.blankId = AsrModelVersionInfo::blankId(models->version);
    decoderConfig.encoderHiddenSize = AsrModelVersionInfo::encoderHiddenSize(models->version);

    TdtDecodeOptions options;
    options.contextFrameAdjustment = request.contextFrameAdjustment;
    options.isLastChunk = request.isLastChunk;
    options.globalFrameOffset = request.globalFrameOffset;
    std::optional<TdtDecoderV3> decoder;
    switch (models->version) {
        // Only v3 takes the script filter, the vocabulary and the emit/initial-frame overrides.
        // The other versions leave those options at their defaults, so such request fields have no
        // effect for them.
        case AsrModelVersion::v3:
            options.language = request.language;
            options.vocabulary = vocabulary.get();
            options.emitTokensAfterGlobalFrame = request.emitTokensAfterGlobalFrame;
            options.initialTimeIndexOverride = request.initialTimeIndexOverride;
            decoder.emplace(decoderConfig);
            break;
        case AsrModelVersion::tdtJa:
            if (request.language) {
                logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                              "Latin/Cyrillic only; Japanese output is always kept.");
            }
            decoder.emplace(decoderConfig);
            break;
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            if (request.language) {
                logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                              std::string(AsrModelVersionInfo::caseName(models->version)) + ".");
            }
            // The v2 and 110m versions run through the same TdtDecoderV3 type, built from the
            // configuration TdtDecoderV2 derives from decoderConfig.
            decoder.emplace(TdtDecoderV2(decoderConfig).config);
            break;
        case AsrModelVersion::ctcZhCn:
            throw ASRError::processingFailed(
                "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    }
    WindowResult result;
    // The decoder state is continued and updated in place, so the next window of the same run
    // picks up where this one stopped.
    result.hypothesis = decoder->decodeWithTimings(frames->multiArrayValue(), encoderSequenceLength, audioFrames,
                                                   *models->decoder, *models->joint, decoderState, options, stopToken);
    result.encoderSequenceLength = encoderSequenceLength;
    return result;
}

}  // namespace sonavera
