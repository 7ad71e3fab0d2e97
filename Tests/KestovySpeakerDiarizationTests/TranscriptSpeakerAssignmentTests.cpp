/*
 * Tests how TranscriptSpeakerAssignment maps diarization turns onto transcript segments. The
 * covered steps are smoothing and numbering turns, voting one speaker per segment by overlap,
 * cutting segments at turn boundaries, and the limited split that cuts out only short
 * sentence-like replies from timed tokens. Expected speaker IDs take the form
 * "spk:<channel>:<number>". The last tests check properties over seeded random inputs. One is that
 * RecordingDiarizationService can rebuild labelled output into its source segments. The other is
 * that the indexed vote agrees with walkingVote, a plain loop over every turn.
 */
#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"
#include "KestovySpeakerDiarization/TranscriptSpeakerAssignment.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

namespace TSA = TranscriptSpeakerAssignment;
using Turns = TSA::Turns;
using Tokens = std::vector<TranscriptTimedToken>;

// Channel and confidence are fixed so the tests can check that they pass through unchanged, for
// example confidence 0.8 on every split piece.
TranscriptSegment makeSegment(std::string id, double start, double end, std::optional<Tokens> tokens = std::nullopt,
                              std::string text = "text") {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = "speaker";
    s.startTime = start;
    s.endTime = end;
    s.text = std::move(text);
    s.confidence = 0.8;
    s.timedTokens = std::move(tokens);
    return s;
}

