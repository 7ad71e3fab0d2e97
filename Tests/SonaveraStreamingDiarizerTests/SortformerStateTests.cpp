/*
 * Unit tests for the Sortformer building blocks below the diarizer. They cover the configuration
 * presets and how make() corrects its arguments, and the mel spectrogram and chunk loader on a
 * whole recording. They also cover the state updater's FIFO, cache, silence profile, error
 * messages and cache compression. Compression is checked over random predictions against
 * referenceSlots, a direct double-precision reading of the scoring rules. makeStep builds
 * embeddings whose rows carry their running number, so a test can tell from the first value of a
 * row which frame landed where.
 */
#include "Sonavera/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Sonavera/Shared/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

TEST(SortformerConfig, PresetsCorrectionsAndDerivedSizes) {
    EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
    EXPECT_EQ(SortformerConfig::defaultConfig().modelVariant, ModelNames::Sortformer::Variant::fastV2_1);
    EXPECT_FLOAT_EQ(SortformerConfig::defaultConfig().frameDurationSeconds(), 0.08f);
    EXPECT_EQ(SortformerConfig::defaultConfig().chunkMelFrames(), 112);
    EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
    EXPECT_EQ(SortformerConfig::highContextV2().coreFrames(), 2720);
    EXPECT_EQ(SortformerConfig::balancedV2_1().fifoLen, 188);
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));

    struct Case {
        int chunkLen, fifoLen, spkcacheLen, period, silence;
        int expectChunk, expectCache, expectPeriod;
    };
    // Each case gives the input chunkLen, fifoLen, spkcacheLen, period and silence frames per
    // speaker, then the corrected chunkLen, cache length and period. A chunkLen of 0 is raised to
    // 1, and 60 silence frames per speaker raise the cache from 188 to 244. A period of 500 is
    // lowered to 46 (fifoLen 40 + chunkLen 6), and a period of 2 is raised to 6 (chunkLen).
    const Case cases[] = {
        {0, 40, 188, 31, 3, 1, 188, 31},
        {6, 40, 188, 31, 60, 6, 244, 31},
        {6, 40, 188, 500, 3, 6, 188, 46},
        {6, 40, 188, 2, 3, 6, 188, 6},
    };
    for (const auto& c : cases) {
        const auto config = SortformerConfig::make(std::nullopt, c.chunkLen, 1, 7, c.fifoLen, c.spkcacheLen, c.period,
                                                   0.2f, c.silence, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
        EXPECT_EQ(config.chunkLen, c.expectChunk);
        EXPECT_EQ(config.spkcacheLen, c.expectCache);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.expectPeriod);
        // Built from raw numbers, the config names no model variant.
        EXPECT_FALSE(config.modelVariant);
    }
    // -1 in the argument after chunkLen is refused.
    EXPECT_THROW(SortformerConfig::make(std::nullopt, 6, -1, 7, 40, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f,
                                        false),
                 std::invalid_argument);
    // So is the largest int as chunkLen.
    EXPECT_THROW(SortformerConfig::make(std::nullopt, std::numeric_limits<int>::max(), 1, 7, 40, 188, 31, 0.2f, 3,
                                        0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false),
                 std::invalid_argument);
}

