/*
 * Checks the stages that map a corrected reply back onto the transcript: slicing one corrected
 * text across several source segments, rendering corrected lines as text, and resolving revision
 * segments to transcript segments, speakers and channels. The slicer tests call static functions
 * on ProofreadingTextSlicer, aliased S, with a text and weights or expected sentences. The
 * renderer tests build revision documents with revisionSegment. The resolver tests pair a
 * transcript with a revision and check each resolved entry field by field.
 */
#include "KestovyProofreading/ProofreadingTextRenderer.hpp"
#include "KestovyProofreading/ProofreadingTextSlicer.hpp"
#include "KestovyProofreading/ProofreadingUtteranceResolver.hpp"
#include "ProofreadingTestSupport.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;
using S = ProofreadingTextSlicer;

TEST(ProofreadingTextSlicerTest, ProportionalSlices) {
    // The text is split in proportion to the weights, with a preference for sentence ends, so with
    // equal weights the cut falls right after "。".
    EXPECT_EQ(S::slices("あいうえお。かきくけ", {1, 1}), (std::vector<std::string>{"あいうえお。", "かきくけ"}));
    // Two characters spread over four equal weights stay together in one slot, the third, instead
    // of being split.
    EXPECT_EQ(S::slices("ab", {1, 1, 1, 1}), (std::vector<std::string>{"", "", "ab", ""}));
    // Empty text gives one empty piece per weight, pieces are trimmed, and no weights give no
    // pieces.
    EXPECT_EQ(S::slices("", {1, 2, 3}), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(S::slices("  whole  ", {9}), std::vector<std::string>{"whole"});
    EXPECT_TRUE(S::slices("x", {}).empty());
    // Zero weights are treated like weights of 1.
    EXPECT_EQ(S::slices("aaaaaaa", {0, 0, 5}), S::slices("aaaaaaa", {1, 1, 5}));
    // A grapheme cluster (flag, combining mark) is never cut.
    const auto pieces = S::slices("🇯🇵e\xCC\x81🇯🇵", {1, 1, 1});
    EXPECT_EQ(pieces, (std::vector<std::string>{"🇯🇵", "\xC3\xA9", "🇯🇵"}));
}

TEST(ProofreadingTextSlicerTest, MatchedBoundaries) {
    const std::string text = "今日は晴れです。明日は雨が降るでしょう。";
    // Each expected sentence is found in the text, and the result lists character offsets: the
    // start, each cut and the end, here 0, 8 and 20. The 8 falls after "。", so the punctuation
    // stays with the first piece.
    const auto boundaries = S::matchedBoundaries(text, {"今日は晴れです", "明日は雨が降るでしょう"}, {1, 100});
    ASSERT_TRUE(boundaries);
    EXPECT_EQ(*boundaries, (std::vector<std::int64_t>{0, 8, 20}));
    // The text is cut at the character offsets, not at byte offsets.
    EXPECT_EQ(S::slicesAtBoundaries(text, *boundaries),
              (std::vector<std::string>{"今日は晴れです。", "明日は雨が降るでしょう。"}));
    // A sentence made only of punctuation and blanks, or one that does not occur in the text,
    // makes the whole match fail and return no value.
    EXPECT_FALSE(S::matchedBoundaries(text, {"今日", "、。 "}, {1, 1}));
    EXPECT_FALSE(S::matchedBoundaries(text, {"今日", "存在しない文"}, {1, 1}));
    // Two occurrences: the one nearer the estimate wins.
    EXPECT_EQ(*S::matchedBoundaries("はいはいはいはい", {"x", "はい"}, {3, 1}), (std::vector<std::int64_t>{0, 6, 8}));
}

// Builds a one-second revision segment. The original text defaults to the corrected text, so the
// segment reads as unchanged unless a test passes a different original.
ProofreadingRevisionSegment revisionSegment(std::string id, double start, std::string corrected,
                                            std::optional<std::vector<std::string>> ids = std::nullopt,
                                            std::string original = "") {
    ProofreadingRevisionSegment s;
    s.segmentID = std::move(id);
    s.segmentIDs = std::move(ids);
    s.startTime = start;
    s.endTime = start + 1;
    s.originalText = original.empty() ? corrected : original;
    s.correctedText = std::move(corrected);
    return s;
}

TEST(ProofreadingTextRendererTest, LinesInTimeOrderWithLabels) {
    ProofreadingRevisionDocument revision;
    revision.segments = {revisionSegment("b", 1, " 二行目\n続き "), revisionSegment("a", 1, "一行目"),
                         revisionSegment("c", 0, "  ")};
    // Lines are ordered by start time; at the tie at 1 s, "a" comes first although "b" is listed
    // first. Text is trimmed, inner newlines are kept, blank segments are dropped, and passing
    // true ends the body with a newline.
    EXPECT_EQ(ProofreadingTextRenderer::correctedBodyText(revision, {}, true), "一行目\n二行目\n続き\n");
    // The label callback's result is trimmed and written as a "label: " prefix; a label that trims
    // to nothing leaves the line without a prefix.
    const auto labels = ProofreadingTextRenderer::correctedBodyLines(
        revision, [](const ProofreadingRevisionSegment& s) -> std::optional<std::string> {
            if (s.segmentID == "a") return std::string(" 自分 ");
            return std::string(" ");
        });
    EXPECT_EQ(labels, (std::vector<std::string>{"自分: 一行目", "二行目\n続き"}));
    ProofreadingRevisionDocument blank;
    blank.segments = {revisionSegment("c", 0, "  ")};
    // When only blank segments exist, the body is empty, with no lone trailing newline.
    EXPECT_EQ(ProofreadingTextRenderer::correctedBodyText(blank, {}, true), "");
}

TEST(ProofreadingUtteranceResolverTest, ResolvesRenamedAndStraddlingMembers) {
    // The revision uses ids that differ from the transcript's: "m1" matches the prefix of m1-spk-1
    // and m1-spk-2, "base-spk-9" extends "base", and "dup" occurs twice on different channels.
    TranscriptDocument transcript = testing::transcript({
        segment("m1-spk-1", 0, 1, "今日は", "mic", "spk:mic:1"),
        segment("m1-spk-2", 1, 2, "晴れです。", "mic", "spk:mic:1"),
        segment("base", 3, 4, "ベース", "mic"),
        segment("x", 5, 6, "マイクの話。", "mic"),
        segment("y", 6, 7, "PC音声の話。", "speaker"),
        segment("dup", 8, 9, "first", "mic"),
        segment("dup", 9, 10, "second", "speaker"),
    });
    transcript.channels["speaker"].label = "speaker";
    ProofreadingRevisionDocument revision;
    auto split = revisionSegment("x", 5, "マイクの話です。PC音声の話です。", std::vector<std::string>{"x", "y"},
                                 "マイクの話。PC音声の話。");
    // The original and corrected texts differ, so each piece of the split segment reports a
    // change.
    split.changeType = ProofreadingChangeType::orthography;
    revision.segments = {
        split,
        revisionSegment("m1", 0, "今日は晴れです。"),
        revisionSegment("base-spk-9", 3, "ベース"),
        revisionSegment("gone", 7, "消えた", std::vector<std::string>{}),
        revisionSegment("dup", 8, "first"),
    };
    const auto resolved = ProofreadingUtteranceResolver::resolve(revision, transcript);
    // The split segment becomes two entries, and all entries come out in start-time order (0, 3,
    // 5, 6, 7, 8) rather than revision order.
    ASSERT_EQ(resolved.size(), 6u);
    EXPECT_EQ(resolved[0].segmentID, "m1");
    EXPECT_EQ(resolved[0].speakerID, "spk:mic:1");
    EXPECT_EQ(resolved[0].channelID, "mic");
    EXPECT_EQ(resolved[1].segmentID, "base-spk-9");
    EXPECT_EQ(resolved[1].channelID, "mic");
    // Each piece of a split is named by its source id plus "#" and a 1-based number. The corrected
    // text is cut at the sentence end, and the second piece takes y's start time and channel.
    EXPECT_EQ(resolved[2].segmentID, "x#1");
    EXPECT_EQ(resolved[2].correctedText, "マイクの話です。");
    EXPECT_EQ(resolved[2].channelID, "mic");
    EXPECT_EQ(resolved[3].segmentID, "x#2");
    EXPECT_EQ(resolved[3].correctedText, "PC音声の話です。");
    EXPECT_EQ(resolved[3].startTime, 6);
    EXPECT_TRUE(resolved[3].hasChange);
    EXPECT_FALSE(resolved[3].straddlesSpeakers);
    // A segment with an empty member list keeps its own id but resolves to no channel.
    EXPECT_EQ(resolved[4].segmentID, "gone");
    EXPECT_FALSE(resolved[4].channelID);
    EXPECT_EQ(resolved[5].channelID, "mic");  // the first of duplicate identifiers
}

// The three members alternate between speakers 1, 2 and 1, so the result has three utterances, one
// per run of a single speaker. Each is named a#1 to a#3 and receives its own sentence.
TEST(ProofreadingUtteranceResolverTest, AlternatingSpeakersGiveOneUtterancePerRun) {
    TranscriptDocument transcript = testing::transcript({
        segment("a", 0, 1, "はい。", "speaker", "spk:speaker:1"),
        segment("b", 1, 2, "そうです。", "speaker", "spk:speaker:2"),
        segment("c", 2, 3, "了解です。", "speaker", "spk:speaker:1"),
    });
    ProofreadingRevisionDocument revision;
    revision.segments = {revisionSegment("a", 0, "はい。そうです。了解です。", std::vector<std::string>{"a", "b", "c"})};
    const auto resolved = ProofreadingUtteranceResolver::resolve(revision, transcript);
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[1].speakerID, "spk:speaker:2");
    EXPECT_EQ(resolved[2].segmentID, "a#3");
    EXPECT_EQ(resolved[2].correctedText, "了解です。");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
