// Greedy transducer decoding of one chunk: the per-frame loop over the fused or separate
// decoder and joint networks, and the speculative path that scores K frames per joint call.

#include "Host/DSP/Float16.hpp"
#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManagerImpl.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sonavera {

using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using ArrayPtr = host::ml::MultiArrayPtr;

namespace {

// Caps the non-blank tokens one encoder frame may emit: decodeFrames stops after ten even if the
// network keeps predicting non-blank, and drainFrame allows one fewer because the speculative hit
// already emitted one on that frame.
constexpr int maxSymbolsPerFrame = 10;
// The width of one projected encoder row; every batch row in runSpeculativeBlankDecode is this
// many floats, and a projected output of any other width is refused before rows are copied.
constexpr std::int64_t projectedWidth = 640;
// Thrown when none of the four step paths in symbolStep has its models loaded.
const std::string noDecodePath = "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

// Up to five named inputs, looked up without building a map for every symbol step.
class StepFeatures : public host::ml::FeatureProvider {
public:
    // No bounds check is made, so callers add at most five entries: symbolStep adds four state
    // inputs plus one frame input, and the joint inputs add two.
    void add(std::string_view name, ArrayPtr array) { entries_[count_++] = {name, std::move(array)}; }
    // Names come back sorted alphabetically rather than in the order they were added.
    std::vector<std::string> featureNames() const override {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count_; ++i) names.emplace_back(entries_[i].first);
        std::sort(names.begin(), names.end());
        return names;
    }
    // A linear scan over at most five entries; if a name was added twice the first entry wins, and
    // an unknown name gives nullopt.
    std::optional<FeatureValue> featureValue(std::string_view name) const override {
        for (std::size_t i = 0; i < count_; ++i) {
            if (entries_[i].first == name) return FeatureValue(entries_[i].second);
        }
        return std::nullopt;
    }

private:
    std::array<std::pair<std::string_view, ArrayPtr>, 5> entries_;
    std::size_t count_ = 0;
};

// Returns the stored options when present, else one shared default-constructed instance; it is
// static so the returned reference outlives the call.
const host::ml::PredictionOptions& optionsOrDefault(const std::optional<host::ml::PredictionOptions>& options) {
    static const host::ml::PredictionOptions defaults;
    return options ? *options : defaults;
}

// The stored options of the B3+B1, triple-fused, merged, decoder and joint models.
using StepOptions = std::array<const std::optional<host::ml::PredictionOptions>*, 5>;

// The token one step chose, and the recurrent state the decoder produced for that step, which
// becomes the stream's state only if emit is called with it.
struct StepResult {
    std::int64_t token = 0;
    ArrayPtr h, c;
};

// The messages of one caller: the decode loop's or the speculative drain's.
struct StepMessages {
    const char* projected;
    const char* argmax;
    const char* merged;
    const char* decoder;
    const char* joint;
    // Whether the separate decoder and joint run with their stored options; the drain
    // runs them with default ones.
    bool storedLegacyOptions;
};

constexpr StepMessages loopMessages{"B3+B1 fused decoder_joint_noencproj failed", "Triple-fused decoder_joint_argmax failed",
                                    "Fused decoder_joint failed", "Decoder failed", "Joint failed", true};
constexpr StepMessages drainMessages{"Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed", "Drain decoder failed",
                                     "Drain joint failed", false};