TEST(SortformerFeatures, MelFramesAndChunksOfAWholeRecording) {
    auto mel = makeSortformerMelSpectrogram();
    // Empty audio still yields one all-zero frame of 128 bands, with a valid length of 0.
    const auto empty = mel->computeFlatTransposed({});
    EXPECT_EQ(empty.mel, std::vector<float>(128, 0.0f));
    EXPECT_EQ(empty.melLength, 0);
    EXPECT_EQ(empty.numFrames, 1);
    const std::vector<float> short400(400, 0.1f);
    // 400 samples give 4 valid frames.
    EXPECT_EQ(mel->computeFlatTransposed(short400).melLength, 4);
    const auto padded = mel->computeFlatTransposed(short400, 0, AudioMelSpectrogram::PaddingMode::center, 8);
    EXPECT_NEAR(padded.mel[7 * 128 + 5], std::log(5.9604645e-8f), 1e-4);  // ≈ −16.6355
    EXPECT_NEAR(padded.mel[7 * 128 + 5], -16.6355f, 1e-3);

    // About 10 s of seeded Gaussian noise, so the counts repeat: 1000 feature frames in 19 chunks.
    std::vector<float> audio(159728);
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0, 0.1f);
    for (float& s : audio) s = noise(random);
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audio);
    EXPECT_EQ(loader.featLength, 1000);
    EXPECT_EQ(loader.numChunks, 19);
    int chunks = 0;
    while (auto chunk = loader.next()) {
        // The first chunk has 104 frames and left offset 0; every later chunk has 112 frames with
        // 8 on the left; every chunk has 56 on the right.
        EXPECT_EQ(chunk->chunkLength, chunks == 0 ? 104 : 112);
        EXPECT_EQ(chunk->chunkFeatures.size(), static_cast<std::size_t>(chunk->chunkLength) * 128);
        EXPECT_EQ(chunk->leftOffset, chunks == 0 ? 0 : 8);
        EXPECT_EQ(chunk->rightOffset, 56);
        ++chunks;
    }
    EXPECT_EQ(chunks, 19);
    EXPECT_FALSE(loader.next());
    // One second is not enough for even the first chunk, so the loader yields none.
    EXPECT_FALSE(SortformerFeatureLoader(SortformerConfig::defaultConfig(), std::vector<float>(16000)).next());

    SortformerStreamingState state(SortformerConfig::defaultConfig());
    // A fresh state starts with a zero silence profile of 512 values; cleanup empties it.
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    state.cleanup();
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
}

