/*
 * Tests CTC decoding: turning token ids into text, greedy decoding, log-add-exp, and beam search
 * with an optional ARPA language model. Each decoder is run on both a frame vector and a
 * MultiArray built by arrayOf, and the two forms must agree. Beam search is checked against
 * bruteForce. That function adds up the probability of every alignment for each collapsed prefix
 * and applies the same word-by-word model score. With a beam wider than the number of prefixes,
 * both must pick the same text. Further cases pin tie order, NaN handling, invalid beam or
 * candidate counts, and the moment each word is scored.
 */
#include "Host/ML/MultiArray.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using sonavera::ARPALanguageModel;
using sonavera::CtcLogProbs;
using sonavera::TokenVocabulary;

constexpr float ninf = -std::numeric_limits<float>::infinity();

// Frames whose best class is the given one (0 near 0, others far below).
CtcLogProbs clearFrames(const std::vector<int>& best, int classes) {
    CtcLogProbs frames;
    for (const int b : best) {
        std::vector<float> frame(static_cast<std::size_t>(classes), -20.0f);
        frame[static_cast<std::size_t>(b)] = -0.01f;
        frames.push_back(frame);
    }
    return frames;
}

// Frames are copied row-major into a [1, T, V] float32 array. The first frame sets V, so frames
// must be non-empty and all of that length.
std::shared_ptr<MultiArray> arrayOf(const CtcLogProbs& frames) {
    const auto classes = static_cast<std::int64_t>(frames.front().size());
    auto array = MultiArray::make({1, static_cast<std::int64_t>(frames.size()), classes}, MultiArrayDataType::float32);
    for (std::size_t t = 0; t < frames.size(); ++t) {
        for (std::size_t v = 0; v < frames[t].size(); ++v) {
            array->data<float>()[t * static_cast<std::size_t>(classes) + v] = frames[t][v];
        }
    }
    return array;
}

TEST(CtcDecodeTokenIds, JoinsPiecesAndTrimsBlanks) {
    // A leading "▁" becomes a space, and the joined text is trimmed of spaces only. {8, 10, 10, 9}
    // gives " a", " ", " ", " b", which trims to "a   b". {11, 8, 11} keeps its newlines, and the
    // unknown id 42 adds nothing.
    const TokenVocabulary vocabulary{{5, "▁hel"}, {7, "lo"}, {8, "▁a"}, {9, "▁b"}, {10, "▁"}, {11, "\n"}};
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{5, 7}, "hello"},       {{8, 9}, "a b"},        {{42, 5}, "hel"},  {{8, 10, 10, 9}, "a   b"},
        {{10, 8, 10}, "a"},      {{11, 8, 11}, "\n a\n"}, {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sonavera::decodeCtcTokenIds(c.ids, vocabulary), c.text);
}

TEST(CtcGreedyDecode, CollapsesRepeatsAndDropsBlanksInBothForms) {
    const TokenVocabulary vocabulary{{1, "a"}, {2, "b"}};
    struct Case {
        std::vector<int> best;
        int blank;
        std::string text;
    };
    // A blank between two 1s keeps them apart, giving "aa", while 2, 2 collapses to one "b". With
    // blank -1, class 0 acts as a token with no piece, so it adds no text.
    const std::vector<Case> cases = {
        {{1, 1, 0, 1}, 0, "aa"}, {{0, 0}, 0, ""}, {{1, 2, 2, 1}, 0, "aba"},
        {{0, 1, 1, 0}, -1, "a"},  // no blank: class 0 is a token without a piece
        {{1, 1, 2}, 3, "ab"},
    };
    for (const auto& c : cases) {
        const CtcLogProbs frames = clearFrames(c.best, 3);
        EXPECT_EQ(sonavera::ctcGreedyDecode(frames, vocabulary, c.blank), c.text);
        EXPECT_EQ(sonavera::ctcGreedyDecode(*arrayOf(frames), vocabulary, c.blank), c.text);
    }
    EXPECT_EQ(sonavera::ctcGreedyDecode(CtcLogProbs{}, vocabulary, 0), "");
    // An empty frame does not break a repeat; ties go to the lowest index; NaN never wins.
    EXPECT_EQ(sonavera::ctcGreedyDecode(CtcLogProbs{{-5, 0, -5}, {}, {-5, 0, -5}}, vocabulary, 0), "a");
    // Classes 1 and 2 tie at -1, and the lower index wins, giving "a".
    EXPECT_EQ(sonavera::ctcGreedyDecode(CtcLogProbs{{-5, -1, -1}}, vocabulary, 0), "a");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN in class 0 loses to -1 in class 2, giving "b".
    EXPECT_EQ(sonavera::ctcGreedyDecode(CtcLogProbs{{nan, -3, -1}}, vocabulary, 0), "b");
}