// One symbol step on the first usable path; fails with the caller's messages.
StepResult symbolStep(const NemotronModelPtr& decoderJointNoEncProj, const NemotronModelPtr& decoderJointArgmax,
                      const NemotronModelPtr& decoderJoint, const NemotronModelPtr& decoder, const NemotronModelPtr& joint,
                      const ArrayPtr& token, const ArrayPtr& length, const ArrayPtr& h, const ArrayPtr& c,
                      const ArrayPtr& frame, const ArrayPtr& projected, const StepOptions& options,
                      const StepMessages& messages, host::ml::OutputFeatures& outputs,
                      host::ml::OutputFeatures& jointOutputs) {
    // The four decoder inputs are shared by every path; each branch below adds the encoder input
    // that its model expects.
    StepFeatures input;
    input.add("token", token);
    input.add("token_length", length);
    input.add("h_in", h);
    input.add("c_in", c);
    // Every path reads h_out and c_out from `outputs`, including the separate decoder path, where
    // the decoder rather than the joint writes them.
    const auto stateOf = [&](const char* message) {
        StepResult r;
        r.h = outputs.multiArray("h_out");
        r.c = outputs.multiArray("c_out");
        if (!r.h || !r.c) throw ASRError::processingFailed(message);
        return r;
    };
    // Turns a "logits" output into a token id via findMaxIndex, throwing with the given message
    // when the output is missing.
    const auto logitsToken = [&](const host::ml::OutputFeatures& from, const char* message) {
        const auto& logits = from.multiArray("logits");
        if (!logits) throw ASRError::processingFailed(message);
        return StreamingNemotronMultilingualAsrManager::findMaxIndex(*logits);
    };
    // Paths are tried in a fixed order. B3+B1 also needs a projected frame, which the callers
    // build only when a projected encoder output exists; without one the step falls through to the
    // next path even if this model is loaded.
    if (decoderJointNoEncProj && projected) {
        input.add("encoder_proj", projected);
        // options[0] holds the B3+B1 model's options, matching the order of StepOptions.
        decoderJointNoEncProj->prediction(input, optionsOrDefault(*options[0]), outputs);
        const auto& logits = outputs.multiArray("logits");
        if (!logits) throw ASRError::processingFailed(messages.projected);
        auto r = stateOf(messages.projected);
        r.token = StreamingNemotronMultilingualAsrManager::findMaxIndex(*logits);
        return r;
    }
    // The triple-fused model returns the chosen id as "token_id", so no argmax runs on the host.
    if (decoderJointArgmax) {
        input.add("encoder", frame);
        decoderJointArgmax->prediction(input, optionsOrDefault(*options[1]), outputs);
        const auto& id = outputs.multiArray("token_id");
        if (!id || id->count() < 1) throw ASRError::processingFailed(messages.argmax);
        auto r = stateOf(messages.argmax);
        // Only the first element is read, and it goes through a 32-bit cast before widening to the
        // 64-bit token.
        r.token = static_cast<std::int32_t>(id->number(0));
        return r;
    }
    if (decoderJoint) {
        input.add("encoder", frame);
        decoderJoint->prediction(input, optionsOrDefault(*options[2]), outputs);
        const auto token = logitsToken(outputs, messages.merged);
        auto r = stateOf(messages.merged);
        r.token = token;
        return r;
    }
    // The decoder writes into `outputs` and the joint into the separate `jointOutputs`. This keeps
    // the h and c already taken into r from being replaced by the joint call.
    if (decoder && joint) {
        // Default options for the separate decoder and joint when the caller is the drain, whose
        // messages turn stored options off.
        static const std::optional<host::ml::PredictionOptions> none;
        decoder->prediction(input, optionsOrDefault(messages.storedLegacyOptions ? *options[3] : none), outputs);
        const auto& decoderOut = outputs.multiArray("decoder_out");
        if (!decoderOut) throw ASRError::processingFailed(messages.decoder);
        auto r = stateOf(messages.decoder);
        StepFeatures jointInput;
        jointInput.add("encoder", frame);
        // The decoder output goes through sliceDecoderOutput before it becomes the joint's
        // "decoder" input.
        jointInput.add("decoder", StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(*decoderOut));
        joint->prediction(jointInput, optionsOrDefault(messages.storedLegacyOptions ? *options[4] : none), jointOutputs);
        r.token = logitsToken(jointOutputs, messages.joint);
        return r;
    }
    throw ASRError::processingFailed(noDecodePath);
}

}  // namespace

