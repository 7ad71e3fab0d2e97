/*
 * Greedy token-and-duration decoding of one chunk's encoder frames. For each step the joint model
 * picks a token and a duration class. A blank moves time on by at least one frame without running
 * the decoder model. Each emitted token is fed to the decoder model, whose hidden and cell state
 * live in the caller's TdtDecoderState. When a language is given, rules may swap the joint's pick
 * for another of its top-k candidates. On the last chunk a short flush probes the final frames;
 * otherwise the overshoot past the usable frames, the last fed token and the cached decoder output
 * stay in the state for the next call.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace sonavera {

namespace {

using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

// On overflow the result sticks at the int64 limit in b's direction, so INT64_MAX + 1 stays
// INT64_MAX.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// a - b can overflow upward only when b is negative, so that case saturates at the maximum and
// every other overflow at the minimum.
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

// How far a probability may stray past 0 or 1 by rounding (a half-float softmax) before
// it is taken for a network that gives no probability.
constexpr float probabilitySlack = 0.01f;

// Non-finite and negative values become 0 and values above 1 become 1; a joint probability of
// 1.004, within the slack, is stored as 1.
float limitProbability(float probability) {
    if (!std::isfinite(probability)) return 0;
    const float limited = std::min(probability, 1.0f);
    return (limited < 0 || std::isnan(limited)) ? 0 : limited;
}

// Removes every occurrence of the word-boundary mark and keeps the rest of the piece byte for
// byte.
std::string stripWordBoundaries(std::string_view piece) {
    std::string text;
    text.reserve(piece.size());
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.substr(i, mark.size()) == mark) {
            i += mark.size();
        } else {
            text += piece[i++];
        }
    }
    return text;
}

// An id outside int's range cannot be a vocabulary key and gives null, as does an unknown id.
const std::string* piece(const TokenVocabulary& vocabulary, std::int64_t id) {
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return nullptr;
    auto found = vocabulary.find(static_cast<int>(id));
    return found == vocabulary.end() ? nullptr : &found->second;
}

// A piece made only of word-boundary marks fits every script.
bool fitsScript(const std::string& text, Script script) {
    const std::string stripped = stripWordBoundaries(text);
    return stripped.empty() || TokenLanguageFilter::matches(stripped, script);
}

// The decoder model's four inputs over fixed arrays.
class DecoderInputProvider final : public host::ml::FeatureProvider {
public:
    // Holds a reference to the state, so h_in and c_in hand out whatever arrays the state holds at
    // call time; the state must outlive the provider.
    DecoderInputProvider(MultiArrayPtr targets, MultiArrayPtr targetLength, const TdtDecoderState& state)
        : targets_(std::move(targets)), targetLength_(std::move(targetLength)), state_(state) {}
    std::vector<std::string> featureNames() const override { return {"c_in", "h_in", "target_length", "targets"}; }
    std::optional<host::ml::FeatureValue> featureValue(std::string_view name) const override {
        if (name == "targets") return host::ml::FeatureValue(targets_);
        if (name == "target_length") return host::ml::FeatureValue(targetLength_);
        if (name == "h_in") return host::ml::FeatureValue(state_.hiddenState);
        if (name == "c_in") return host::ml::FeatureValue(state_.cellState);
        return std::nullopt;
    }

private:
    MultiArrayPtr targets_;
    MultiArrayPtr targetLength_;
    const TdtDecoderState& state_;
};

// The hypothesis starts with no tokens and a copy of the state that shares its arrays.
TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

bool isPunctuation(std::int64_t token) {
    const auto& tokens = ASRConstants::punctuationTokens;
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace

// Built once on first use and shared by every caller.
const std::set<std::int64_t>& TdtDecoderV3::englishBlocklistIds() {
    static const std::set<std::int64_t> ids = {
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

// Throws processingFailed with the caller's message when the key is absent or holds no
// multi-array.
MultiArrayPtr TdtDecoderV3::extractFeatureValue(const host::ml::FeatureProvider& provider, std::string_view key,
                                                std::string_view errorMessage) {
    auto value = provider.featureValue(key);
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(std::string(errorMessage));
    return value->multiArrayValue();
}

// Label and score stay as they are unless all of these hold: a language, a vocabulary, and
// non-empty top-k ids and logits are present; the label is not blank; and the label's known piece,
// without word boundaries, is non-empty and outside the language's script. Then
// TokenLanguageFilter picks among the top-k. If it finds nothing the original pick stands;
// otherwise its probability is clamped into 0 to 1.
void TdtDecoderV3::tokenLanguageFilter(std::int64_t& label, float& score,
                                       const std::optional<std::vector<std::int64_t>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const TokenVocabulary* vocabulary,
                                       std::int64_t blankId) {
    if (label == blankId || !language || vocabulary == nullptr || !topKIds || !topKLogits || topKIds->empty() ||
        vocabulary->empty()) {
        return;
    }
    const std::string* labelPiece = piece(*vocabulary, label);
    if (labelPiece == nullptr) return;
    const std::string stripped = stripWordBoundaries(*labelPiece);
    const Script wanted = script(*language);
    if (stripped.empty() || TokenLanguageFilter::matches(stripped, wanted)) return;
    // Ids beyond the vocabulary's key range can never qualify; they keep their place.
    std::vector<int> ids;
    ids.reserve(topKIds->size());
    for (std::int64_t id : *topKIds) {
        ids.push_back(id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()
                          ? std::numeric_limits<int>::min()
                          : static_cast<int>(id));
    }
    auto choice = TokenLanguageFilter::filterTopK(ids, *topKLogits, *vocabulary, wanted);
    if (!choice) return;
    label = choice->tokenId;
    score = limitProbability(choice->probability);
}

// Acts only on a non-blank label in the blocklist. It takes the highest-logit candidate that is
// neither blank nor blocked and whose piece fits the Latin script, scanning only as far as the
// shorter list. The score is that candidate's softmax share over all logits: for logits 2, 1, 0
// with the second chosen, e^-1 / (1 + e^-1 + e^-2) is about 0.245. With no candidate, label and
// score stay.
void TdtDecoderV3::applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                         const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                         std::int64_t blankId) {
    const auto& blocked = englishBlocklistIds();
    if (label == blankId || !blocked.contains(label) || topKIds.empty() || topKLogits.empty()) return;
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = topKIds[i];
        if (id == blankId || blocked.contains(id)) continue;
        const std::string* text = piece(vocabulary, id);
        if (text == nullptr || !fitsScript(*text, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    // Subtracting the largest logit keeps exp from overflowing without changing the ratio.
    const float maximum = *std::max_element(topKLogits.begin(), topKLogits.end());
    float sum = 0;
    for (float logit : topKLogits) sum += std::exp(logit - maximum);
    label = topKIds[*best];
    score = sum > 0 ? std::exp(topKLogits[*best] - maximum) / sum : 0;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArrayPtr& encoderOutput, std::int64_t encoderSequenceLength,
                                              std::int64_t actualAudioFrames, const host::ml::Model& decoderModel,
                                              const host::ml::Model& jointModel, TdtDecoderState& state,
                                              const TdtDecodeOptions& options, std::stop_token stopToken) {
    // Fewer than two encoder frames decode nothing and leave the state as it was.
    if (encoderSequenceLength < 2) return emptyHypothesis(state);
    if (!encoderOutput) throw ASRError::processingFailed("Invalid encoder output");
    const TdtConfig& tdt = config_.tdtConfig;
    const std::int64_t blankId = tdt.blankId;
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);

    // Frames beyond actualAudioFrames are never decoded; lastUsable is the last frame the main
    // loop reads.
    const std::int64_t usable = std::min(actualAudioFrames, encoderSequenceLength);
    const std::int64_t lastUsable = usable - 1;
    std::int64_t t = 0;
    // Start frame, from the first rule that applies: an explicit override; with no carried jump,
    // the context adjustment; when the jump and the adjustment are both zero, frame 25; otherwise
    // jump plus adjustment, floored at 0. Example: a jump of 2 and an adjustment of 10 start at
    // frame 12.
    if (options.initialTimeIndexOverride) {
        t = *options.initialTimeIndexOverride;
    } else if (!state.timeJump) {
        t = options.contextFrameAdjustment;
    } else if (*state.timeJump == 0 && options.contextFrameAdjustment == 0) {
        t = 25;
    } else {
        t = std::max<std::int64_t>(0, saturatingAdd(*state.timeJump, options.contextFrameAdjustment));
    }
    // A start at or past the usable end decodes nothing and leaves the state, carried jump
    // included, untouched.
    if (t >= usable) return emptyHypothesis(state);

    using host::ml::MultiArrayDataType;
    // The model input and output arrays are made once per call and refilled at every step.
    const auto encoderStep =
        ANEMemoryUtils::createAlignedArray({1, config_.encoderHiddenSize, 1}, MultiArrayDataType::float32, true);
    const auto decoderStep = ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1},
                                                                MultiArrayDataType::float32, true);
    const ReusableJointInputProvider jointInputs(encoderStep, decoderStep);
    const auto targets = ANEMemoryUtils::createAlignedArray({1, 1}, MultiArrayDataType::int32, true);
    const auto targetLength = ANEMemoryUtils::createAlignedArray({1}, MultiArrayDataType::int32, true);
    targetLength->data<std::int32_t>()[0] = 1;
    const auto tokenIdBacking = ANEMemoryUtils::createAlignedArray({1, 1, 1}, MultiArrayDataType::int32, true);
    const auto tokenProbBacking = ANEMemoryUtils::createAlignedArray({1, 1, 1}, MultiArrayDataType::float32, true);
    const auto durationBacking = ANEMemoryUtils::createAlignedArray({1, 1, 1}, MultiArrayDataType::int32, true);
    float* encoderDest = encoderStep->data<float>();
    const std::int64_t encoderDestStride = encoderStep->strides()[1];
    const DecoderInputProvider decoderInputs(targets, targetLength, state);
    // Top-k candidates are requested only when a language is set, the only case in which
    // applyRules reads them.
    const bool wantTopK = options.language.has_value();

    TdtHypothesis hypothesis = emptyHypothesis(state);
    std::optional<std::int64_t> lastFed;

    // Feeds a token to the decoder model: its next hidden and cell state go into the
    // state's own arrays, its output becomes the state's cached output.
    const auto feed = [&](std::int64_t token) {
        // Token ids must fit the int32 target array; a larger one throws instead of being
        // truncated.
        if (token < std::numeric_limits<std::int32_t>::min() || token > std::numeric_limits<std::int32_t>::max()) {
            throw ASRError::processingFailed("Token id out of range: " + std::to_string(token));
        }
        targets->data<std::int32_t>()[0] = static_cast<std::int32_t>(token);
        // The state's own arrays go along as output backings, so update finds the new state
        // already in place or copies a same-shaped result in.
        const auto& outputs = modelInference_.runDecoder(decoderModel, decoderInputs, state.hiddenState, state.cellState);
        auto output = extractFeatureValue(outputs, "decoder", "Invalid decoder output");
        // A NaN here would make the joint name the same token on every frame.
        if (auto text = nonFiniteOutputText("TDT decoder", decoderModel, "decoder", *output))
            throw ASRError::processingFailed(*text);
        state.update(outputs);
        state.predictorOutput = std::move(output);
    };
    const auto joint = [&](std::int64_t frame) {
        TdtJointDecision decision =
            modelInference_.runJointPrepared(frames, frame, *decoderStep, jointModel, *encoderStep, encoderDest,
                                             encoderDestStride, jointInputs, tokenIdBacking, tokenProbBacking,
                                             durationBacking, wantTopK);
        // Ids past the blank have no piece: the text would drop them, or the decoder model
        // fail on them under its own name.
        if (decision.token < 0 || decision.token > blankId)
            throw ASRError::processingFailed(modelOutputMismatchText(
                "TDT joint", jointModel, "token_id", "token id " + std::to_string(decision.token),
                "0 to " + std::to_string(blankId) + " (the vocabulary's " + std::to_string(blankId) +
                    " tokens and the blank, " + std::to_string(blankId) + ")"));
        // The probability becomes the token's confidence, and the transcript's: a NaN would
        // read as the lowest confidence, 7.5 as certainty. Rounding past 1 is clamped.
        if (!(decision.probability >= -probabilitySlack && decision.probability <= 1.0f + probabilitySlack))
            throw ASRError::processingFailed(modelOutputMismatchText(
                "TDT joint", jointModel, "token_prob", host::Text::swiftDescription(decision.probability),
                "a probability from 0 to 1"));
        if (decision.topKLogits) {
            if (auto text = nonFiniteOutputText("TDT joint", jointModel, "top_k_logits", *decision.topKLogits))
                throw ASRError::processingFailed(*text);
        }
        return decision;
    };
    // The decoder model runs only when no cached output exists; otherwise the output cached for
    // the last fed token is reused.
    const auto prepareDecoderStep = [&](std::int64_t label) {
        if (!state.predictorOutput) feed(label);
        TdtModelInference::normalizeDecoderProjection(*state.predictorOutput, decoderStep);
    };
    // Applies the language filter first, then, for Latin-script languages other than English, the
    // blocklist. Both may swap the token and its score, but neither touches the duration.
    const auto applyRules = [&](TdtJointDecision& decision, std::int64_t& token, float& score) {
        if (!options.language) return;
        tokenLanguageFilter(token, score, decision.topKIds, decision.topKLogits, options.language, options.vocabulary,
                            blankId);
        if (script(*options.language) == Script::latin && *options.language != Language::english && decision.topKIds &&
            decision.topKLogits && options.vocabulary != nullptr) {
            applyEnglishBlocklist(token, score, *decision.topKIds, *decision.topKLogits, *options.vocabulary, blankId);
        }
    };
    // Tokens before emitTokensAfterGlobalFrame are left out of the hypothesis. The caller still
    // feeds them to the decoder and counts them toward maxTokensPerChunk.
    const auto append = [&](std::int64_t token, float score, std::int64_t globalFrame, std::int64_t duration) {
        if (options.emitTokensAfterGlobalFrame && globalFrame < *options.emitTokensAfterGlobalFrame) return;
        hypothesis.ySequence.push_back(token);
        hypothesis.score += score;
        hypothesis.tokenConfidences.push_back(score);
        hypothesis.timestamps.push_back(globalFrame);
        hypothesis.tokenDurations.push_back(duration);
    };

    // A state with neither a last token nor a cached output is fresh: its arrays are reset and the
    // decoder is primed with blank. The hypothesis keeps that primed state without the cached
    // output.
    if (!state.lastToken && !state.predictorOutput) {
        reset(*state.hiddenState, 0);
        reset(*state.cellState, 0);
        feed(blankId);
        hypothesis.decState = state;
        hypothesis.decState->predictorOutput.reset();
    }

    // The decoder's label carries over from the previous call's last token; a fresh state starts
    // from blank.
    std::int64_t label = state.lastToken.value_or(blankId);
    std::int64_t next = t;
    std::int64_t emissions = 0;
    std::int64_t frameSymbols = 0;
    std::int64_t lastEmissionFrame = -1;
    while (next < usable) {
        t = next;
        host::throwIfStopRequested(stopToken);
        prepareDecoderStep(label);
        TdtJointDecision decision = joint(std::min(t, lastUsable));
        std::int64_t token = decision.token;
        float score = limitProbability(decision.probability);
        applyRules(decision, token, score);
        std::int64_t duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
        // A second non-blank token with duration 0 on the frame that just emitted is moved on by
        // one frame.
        if (token != blankId && duration == 0 && t == lastEmissionFrame && frameSymbols > 0) duration = 1;
        // A blank always moves at least one frame, so blanks cannot stall the loop; a token with
        // duration 0 stays on its frame.
        std::int64_t advance = token == blankId ? std::max<std::int64_t>(duration, 1) : duration;
        next = saturatingAdd(t, advance);
        bool active = next < usable;
        // Runs of blanks are skipped with joint calls alone; the label and decoder step stay as
        // they were.
        while (active && token == blankId) {
            host::throwIfStopRequested(stopToken);
            t = next;
            decision = joint(std::min(lastUsable, next));
            token = decision.token;
            score = limitProbability(decision.probability);
            applyRules(decision, token, score);
            duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            advance = token == blankId ? std::max<std::int64_t>(duration, 1) : duration;
            next = saturatingAdd(t, advance);
            active = next < usable;
        }
        // A decision whose advance reaches the usable end is not emitted here, even a real token,
        // and that next value ends the loop.
        if (!active || token == blankId) continue;
        ++emissions;
        // Checked before appending, so the token past maxTokensPerChunk is neither emitted nor
        // fed. With the default of 150, the main loop emits at most 150 tokens, and next may stop
        // short of usable.
        if (emissions > tdt.maxTokensPerChunk) break;
        // The timestamp is the chunk frame shifted by globalFrameOffset; the stored duration is
        // the advance actually taken.
        append(token, score, saturatingAdd(options.globalFrameOffset, t), advance);
        hypothesis.lastToken = token;
        label = token;
        feed(token);
        lastFed = token;
        hypothesis.decState = state;
        // Counts symbols emitted on one frame; reaching maxSymbolsPerStep adds one frame to next,
        // capped at lastUsable. With maxSymbolsPerStep of 1 or less, that push happens after every
        // emission.
        if (t == lastEmissionFrame) {
            ++frameSymbols;
            if (frameSymbols >= tdt.maxSymbolsPerStep) {
                next = std::min(lastUsable, saturatingAdd(next, 1));
                frameSymbols = 0;
                lastEmissionFrame = -1;
            }
        } else if (tdt.maxSymbolsPerStep > 1) {
            frameSymbols = 1;
            lastEmissionFrame = t;
        } else {
            next = std::min(lastUsable, saturatingAdd(next, 1));
            frameSymbols = 0;
            lastEmissionFrame = -1;
        }
    }

    // Last chunk only: up to maxSymbolsPerStep probes, stopping after consecutiveBlankLimit blanks
    // in a row. The probed frame cycles through the flush position, the last usable frame and the
    // one before it, clamped to the encoder's last frame. Language rules are not applied here.
    if (options.isLastChunk) {
        std::int64_t flushTime = next;
        std::int64_t blankRun = 0;
        const std::int64_t lastFrame = frames.count - 1;
        for (std::int64_t step = 0; step < tdt.maxSymbolsPerStep; ++step) {
            if (blankRun >= tdt.consecutiveBlankLimit) break;
            host::throwIfStopRequested(stopToken);
            prepareDecoderStep(label);
            const std::int64_t candidates[3] = {flushTime, lastUsable, std::max<std::int64_t>(usable - 2, 0)};
            const TdtJointDecision decision = joint(std::min(candidates[step % 3], lastFrame));
            const float score = limitProbability(decision.probability);
            const std::int64_t duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (decision.token == blankId) {
                ++blankRun;
            } else {
                // Flush tokens are stamped at the flush position, capped at the last usable frame.
                append(decision.token, score, saturatingAdd(options.globalFrameOffset, std::min(lastUsable, flushTime)),
                       duration);
                hypothesis.lastToken = decision.token;
                label = decision.token;
                feed(decision.token);
                lastFed = decision.token;
                hypothesis.decState = state;
                blankRun = 0;
            }
            // The flush position moves at least one frame per probe and stops at usable, so later
            // probes repeat the end frames.
            flushTime = std::min(usable, saturatingAdd(flushTime, std::max<std::int64_t>(duration, 1)));
        }
        // The last chunk leaves no cached output behind.
        state.predictorOutput.reset();
    }

    // A call that feeds no token keeps the previous last token.
    if (lastFed) state.lastToken = lastFed;
    // After punctuation the cached output is dropped, so the next call's first step runs the
    // decoder on that token again before the joint.
    if (state.lastToken && isPunctuation(*state.lastToken)) state.predictorOutput.reset();
    if (options.isLastChunk) {
        state.timeJump.reset();
    } else {
        // Carries the overshoot past the usable frames into the next call's start: next 127 with
        // 125 usable frames carries 2. The value is negative when the token cap ended the loop
        // early.
        state.timeJump = saturatingSubtract(next, usable);
    }
    // The returned hypothesis holds a copy of the state that shares the caller's arrays.
    hypothesis.decState = state;
    return hypothesis;
}

}  // namespace sonavera