TEST(CtcGreedyDecode, ArrayFormReadsStridesAndRefusesOtherArrays) {
    const TokenVocabulary vocabulary{{1, "a"}, {2, "b"}};
    // [1, 2 frames, 3 classes] stored class-major: strides {6, 1, 2}.
    std::vector<float> storage = {-9, -9, -0.1f, -9, -9, -0.1f};  // frame 0 best 1, frame 1 best 2
    // Element (0, t, v) sits at t * 1 + v * 2. So frame 0, class 1 reads storage[2], and frame 1,
    // class 2 reads storage[5], both -0.1.
    auto transposed = MultiArray::wrap(storage.data(), storage.size() * sizeof(float), {1, 2, 3},
                                       MultiArrayDataType::float32, {6, 1, 2});
    EXPECT_EQ(sonavera::ctcGreedyDecode(*transposed, vocabulary, 0), "ab");

    // A rank-2 array and a float16 array are both refused with ASRError, while a zero-length batch
    // decodes to "".
    EXPECT_THROW(sonavera::ctcGreedyDecode(*MultiArray::make({2, 3}, MultiArrayDataType::float32), vocabulary, 0),
                 sonavera::ASRError);
    EXPECT_THROW(sonavera::ctcGreedyDecode(*MultiArray::make({1, 2, 3}, MultiArrayDataType::float16), vocabulary, 0),
                 sonavera::ASRError);
    EXPECT_EQ(sonavera::ctcGreedyDecode(*MultiArray::make({0, 2, 3}, MultiArrayDataType::float32), vocabulary, 0), "");
}

TEST(CtcLogAddExp, HandlesInfinities) {
    EXPECT_EQ(sonavera::logAddExp(ninf, -2.0f), -2.0f);
    EXPECT_EQ(sonavera::logAddExp(-2.0f, ninf), -2.0f);
    EXPECT_EQ(sonavera::logAddExp(ninf, ninf), ninf);
    // 0.25 + 0.5 = 0.75, so combining in log space must return log 0.75.
    EXPECT_NEAR(sonavera::logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6);
}

// --- Beam search against enumeration -------------------------------------------------

// The pieces of a collapsed prefix scored word by word, as the search does.
float lmScoreOf(const std::vector<int>& prefix, const TokenVocabulary& vocabulary, const ARPALanguageModel& lm,
                float lmWeight, float wordBonus) {
    // A "▁" piece closes the pending word, which is scored with the previous word as context, and
    // starts a new one. The last word is scored after the loop. Each scored word also adds
    // wordBonus, ids without a piece add nothing, and empty words are never scored.
    float total = 0;
    std::optional<std::string> prev;
    std::string word;
    const std::string mark = "▁";
    for (const int id : prefix) {
        const auto found = vocabulary.find(id);
        const std::string piece = found != vocabulary.end() ? found->second : "";
        if (piece.starts_with(mark)) {
            if (!word.empty()) {
                total += wordBonus + lmWeight * lm.score(word, prev);
                prev = word;
            }
            word = piece.substr(mark.size());
        } else {
            word += piece;
        }
    }
    if (!word.empty()) total += wordBonus + lmWeight * lm.score(word, prev);
    return total;
}

