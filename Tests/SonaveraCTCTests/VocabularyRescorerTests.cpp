// The constrained-CTC comparison, its guard rules and the rescoring passes, over
// hand-built log-probability matrices and a character-level tokenizer.
#include "RescorerTestSupport.hpp"

#include "Sonavera/Shared/AppLogger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace sonavera::test;
using Rescorer = VocabularyRescorer;

// The score evaluateCTCMatch reports when a side cannot be scored at all, as for a span past the
// last frame or a missing tokenizer; EXPECT_EQ works on it because negative infinity compares
// equal to itself.
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Formats a score as the reason string prints it, so the reason check follows whatever score is
// computed rather than a hard-coded one; -1.234 becomes "-1.23".
std::string twoDecimals(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
    return text;
}

// Each test gets its own temporary folder. SetUp writes the character tokenizer before loading it,
// so the load always finds the file.
class RescorerTest : public testing::Test {
protected:
    void SetUp() override {
        writeCharacterTokenizer(folder.path());
        tokenizer = CtcTokenizer::load(folder.path());
    }

    // Token ids come from the same tokenizer that builds the peaked frames, so a term's ids name
    // exactly the classes spelledFrames raises.
    CustomVocabularyTerm term(const std::string& text) const {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, tokenizer->encode(text));
    }

    // Terms under three characters fall under minTermLength 3. The rescorer is created against the
    // fixture folder, the one holding tokenizer.json, with a spotter built on blank class 29.
    Rescorer rescorer(std::vector<CustomVocabularyTerm> terms, Rescorer::Config config = {}) const {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        vocabulary.minTermLength = 3;
        return Rescorer::create(CtcKeywordSpotter({}, blank), std::move(vocabulary), config, folder.path());
    }

    std::vector<int> ids(const std::string& text) const { return tokenizer->encode(text); }

    // Covers words 0..span-1 with a fixed similarity of 0.7, which the debug test later sees
    // printed as "sim=0.70".
    static CTCMatchCandidate candidate(std::string phrase, std::string vocabTerm, std::vector<int> tokens, int span,
                                       double start, double end) {
        std::vector<int> indices(static_cast<std::size_t>(span));
        for (int i = 0; i < span; ++i) indices[static_cast<std::size_t>(i)] = i;
        return {std::move(phrase), std::move(vocabTerm), std::move(tokens), 0.7f, span, indices, start, end};
    }

    kestovy::test::TempDirectory folder;
    std::shared_ptr<const CtcTokenizer> tokenizer;
};

TEST_F(RescorerTest, ReplacesOnlyWhenTheBoostedTermBeatsTheRecognisedWords) {
    const auto r = rescorer({term("kubectl")});
    // "Cube" at 0.8-1.2 s (frames 10-15), widened by 6 frames each side.
    const auto match = candidate("Cube", "kubectl", ids("kubectl"), 1, 0.8, 1.2);

    // 0.8 s and 1.2 s are frames 10 and 15. A 0.5 s margin adds 6 frames on each side, giving
    // frames 4-21, which hold the whole spelling of "kubectl" from frame 10.
    const auto favoured = r.evaluateCTCMatch(match, spelledFrames(40, {{10, ids("kubectl")}}), frameSeconds, 3.0f, 0.5);
    EXPECT_TRUE(favoured.shouldReplace);
    // The recognised "Cube" starts with a capital, so the term's first letter is raised to give
    // "Kubectl".
    EXPECT_EQ(favoured.replacement, "Kubectl");
    // The expected value is exactly the adaptive bonus, so the term's own path scores 0 on these
    // frames. With "▁kubectl" as 8 tokens it is 3 × (1 + 0.3 × log2(8/3)) ≈ 4.27.
    EXPECT_NEAR(favoured.boostedVocabScore, 3.0f * (1 + 0.3f * std::log2(8.0f / 3)), 1e-4f);  // 8 tokens, adaptive
    EXPECT_EQ(favoured.reason, "CTC-vs-CTC: 'kubectl'=" + twoDecimals(favoured.boostedVocabScore) + " > 'Cube'=" +
                                   twoDecimals(favoured.originalScore));

    // Frames that spell "cube" leave the term's path on -100 frames, so even a boost of 3 cannot
    // lift it above the words.
    const auto kept = r.evaluateCTCMatch(match, spelledFrames(40, {{10, ids("cube")}}), frameSeconds, 3.0f, 0.5);
    EXPECT_FALSE(kept.shouldReplace);
    EXPECT_GT(kept.originalScore, kept.boostedVocabScore);

    // A span of two words switches the reason to its multi-word form.
    auto twoWords = candidate("cube control", "kubectl", ids("kubectl"), 2, 0.8, 1.2);
    EXPECT_TRUE(r.evaluateCTCMatch(twoWords, spelledFrames(40, {{10, ids("kubectl")}}), frameSeconds, 3.0f, 0.5)
                    .reason.starts_with("CTC-vs-CTC (multi-word): 'kubectl'="));

    // Flat frames give both the same score: with no boost, a tie keeps the words.
    const CtcLogProbs flat(40, std::vector<float>(classes, -1.0f));
    // With equal scores and zero boost, replacement needs a strict win, so the tie keeps the
    // words.
    const auto tie = r.evaluateCTCMatch(match, flat, frameSeconds, 0.0f, 0.5);
    EXPECT_EQ(tie.originalScore, tie.boostedVocabScore);
    EXPECT_FALSE(tie.shouldReplace);
}