namespace {

// S speakers and D embedding values per frame, matching the 4 speakers and 512 values the model
// loader expects.
constexpr int S = 4;
constexpr int D = 512;

// A chunk's embeddings whose rows carry their own running number, and predictions for
// cache + FIFO + chunk rows.
struct Step {
    std::vector<float> chunk;
    std::vector<float> preds;
};

// Frame f of the chunk is filled with first + f. Prediction row r puts p on speaker r % S, so row
// 5 goes to speaker 1. The rows cover the current cache and FIFO plus the chunk.
Step makeStep(const SortformerStreamingState& state, int lc, int core, int rc, float first, float p = 0.9f) {
    Step step;
    const int frames = lc + core + rc;
    step.chunk.resize(static_cast<std::size_t>(frames * D));
    for (int f = 0; f < frames; ++f) std::fill_n(step.chunk.begin() + f * D, D, first + static_cast<float>(f));
    const int rows = state.spkcacheLength + state.fifoLength + frames;
    step.preds.assign(static_cast<std::size_t>(rows * S), 0.0f);
    for (int r = 0; r < rows; ++r) step.preds[static_cast<std::size_t>(r * S + r % S)] = p;
    return step;
}

// Only SortformerError is caught; any other exception propagates and fails the test.
std::string errorText(const std::function<void()>& run) {
    try {
        run();
    } catch (const SortformerError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST(SortformerStateUpdater, FifoOverflowMovesTheUpdatePeriodIntoTheCache) {
    const auto config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Seven chunks of 6 core frames feed 42 frames, numbered 0 to 41 through makeStep's first
    // value chunk * 6.
    for (int chunk = 0; chunk < 7; ++chunk) {
        const auto step = makeStep(state, 0, 6, 7, static_cast<float>(chunk * 6));
        const auto result = updater.streamingUpdate(state, step.chunk, step.preds, 0, 7);
        EXPECT_EQ(result.confirmedFrameCount(), 6);
        EXPECT_EQ(result.tentativeFrameCount(), 7);
    }
    // By the end, 31 frames (the update period) have moved to the cache in order, leaving 42 - 31
    // = 11 in the FIFO.
    EXPECT_EQ(state.spkcacheLength, 31);
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.spkcache.size(), 31u * D);
    EXPECT_EQ(state.fifo.size(), 11u * D);
    EXPECT_FLOAT_EQ(state.spkcache[30 * D], 30.0f);  // the oldest frames moved, in order
    EXPECT_FLOAT_EQ(state.fifo[0], 31.0f);
    EXPECT_FALSE(state.spkcachePreds);  // taken only once the cache overflows
    EXPECT_EQ(state.fifoPreds->size(), 11u * S);

    // An overflow larger than the update period moves all of it.
    const auto small = SortformerConfig::make(std::nullopt, 6, 0, 7, 0, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f,
                                              0.5f, false);
    SortformerStateUpdater smallUpdater(small);
    SortformerStreamingState smallState(small);
    const auto step = makeStep(smallState, 0, 20, 7, 0);
    smallUpdater.streamingUpdate(smallState, step.chunk, step.preds, 0, 7);
    EXPECT_EQ(smallState.spkcacheLength, 20);
    EXPECT_EQ(smallState.fifoLength, 0);
}

TEST(SortformerStateUpdater, SilenceProfileCountsFramesStrictlyBelowTheThreshold) {
    // Silence threshold 0.2, with no left or right context, so both chunk frames are core frames.
    const auto config = SortformerConfig::make(std::nullopt, 2, 0, 0, 0, 188, 2, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f,
                                               0.5f, false);
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::vector<float> chunk(2 * D);
    std::fill_n(chunk.begin(), D, 2.0f);
    std::fill_n(chunk.begin() + D, D, 4.0f);
    // Frame 0 sums to exactly 0.2 (not silent); frame 1 to 0.15.
    const std::vector<float> preds{0.2f, 0, 0, 0, 0.1f, 0.05f, 0, 0};
    updater.streamingUpdate(state, chunk, preds, 0, 0);
    EXPECT_EQ(state.silenceFrameCount, 1);
    // The profile is the mean of the silent frames only; frame 1 is the only silent frame, so
    // every value is 4.0.
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[7], 4.0f);
}

TEST(SortformerStateUpdater, FailuresNameTheShortfall) {
    const auto config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const auto step = makeStep(state, 0, 2, 0, 0);
    updater.streamingUpdate(state, step.chunk, step.preds, 0, 0);  // FIFO now holds 2 frames
    // 2 FIFO rows need 2 * 4 = 8 predictions, but only 4 are given.
    EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, step.chunk, std::vector<float>(4), 0, 0); }),
              "Insufficient preds length: Not enough predictions for FIFO in streaming update: 8 > 4");
    // lc 1 + rc 7 need at least 8 frames, or 4096 values, but 5 frames give only 2560.
    EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, std::vector<float>(5 * D), std::vector<float>(64), 1, 7); }),
              "Insufficient chunk length: Not enough chunk embeddings for streaming update: 4096 > 2560");
    // Cache 0 + FIFO 2 + lc 1 + core 3 = 6 rows needed for the core, 9 with the right context.
    EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, std::vector<float>(7 * D), std::vector<float>(20), 1, 3); }),
              "Insufficient preds length: Not enough predictions for chunk in streaming update: 24 > 20");
    EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, std::vector<float>(7 * D), std::vector<float>(28), 1, 3); }),
              "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 36 > 28");
    // Failed updates leave the FIFO as it was.
    EXPECT_EQ(state.fifoLength, 2);
}

