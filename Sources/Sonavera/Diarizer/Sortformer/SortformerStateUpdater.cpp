/*
 * Advances the streaming state after each model run and shrinks the speaker cache when it
 * overflows. streamingUpdate slices the flat predictions into cache, FIFO, left-context, core and
 * right-context parts and appends the core frames to the FIFO. When the FIFO exceeds its length, a
 * block of its oldest frames moves into the cache, and silent ones feed a running silence mean. An
 * over-full cache is scored per speaker (getLogPredScores, disableLowScores, then two
 * boostTopKScores passes), cut to the spkcacheLen best picks by getTopKIndices, and rebuilt from
 * them, with silence slots filled from that mean. Scratch vectors are members, reused and swapped
 * with the state's buffers.
 */
#include "Sonavera/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
constexpr float ln2 = 0.6931472f;

// Builds "text required > available", e.g. shortfall("x: ", 968, 940) gives "x: 968 > 940".
std::string shortfall(const char* text, std::size_t required, std::size_t available) {
    return text + std::to_string(required) + " > " + std::to_string(available);
}

// Highest value first; on equal values the lower index.
bool ranksBefore(const std::pair<float, int>& a, const std::pair<float, int>& b) {
    // The index tie-break makes the order total, so partial_sort picks the same frames for equal
    // scores on every run.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config) : config_(config) {
    // The largest cache a compression sees: full cache plus one FIFO overflow.
    const auto frames = static_cast<std::size_t>(std::max(0, config.spkcacheLen + config.fifoLen + config.chunkLen +
                                                                 config.spkcacheSilFramesPerSpk));
    const auto S = static_cast<std::size_t>(std::max(config.numSpeakers, 0));
    scores_.reserve(frames * S);
    candidates_.reserve(frames * S);
    newCache_.reserve(frames * static_cast<std::size_t>(std::max(config.preEncoderDims, 0)));
    newPreds_.reserve(frames * S);
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int leftContext,
                                                              int rightContext) {
    StreamingUpdateResult result;
    streamingUpdate(state, chunk, preds, leftContext, rightContext, result);
    return result;
}

void SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                             std::span<const float> preds, int leftContext, int rightContext,
                                             StreamingUpdateResult& into) {
    // C and Q are the state's lengths before this update, which fix where each part sits in the
    // model output.
    const auto S = static_cast<std::size_t>(config_.numSpeakers);
    const auto D = static_cast<std::size_t>(config_.preEncoderDims);
    const auto C = static_cast<std::size_t>(state.spkcacheLength);
    const auto Q = static_cast<std::size_t>(state.fifoLength);
    const auto lc = static_cast<std::size_t>(std::max(leftContext, 0));
    const auto rc = static_cast<std::size_t>(std::max(rightContext, 0));

    // The FIFO's predictions are replaced by the model's newest view of those Q frames, found
    // right after the C cache frames, before new frames are appended.
    if (Q >= 1) {
        if (preds.size() < S * (C + Q)) {
            throw SortformerError(SortformerError::Case::insufficientPredsLength,
                                  shortfall("Not enough predictions for FIFO in streaming update: ", S * (C + Q),
                                            preds.size()));
        }
        const auto fresh = preds.subspan(S * C, S * Q);
        if (state.fifoPreds) {
            state.fifoPreds->assign(fresh.begin(), fresh.end());
        } else {
            state.fifoPreds.emplace(fresh.begin(), fresh.end());
        }
    }

    // Counts whole frames only; trailing floats short of a frame are ignored.
    const std::size_t T = chunk.size() / D;
    if (T < lc + rc) {  // no core frames at all: a contract breach of the model output
        throw SortformerError(SortformerError::Case::insufficientChunkLength,
                              shortfall("Not enough chunk embeddings for streaming update: ", (lc + rc) * D,
                                        chunk.size()));
    }
    // With S = 4, C = 188, Q = 40, lc = 1, K = 6 and rc = 7: a = 4 × 229 = 916, b = 940 and e =
    // 968, so confirmed holds 24 values and tentative 28.
    const std::size_t K = T - lc - rc;
    const std::size_t a = S * (C + Q + lc);
    const std::size_t b = a + S * K;
    const std::size_t e = b + S * rc;
    if (preds.size() < e) {
        // The message tells whether the core itself or only the right context is cut short.
        if (preds.size() >= b) {
            throw SortformerError(SortformerError::Case::insufficientPredsLength,
                                  shortfall("Not enough predictions for tentative predictions in streaming update: ",
                                            e, preds.size()));
        }
        throw SortformerError(SortformerError::Case::insufficientPredsLength,
                              shortfall("Not enough predictions for chunk in streaming update: ", b, preds.size()));
    }
    into.numSpeakers = config_.numSpeakers;
    // Core frames become confirmed predictions. Right-context frames are returned as tentative and
    // never stored in the state.
    into.confirmed.assign(preds.begin() + static_cast<std::ptrdiff_t>(a), preds.begin() + static_cast<std::ptrdiff_t>(b));
    into.tentative.assign(preds.begin() + static_cast<std::ptrdiff_t>(b), preds.begin() + static_cast<std::ptrdiff_t>(e));

    const auto core = chunk.subspan(lc * D, K * D);
    // Only the K core embeddings enter the FIFO, with their confirmed predictions; context frames
    // are not kept.
    state.fifo.insert(state.fifo.end(), core.begin(), core.end());
    state.fifoLength = static_cast<int>(Q + K);
    if (state.fifoPreds) {
        state.fifoPreds->insert(state.fifoPreds->end(), into.confirmed.begin(), into.confirmed.end());
    } else {
        state.fifoPreds.emplace(into.confirmed.begin(), into.confirmed.end());
    }

    // At or below FIFO capacity nothing moves to the cache.
    if (state.fifoLength <= config_.fifoLen) return;
    // At least spkcacheUpdatePeriod frames move at once, but never more than the FIFO holds:
    // fifoLen 40, fifoLength 46 and period 31 give min(46, max(6, 31)) = 31.
    const int pop = std::min(state.fifoLength,
                             std::max(state.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod));
    const auto popCount = static_cast<std::size_t>(pop);
    const std::span<const float> popEmbs(state.fifo.data(), popCount * D);
    // Clamped to the predictions present, in case fifoPreds holds fewer than pop frames.
    const std::span<const float> popPreds(state.fifoPreds->data(), std::min(popCount * S, state.fifoPreds->size()));
    updateSilenceProfile(state, popEmbs, popPreds, pop);

    state.spkcache.insert(state.spkcache.end(), popEmbs.begin(), popEmbs.end());
    state.spkcacheLength += pop;
    // While no cache predictions exist, popped predictions are not recorded here; they are built
    // below only when the cache first overflows.
    if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), popPreds.begin(), popPreds.end());
    if (state.spkcacheLength > config_.spkcacheLen) {
        // C is the cache length before this pop, so the first S × C output values belong exactly
        // to the frames already cached.
        if (!state.spkcachePreds) {
            // The cached frames' probabilities from this run's output, then the popped ones.
            auto& cachePreds = state.spkcachePreds.emplace();
            cachePreds.reserve(static_cast<std::size_t>(config_.spkcacheLen + config_.spkcacheUpdatePeriod) * S);
            cachePreds.assign(preds.begin(), preds.begin() + static_cast<std::ptrdiff_t>(S * C));
            cachePreds.insert(cachePreds.end(), popPreds.begin(), popPreds.end());
        }
        compressSpkcache(state);
    }

    // The FIFO is erased only now because popEmbs and popPreds view its own storage, and the
    // silence update, the cache append and the first-overflow copy all read them.
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(popCount * D));
    state.fifoPreds->erase(state.fifoPreds->begin(),
                           state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(popPreds.size()));
    state.fifoLength -= pop;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int frameCount) const {
    const auto S = static_cast<std::size_t>(config_.numSpeakers);
    const auto D = static_cast<std::size_t>(config_.preEncoderDims);
    // The mean is sized on first use; a vector already long enough is left as is.
    if (state.meanSilenceEmbedding.size() < D) state.meanSilenceEmbedding.resize(D, 0.0f);
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(frameCount, 0)); ++i) {
        float sum = 0;
        for (std::size_t s = 0; s < S && i * S + s < preds.size(); ++s) sum += preds[i * S + s];
        // A frame counts as silent when its speaker probabilities sum below silenceThreshold; a
        // NaN sum fails the test and is skipped.
        if (!(config_.silenceThreshold > sum)) continue;
        const auto n = static_cast<float>(state.silenceFrameCount);
        for (std::size_t j = 0; j < D && i * D + j < embs.size(); ++j) {
            float& mean = state.meanSilenceEmbedding[j];
            // A running mean that keeps no frames: with n = 3 earlier silent frames, mean 0.2 and
            // a new value 0.6, it becomes (0.6 + 0.6) / 4 = 0.3.
            mean = (mean * n + embs[i * D + j]) / (n + 1);
        }
        state.silenceFrameCount += 1;
    }
}

void SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int frameCount,
                                              std::vector<float>& scores) const {
    const auto S = static_cast<std::size_t>(config_.numSpeakers);
    const float theta = config_.predScoreThreshold;
    const auto frames = static_cast<std::size_t>(std::max(frameCount, 0));
    scores.resize(frames * S);
    // l1 is log(1 − p) with p clamped to [0, 1 − theta], so it never takes the log of 0.
    const auto l1 = [theta](float p) { return std::log1p(-std::min(std::max(p, 0.0f), 1.0f - theta)); };
    for (std::size_t f = 0; f < frames; ++f) {
        const float* row = preds.data() + f * S;
        float l1Sum = 0;
        for (std::size_t s = 0; s < S; ++s) l1Sum += l1(row[s]);
        for (std::size_t s = 0; s < S; ++s) {
            const float p = row[s];
            const float lp = std::log(std::min(std::max(p, theta), std::numeric_limits<float>::max()));
            // Apart from the clamps, this is log p plus log(1 − p) of every other speaker, plus
            // ln2. With theta 0.25 and p = (0.9, 0.1), l1 gives −1.386 and −0.105. Speaker 0
            // scores −0.105 + 1.386 + 0.693 − 1.491 ≈ 0.483. Speaker 1, whose p is raised to
            // theta, scores −1.386 + 0.105 + 0.693 − 1.491 ≈ −2.079.
            const float score = lp - l1(p) + ln2 + l1Sum;
            // A NaN probability (here or in another slot of the frame) ranks last.
            scores[f * S + s] = std::isnan(score) || std::isnan(p) ? minusInfinity : score;
        }
    }
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::span<float> scores, int frameCount,
                                              int minPosScores) const {
    const auto S = static_cast<std::size_t>(config_.numSpeakers);
    const auto frames = static_cast<std::size_t>(std::max(frameCount, 0));
    for (std::size_t s = 0; s < S; ++s) {
        int positives = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            // A positive frame for this speaker has probability above 0.5 and a score above 0.
            if (preds[f * S + s] > 0.5f && scores[f * S + s] > 0) ++positives;
        }
        for (std::size_t f = 0; f < frames; ++f) {
            float& score = scores[f * S + s];
            // Frames where this speaker is not above 0.5 (NaN included) are always dropped.
            // Non-positive scores are dropped only when the speaker has at least minPosScores
            // positive frames, so a speaker with few positives keeps its weaker frames.
            if (!(preds[f * S + s] > 0.5f)) {
                score = minusInfinity;
            } else if (score <= 0 && positives >= minPosScores) {
                score = minusInfinity;
            }
        }
    }
}

void SortformerStateUpdater::boostTopKScores(std::span<float> scores, int frameCount, int k, float boost) {
    const auto S = static_cast<std::size_t>(config_.numSpeakers);
    // A k below 1 boosts nothing.
    if (k < 1) return;
    for (std::size_t s = 0; s < S; ++s) {
        candidates_.clear();
        for (int f = 0; f < frameCount; ++f) {
            const float score = scores[static_cast<std::size_t>(f) * S + s];
            // Frames already at minus infinity are not candidates, so a boost never revives them.
            if (score != minusInfinity) candidates_.emplace_back(score, f);
        }
        // With fewer candidates than k, every candidate is boosted.
        const auto take = std::min(candidates_.size(), static_cast<std::size_t>(k));
        std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(take),
                          candidates_.end(), ranksBefore);
        for (std::size_t i = 0; i < take; ++i) {
            scores[static_cast<std::size_t>(candidates_[i].second) * S + s] += boost;
        }
    }
}