std::string bruteForce(const CtcLogProbs& frames, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm,
                       int blank, float lmWeight, float wordBonus) {
    const std::size_t T = frames.size();
    const std::size_t V = frames.front().size();
    // Probabilities are summed in linear space in double, because several alignments collapse to
    // the same prefix.
    std::map<std::vector<int>, double> probability;
    std::vector<std::size_t> path(T, 0);
    for (;;) {
        double logP = 0;
        std::vector<int> prefix;
        int previous = -1;
        for (std::size_t t = 0; t < T; ++t) {
            logP += frames[t][path[t]];
            const int c = static_cast<int>(path[t]);
            // A class extends the prefix only when it is not blank and differs from the previous
            // frame's class, so a blank between repeats splits them.
            if (c != blank && c != previous) prefix.push_back(c);
            previous = c;
        }
        probability[prefix] += std::exp(logP);
        std::size_t t = 0;
        while (t < T && ++path[t] == V) path[t++] = 0;
        if (t == T) break;
    }
    double best = -std::numeric_limits<double>::infinity();
    std::vector<int> bestPrefix;
    for (const auto& [prefix, p] : probability) {
        // The strict comparison keeps the first prefix, in map order, among equal totals.
        const double total = std::log(p) + (lm ? lmScoreOf(prefix, vocabulary, *lm, lmWeight, wordBonus) : 0.0);
        if (total > best) {
            best = total;
            bestPrefix = prefix;
        }
    }
    return sonavera::decodeCtcTokenIds(bestPrefix, vocabulary);
}

TEST(CtcBeamSearch, EqualsEnumerationOfAllPathsWithAndWithoutModel) {
    const TokenVocabulary vocabulary{{1, "▁a"}, {2, "b"}, {3, "▁c"}, {4, "▁"}};
    ARPALanguageModel lm;
    lm.setUnigram("a", {-1.0f, -0.5f});
    lm.setUnigram("ab", {-3.0f, 0.0f});
    lm.setUnigram("c", {-0.5f, -0.2f});
    lm.setBigram("a", "c", {-0.1f, 0.0f});
    std::mt19937 random(52);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    for (int trial = 0; trial < 60; ++trial) {
        // T ranges from 1 to 5 and V from 2 to 5, so small vocabularies leave some ids
        // unreachable.
        const std::size_t T = 1 + trial % 5;
        const std::size_t V = 2 + trial % 4;
        CtcLogProbs frames(T, std::vector<float>(V));
        for (auto& frame : frames) {
            float sum = 0;
            // Each frame is passed through log-softmax, so its probabilities sum to 1.
            for (float& value : frame) sum += std::exp(value = logit(random));
            for (float& value : frame) value -= std::log(sum);
        }
        // Odd trials score with the model, even ones without it.
        const bool withModel = trial % 2 == 1;
        const ARPALanguageModel* model = withModel ? &lm : nullptr;
        const int beam = 1000;  // at least the number of prefixes
        const std::string expected = bruteForce(frames, vocabulary, model, 0, 0.7f, 0.3f);
        // Passing V as the candidate count lets every class extend every prefix. The weight 0.7
        // and bonus 0.3 match the bruteForce call.
        EXPECT_EQ(sonavera::ctcBeamSearch(frames, vocabulary, model, beam, 0.7f, 0.3f, 0, static_cast<int>(V)), expected)
            << "trial " << trial;
    }
}

TEST(CtcBeamSearch, MatchesGreedyOnClearFramesAndHandlesEdges) {
    const TokenVocabulary vocabulary{{1, "▁a"}, {2, "b"}};
    for (const std::vector<int>& best : {std::vector<int>{1, 1, 0, 1, 2}, {0, 2, 2, 0, 2}, {1, 2, 1, 2}}) {
        const CtcLogProbs frames = clearFrames(best, 3);
        EXPECT_EQ(sonavera::ctcBeamSearch(frames, vocabulary, nullptr, 4, 1, 0, 0, 2),
                  sonavera::ctcGreedyDecode(frames, vocabulary, 0));
        EXPECT_EQ(sonavera::ctcBeamSearch(*arrayOf(frames), vocabulary, nullptr, 4, 1, 0, 0, 2),
                  sonavera::ctcGreedyDecode(frames, vocabulary, 0));
    }
    EXPECT_EQ(sonavera::ctcBeamSearch(CtcLogProbs{}, vocabulary, nullptr, 4, 1, 0, 0, 2), "");
    EXPECT_EQ(sonavera::ctcBeamSearch(CtcLogProbs{{}}, vocabulary, nullptr, 4, 1, 0, 0, 2), "");
    const CtcLogProbs one = {{-1.0f, -0.5f, -3.0f}};
    // With one candidate, only the best class, 1 at -0.5, is tried, giving "a". In the next line
    // blank is best, so the result is empty.
    EXPECT_EQ(sonavera::ctcBeamSearch(one, vocabulary, nullptr, 1, 1, 0, 0, 1), "a");
    EXPECT_EQ(sonavera::ctcBeamSearch(CtcLogProbs{{-0.5f, -1.0f, -3.0f}}, vocabulary, nullptr, 1, 1, 0, 0, 1), "");
    // A zero or negative beam, or a zero or negative candidate count, yields an empty result.
    for (const auto& [beam, candidates] : {std::pair{0, 2}, {4, 0}, {-3, 2}, {4, -1}}) {
        EXPECT_EQ(sonavera::ctcBeamSearch(one, vocabulary, nullptr, beam, 1, 0, 0, candidates), "");
    }
    // Equal candidates: the lower index survives the cut.
    EXPECT_EQ(sonavera::ctcBeamSearch(CtcLogProbs{{-5.0f, -1.0f, -1.0f}}, vocabulary, nullptr, 2, 1, 0, 0, 1), "a");
    // NaN scores never win.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(sonavera::ctcBeamSearch(CtcLogProbs{{-5.0f, nan, -1.0f}}, vocabulary, nullptr, 3, 1, 0, 0, 2), "b");
}

