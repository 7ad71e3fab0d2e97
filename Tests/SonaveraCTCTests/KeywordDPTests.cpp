/*
 * Checks the CTC keyword dynamic programme against exhaustive enumeration and pins its edge cases.
 * bruteForce walks every path through the blank-interleaved keyword lattice to get, per end row,
 * the best score and the start frames that reach it. Random trials compare fillDPTable's dpAt and
 * backtrackAt against it, and also require the token-major search to equal the row search.
 * Hand-built frames then fix plateau reporting, empty and too-short inputs, the blank required
 * between repeated tokens, and free wildcards. The rescorer tiers and mergeOverlapping's rules are
 * covered too.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace {
namespace KESTOVY_UNITY_ID {

namespace DP = sonavera::CtcDPAlgorithm;
namespace Constants = sonavera::ContextBiasingConstants;
using Frames = std::vector<std::vector<float>>;

TEST(ContextBiasingConstants, RescorerTiersAreStrict) {
    struct Case {
        int size;
        float minSimilarity;
    };
    // The tiers are exclusive at the top: sizes up to 10, including zero and negative, give 0.50,
    // 11 to 100 give 0.55, and 101 upwards gives 0.60. cbw stays 4.5 in every tier.
    for (const Case& c : {Case{-4, 0.50f}, {0, 0.50f}, {10, 0.50f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}}) {
        const auto config = Constants::rescorerConfig(c.size);
        EXPECT_EQ(config.minSimilarity, c.minSimilarity) << c.size;
        EXPECT_EQ(config.cbw, 4.5f) << c.size;
    }
}

// Every lattice path by enumeration: for each end row t, the best score of a path that
// starts anywhere and ends on the last symbol or the blank after it at frame t − 1.
struct Brute {
    // −maxScore marks a row no path reaches. starts collects every start frame whose score ties
    // the best within 1e-5.
    std::vector<float> best;              // per row t
    std::vector<std::vector<int>> starts;  // start frames reaching best
};

// The lattice alternates blank and keyword symbol, beginning and ending with a blank, so S = 2n +
// 1. For example, {1, −1, 3} gives kinds 0 1 0 2 0 1 0. An id of −1 is a wildcard.
Brute bruteForce(const Frames& frames, const std::vector<int>& keyword, int blank) {
    std::vector<int> kind;  // 0 blank, 1 token, 2 wildcard
    std::vector<int> ids;
    kind.push_back(0);
    ids.push_back(0);
    for (const int id : keyword) {
        kind.push_back(id == -1 ? 2 : 1);
        ids.push_back(id);
        kind.push_back(0);
        ids.push_back(0);
    }
    const std::size_t S = kind.size();
    const std::size_t T = frames.size();
    Brute result{std::vector<float>(T + 1, -DP::maxScore), std::vector<std::vector<int>>(T + 1)};
    // A wildcard emits 0 on every frame. A blank reads column `blank`, or 0 if that column is
    // missing. A token outside the frame's columns gets −maxScore, so any path using it is pruned.
    const auto emission = [&](std::size_t t, std::size_t s) -> float {
        if (kind[s] == 2) return 0;
        const int id = kind[s] == 0 ? blank : ids[s];
        return id >= 0 && static_cast<std::size_t>(id) < frames[t].size() ? frames[t][static_cast<std::size_t>(id)]
               : kind[s] == 0                                            ? 0.0f
                                                                         : -DP::maxScore;
    };
    // Depth-first over positions frame by frame.
    std::function<void(std::size_t, std::size_t, float, int)> walk = [&](std::size_t t, std::size_t s, float score,
                                                                         int start) {
        // One impossible emission drags a path below −maxScore/2, so it is dropped instead of
        // being summed further.
        if (score <= -DP::maxScore / 2) return;
        // Row t counts frames 0..t−1 as consumed. Scores within 1e-5 of the best add their start
        // rather than replacing it.
        if (s + 2 >= S) {  // on the last symbol or its blank after frame t − 1
            if (score > result.best[t] + 1e-5f) {
                result.best[t] = score;
                result.starts[t] = {start};
            } else if (score >= result.best[t] - 1e-5f) {
                result.starts[t].push_back(start);
            }
        }
        if (t == T) return;
        // Steps are stay, advance one, or skip the blank between two symbols. A skip may land on a
        // token only from a wildcard or from a different token, and on a wildcard only from a
        // token. Repeats and back-to-back wildcards must therefore pass through a blank. A blank
        // always has a blank two ahead, so skips start only from symbols.
        for (int step = 0; step <= 2; ++step) {
            const std::size_t next = s + static_cast<std::size_t>(step);
            if (next >= S) continue;
            if (step == 2) {
                if (kind[next] == 0) continue;
                const bool allowed = kind[next] == 1 ? kind[s] == 2 || (kind[s] == 1 && ids[s] != ids[next])
                                                     : kind[s] != 2;
                if (!allowed) continue;
            }
            walk(t + 1, next, score + emission(t, next), start);
        }
    };
    // Every path starts on the first keyword symbol, never the leading blank, consuming frame
    // `start` before the walk continues from row start + 1.
    for (std::size_t start = 0; start < T; ++start) walk(start + 1, 1, emission(start, 1), static_cast<int>(start));
    return result;
}

TEST(CtcDPAlgorithm, EqualsTheBestOfAllLatticePaths) {
    // The fixed seed keeps the 24 trials repeatable. The keywords cover one token, distinct and
    // repeated pairs, wildcards first, in the middle and alone, and a repeat split by another
    // token.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> logProb(-6.0f, 0.0f);
    const std::vector<std::vector<int>> keywords = {{2}, {1, 2}, {2, 2}, {1, -1, 3}, {-1, 2}, {3, 1, 3}, {-1, -1}};
    for (int trial = 0; trial < 24; ++trial) {
        Frames frames(12, std::vector<float>(4));
        for (auto& frame : frames) {
            for (float& value : frame) value = logProb(random);
        }
        const auto& keyword = keywords[static_cast<std::size_t>(trial) % keywords.size()];
        const auto tables = DP::fillDPTable(frames, keyword, 0);
        // The token-major search used for many terms finds what the row search finds.
        EXPECT_EQ(DP::ctcWordSpotMultiple(DP::TokenMajorLogProbs(frames, 0), keyword, -8.0f, true),
                  DP::ctcWordSpotMultiple(frames, keyword, -8.0f, true, 0));
        const Brute brute = bruteForce(frames, keyword, 0);
        const std::size_t n = keyword.size();
        for (std::size_t t = 0; t <= frames.size(); ++t) {
            const float dp = tables.dpAt(t, n);
            // Rows no path reaches need only stay in the impossible range. A backtracked start is
            // compared only when all tied starts agree.
            if (brute.best[t] <= -DP::maxScore / 2) {
                EXPECT_LE(dp, -DP::maxScore / 2) << "trial " << trial << " row " << t;
                continue;
            }
            EXPECT_NEAR(dp, brute.best[t], 1e-4f) << "trial " << trial << " row " << t;
            const auto& starts = brute.starts[t];
            if (std::all_of(starts.begin(), starts.end(), [&](int s) { return s == starts.front(); })) {
                EXPECT_EQ(tables.backtrackAt(t, n), brute.starts[t][0]) << "trial " << trial << " row " << t;
            }
        }
    }
}

// Blank is likely on every frame except 5–7, where token 1 is. A single-token keyword can
// therefore end on any of those three frames with the same −0.1.
Frames twelveFrames() {
    Frames frames(12, std::vector<float>{-0.1f, -10.0f});  // class 0 blank, class 1 token
    for (const std::size_t t : {5, 6, 7}) frames[t] = {-10.0f, -0.1f};
    return frames;
}

TEST(CtcDPAlgorithm, ReportsALocalMaximumOnceAtTheEndOfItsPlateau) {
    // Ends after frames 5, 6 and 7 score the same −0.1, since each extra frame would cost another
    // −0.1. Only the last of that plateau is reported, as start 7 and exclusive end 8.
    const auto detections = DP::ctcWordSpotMultiple(twelveFrames(), std::vector<int>{1}, -5.0f, false, 0);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_FLOAT_EQ(detections[0].score, -0.1f);
    EXPECT_EQ(detections[0].startFrame, 7);
    EXPECT_EQ(detections[0].endFrame, 8);
}

TEST(CtcDPAlgorithm, EdgeKeywordsAndFrameCounts) {
    const Frames frames = twelveFrames();
    // An empty keyword or no frames yields nothing, even with a threshold of −100.
    EXPECT_TRUE(DP::ctcWordSpotMultiple(frames, std::vector<int>{}, -100, true, 0).empty());
    EXPECT_TRUE(DP::ctcWordSpotMultiple(Frames{}, std::vector<int>{1}, -100, true, 0).empty());
    // T = n − 1: nothing, whatever the scores.
    EXPECT_TRUE(DP::ctcWordSpotMultiple(Frames(2, {0.0f, 0.0f}), std::vector<int>{1, 1, 1}, -1e30f, true, 0).empty());
    // The same token twice needs a blank frame between.
    const auto tables = DP::fillDPTable(Frames(2, {-1.0f, -0.5f}), std::vector<int>{1, 1}, 0);
    EXPECT_LE(tables.dpAt(2, 2), -DP::maxScore / 2);
    // Only ids other than −1 count, so {−1, 4, −1} gives 1.
    EXPECT_EQ(DP::nonWildcardCount(std::vector<int>{-1, 4, -1}), 1u);
    // Wildcards only: normalised by 1, and they cost nothing.
    const auto wild = DP::ctcWordSpotMultiple(frames, std::vector<int>{-1}, -5.0f, true, 0);
    ASSERT_FALSE(wild.empty());
    EXPECT_EQ(wild[0].score, 0.0f);
}

TEST(CtcDPAlgorithm, MergesOverlappingAndTouchingDetections) {
    using D = DP::Detection;
    struct Case {
        std::vector<D> in;
        std::vector<D> out;
    };
    const std::vector<Case> cases = {
        {{{-5, 10, 20}, {-3, 18, 30}}, {{-3, 18, 30}}},
        {{{-3, 10, 20}, {-5, 18, 30}}, {{-3, 10, 30}}},
        {{{-3, 10, 20}, {-3, 18, 25}}, {{-3, 10, 25}}},  // equal scores keep the earlier start
        {{{-4, 10, 20}, {-6, 20, 25}}, {{-4, 10, 25}}},  // touching
        {{{-4, 22, 30}, {-6, 10, 20}}, {{-6, 10, 20}, {-4, 22, 30}}},  // sorted by start, apart
        {{{-4, 10, 40}, {-6, 12, 15}, {-1, 30, 35}}, {{-1, 30, 40}}},
    };
    for (const auto& c : cases) EXPECT_EQ(DP::mergeOverlapping(c.in), c.out);

    // Through the search: two peaks of one token, far enough apart for the first to fade.
    Frames frames(30, std::vector<float>{-0.5f, -20.0f});
    frames[10] = {-20.0f, -1.0f};
    frames[20] = {-20.0f, -3.0f};
    const auto found = DP::ctcWordSpotMultiple(frames, std::vector<int>{1}, -10.0f, true, 0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (D{-1.0f, 10, 11}));
    EXPECT_EQ(found[1], (D{-3.0f, 20, 21}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