// newTokens belongs to the chunk and is appended without the lock. The stream-wide token list and
// detected language are shared, so they change only under mutex_. Updating currentToken, currentH
// and currentC is what makes the next step condition on this token.
void StreamingNemotronMultilingualAsrManager::emit(ChunkState& chunk, std::int64_t token, ArrayPtr h, ArrayPtr c) {
    chunk.newTokens.push_back(token);
    const std::lock_guard guard(mutex_);
    accumulatedTokenIds_.push_back(token);
    chunk.currentToken = static_cast<std::int32_t>(token);
    chunk.currentH = std::move(h);
    chunk.currentC = std::move(c);
    // Only the first language-tag token of the stream sets the language; later tags leave it
    // unchanged.
    if (config_.langTagTokenIds.contains(token) && !firstDetectedLanguage_) {
        // A tag's language as the tokenizer reads it; a tag without a piece names none.
        const std::int64_t ids[] = {token};
        firstDetectedLanguage_ = tokenizer_->decode(ids).detectedLanguage;
    }
}

namespace {

// The frame arrays of one frame: the manager's step buffers when they can hold the
// frame, new arrays otherwise, so a wider output never writes past a buffer.
ArrayPtr encoderFrame(const ArrayPtr& buffer, const MultiArray& encoded, std::int64_t t) {
    // The step buffer is reused only when it is contiguous float32 and holds at least as many
    // elements as axis 1 of the encoded output. Otherwise extractEncoderStep allocates a fresh
    // array for the frame.
    if (buffer && buffer->dataType() == MultiArrayDataType::float32 && buffer->isContiguous() &&
        encoded.shape()[1] <= buffer->count()) {
        StreamingNemotronMultilingualAsrManager::fillEncoderStep(*buffer, encoded, t);
        return buffer;
    }
    return StreamingNemotronMultilingualAsrManager::extractEncoderStep(encoded, t);
}

// Works like encoderFrame, but measures the projected output along axis 2.
ArrayPtr projectedFrame(const ArrayPtr& buffer, const MultiArray& encoderProj, std::int64_t t) {
    if (buffer && buffer->dataType() == MultiArrayDataType::float32 && buffer->isContiguous() &&
        encoderProj.shape()[2] <= buffer->count()) {
        StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(*buffer, encoderProj, t);
        return buffer;
    }
    return StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(encoderProj, t);
}

// Only element 0 is written, so callers pass one-element shapes such as {1, 1} or {1}.
ArrayPtr int32Array(const host::ml::Shape& shape, std::int32_t value) {
    auto array = MultiArray::make(shape, MultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

struct TokenInputs {
    ArrayPtr token, length;
};

// The decoder's "token" and "token_length" inputs: the reusable step buffers where they
// exist, fresh arrays where they do not or where fresh ones are asked for.
TokenInputs tokenInputs(const ArrayPtr& tokenBuffer, const ArrayPtr& lengthBuffer, std::int32_t token, bool fresh) {
    TokenInputs inputs;
    // Writing into the shared token buffer means every step reuses one array; the returned pointer
    // aliases it, so its value is whatever the latest call set.
    if (!fresh && tokenBuffer) {
        tokenBuffer->setNumber(0, token);
        inputs.token = tokenBuffer;
    } else {
        inputs.token = int32Array({1, 1}, token);
    }
    // The length buffer is never rewritten here because makeOptionsAndBuffers fills it with 1 when
    // it is made.
    inputs.length = !fresh && lengthBuffer ? lengthBuffer : int32Array({1}, 1);
    return inputs;
}

}  // namespace

// Greedy decoding: each frame emits symbols until the network predicts blank or ten have been
// emitted, then moves on. For example, tokens 17, 42, blank on frame 3 emit two tokens and
// continue at frame 4 with state advanced twice.
void StreamingNemotronMultilingualAsrManager::decodeFrames(ChunkState& chunk) {
    const StepOptions stepOptions{&decoderJointNoEncProjOptions_, &decoderJointArgmaxOptions_, &decoderJointOptions_,
                                  &decoderOptions_, &jointOptions_};
    const std::int64_t blank = config_.blankIdx;
    for (std::int64_t t = 0; t < chunk.numEncoderFrames; ++t) {
        const ArrayPtr frame = encoderFrame(encoderStepBuf_, *chunk.encoded, t);
        ArrayPtr projected;
        // A projected frame is built only when both the projected output and the B3+B1 model
        // exist, because only that path consumes it.
        if (chunk.encoderProj && decoderJointNoEncProj_) projected = projectedFrame(encoderProjStepBuf_, *chunk.encoderProj, t);
        // The variable is read on every frame, so setting it while a stream runs takes effect at
        // the next frame.
        const bool fresh = std::getenv("SONAVERA_DISABLE_TOKEN_PREALLOC") != nullptr;
        for (int symbols = 0; symbols < maxSymbolsPerFrame; ++symbols) {
            // The token input is rebuilt on each symbol from currentToken, which emit has just
            // advanced.
            const auto [token, length] = tokenInputs(tokenInputBuf_, tokenLenBuf_, chunk.currentToken, fresh);
            auto step = symbolStep(decoderJointNoEncProj_, decoderJointArgmax_, decoderJoint_, decoder_, joint_, token, length,
                                   chunk.currentH, chunk.currentC, frame, projected, stepOptions, loopMessages,
                                   chunk.outputs, chunk.jointOutputs);
            // On blank, emit is skipped, so the predictor state stays as it was and the next frame
            // starts from the last emitted token.
            if (step.token == blank) break;
            emit(chunk, step.token, std::move(step.h), std::move(step.c));
        }
    }
}

namespace {

// The token of row r of the batched logits: vectorised for contiguous 32-bit rows, else
// a scan where NaN never wins and a row without a finite maximum reads as blank.
std::int64_t rowToken(const MultiArray& logits, std::int64_t row, std::int64_t blank) {
    // The logits are read as [.., row, .., vocabulary]; only strides 1 and 3 are used, so index 0
    // is assumed on the other axes.
    const auto& shape = logits.shape();
    const auto& strides = logits.strides();
    const std::int64_t vocabulary = shape[3];
    const std::int64_t rowOffset = row * strides[1];
    // The fast path returns the plain maximum's index and has no blank fallback; every other
    // layout or type goes through the scalar scan.
    if (logits.dataType() == MultiArrayDataType::float32 && strides[3] == 1 && vocabulary > 0)
        return static_cast<std::int64_t>(
            host::dsp::maxWithIndex(logits.data<float>() + rowOffset, static_cast<std::size_t>(vocabulary)).index);
    std::int64_t candidate = blank;
    // Starting at the lowest finite float with a strict comparison means NaN and -inf never win.
    // For example, a row of [NaN, -inf, 2.0] yields 2, and a row that is all NaN yields blank.
    float best = -std::numeric_limits<float>::max();
    for (std::int64_t v = 0; v < vocabulary; ++v) {
        const std::int64_t offset = rowOffset + v * strides[3];
        float value = 0;
        if (logits.dataType() == MultiArrayDataType::float16) value = host::dsp::halfToFloat(logits.data<std::uint16_t>()[offset]);
        else if (logits.dataType() == MultiArrayDataType::float32) value = logits.data<float>()[offset];
        else value = static_cast<float>(logits.data<double>()[offset]);
        if (value > best) {
            best = value;
            candidate = v;
        }
    }
    return candidate;
}

}  // namespace

// The predictor state advances only when a token is emitted, so while frames stay blank one
// decoder output serves a whole window. The window's K frames are scored in one batched joint
// call. At the first non-blank row the token is emitted, that frame is drained with drainFrame,
// and scanning resumes at the next frame. For example, with K = 4 and 10 frames: an all-blank
// window 0–3 moves to t = 4; a hit at row 1 emits on frame 5, drains it, and continues at t = 6.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecode(ChunkState& chunk) {
    const std::int64_t k = jointNoEncProjBatchedK_;
    const std::int64_t blank = config_.blankIdx;
    // The reusable batch array is rebuilt only when K differs from its current row count.
    if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != k)
        encProjBatchReusable_ = MultiArray::make({1, k, projectedWidth}, MultiArrayDataType::float32);
    const ArrayPtr batch = encProjBatchReusable_;
    const ArrayPtr encoderProj = chunk.encoderProj;
    if (encoderProj->shape()[2] != projectedWidth)
        throw ASRError::processingFailed("Projected encoder output has width " + std::to_string(encoderProj->shape()[2]) +
                                         ", not 640");
    const std::int64_t frames = chunk.numEncoderFrames;
    // With zero frames the function returns before any model runs.
    if (frames < 1) return;
    const auto projStrides = encoderProj->strides();
    const auto projType = encoderProj->dataType();
    if (projType != MultiArrayDataType::float32 && projType != MultiArrayDataType::float16)
        throw ASRError::processingFailed("Projected encoder output is neither 16- nor 32-bit floats");
    float* rows = batch->data<float>();
    const NemotronModelPtr decoder = decoder_;
    const NemotronModelPtr jointBatched = jointNoEncProjBatched_;
    host::ml::OutputFeatures decoderOutputs;