TEST(CtcBeamSearch, EqualTotalsKeepTheOrderInWhichTheirPrefixesEnteredTheSet) {
    // Two equal frames: "a" and "b" each reach the same total through the same merges
    // (new from the empty prefix, then blank and repeat from themselves); "a" entered the
    // set first, so it leads at the cut and in the final choice.
    const TokenVocabulary vocabulary{{1, "▁a"}, {2, "▁b"}};
    // Each frame gives blank 0.2 and each of "a" and "b" 0.4, so the two one-word prefixes reach
    // equal totals.
    const std::vector<float> frame = {std::log(0.2f), std::log(0.4f), std::log(0.4f)};
    const CtcLogProbs frames = {frame, frame};
    ARPALanguageModel lm;
    lm.setUnigram("a", {-1.0f, 0.0f});
    lm.setUnigram("b", {-1.0f, 0.0f});
    for (const int beam : {1, 2, 8}) {
        EXPECT_EQ(sonavera::ctcBeamSearch(frames, vocabulary, nullptr, beam, 1, 0, 0, 2), "a") << beam;
        EXPECT_EQ(sonavera::ctcBeamSearch(frames, vocabulary, &lm, beam, 1, 0, 0, 2), "a") << beam;
    }
    // Ties among one frame's candidates: the empty prefix entered first.
    EXPECT_EQ(sonavera::ctcBeamSearch(CtcLogProbs{{-1.0f, -1.0f, -1.0f}}, vocabulary, nullptr, 3, 1, 0, 0, 2), "");
}

TEST(CtcBeamSearch, ScoresEachWordWhenTheNextBoundaryArrivesAndThePendingWordAtTheEnd) {
    const TokenVocabulary vocabulary{{1, "▁the"}, {2, "▁cat"}};
    ARPALanguageModel lm;
    lm.setUnigram("the", {-1.0f, -0.5f});
    lm.setUnigram("cat", {-4.0f, 0.0f});
    lm.setUnigram("dog", {-0.1f, 0.0f});
    lm.setBigram("the", "cat", {-0.2f, 0.0f});
    // A held "the", a blank, then "cat": both words reach the model, the second through the bigram.
    const CtcLogProbs frames = {{-9, -0.01f, -9}, {-0.01f, -9, -9}, {-9, -9, -0.01f}};
    // "the" scores -1 as a unigram and "cat" scores -0.2 through the bigram, so the pair beats
    // other readings despite the held frame and the blank.
    EXPECT_EQ(sonavera::ctcBeamSearch(frames, vocabulary, &lm, 8, 1.0f, 0.0f, 0, 2), "the cat");
    // One frame: acoustically cat, but the model prefers the (−2 − 1 against −0.2 − 4).
    const CtcLogProbs unsure = {{-9, -2.0f, -0.2f}};
    EXPECT_EQ(sonavera::ctcBeamSearch(unsure, vocabulary, &lm, 8, 1.0f, 0.0f, 0, 2), "the");
    EXPECT_EQ(sonavera::ctcBeamSearch(unsure, vocabulary, nullptr, 8, 1.0f, 0.0f, 0, 2), "cat");
    // A large word bonus alone does nothing without a model.
    EXPECT_EQ(sonavera::ctcBeamSearch(unsure, vocabulary, nullptr, 8, 1.0f, 100.0f, 0, 2), "cat");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