namespace {

// Compression straight from its definition, in double precision with full sorts.
std::vector<int> referenceSlots(const std::vector<float>& preds, int N, const SortformerConfig& c) {
    // perSpk is each speaker's share of the cache after its silence slots; the boost counts and
    // the positive minimum are fractions of that share.
    const int sil = c.spkcacheSilFramesPerSpk;
    const int perSpk = c.spkcacheLen / S - sil;
    const int strongK = static_cast<int>(c.strongBoostRate * static_cast<float>(perSpk));
    const int weakK = static_cast<int>(c.weakBoostRate * static_cast<float>(perSpk));
    const int minPos = static_cast<int>(c.minPosScoresRate * static_cast<float>(perSpk));
    const double inf = std::numeric_limits<double>::infinity();
    const double th = c.predScoreThreshold;
    // Frames N to N + sil - 1 are silence pseudo-frames and keep +inf, so they always rank first.
    std::vector<double> score(static_cast<std::size_t>((N + sil) * S), inf);
    for (int f = 0; f < N; ++f) {
        double l1sum = 0;
        // p is clipped to [0, 1 - th]. l1sum adds log(1 - p) over all speakers, so a score is
        // log(p / (1 - p)) for its own speaker, plus the frame's summed log of non-activity, plus
        // log 2.
        for (int s = 0; s < S; ++s) l1sum += std::log(1 - std::min(std::max<double>(preds[f * S + s], 0), 1 - th));
        for (int s = 0; s < S; ++s) {
            const double p = preds[f * S + s];
            score[f * S + s] = std::log(std::max(p, th)) - std::log(1 - std::min(std::max(p, 0.0), 1 - th)) +
                               std::log(2.0) + l1sum;
        }
    }
    for (int s = 0; s < S; ++s) {
        int positives = 0;
        // Positives are frames where the speaker is above 0.5 and scores above 0.
        for (int f = 0; f < N; ++f) positives += preds[f * S + s] > 0.5f && score[f * S + s] > 0;
        for (int f = 0; f < N; ++f) {
            double& v = score[f * S + s];
            // Frames where the speaker is not above 0.5, NaN included, are dropped. Non-positive
            // scores are dropped as well once the speaker has at least minPos positives.
            if (!(preds[f * S + s] > 0.5f) || (v <= 0 && positives >= minPos)) v = -inf;
        }
    }
    // Frames from spkcacheLen on lie beyond the old cache and get scoresBoostLatest.
    for (int f = c.spkcacheLen; f < N; ++f) {
        for (int s = 0; s < S; ++s) score[f * S + s] += c.scoresBoostLatest;
    }
    // Each speaker's top k surviving frames gain 2 log 2; the frames are then re-ranked, and the
    // top k gain log 2. The +inf silence frames sort first and take sil of those places.
    for (const auto& [k, boost] : {std::pair{strongK, 2 * std::log(2.0)}, std::pair{weakK, std::log(2.0)}}) {
        for (int s = 0; s < S; ++s) {
            std::vector<int> frames;
            for (int f = 0; f < N; ++f) {
                if (score[f * S + s] != -inf) frames.push_back(f);
            }
            std::stable_sort(frames.begin(), frames.end(),
                             [&](int a, int b) { return score[a * S + s] > score[b * S + s]; });
            for (int i = 0; i < std::min<int>(k, static_cast<int>(frames.size())); ++i) score[frames[i] * S + s] += boost;
        }
    }
    const int F = N + sil;
    std::vector<int> flat(static_cast<std::size_t>(F * S));
    std::iota(flat.begin(), flat.end(), 0);
    // Flat index i is speaker-major: frame i % F, speaker i / F. With N = 190 and sil = 3, F =
    // 193, so i = 200 is frame 7 of speaker 1.
    const auto value = [&](int i) { return score[(i % F) * S + i / F]; };
    std::stable_sort(flat.begin(), flat.end(), [&](int a, int b) { return value(a) > value(b); });
    std::vector<int> chosen;
    // Keeps the top spkcacheLen by score; the stable sort keeps ties in speaker-then-frame order,
    // and -inf entries are left out.
    for (int i = 0; i < c.spkcacheLen; ++i) {
        if (value(flat[i]) != -inf) chosen.push_back(flat[i]);
    }
    // Sorting by flat index groups each speaker's kept frames in time order, with its silence
    // slots last; any places left over are padded as silence.
    std::sort(chosen.begin(), chosen.end());
    std::vector<int> slots;  // frame per slot, -1 for silence
    for (int i : chosen) slots.push_back(i % F >= N ? -1 : i % F);
    slots.resize(static_cast<std::size_t>(c.spkcacheLen), -1);
    return slots;
}

}  // namespace