TEST_F(RescorerTest, TheWindowIsTheSpanWidenedByWholeFrames) {
    const auto r = rescorer({term("kubectl")});
    // "▁" at frame 13, "kubectl" at 14-20; the span starts at frame 20.
    const auto frames = spelledFrames(40, {{13, ids("kubectl")}});
    // 1.6-1.76 s is frames 20-22; the spelled "▁" sits at frame 13 and the letters at 14-20.
    const auto match = candidate("cube", "kubectl", ids("kubectl"), 1, 1.6, 1.76);
    // 0.5 s is 6.25 frames: 6, which reaches frame 14 and the word-internal spelling.
    EXPECT_TRUE(r.evaluateCTCMatch(match, frames, frameSeconds, 3.0f, 0.5).shouldReplace);
    // 0.47 s is 5.875 frames: 5, and frame 14 is outside.
    EXPECT_FALSE(r.evaluateCTCMatch(match, frames, frameSeconds, 3.0f, 0.47).shouldReplace);

    // 10-11 s is frames 125-137, past the 40 frames, so both scores stay at minus infinity and
    // nothing is replaced.
    const auto pastTheEnd = r.evaluateCTCMatch(candidate("cube", "kubectl", ids("kubectl"), 1, 10.0, 11.0), frames,
                                               frameSeconds, 3.0f, 0.5);
    EXPECT_FALSE(pastTheEnd.shouldReplace);
    EXPECT_EQ(pastTheEnd.originalScore, minusInfinity);
    EXPECT_EQ(pastTheEnd.boostedVocabScore, minusInfinity);
}