    std::int64_t t = 0;
    while (t < frames) {
        const std::int64_t n = std::min(frames - t, k);
        // The reusable token buffers are always used here, whatever the token-preallocation
        // variable says.
        const auto [token, length] = tokenInputs(tokenInputBuf_, tokenLenBuf_, chunk.currentToken, false);
        StepFeatures decoderInput;
        decoderInput.add("token", token);
        decoderInput.add("token_length", length);
        decoderInput.add("h_in", chunk.currentH);
        decoderInput.add("c_in", chunk.currentC);
        // One decoder call per window is made on the current token, with the decoder's stored
        // options.
        decoder->prediction(decoderInput, optionsOrDefault(decoderOptions_), decoderOutputs);
        const auto& decoderOut = decoderOutputs.multiArray("decoder_out");
        // These h and c are committed through emit only if the window yields a token. After an
        // all-blank window they are dropped, matching the rule that blank does not advance the
        // predictor.
        ArrayPtr h = decoderOutputs.multiArray("h_out");
        ArrayPtr c = decoderOutputs.multiArray("c_out");
        if (!decoderOut || !h || !c) throw ASRError::processingFailed("Speculative decoder failed");
        const ArrayPtr decoderStep = sliceDecoderOutput(*decoderOut);

        // When the last window is short, the rows past n are zero-filled. The joint still sees K
        // rows, but the scan below reads only the first n.
        for (std::int64_t r = 0; r < k; ++r) {
            float* row = rows + r * projectedWidth;
            if (r >= n) {
                std::memset(row, 0, projectedWidth * sizeof(float));
                continue;
            }
            // The frame offset uses stride 1 and each feature uses stride 2. For example, frame 5
            // with a frame stride of 640 starts at element 3200.
            const std::int64_t base = (t + r) * projStrides[1];
            if (projType == MultiArrayDataType::float16) {
                const auto* source = encoderProj->data<std::uint16_t>();
                for (std::int64_t j = 0; j < projectedWidth; ++j) row[j] = host::dsp::halfToFloat(source[base + j * projStrides[2]]);
            } else if (projStrides[2] == 1) {
                std::memcpy(row, encoderProj->data<float>() + base, projectedWidth * sizeof(float));
            } else {
                const auto* source = encoderProj->data<float>();
                for (std::int64_t j = 0; j < projectedWidth; ++j) row[j] = source[base + j * projStrides[2]];
            }
        }
        StepFeatures jointInput;
        jointInput.add("encoder_proj", batch);
        jointInput.add("decoder", decoderStep);
        jointBatched->prediction(jointInput, optionsOrDefault(jointNoEncProjBatchedOptions_), chunk.jointOutputs);
        const auto& logits = chunk.jointOutputs.multiArray("logits");
        if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        // A network of another layout must not send the row reads outside the array.
        if (logits->shape().size() < 4 || logits->shape()[1] < n ||
            (logits->dataType() != MultiArrayDataType::float32 && logits->dataType() != MultiArrayDataType::float16 &&
             logits->dataType() != MultiArrayDataType::float64))
            throw ASRError::processingFailed("Speculative joint_noencproj_batched returned logits of shape " +
                                             host::ml::shapeText(logits->shape()));

        std::int64_t hitRow = -1;
        std::int64_t hitToken = blank;
        // The first non-blank row wins. Later rows are discarded because their frames must be
        // rescored with the state that follows the emitted token.
        for (std::int64_t r = 0; r < n; ++r) {
            const std::int64_t candidate = rowToken(*logits, r, blank);
            if (candidate != blank) {
                hitRow = r;
                hitToken = candidate;
                break;
            }
        }
        // An all-blank window is counted and skipped as a whole: t advances by n without emitting
        // anything.
        if (hitRow < 0) {
            {
                const std::lock_guard guard(mutex_);
                ++statistics_.specWindowsTotal;
                ++statistics_.specWindowsAllBlank;
            }
            t += n;
            continue;
        }
        {
            const std::lock_guard guard(mutex_);
            ++statistics_.specWindowsTotal;
            ++statistics_.specWindowsHitNonBlank;
        }
        // The decoder's h and c from this window become the stream's state together with the hit
        // token.
        emit(chunk, hitToken, std::move(h), std::move(c));
        // Frames before the hit row were blank under the same state, so the scan restarts at the
        // frame after the drained one.
        const std::int64_t frame = t + hitRow;
        drainFrame(chunk, frame);
        t = frame + 1;
    }
}