void SortformerStateUpdater::getTopKIndices(std::span<const float> scores, int frameCount, int k,
                                            std::vector<int>& indices, std::vector<bool>& isDisabled) {
    indices.clear();
    isDisabled.clear();
    if (k < 1) return;
    const int S = config_.numSpeakers;
    const int F = frameCount;
    candidates_.clear();
    for (int s = 0; s < S; ++s) {
        for (int f = 0; f < F; ++f) {
            // Scores are frame-major but the flat index is speaker-major, s × F + f. Sorting the
            // indices therefore groups slots by speaker, with frames in order within each speaker.
            // With F = 5, speaker 1 frame 2 is 7, and 7 % 5 gives back frame 2.
            candidates_.emplace_back(scores[static_cast<std::size_t>(f * S + s)], s * F + f);
        }
    }
    const auto m = std::min(candidates_.size(), static_cast<std::size_t>(k));
    std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(m), candidates_.end(),
                      ranksBefore);
    // Above every flat index, so empty slots sort last whatever the sizes.
    const int none = std::max(config_.maxIndex, F * S);
    indices.assign(static_cast<std::size_t>(k), none);
    for (std::size_t i = 0; i < m; ++i) {
        // Winners at minus infinity stay at none, as do slots beyond the candidate count.
        if (candidates_[i].first != minusInfinity) indices[i] = candidates_[i].second;
    }
    std::sort(indices.begin(), indices.end());
    isDisabled.assign(indices.size(), false);
    for (std::size_t j = 0; j < indices.size(); ++j) {
        if (indices[j] == none) {
            isDisabled[j] = true;
        } else {
            indices[j] %= F;
            // Frames from F − spkcacheSilFramesPerSpk on are the pseudo-frames appended by
            // compressSpkcache, so they take a slot but no real frame.
            if (indices[j] >= F - config_.spkcacheSilFramesPerSpk) isDisabled[j] = true;
        }
        if (isDisabled[j]) indices[j] = 0;
    }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) {
    if (!state.spkcachePreds) return;
    const int S = config_.numSpeakers;
    const auto D = static_cast<std::size_t>(config_.preEncoderDims);
    const int N = state.spkcacheLength;
    const int sil = config_.spkcacheSilFramesPerSpk;
    // The per-speaker share of real frames: spkcacheLen 188, 4 speakers and 3 silence frames give
    // 47 − 3 = 44. A rate of 0.75 then gives k = 33 after truncation.
    const int perSpk = config_.spkcacheLen / S - sil;
    const auto share = [perSpk](float rate) { return static_cast<int>(rate * static_cast<float>(perSpk)); };
    const int strongK = share(config_.strongBoostRate);
    const int weakK = share(config_.weakBoostRate);
    const int minPos = share(config_.minPosScoresRate);

    getLogPredScores(*state.spkcachePreds, N, scores_);
    disableLowScores(*state.spkcachePreds, scores_, N, minPos);
    // Frames at positions spkcacheLen and beyond are the newest, appended by this pop, and get
    // scoresBoostLatest added; minus infinity stays minus infinity.
    for (int f = config_.spkcacheLen; f < N; ++f) {
        for (int s = 0; s < S; ++s) scores_[static_cast<std::size_t>(f * S + s)] += config_.scoresBoostLatest;
    }
    if (S >= 1 && N >= 1) {
        // The strong pass runs first. Its frames then rank above every unboosted one, so with
        // weakK at least strongK the weak pass boosts them again along with the next best.
        if (strongK >= 1) boostTopKScores(scores_, N, std::min(N, strongK), 1.3862944f);
        if (weakK >= 1) boostTopKScores(scores_, N, std::min(N, weakK), ln2);
    }
    // Appends spkcacheSilFramesPerSpk pseudo-frames per speaker scored plus infinity. They rank
    // above every real frame, so they are picked first, and getTopKIndices then disables them.
    scores_.resize(static_cast<std::size_t>((N + sil) * S), std::numeric_limits<float>::infinity());
    getTopKIndices(scores_, N + sil, config_.spkcacheLen, indices_, disabled_);

    const auto slots = static_cast<std::size_t>(config_.spkcacheLen);
    const auto width = static_cast<std::size_t>(S);
    // Slots start zeroed, so a disabled slot keeps all-zero predictions, and embedding values
    // beyond the silence mean's length stay zero.
    newCache_.assign(slots * D, 0.0f);
    newPreds_.assign(slots * width, 0.0f);
    const std::size_t silenceValues = std::min(D, state.meanSilenceEmbedding.size());
    for (std::size_t j = 0; j < indices_.size(); ++j) {
        if (disabled_[j]) {
            std::copy_n(state.meanSilenceEmbedding.begin(), silenceValues, newCache_.begin() + static_cast<std::ptrdiff_t>(j * D));
            continue;
        }
        const auto f = static_cast<std::size_t>(indices_[j]);
        std::copy_n(state.spkcache.begin() + static_cast<std::ptrdiff_t>(f * D), D,
                    newCache_.begin() + static_cast<std::ptrdiff_t>(j * D));
        std::copy_n(state.spkcachePreds->begin() + static_cast<std::ptrdiff_t>(f * width), width,
                    newPreds_.begin() + static_cast<std::ptrdiff_t>(j * width));
    }
    // Swapping hands the old cache buffers back as scratch for the next compression instead of
    // freeing them.
    std::swap(state.spkcache, newCache_);
    std::swap(*state.spkcachePreds, newPreds_);
    // The cache length becomes spkcacheLen whether or not every slot found a real frame.
    state.spkcacheLength = config_.spkcacheLen;
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    // Elementwise logistic 1 / (1 + e^−x): 0 maps to 0.5, and large negative inputs approach 0.
    std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return out;
}

}  // namespace sonavera