TEST(TurnSmoothingTests, AbsorbsShortTurns) {
    struct Case {
        const char* name;
        Turns input;
        Turns expected;
    };
    // Turns of zero or negative length vanish. A short turn joins the neighbour with the smaller
    // gap: B at 10.2–10.5 is 0.2 s from A and 0.5 s from C, so A grows to 10.5. B at 11–11.3 lies
    // 1 s and 0.7 s away and survives. A short first or last turn joins its only neighbour.
    const Case cases[] = {
        {"degenerate only", {{1, 1, "A"}, {3, 2, "B"}}, {}},
        {"short B between A turns", {{0, 10, "A"}, {10.1, 10.4, "B"}, {10.6, 20, "A"}}, {{0, 20, "A"}}},
        {"joins the nearer previous", {{0, 10, "A"}, {10.2, 10.5, "B"}, {11, 20, "C"}}, {{0, 10.5, "A"}, {11, 20, "C"}}},
        {"joins the nearer next", {{0, 10, "A"}, {10.5, 10.9, "B"}, {11.1, 20, "C"}}, {{0, 10, "A"}, {10.5, 20, "C"}}},
        {"far from both survives", {{0, 10, "A"}, {11, 11.3, "B"}, {12, 20, "C"}},
         {{0, 10, "A"}, {11, 11.3, "B"}, {12, 20, "C"}}},
        {"short first turn", {{0, 0.3, "A"}, {0.4, 5, "B"}}, {{0, 5, "B"}}},
        {"short last turn", {{0, 5, "A"}, {5.1, 5.3, "B"}}, {{0, 5.3, "A"}}},
        {"same speaker near turns fuse", {{0, 5, "A"}, {5.35, 8, "A"}}, {{0, 8, "A"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(TSA::smoothedDiarization(c.input), c.expected) << c.name;
}

TEST(TurnSmoothingTests, NumbersByEarliestStartThenKeyText) {
    // y's earliest start is 1 (from the 1–9 turn), so y is 1, x (5) is 2 and z (9) is 3. In the
    // second call both start at 0 and key text breaks the tie, even though a's turn ends later.
    EXPECT_EQ(TSA::firstAppearanceNumbers({{5, 6, "x"}, {2, 3, "y"}, {9, 10, "z"}, {1, 9, "y"}}),
              (TSA::SpeakerNumbers{{"y", 1}, {"x", 2}, {"z", 3}}));
    EXPECT_EQ(TSA::firstAppearanceNumbers({{0, 1, "b"}, {0, 2, "a"}}), (TSA::SpeakerNumbers{{"a", 1}, {"b", 2}}));
}

TEST(AssignTests, VotesByOverlapAndKeepsOtherwise) {
    auto previous = makeSegment("p", 0, 10);
    previous.speakerID = "old";
    struct Case {
        const char* name;
        Turns turns;
        TranscriptSegment segment;
        std::optional<std::string> expected;
    };
    // With ratio 0.05 on a 10 s segment, 0.4 s of overlap (0.04) keeps the old ID, while 0.5 s
    // (0.05) assigns B, numbered 1 because it starts before A. In the tie, b and a cover 5 s each
    // and a wins by key text, but a is numbered 2 because b starts first. A zero-length segment
    // gets no ID.
    const Case cases[] = {
        {"0.4 s of 10 s keeps", {{9.6, 12, "B"}, {20, 30, "A"}}, previous, "old"},
        {"0.5 s of 10 s labels", {{9.5, 12, "B"}, {20, 30, "A"}}, previous, "spk:speaker:1"},
        {"tie: smaller key text", {{0, 5, "b"}, {5, 10, "a"}}, makeSegment("t", 0, 10), "spk:speaker:2"},
        {"zero length keeps", {{0, 5, "b"}}, makeSegment("z", 2, 2), std::nullopt},
    };
    for (const auto& c : cases) {
        // The text is checked as well, so labelling must never alter the content.
        const auto out = TSA::assign({c.segment}, c.turns, "speaker", 0.05);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].speakerID, c.expected) << c.name;
        EXPECT_EQ(out[0].text, c.segment.text) << c.name;
    }
    const auto untouched = std::vector<TranscriptSegment>{previous};
    // With no turns, or only a degenerate one, the input comes back unchanged, old speakerID
    // included.
    EXPECT_EQ(TSA::assign(untouched, {}, "speaker", 0.05), untouched);
    EXPECT_EQ(TSA::assign(untouched, {{3, 3, "A"}}, "speaker", 0.05), untouched);
}

// A 20 s segment of A with a 1.2 s reply of B at 9.0-10.2 s.
struct Interjection {
    // Holds 9 one-second base tokens over 0–9 s, the reply tokens spread evenly over 9–10.2 s, and
    // 9 more base tokens over 10.2–19.2 s.
    Tokens tokens;
    Turns turns{{0, 9, "A"}, {9, 10.2, "B"}, {10.2, 20, "A"}};

    Interjection(std::vector<std::string> replyTexts, std::string baseWord = "今日") {
        for (int i = 0; i < 9; ++i) tokens.push_back({baseWord, double(i), double(i) + 1, {}});
        // Two replies give a step of 0.6: tokens at 9–9.6 and 9.6–10.2.
        const double step = 1.2 / static_cast<double>(replyTexts.size());
        for (std::size_t i = 0; i < replyTexts.size(); ++i) {
            tokens.push_back({replyTexts[i], 9 + step * double(i), 9 + step * double(i + 1), {}});
        }
        for (int i = 0; i < 9; ++i) tokens.push_back({baseWord, 10.2 + i, 11.2 + i, {}});
    }
    std::vector<TranscriptSegment> run() const {
        return TSA::assignWithLimitedShortTurnSplits({makeSegment("seg", 0, 20, tokens)}, turns, "speaker", 0.05);
    }
};

TEST(LimitedSplitTests, SplitsSentenceLikeInterjectionsOnly) {
    // The reply ends in "。", so it counts as sentence-like and the segment becomes three pieces
    // with IDs suffixed -spk-1 to -spk-3. A is number 1 because it starts first.
    const auto split = Interjection({"は", "い。"}).run();
    ASSERT_EQ(split.size(), 3u);
    const char* ids[] = {"seg-spk-1", "seg-spk-2", "seg-spk-3"};
    const char* speakers[] = {"spk:speaker:1", "spk:speaker:2", "spk:speaker:1"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(split[i].id, ids[i]);
        EXPECT_EQ(split[i].speakerID, speakers[i]);
        EXPECT_EQ(split[i].confidence, 0.8);
    }
    EXPECT_EQ(split[1].text, "はい。");
    EXPECT_EQ(split[1].startTime, 9);
    // The end is built as 9 + 0.6 × 2, so it is compared with a floating tolerance rather than
    // exactly.
    EXPECT_DOUBLE_EQ(split[1].endTime, 10.2);

    // Without closing punctuation the reply stays inside one segment, labelled for A, and all 20
    // tokens (9 + 2 + 9) are kept.
    const auto whole = Interjection({"は", "い"}).run();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].id, "seg");
    EXPECT_EQ(whole[0].speakerID, "spk:speaker:1");
    EXPECT_EQ(whole[0].timedTokens->size(), 20u);

    // ASCII words are joined with spaces, both in the reply and in the base text around it.
    const auto english = Interjection({"Yes", "sure."}, "word").run();
    ASSERT_EQ(english.size(), 3u);
    EXPECT_EQ(english[1].text, "Yes sure.");
    EXPECT_EQ(english[0].text.substr(0, 10), "word word ");
}

