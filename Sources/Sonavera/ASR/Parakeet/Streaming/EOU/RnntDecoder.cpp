/*
 * Runs greedy transducer decoding over one chunk of encoder frames. For each frame it feeds the
 * prediction model the last emitted token with the carried h/c state, then asks the joint model
 * for a single token id. Each prediction reuses the fixed targets and target-length arrays. The
 * hidden state, cell state and last token persist across calls until resetState, so consecutive
 * chunks decode as one stream.
 */
#include "Sonavera/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include "Sonavera/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingArrays.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <cstring>

namespace sonavera {

namespace {

using host::ml::DictionaryFeatureProvider;
using host::ml::FeatureValue;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

// Throws RnntDecoderError naming the output when the feature is absent or null, so every caller
// can dereference the result without a check.
const MultiArrayPtr& requiredOutput(const host::ml::OutputFeatures& output, std::string_view name) {
    const MultiArrayPtr& array = output.multiArray(name);
    if (!array) throw RnntDecoderError::missingOutput(std::string(name));
    return array;
}

}  // namespace

// The message is built first because `name` is then moved into the error.
RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
    std::string description = "RNNT decoder missing expected output: " + name;
    return RnntDecoderError(std::move(name), std::move(description));
}

RnntDecoder::RnntDecoder(std::shared_ptr<const host::ml::Model> decoderModel,
                         std::shared_ptr<const host::ml::Model> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
    // Each prediction decodes exactly one token, so `targets_` is [1, 1] and its length is fixed
    // at 1 once here.
    targets_ = host::ml::MultiArray::make({1, 1}, MultiArrayDataType::int32);
    targetLength_ = host::ml::MultiArray::make({1}, MultiArrayDataType::int32);
    targetLength_->data<std::int32_t>()[0] = 1;
    // Besides zeroing h and c, this makes blank the first token the prediction network sees.
    resetState();
}

void RnntDecoder::resetState() {
    // New arrays rather than zeroing in place: the old ones may be a network's outputs
    // that something else still reads.
    hState_ = EncoderCacheManager::createZeroArray({layers, 1, hiddenSize}, MultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray({layers, 1, hiddenSize}, MultiArrayDataType::float32);
    lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const host::ml::MultiArray& encoderOutput,
                                                     std::int64_t /*timeOffset*/, std::int64_t skipFrames,
                                                     std::optional<std::int64_t> validOutLen) {
    DecodeResult result;
    StreamingArrays::requireFrames(encoderOutput, "Encoder output");
    const std::int64_t frames = encoderOutput.shape()[2];
    // For example, 8 encoder frames with validOutLen 4 give end 4, and validOutLen 20 is clamped
    // to 8.
    const std::int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
    // Nothing to decode: the result is empty with eouDetected false, and the decoder state is left
    // untouched.
    if (skipFrames >= end) return result;

    auto frameVector = host::ml::MultiArray::make({1, encoderOutput.shape()[1], 1}, MultiArrayDataType::float32);
    // A negative skipFrames is treated as 0.
    for (std::int64_t t = std::max<std::int64_t>(skipFrames, 0); t < end; ++t) {
        StreamingArrays::copyColumn(encoderOutput, t, *frameVector);
        // If both tries emit non-blank tokens, decoding moves to the next frame without ever
        // seeing blank.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            targets_->data<std::int32_t>()[0] = lastToken_;
            const DictionaryFeatureProvider decoderInput({{"targets", FeatureValue(targets_)},
                                                          {"target_length", FeatureValue(targetLength_)},
                                                          {"h_in", FeatureValue(hState_)},
                                                          {"c_in", FeatureValue(cState_)}});
            const host::ml::OutputFeatures decoded = decoderModel_->prediction(decoderInput);
            MultiArrayPtr step = requiredOutput(decoded, "decoder");
            // A prediction network that returns several time steps is read at its last one.
            if (step->shape().size() == 3 && step->shape()[2] >= 2) {
                StreamingArrays::requireFrames(*step, "Decoder output");
                step = StreamingArrays::column(*step, step->shape()[2] - 1);
            }
            const DictionaryFeatureProvider jointInput(
                {{"encoder_step", FeatureValue(frameVector)}, {"decoder_step", FeatureValue(step)}});
            const host::ml::OutputFeatures joined = jointModel_->prediction(jointInput);
            const MultiArrayPtr& tokenArray = requiredOutput(joined, "token_id");
            if (tokenArray->count() < 1) throw ASRError::processingFailed("Joint network returned no token_id");
            const double token = tokenArray->number(0);
            // Rejects NaN (both comparisons fail), negatives, values above the int32 maximum and
            // fractions. For example, 3.5 casts to 3, which differs from 3.5, so it throws.
            if (!(token >= 0 && token <= 2147483647.0) || token != static_cast<double>(static_cast<std::int32_t>(token))) {
                throw ASRError::processingFailed("Joint network returned token_id " + std::to_string(token));
            }

            // Tested before blank, so the end-of-utterance id wins even if it equals nothing else.
            // Tokens emitted earlier in the chunk are kept, the remaining frames are skipped, and
            // the state is not advanced past the last real token.
            if (token == eouId) {
                result.eouDetected = true;
                return result;
            }
            // On blank the state and last token stay as they were and this step's decoder outputs
            // are discarded. The next frame's first prediction therefore repeats the same input.
            if (token == blankId) break;
            // The new states are required only when a token is emitted, so a model may omit them
            // on steps that end in blank.
            const MultiArrayPtr& h = requiredOutput(decoded, "h_out");
            const MultiArrayPtr& c = requiredOutput(decoded, "c_out");
            result.tokenIds.push_back(static_cast<std::int64_t>(token));
            result.tokenFrames.push_back(t);
            lastToken_ = static_cast<std::int32_t>(token);
            // The state changes only after an emitted token, keeping h/c, lastToken_ and tokenIds
            // consistent with each other.
            hState_ = h;
            cState_ = c;
        }
    }
    return result;
}

}  // namespace sonavera