// Finishes the frame on which the speculative scan found a token, with the same path order as
// decodeFrames. The drain messages make the separate decoder and joint run with default options
// rather than stored ones.
void StreamingNemotronMultilingualAsrManager::drainFrame(ChunkState& chunk, std::int64_t frame) {
    const ArrayPtr encoderVector = encoderFrame(encoderStepBuf_, *chunk.encoded, frame);
    ArrayPtr projected;
    if (decoderJointNoEncProj_) projected = projectedFrame(encoderProjStepBuf_, *chunk.encoderProj, frame);
    const StepOptions options{&decoderJointNoEncProjOptions_, &decoderJointArgmaxOptions_, &decoderJointOptions_,
                              &decoderOptions_, &jointOptions_};
    const std::int64_t blank = config_.blankIdx;
    // Allows nine more steps, because the speculative hit already used one of the ten per frame;
    // the drain ends at the first blank.
    for (int steps = 0; steps < maxSymbolsPerFrame - 1; ++steps) {
        const auto [token, length] = tokenInputs(tokenInputBuf_, tokenLenBuf_, chunk.currentToken, false);
        // Without a fused model and without the bare joint there is no way to drain.
        if (!decoderJointNoEncProj_ && !decoderJointArgmax_ && !decoderJoint_ && !joint_)
            throw ASRError::processingFailed(noDecodePath);
        auto step = symbolStep(decoderJointNoEncProj_, decoderJointArgmax_, decoderJoint_, decoder_, joint_, token, length,
                               chunk.currentH, chunk.currentC, encoderVector, projected, options, drainMessages,
                               chunk.outputs, chunk.jointOutputs);
        if (step.token == blank) return;
        emit(chunk, step.token, std::move(step.h), std::move(step.c));
    }
}

}  // namespace sonavera