TEST(LimitedSplitTests, ReturnsWholeSegmentWithoutUsableTokensOrSpeaker) {
    const Turns turns{{0, 9, "A"}, {9, 10.2, "B"}, {10.2, 20, "A"}};
    // One token is blank and the other has zero length, so the tokens give nothing to split by.
    // The whole segment still gets its overlap vote, and the tokens are kept as given.
    const Tokens unusable{{" ", 1, 2, {}}, {"x", 3, 3, {}}};
    const auto out = TSA::assignWithLimitedShortTurnSplits({makeSegment("u", 0, 20, unusable)}, turns, "speaker", 0.05);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].speakerID, "spk:speaker:1");
    EXPECT_EQ(out[0].timedTokens, unusable);
    // A segment at 40–50 s lies past every turn, so it gets no speaker.
    const auto far = TSA::assignWithLimitedShortTurnSplits({makeSegment("f", 40, 50)}, turns, "speaker", 0.05);
    EXPECT_FALSE(far.at(0).speakerID);
}

TEST(LimitedSplitTests, RunHelpers) {
    using Run = TSA::TokenSpeakerRun;
    const TranscriptTimedToken x{"x", 0, 1, {}}, stop{"。", 1, 1.1, {}}, y{"y", 1.1, 2, {}};
    // A boundary token "。" leading B's run moves to the end of A's run. In the next call this
    // empties B, and the empty run is dropped.
    EXPECT_EQ(TSA::attachLeadingBoundaryTokensToPreviousRun({Run{"A", {x}}, Run{"B", {stop, y}}}),
              (std::vector<Run>{Run{"A", {x, stop}}, Run{"B", {y}}}));
    EXPECT_EQ(TSA::attachLeadingBoundaryTokensToPreviousRun({Run{"A", {x}}, Run{"B", {stop}}}),
              (std::vector<Run>{Run{"A", {x, stop}}}));
    // A 0.4 s run is absorbed; a 0.55 s run survives collapsing.
    const TranscriptTimedToken a{"a", 0, 3, {}}, b1{"b", 3, 3.4, {}}, b2{"b", 3, 3.55, {}}, c{"c", 3.6, 6, {}};
    // Both b tokens start at 3, but b1 ends at 3.4 and is absorbed into one run, while b2 ends at
    // 3.55 and leaves three runs.
    EXPECT_EQ(TSA::collapseShortTokenRuns({Run{"A", {a}}, Run{"B", {b1}}, Run{"A", {c}}}).size(), 1u);
    EXPECT_EQ(TSA::collapseShortTokenRuns({Run{"A", {a}}, Run{"B", {b2}}, Run{"A", {c}}}).size(), 3u);
    // An unassigned short run takes its previous speaker unless the next differs.
    EXPECT_EQ(TSA::fillUnassignedRuns({Run{"A", {a}}, Run{std::nullopt, {b1}}, Run{"A", {c}}}),
              (std::vector<Run>{Run{"A", {a, b1, c}}}));
    // The unassigned run stays apart when its next run belongs to another speaker.
    EXPECT_EQ(TSA::fillUnassignedRuns({Run{"A", {a}}, Run{std::nullopt, {b1}}, Run{"B", {c}}}).size(), 3u);
}