TEST_F(RescorerTest, TimesThatCannotBePlacedOnFramesReplaceNothing) {
    const auto r = rescorer({term("kubectl")});
    const auto frames = spelledFrames(40, {{10, ids("kubectl")}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double frameDuration, start, end, margin;
    };
    // The cases cover a frame duration that is zero, negative, NaN or infinite, a NaN start, an
    // infinite end, a margin of minus infinity, and times whose frame index would overflow an
    // integer. Each must refuse the replacement.
    for (const auto& c : std::vector<Case>{{0.0, 0.8, 1.2, 0.5},
                                           {-0.08, 0.8, 1.2, 0.5},
                                           {nan, 0.8, 1.2, 0.5},
                                           {inf, 0.8, 1.2, 0.5},
                                           {0.08, nan, 1.2, 0.5},
                                           {0.08, 0.8, inf, 0.5},
                                           {0.08, 0.8, 1.2, -inf},
                                           {0.08, 1e300, 2e300, 0.5}}) {
        const auto result =
            r.evaluateCTCMatch(candidate("cube", "kubectl", ids("kubectl"), 1, c.start, c.end), frames, c.frameDuration,
                               3.0f, c.margin);
        EXPECT_FALSE(result.shouldReplace) << c.frameDuration << " " << c.start << " " << c.margin;
    }
    // Without a tokenizer the recognised words cannot be scored.
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {term("kubectl")};
    // Built directly with a null tokenizer; the term ids still come from the fixture's tokenizer,
    // so only the scoring of the recognised words is missing.
    const Rescorer bare(CtcKeywordSpotter({}, blank), vocabulary, nullptr);
    const auto result = bare.evaluateCTCMatch(candidate("cube", "kubectl", ids("kubectl"), 1, 0.8, 1.2), frames,
                                              frameSeconds, 3.0f, 0.5);
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_EQ(result.reason, "No tokenizer available");
    EXPECT_EQ(result.originalScore, minusInfinity);
}

TEST_F(RescorerTest, GuardRulesRaiseThresholdsForShortWordsAndFunctionWords) {
    const auto r = rescorer({});
    // Pins the sizes of both stopword lists, so any edit to either list shows up here.
    EXPECT_EQ(Rescorer::stopwords().size(), 122u);
    EXPECT_EQ(Rescorer::multiWordStopwords().size(), 83u);
    struct Stop {
        std::vector<std::string> words;
        float current;
        bool skip;
        float adjusted;
    };
    // The cases show that a lone listed word is skipped. A leading "the" before another word
    // raises the threshold from 0.5 to 0.85, a threshold already at 0.9 is never lowered, and
    // "went" is skipped alone yet leaves "went home" untouched.
    for (const auto& c : std::vector<Stop>{{{"the"}, 0.5f, true, 0.5f},
                                           {{"went"}, 0.5f, true, 0.5f},
                                           {{"kube"}, 0.5f, false, 0.5f},
                                           {{"the", "jira"}, 0.5f, false, 0.85f},
                                           {{"jira", "of"}, 0.9f, false, 0.9f},
                                           {{"went", "home"}, 0.5f, false, 0.5f}}) {
        const auto decision = r.checkStopwordRules(c.words[0], static_cast<int>(c.words.size()), c.words, "Jira", c.current);
        EXPECT_EQ(decision.shouldSkip, c.skip) << c.words[0];
        EXPECT_FLOAT_EQ(decision.adjustedMinSimilarity, c.adjusted) << c.words[0];
    }
    struct Length {
        std::string word, term;
        float threshold, expected;
    };
    // Raised to 0.8 for "ai"/"Airflow" (2/7) and "kube"/"Kubernetes" (4/10), but not for "kubes"
    // (5/10) or "abc"/"abcd" (3/4). That is consistent with a length-ratio cut between 0.4 and
    // 0.5. An empty term and a threshold already above 0.8 change nothing.
    for (const auto& c : std::vector<Length>{{"ai", "Airflow", 0.5f, 0.8f},
                                             {"ai", "Airflow", 0.9f, 0.9f},
                                             {"kube", "Kubernetes", 0.5f, 0.8f},
                                             {"kubes", "Kubernetes", 0.5f, 0.5f},
                                             {"abc", "abcd", 0.5f, 0.5f},
                                             {"ai", "", 0.5f, 0.5f}}) {
        EXPECT_FLOAT_EQ(r.checkLengthRatioRules(c.word, c.term, 0.9f, c.threshold), c.expected) << c.word << c.term;
    }
}

// "we use pie torch daily", one word every 4-5 frames.
const auto transcript = wordTokens({{"we", 0.0, 0.24},
                                    {"use", 0.32, 0.56},
                                    {"pie", 0.64, 0.88},
                                    {"torch", 0.96, 1.44},
                                    {"daily", 1.52, 1.76}});

TEST_F(RescorerTest, BothPassesReplaceAMisheardCompoundOnlyWhenTheFramesSayTheTerm) {
    const auto scan = rescorer({term("PyTorch"), term("Grafana")});
    // No margin: "torch" alone (also a candidate) then cannot reach the frames of "▁py".
    for (const auto& r : {scan, scan.withBKTree()}) {
        // "▁pytorch" fills frames 8-15, the same frames as the transcript's "pie" (0.64-0.88 s,
        // frames 8-11) and "torch" (0.96-1.44 s, frames 12-18).
        const auto said = spelledFrames(30, {{0, ids("we")}, {4, ids("use")}, {8, ids("pytorch")}, {19, ids("daily")}});
        const auto out = r.ctcTokenRescore("we use pie torch daily", transcript, said, frameSeconds, 3.0f, 0.0, 0.52f);
        EXPECT_EQ(out.text, "we use PyTorch daily") << r.useBKTree();
        ASSERT_EQ(out.replacements.size(), 1u);
        EXPECT_TRUE(out.wasModified);
        // The two words are replaced together. "pie" is lowercase, so "PyTorch" keeps its own
        // case.
        EXPECT_EQ(out.replacements[0].originalWord, "pie torch");
        EXPECT_EQ(out.replacements[0].replacementWord, "PyTorch");
        EXPECT_TRUE(out.replacements[0].shouldReplace);

        // "▁pie▁torch" spells 10 tokens over frames 8-17, so the words win and no replacement is
        // even recorded.
        const auto heard =
            spelledFrames(30, {{0, ids("we")}, {4, ids("use")}, {8, ids("pie torch")}, {19, ids("daily")}});
        const auto kept = r.ctcTokenRescore("we use pie torch daily", transcript, heard, frameSeconds, 3.0f, 0.0, 0.52f);
        EXPECT_EQ(kept.text, "we use pie torch daily");
        EXPECT_FALSE(kept.wasModified);
        EXPECT_TRUE(kept.replacements.empty());

        // Empty token timings here, and empty frames in the next check, both return the text
        // untouched.
        const auto none = r.ctcTokenRescore("as recognised", {}, said, frameSeconds, 3.0f, 0.1, 0.52f);
        EXPECT_EQ(none.text, "as recognised");
        EXPECT_EQ(r.ctcTokenRescore("as recognised", transcript, {}, frameSeconds, 3.0f, 0.1, 0.52f).text,
                  "as recognised");
    }
}

TEST_F(RescorerTest, WordsThatAlreadyAreATermAreLeftAlone) {
    // "graphana" resembles Grafana but is itself another term of the vocabulary.
    const auto r = rescorer({term("Grafana"), term("graphana")});
    const auto words = wordTokens({{"graphana", 0.0, 0.64}});
    const auto frames = spelledFrames(12, {{0, ids("grafana")}});
    for (const auto& pass : {r, r.withBKTree()})
        EXPECT_FALSE(pass.ctcTokenRescore("graphana", words, frames, frameSeconds, 3.0f, 0.1, 0.5f).wasModified);
}

TEST_F(RescorerTest, SmallVocabulariesAlsoTakeTheSpottersDetections) {
    // Nothing in "banana" resembles PyTorch, but the frames spell it.
    const auto words = wordTokens({{"banana", 0.8, 1.6}});
    // "▁pytorch" occupies frames 11-18, inside "banana" at 0.8-1.6 s (frames 10-20).
    const auto frames = spelledFrames(30, {{11, ids("pytorch")}});
    for (const std::size_t size : {10u, 11u}) {
        std::vector<CustomVocabularyTerm> terms{term("PyTorch")};
        while (terms.size() < size) terms.emplace_back("filler" + std::to_string(terms.size()));
        const auto out = rescorer(terms).ctcTokenRescore("banana", words, frames, frameSeconds, 3.0f, 0.1, 0.52f);
        // Ten terms let the spotter's detection replace the word, while eleven do not, so the cut
        // lies between those counts.
        EXPECT_EQ(out.text, size == 10 ? "PyTorch" : "banana") << size;
    }
}

TEST_F(RescorerTest, DebugLinesQuoteTermsWithControlCharactersEscaped) {
    const auto r = rescorer({term("kube\x1b[2Jctl")}).withDebugMode(true);
    AppLogger::Capture capture;
    // The term contains an ESC byte followed by a screen-clearing sequence.
    r.evaluateCTCMatch(candidate("cube", "kube\x1b[2Jctl", ids("kubectl"), 1, 0.8, 1.2),
                       spelledFrames(40, {{10, ids("kubectl")}}), frameSeconds, 3.0f, 0.5);
    const auto lines = capture.messages("VocabularyRescorer");
    // evaluateCTCMatch logs exactly five debug lines for this match under the "VocabularyRescorer"
    // tag.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "  'cube' vs 'kube\\u{001B}[2Jctl' (sim=0.70, span=1)");
    EXPECT_EQ(lines[1], "    TDT span: [0.80-1.20s]");
    for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(VocabularyRescorerFinalisation, PrefersSimilarityStepsThenShorterSpans) {
    // No tokenizer and an empty vocabulary are enough, since finalisation only merges replacements
    // already judged.
    const Rescorer r(CtcKeywordSpotter({}, blank), {}, nullptr);
    // Returns a fresh word list for each case, because finalizeReplacements edits the list it is
    // given.
    const auto words = [] {
        std::vector<Rescorer::WordTiming> w;
        for (const auto* text : {"a", "b", "c", "d", "e"}) w.push_back({text, 0, 0});
        return w;
    };
    const auto pending = [](float similarity, std::vector<int> indices, std::string replacement) {
        CTCMatchCandidate c{"x", replacement, {1}, similarity, static_cast<int>(indices.size()), indices, 0, 0};
        // Every pending replacement carries original score -5, replacement score -1 and reason
        // "why", so the checks below can tell the copied fields apart.
        return PendingReplacement{c, {true, -5.0f, -1.0f, replacement, "why"}, similarity};
    };
    struct Case {
        float wide, narrow;  // similarities of a two-word span over b c and a one-word span over c
        std::string text;
    };
    // The two spans overlap on "c", so only one survives. The cases show 0.88 ranking above 0.87,
    // while 0.87 against 0.86 and 0.875 against 0.86 count as level, and then the one-word span
    // wins.
    for (const auto& c : std::vector<Case>{{0.88f, 0.87f, "a WIDE d e"},     // bucket 18 beats 17
                                           {0.86f, 0.87f, "a b NARROW d e"}, // both 17: the shorter span
                                           {0.875f, 0.86f, "a b NARROW d e"}}) {
        auto modified = words();
        const auto out = r.finalizeReplacements({pending(c.wide, {1, 2}, "WIDE"), pending(c.narrow, {2}, "NARROW")},
                                                modified);
        EXPECT_EQ(out.text, c.text) << c.wide << "/" << c.narrow;
        ASSERT_EQ(out.replacements.size(), 1u);
        EXPECT_EQ(out.replacements[0].replacementScore, -1.0f);
        EXPECT_EQ(out.replacements[0].originalScore, -5.0f);
        EXPECT_EQ(out.replacements[0].reason, "why");
    }
    auto modified = words();
    // With nothing pending, the words are joined back with single spaces and the text is reported
    // unmodified.
    const auto out = r.finalizeReplacements({}, modified);
    EXPECT_EQ(out.text, "a b c d e");
    EXPECT_FALSE(out.wasModified);
}

TEST(VocabularyRescorerFinalisation, MapsTimeRangesToContiguousWords) {
    const std::vector<Rescorer::WordTiming> words = {
        {"a", 0.0, 1.0}, {"b", 1.0, 2.0}, {"c", 3.0, 4.0}, {"d", 4.0, 5.0}, {"e", 2.5, 2.8}};
    struct Case {
        double start, end;
        std::vector<int> indices;
    };
    // The cases show that a zero-width range selects nothing even where a and b touch. A range in
    // the pause between b and e takes the word with the nearest midpoint: 2.15 is 0.5 from e's
    // 2.65 and 0.65 from b's 1.5. For 2.6-3.5, the scan stops at d, so e, though overlapping, is
    // left out.
    for (const auto& c : std::vector<Case>{{0.5, 1.5, {0, 1}},
                                           {1.0, 1.0, {}},
                                           {2.1, 2.2, {4}},   // in a pause: the nearest midpoint (e)
                                           {3.5, 4.5, {2, 3}},
                                           {2.6, 3.5, {2}},
                                           {0.0, 10.0, {0, 1, 2, 3, 4}}}) {
        EXPECT_EQ(Rescorer::wordIndices(words, c.start, c.end), c.indices) << c.start;
    }
    // Out-of-order times: only the first run of collected indices.
    const std::vector<Rescorer::WordTiming> shuffled = {{"a", 0, 1}, {"b", 9, 10}, {"c", 1, 2}, {"d", 2, 3}};
    // 0.5-2.5 overlaps a, c and d, but b at 9-10 ends the run after a.
    EXPECT_EQ(Rescorer::wordIndices(shuffled, 0.5, 2.5), (std::vector<int>{0}));
    EXPECT_TRUE(Rescorer::wordIndices({}, 0, 1).empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