TEST(SortformerStateUpdater, CompressionKeepsWhatTheDefinitionKeeps) {
    const auto config = SortformerConfig::defaultConfig();
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        SortformerStateUpdater updater(config);
        SortformerStreamingState state(config);
        // N exceeds the cache by 1 to 60 frames, so compression has to drop some.
        const int N = config.spkcacheLen + 1 + static_cast<int>(random() % 60);
        state.spkcacheLength = N;
        state.spkcache.resize(static_cast<std::size_t>(N * D));
        for (int f = 0; f < N; ++f) std::fill_n(state.spkcache.begin() + f * D, D, static_cast<float>(f));
        // A profile of -1 marks slots filled with silence, while real rows hold their frame
        // number.
        std::fill(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), -1.0f);
        // Distinct values; one speaker usually clearly ahead, some frames quiet.
        std::vector<float> preds(static_cast<std::size_t>(N * S));
        for (int f = 0; f < N; ++f) {
            // lead == S means no speaker leads, and every value stays below 0.6.
            const int lead = static_cast<int>(random() % (S + 1));
            for (int s = 0; s < S; ++s) {
                preds[f * S + s] = s == lead ? 0.5f + 0.5f * uniform(random) : 0.6f * uniform(random);
            }
        }
        state.spkcachePreds = preds;
        const auto expected = referenceSlots(preds, N, config);
        updater.compressSpkcache(state);
        ASSERT_EQ(state.spkcacheLength, config.spkcacheLen);
        ASSERT_EQ(state.spkcachePreds->size(), static_cast<std::size_t>(config.spkcacheLen * S));
        for (int j = 0; j < config.spkcacheLen; ++j) {
            const float row = state.spkcache[static_cast<std::size_t>(j * D)];
            // Silence slots copy the profile and carry zero predictions; kept frames bring their
            // row and their predictions along.
            if (expected[j] < 0) {
                EXPECT_EQ(row, -1.0f) << "trial " << trial << " slot " << j;
                EXPECT_EQ((*state.spkcachePreds)[j * S], 0.0f);
            } else {
                EXPECT_EQ(row, static_cast<float>(expected[j])) << "trial " << trial << " slot " << j;
                EXPECT_EQ((*state.spkcachePreds)[j * S + 1], preds[expected[j] * S + 1]);
            }
        }
    }
}

TEST(SortformerStateUpdater, TopKRanksNotANumberLastAndBreaksTiesBySpeakerThenFrame) {
    const auto config = SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 16, 31, 0.2f, 1, 0.25f, 0.05f, 0.75f, 1.5f,
                                               0.5f, false);
    SortformerStateUpdater updater(config);
    // Frame 0 has NaN for speaker 0; frame 1 has speaker 0 at 0.9.
    std::vector<float> preds{NAN, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f};
    std::vector<float> scores;
    updater.getLogPredScores(preds, 2, scores);
    // One NaN makes the whole frame -inf for every speaker, including speaker 1 at 0.9.
    for (int s = 0; s < 4; ++s) EXPECT_EQ(scores[s], -std::numeric_limits<float>::infinity());
    EXPECT_GT(scores[4], 0);

    std::vector<int> indices;
    std::vector<bool> disabled;
    // Two frames plus one silence pseudo-frame; equal scores everywhere.
    const std::vector<float> flat(12, 1.0f);
    // Equal values keep flat order, so the top 4 are flat entries 0 to 3. The silence pseudo-frame
    // among them is reported as index 0 and marked disabled.
    updater.getTopKIndices(flat, 3, 4, indices, disabled);
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 0, 0}));  // speaker 0's frames, its silence slot, speaker 1's frame 0
    EXPECT_EQ(disabled, (std::vector<bool>{false, false, true, false}));
}

TEST(SortformerStateUpdater, AMissingSilenceProfileFillsSilenceSlotsWithZeros) {
    const auto config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    state.cleanup();  // no silence profile at all
    const int N = config.spkcacheLen + 4;
    state.spkcacheLength = N;
    state.spkcache.assign(static_cast<std::size_t>(N * D), 7.0f);
    state.spkcachePreds = std::vector<float>(static_cast<std::size_t>(N * S), 0.1f);  // nothing speaks
    // No prediction exceeds 0.5, so every real frame scores -inf and only silence slots fill the
    // cache. With no profile those slots are zeros, and the cache is cut back to spkcacheLen.
    updater.compressSpkcache(state);
    EXPECT_EQ(state.spkcacheLength, config.spkcacheLen);
    EXPECT_TRUE(std::all_of(state.spkcache.begin(), state.spkcache.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