TEST(TextJoiningTests, JoinsWithSpaceOnlyBetweenAsciiWords) {
    // A space is added only where both sides meet at ASCII letters or digits: "Hello." + "World"
    // gets none, "1" + "2" gets one. Surrounding whitespace, including the ideographic space
    // U+3000, is trimmed first, and a blank side drops out.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"hello", "world", "hello world"}, {"Hello.", "World", "Hello.World"}, {"abc", "日本", "abc日本"},
        {"   ", "x", "x"},                 {"a ", "\u3000b", "a b"},          {"1", "2", "1 2"},
    };
    for (const auto& [a, b, expected] : cases) EXPECT_EQ(TSA::joinedText(a, b), expected) << a << "|" << b;
    EXPECT_EQ(TSA::joinedText(std::vector<std::string>{}), "");
}

TEST(SplitAndAssignTests, CutsAtTurnBoundaries) {
    const Turns turns{{0, 4, "A"}, {4, 6, "B"}, {6, 10, "A"}};
    auto tokenless = makeSegment("s", 0, 10, std::nullopt, "aaaa bb cccc");
    tokenless.speakerID = "old";
    // A segment without tokens is cut at the boundaries 4 and 6. Each slice gets an -spk-n ID and
    // its own vote replacing "old", and no tokens are added.
    const auto slices = TSA::splitAndAssign({tokenless}, turns, "speaker", 0.05);
    ASSERT_EQ(slices.size(), 3u);
    const double bounds[] = {0, 4, 6, 10};
    const char* speakers[] = {"spk:speaker:1", "spk:speaker:2", "spk:speaker:1"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slices[i].id, "s-spk-" + std::to_string(i + 1));
        EXPECT_EQ(slices[i].startTime, bounds[i]);
        EXPECT_EQ(slices[i].endTime, bounds[i + 1]);
        EXPECT_EQ(slices[i].speakerID, speakers[i]);
        EXPECT_FALSE(slices[i].timedTokens);
    }
    // A boundary 0.03 s inside is no cut point.
    const auto edge = TSA::splitAndAssign({makeSegment("e", 0, 10)}, {{-1, 0.03, "B"}, {0.03, 10, "A"}}, "speaker", 0.05);
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_EQ(edge[0].speakerID, "spk:speaker:2");
    // Cut points 0.04 s apart keep the first.
    const auto close = TSA::splitAndAssign({makeSegment("c", 0, 10, std::nullopt, "aaaa bb cccc")},
                                           {{0, 4, "A"}, {4, 6, "B"}, {6.04, 10, "C"}}, "speaker", 0.05);
    ASSERT_EQ(close.size(), 3u);
    EXPECT_EQ(close[2].startTime, 6);
    // No speaker over the whole segment removes an old one.
    auto lonely = makeSegment("l", 50, 60);
    lonely.speakerID = "old";
    EXPECT_FALSE(TSA::splitAndAssign({lonely}, turns, "speaker", 0.05).at(0).speakerID);
}

// The fixed seed makes every round repeat. Turns cover 0–60 s with lengths of 0.2–4.2 s, sometimes
// with gaps under 1 s, from speakers A–C. Six segments of 12 tokens are built with 0.01 s between
// tokens and 0.3 s between segments.
TEST(LimitedSplitTests, RebuildRestoresIdsAndUsableTokensOnRandomInputs) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    const char* words[] = {"はい。", "ええ", "そう", "です。", "hello", "ok.", "、", "。", "yes!", "まあ"};
    for (int round = 0; round < 200; ++round) {
        Turns turns;
        for (double t = 0; t < 60;) {
            const double length = 0.2 + unit(random) * 4;
            turns.push_back({t, t + length, std::string(1, char('A' + random() % 3))});
            t += length + (unit(random) < 0.3 ? unit(random) : 0);
        }
        std::vector<TranscriptSegment> segments;
        double t = 0;
        for (int s = 0; s < 6; ++s) {
            Tokens tokens;
            const double start = t;
            for (int k = 0; k < 12; ++k) {
                const double length = 0.05 + unit(random) * 0.8;
                tokens.push_back({words[random() % 10], t, t + length, {}});
                t += length + 0.01;
            }
            segments.push_back(makeSegment("s" + std::to_string(s), start, t, tokens));
            t += 0.3;
        }
        const auto labelled = TSA::assignWithLimitedShortTurnSplits(segments, turns, "speaker", 0.05);
        const auto rebuilt = RecordingDiarizationService::sourceSegmentsForDiarization(labelled);
        ASSERT_EQ(rebuilt.size(), segments.size()) << round;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(rebuilt[i].id, segments[i].id) << round;
            // Tokens are compared through TSA::timedTokens, so the pieces joined back must yield
            // the same tokens as each source segment.
            EXPECT_EQ(TSA::timedTokens(rebuilt[i]), TSA::timedTokens(segments[i])) << round;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// The vote as a walk over every turn, to check the indexed lookup against.
std::optional<std::string> walkingVote(double start, double end, const TSA::Turns& turns,
                                       const TSA::SpeakerNumbers& numbers, double ratio) {
    // The negated test also rejects a NaN length.
    if (!(end - start > 0)) return std::nullopt;
    std::map<std::string, double> overlaps;
    for (const auto& turn : turns) {
        const double overlap = std::min(turn.endSeconds, end) - std::max(turn.startSeconds, start);
        if (overlap > 0) overlaps[turn.speakerKey] += overlap;
    }
    if (overlaps.empty()) return std::nullopt;
    // Only a strictly larger overlap replaces the winner, so a tie keeps the first key in map
    // order, the smallest key text.
    auto winner = overlaps.begin();
    for (auto it = overlaps.begin(); it != overlaps.end(); ++it) {
        if (it->second > winner->second) winner = it;
    }
    if (!(winner->second / (end - start) >= ratio)) return std::nullopt;
    // The "c" here matches the channel passed to speakerID below.
    return "spk:c:" + std::to_string(numbers.at(winner->first));
}

TEST(AssignTests, IndexedVoteEqualsWalkingEveryTurn) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int round = 0; round < 50; ++round) {
        TSA::Turns raw;
        for (int i = 0; i < 80; ++i) {
            const double start = unit(random) * 100;
            raw.push_back({start, start + unit(random) * 6, std::string(1, char('a' + random() % 4))});
        }
        // The turns are smoothed and numbered first, as speakerID receives them. This gives 80
        // random turns over about 0–106 s from four speakers.
        const auto turns = TSA::smoothedDiarization(raw);
        const auto numbers = TSA::firstAppearanceNumbers(turns);
        for (int q = 0; q < 200; ++q) {
            const double start = unit(random) * 110 - 5;
            const double end = start + unit(random) * 8 - 0.5;
            // Queries run from -5 to 113 s with lengths of -0.5 to 7.5 s, so reversed, empty and
            // out-of-range spans are covered, all at ratio 0.3.
            EXPECT_EQ(TSA::speakerID(start, end, turns, "c", numbers, 0.3), walkingVote(start, end, turns, numbers, 0.3))
                << round << " " << start << " " << end;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
