/*
 * Pins down how coalesce turns a list of transcript segments into lines. Segments stay apart by
 * channel and speaker and are taken in order of start. Neighbours within the policy's gap are
 * joined under the first one's identifier, a longer overlapping revision replaces what it
 * overlaps, and a piece that finishes the previous open sentence is split so its finishing words
 * move back. The policies used are the display and timestampFragments presets and hand-built ones
 * whose fields are, in order, the gap, duration and character limits. The last two tests check the
 * running character count and the borrowing forms coalesced and coalescedList against reference
 * results on seeded random input.
 */
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"

#include "Host/Text/Text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::TranscriptSegment;
using kestovy::TranscriptSegmentCoalescingPolicy;
using kestovy::TranscriptTimedToken;
using kestovy::TranscriptSegmentCoalescer::coalesce;

using Tokens = std::vector<TranscriptTimedToken>;

// Short names for the two presets; the first test pins their field values.
const TranscriptSegmentCoalescingPolicy& display = TranscriptSegmentCoalescingPolicy::display;
const TranscriptSegmentCoalescingPolicy& fragments = TranscriptSegmentCoalescingPolicy::timestampFragments;

// Builds a segment from only the fields these tests vary: channel defaults to "mic", and speaker,
// confidence and token list default to absent, which later tests rely on when a join is expected
// to yield no token list.
TranscriptSegment segment(std::string id, double start, double end, std::string text,
                          std::optional<Tokens> tokens = std::nullopt, std::string channel = "mic",
                          std::optional<std::string> speaker = std::nullopt,
                          std::optional<double> confidence = std::nullopt) {
    TranscriptSegment segment;
    segment.id = std::move(id);
    segment.channelID = std::move(channel);
    segment.speakerID = std::move(speaker);
    segment.startTime = start;
    segment.endTime = end;
    segment.text = std::move(text);
    segment.confidence = confidence;
    segment.timedTokens = std::move(tokens);
    return segment;
}

std::string repeated(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// Reduces a result to its texts, so grouping and joining can be checked without spelling out
// times, identifiers and tokens.
std::vector<std::string> texts(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

// Display tolerates a 1.2 s pause between pieces and fragments only 0.35 s; both cap a line at 18
// s and 180 characters.
TEST(TranscriptSegmentCoalescerTest, PresetsHaveTheirLimits) {
    EXPECT_EQ(display, (TranscriptSegmentCoalescingPolicy{1.2, 18.0, 180}));
    EXPECT_EQ(fragments, (TranscriptSegmentCoalescingPolicy{0.35, 18.0, 180}));
}

TEST(TranscriptSegmentCoalescerTest, EmptyAndSingleInputsComeBackUnchanged) {
    EXPECT_TRUE(coalesce({}, display).empty());
    // A lone segment is returned exactly as given: its padded text is not trimmed, and its tokens,
    // speaker and confidence all survive.
    const auto single = segment("a", 1.0, 2.0, "  untrimmed  ", Tokens{{"x", 1.0, 2.0, 0.5}}, "mic", "spk:mic:1", 0.8);
    EXPECT_EQ(coalesce({single}, display), std::vector<TranscriptSegment>{single});
}

TEST(TranscriptSegmentCoalescerTest, ChannelsAndSpeakersAreNeverMixed) {
    // Same start: ordered by channel identifier, whatever the input order.
    const auto onSpeaker = segment("b", 0.0, 1.0, "今日は", std::nullopt, "speaker");
    const auto onMic = segment("a", 0.0, 1.0, "今日はいい", std::nullopt, "mic");
    // Within one channel, the mic piece would supersede the speaker piece because it overlaps it
    // with longer text; here both survive and "mic" sorts before "speaker".
    const auto result = coalesce({onSpeaker, onMic}, display);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], onMic);
    EXPECT_EQ(result[1], onSpeaker);

    // One with a speaker and one without: neither merged nor superseded.
    const auto plain = segment("a", 0.0, 1.0, "Hello");
    const auto withSpeaker = segment("b", 0.2, 1.5, "Hello world", std::nullopt, "mic", "spk:mic:1");
    // plain and withSpeaker overlap by 0.8 s and the second has longer text, which in one group
    // would count as a revision; a missing speaker is a different group from a present one.
    EXPECT_EQ(coalesce({plain, withSpeaker}, display).size(), 2u);
    const auto otherSpeaker = segment("c", 1.2, 2.0, "world", std::nullopt, "mic", "spk:mic:2");
    EXPECT_EQ(coalesce({withSpeaker, otherSpeaker}, display).size(), 2u);
}

TEST(TranscriptSegmentCoalescerTest, NeighboursMergeUnderTheFirstIdentifier) {
    // The input arrives out of order. After sorting by start, the 0.5 s pause is within display's
    // 1.2 s, so the result keeps the earlier identifier "first", spans 0.0 to 2.0 and puts a space
    // between the ASCII words.
    const auto result = coalesce({segment("second", 1.5, 2.0, "world"), segment("first", 0.0, 1.0, "Hello")}, display);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], segment("first", 0.0, 2.0, "Hello world"));
}

TEST(TranscriptSegmentCoalescerTest, GapBoundsAreInclusive) {
    // Only the 0.5 s gap limit matters here. The cases step just across each bound: a pause of 0.5
    // s joins and 0.51 s does not, and an overlap of 0.2 s joins while 0.25 s does not. Both texts
    // have five characters, so no overlap here counts as a revision.
    const TranscriptSegmentCoalescingPolicy policy{0.5, 18.0, 180};
    struct Case {
        double prevStart, prevEnd, nextStart;
        std::size_t expectedCount;
    } const cases[] = {
        {0.0, 1.0, 1.5, 1},
        {0.0, 1.0, 1.51, 2},
        {0.0, 1.0, 0.8, 1},
        {0.0, 1.0, 0.75, 2},
        {-1.0, 0.5, 0.3, 1},  // an overlap of exactly 0.2 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nextStart);
        const auto result =
            coalesce({segment("a", c.prevStart, c.prevEnd, "Hello"), segment("b", c.nextStart, 2.0, "world")}, policy);
        EXPECT_EQ(result.size(), c.expectedCount);
    }
}

// The pieces are 0.1 s apart, so every pair joins. Traced: "Hello." gets a space before "World"
// and "wait," before "42". "(" is punctuation, so "Hello(World)" gets none, and neither do pairs
// with a non-ASCII side. U+3000 and no-break space are trimmed like ASCII whitespace.
TEST(TranscriptSegmentCoalescerTest, TextsAreJoinedWithASpaceOnlyBetweenASCIIWords) {
    struct Case {
        std::string left, right, joined;
    } const cases[] = {
        {"こんにちは", "世界", "こんにちは世界"},
        {"Hello.", "World", "Hello. World"},
        {"Hello", "(World)", "Hello(World)"},
        {"日本", "Japan", "日本Japan"},
        {"Japan", "日本", "Japan日本"},
        {"  a ", "", "a"},
        {"", " b\n", "b"},
        {"wait,", "42", "wait, 42"},
        {"\u3000全角\u3000", "\u00A0text", "全角text"},
        {"OK", "\U0001F44D\U0001F3FD", "OK\U0001F44D\U0001F3FD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left + "|" + c.right);
        const auto result = coalesce({segment("a", 0.0, 1.0, c.left), segment("b", 1.1, 2.0, c.right)}, display);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].text, c.joined);
    }
}

// The limit counts graphemes, not bytes or code points. 90 あ plus 90 い is 180 and joins, while 91
// plus 90 is 181 and does not. An ASCII join adds a space that counts: 90 + 1 + 89 = 180 joins,
// but 90 + 1 + 90 = 181 does not. A three-person ZWJ family and an e with a combining accent each
// count once, so 100 + 80 = 180 joins.
TEST(TranscriptSegmentCoalescerTest, CharacterLimitCountsUserPerceivedCharacters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
    const std::string accented = "e\u0301";                                   // one character
    struct Case {
        std::string left, right;
        bool merged;
    } const cases[] = {
        {repeated("あ", 90), repeated("い", 90), true},
        {repeated("あ", 91), repeated("い", 90), false},
        {repeated("a", 90), repeated("b", 89), true},   // 90 + space + 89
        {repeated("a", 90), repeated("b", 90), false},  // 181 with the space
        {repeated(family, 100), repeated(accented, 80), true},
        {repeated(family, 100), repeated(accented, 81), false},
        // Characters that form across the junction are counted once.
        {repeated("あ", 179) + "\U0001F1EF", "\U0001F1F5", true},
        {repeated("あ", 179) + "\U0001F1EF", "\U0001F1F5\U0001F1EF", false},
        {repeated("あ", 179) + "\U0001F468", "\u200D\U0001F469", true},
        {repeated("あ", 180), "\u0301", true},
        {repeated("あ", 179) + "\u1100", "\u1161\u11A8", true},
        {repeated("あ", 179) + "\u1100", "\u1161\u11A8x", false},
    };
    // Both presets run the same cases. The pieces last 0.4 s with a 0.1 s pause, within either
    // gap, so only the character count decides.
    for (const auto& policy : {display, fragments}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.left.size());
            // Junction traces: 179 あ plus regional indicator J, then P, completes one flag for
            // 180, while an extra trailing J makes 181. A ZWJ joining man to woman, an accent on
            // the last あ, and Hangul jamo forming one syllable each keep the total at 180; the
            // extra x makes 181.
            const auto result = coalesce({segment("a", 0.0, 0.4, c.left), segment("b", 0.5, 0.9, c.right)}, policy);
            EXPECT_EQ(result.size(), c.merged ? 1u : 2u);
        }
    }
}

// Traced: 178 あ count 178, and J makes 179. P completes the flag and e adds one, giving 180. The
// two accents attach to e, still 180, so x would make 181 and starts a new line.
TEST(TranscriptSegmentCoalescerTest, RunningCountFollowsCharactersAcrossSeveralMerges) {
    // Each merge extends the character the previous one ended with.
    const auto result = coalesce(
        {segment("a", 0.0, 0.5, repeated("あ", 178)), segment("b", 0.6, 0.8, "\U0001F1EF"),
         segment("c", 0.9, 1.0, "\U0001F1F5e"), segment("d", 1.1, 1.2, "\u0301\u0302"), segment("e", 1.3, 1.4, "x")},
        display);
    // Second case: J gives 179, P completes the flag at 179, and U starts a new regional indicator
    // at 180, so x is refused. Third: あ and い join, then the 180 う piece overlaps them with longer
    // text and replaces them, leaving 180 rather than 182. Fourth: the blank piece trims to
    // nothing, so 180 い gives exactly 180.
    EXPECT_EQ(texts(result),
              (std::vector<std::string>{repeated("あ", 178) + "\U0001F1EF\U0001F1F5e\u0301\u0302", "x"}));
    // A flag completed by one merge is the character the next one extends.
    EXPECT_EQ(texts(coalesce({segment("a", 0.0, 0.5, repeated("あ", 178)), segment("b", 0.6, 0.7, "\U0001F1EF"),
                              segment("c", 0.8, 0.9, "\U0001F1F5"), segment("d", 1.0, 1.1, "\U0001F1FA"),
                              segment("e", 1.2, 1.3, "x")},
                             display)),
              (std::vector<std::string>{repeated("あ", 178) + "\U0001F1EF\U0001F1F5\U0001F1FA", "x"}));
    // A revision replaces the text the count was kept for.
    EXPECT_EQ(texts(coalesce({segment("a", 0.0, 0.2, "あ"), segment("b", 0.3, 0.4, "い"),
                              segment("c", 0.35, 1.0, repeated("う", 180)), segment("d", 1.1, 1.2, "x")},
                             display)),
              (std::vector<std::string>{repeated("う", 180), "x"}));
    // A blank first piece counts as nothing.
    EXPECT_EQ(texts(coalesce({segment("a", 0.0, 0.5, " \n "), segment("b", 0.6, 0.8, repeated("い", 180)),
                              segment("c", 0.9, 1.0, "x")},
                             display)),
              (std::vector<std::string>{repeated("い", 180), "x"}));
}

// The duration limit is 18 s, and a 17.5 s piece plus a tail ending at 19.0 spans 19 s. A
// 3-character tail such as "yes" is still joined, while "yeah", with 4, is not. The last tail
// trims to a flag, an accented e and "!", which is 3 characters despite its many bytes.
TEST(TranscriptSegmentCoalescerTest, ShortTailIsMergedBeyondTheDurationLimit) {
    const auto longSegment = segment("a", 0.0, 17.5, "so that is the plan for the quarter");
    EXPECT_EQ(texts(coalesce({longSegment, segment("b", 18.0, 19.0, "yes")}, display)),
              std::vector<std::string>{"so that is the plan for the quarter yes"});
    EXPECT_EQ(coalesce({longSegment, segment("b", 18.0, 19.0, "yeah")}, display).size(), 2u);
    // The tail is counted trimmed, in characters.
    EXPECT_EQ(coalesce({longSegment, segment("b", 18.0, 19.0, "  \U0001F1EF\U0001F1F5e\u0301!  ")}, display).size(),
              1u);
}

// Under a policy equal to the fragments preset, a 0.6 s "hello" stays apart from "world" while a
// 0.5 s one joins; both pauses, 0.1 and 0.2 s, are within 0.35 s. A policy built from the same
// values behaves the same. One differing only in its 181-character limit joins, and so does
// display.
TEST(TranscriptSegmentCoalescerTest, FragmentPolicyKeepsSubstantialPiecesApart) {
    const auto world = segment("b", 0.7, 1.3, "world");
    struct Case {
        TranscriptSegmentCoalescingPolicy policy;
        double firstEnd;
        std::size_t expectedCount;
    } const cases[] = {
        {fragments, 0.6, 2},
        {fragments, 0.5, 1},
        {{0.35, 18.0, 180}, 0.6, 2},  // same values, same rule
        {{0.35, 18.0, 181}, 0.6, 1},
        {display, 0.6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy.maxCharacterCount);
        EXPECT_EQ(coalesce({segment("a", 0.0, c.firstEnd, "hello"), world}, c.policy).size(), c.expectedCount);
    }
    // A short piece is still joined.
    EXPECT_EQ(coalesce({segment("a", 0.0, 0.6, "はい"), segment("b", 0.7, 1.3, "そうですね")}, fragments).size(), 1u);
}

// first covers 10.0 to 11.0 with 3 characters. revision starts inside it, ends later at 11.4 and
// has 5 characters, so it replaces first outright, keeping its own identifier, its confidence of
// 0.9 and its absent tokens.
TEST(TranscriptSegmentCoalescerTest, LongerRevisionSupersedesTheEarlierPiece) {
    const auto first = segment("a", 10.0, 11.0, "今日は", Tokens{{"今日は", 10.0, 11.0}}, "mic", std::nullopt, 0.3);
    const auto revision = segment("b", 10.3, 11.4, "今日はいい", std::nullopt, "mic", std::nullopt, 0.9);
    EXPECT_EQ(coalesce({first, revision}, display), std::vector<TranscriptSegment>{revision});

    // Ending at 10.9, inside the first piece, this one does not supersede it, and both are kept
    // despite the 0.7 s overlap.
    const auto shorterRevision = segment("b", 10.3, 10.9, "今日はいい");
    EXPECT_EQ(coalesce({first, shorterRevision}, display), (std::vector<TranscriptSegment>{first, shorterRevision}));

    // Less text is no revision; the text is compared in characters, not bytes.
    const auto longer = segment("a", 10.0, 11.0, "今日はいい");
    const auto lessText = segment("b", 10.3, 11.4, "今日は");
    EXPECT_EQ(coalesce({longer, lessText}, display), (std::vector<TranscriptSegment>{longer, lessText}));
    // This text is 16 bytes but 2 characters, since each thumbs-up carries a skin-tone modifier,
    // so the 3-character "yes" counts as longer and replaces it.
    const auto emoji = segment("a", 10.0, 11.0, "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD");
    const auto word = segment("b", 10.3, 11.4, "yes");
    EXPECT_EQ(coalesce({emoji, word}, display), std::vector<TranscriptSegment>{word});
}

// A join keeps the lower confidence when both sides have one, the one present when only one does,
// and none when neither does. Pieces without token lists join into a segment without one.
TEST(TranscriptSegmentCoalescerTest, MergeKeepsTheLowerConfidenceAndOrdersTokens) {
    struct Case {
        std::optional<double> a, b, merged;
    } const cases[] = {{0.9, 0.7, 0.7},
                       {std::nullopt, 0.7, 0.7},
                       {0.4, std::nullopt, 0.4},
                       {std::nullopt, std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        const auto result = coalesce({segment("a", 0.0, 1.0, "one", std::nullopt, "mic", std::nullopt, c.a),
                                      segment("b", 1.1, 2.0, "two", std::nullopt, "mic", std::nullopt, c.b)},
                                     display);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].confidence, c.merged);
        EXPECT_FALSE(result[0].timedTokens.has_value());
    }

    // Overlapping pieces: the later piece's tokens interleave by start, then end.
    const auto result = coalesce({segment("a", 0.0, 1.0, "aa", Tokens{{"a1", 0.0, 0.6}, {"a2", 0.8, 1.0}}),
                                  segment("b", 0.9, 2.0, "bb", Tokens{{"b1", 0.8, 0.9}, {"b2", 1.5, 2.0}})},
                                 display);
    ASSERT_EQ(result.size(), 1u);
    ASSERT_TRUE(result[0].timedTokens.has_value());
    // Traced: a1 starts at 0.0. b1 and a2 both start at 0.8, and b1 ends first (0.9 against 1.0).
    // b2 starts at 1.5.
    std::vector<std::string> order;
    for (const auto& token : *result[0].timedTokens) order.push_back(token.text);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
    // Two empty lists give no list at all.
    const auto empties =
        coalesce({segment("a", 0.0, 1.0, "x", Tokens{}), segment("b", 1.1, 2.0, "y", Tokens{})}, display);
    ASSERT_EQ(empties.size(), 1u);
    EXPECT_FALSE(empties[0].timedTokens.has_value());
}

// p ends at 2.0 without a sentence end, and n starts 0.1 s later. n's earliest token, "tomorrow.",
// closes that sentence, so p takes it over and ends at 2.8. n keeps "Next" and starts at that
// token's 4.2. The tokens are given out of order and come back sorted. p had no confidence, so
// both parts carry n's 0.8. This happens even though a plain join of the whole pair would fit.
TEST(TranscriptSegmentCoalescerTest, SentenceContinuationMovesTheFinishingWords) {
    const TranscriptTimedToken tomorrow{"tomorrow.", 2.1, 2.8, 0.6};
    const TranscriptTimedToken next{"Next", 4.2, 4.6, 0.9};
    const auto p = segment("p", 0.0, 2.0, "we will meet");
    const auto n = segment("n", 2.1, 6.0, "tomorrow. Next", Tokens{next, tomorrow}, "mic", std::nullopt, 0.8);
    const auto result = coalesce({p, n}, display);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], segment("p", 0.0, 2.8, "we will meet tomorrow.", Tokens{tomorrow}, "mic", std::nullopt, 0.8));
    EXPECT_EQ(result[1], segment("n", 4.2, 6.0, "Next", Tokens{next}, "mic", std::nullopt, 0.8));

    // With only the finishing words, the later piece is taken over whole.
    const auto whole = segment("n", 2.1, 6.0, "tomorrow.", Tokens{tomorrow});
    EXPECT_EQ(coalesce({p, whole}, display),
              std::vector<TranscriptSegment>{segment("p", 0.0, 2.8, "we will meet tomorrow.", Tokens{tomorrow})});

    // Japanese: the sentence end may sit behind closing marks and span several tokens.
    const auto jp = coalesce({segment("p", 0.0, 2.0, "資料は"),
                              segment("n", 2.0, 6.0, "来週送ります。」次に",
                                      Tokens{{"来週", 2.0, 2.4}, {"送ります。」", 2.4, 3.0}, {"次に", 5.0, 5.5}})},
                             display);
    // Only texts are checked here. No space is inserted because neither side of the junction is an
    // ASCII word character.
    EXPECT_EQ(texts(jp), (std::vector<std::string>{"資料は来週送ります。」", "次に"}));
}

TEST(TranscriptSegmentCoalescerTest, SentenceContinuationOnlyAppliesToAnOpenSentenceRightBeforeIt) {
    const Tokens tokens{{"tomorrow.", 2.1, 2.8}, {"Next", 4.2, 4.6}};
    struct Case {
        const char* name;
        TranscriptSegmentCoalescingPolicy policy;
        TranscriptSegment p, n;
        std::vector<std::string> expected;  // texts of the result
    } const cases[] = {
        {"previous ends its sentence",
         display,
         segment("p", 0.0, 2.0, "we will meet."),
         segment("n", 2.1, 6.0, "tomorrow. Next", tokens),
         {"we will meet. tomorrow. Next"}},
        {"ends behind a closing mark",
         display,
         segment("p", 0.0, 2.0, "会議です。」"),
         segment("n", 2.1, 6.0, "tomorrow. Next", tokens),
         {"会議です。」tomorrow. Next"}},
        {"gap too long for display",
         display,
         segment("p", 0.0, 1.69, "we will meet"),
         segment("n", 2.1, 6.0, "tomorrow. Next", tokens),
         {"we will meet tomorrow. Next"}},
        {"gap too long for fragments",
         fragments,
         segment("p", 0.0, 1.74, "we will meet"),
         segment("n", 2.1, 6.0, "tomorrow. Next", tokens),
         {"we will meet", "tomorrow. Next"}},
        {"starts too early",
         display,
         segment("p", 0.0, 2.2, "we will meet"),
         segment("n", 2.1, 6.0, "tomorrow. Next", tokens),
         {"we will meet tomorrow. Next"}},
        {"no tokens",
         display,
         segment("p", 0.0, 2.0, "we will meet"),
         segment("n", 2.1, 6.0, "tomorrow. Next"),
         {"we will meet tomorrow. Next"}},
        {"sentence end beyond 48 characters",
         display,
         segment("p", 0.0, 2.0, "we will meet"),
         segment("n", 2.1, 6.0, "long", Tokens{{repeated("x", 48), 2.1, 2.5}, {"y.", 2.5, 2.8}}),
         {"we will meet long"}},
        {"finishing words without duration",
         display,
         segment("p", 0.0, 2.0, "we will meet"),
         segment("n", 2.1, 6.0, "tomorrow. Next",
                 Tokens{{"tomorrow.", 2.1, 2.1, std::nullopt}, {"Next", 4.2, 4.6, std::nullopt}}),
         {"we will meet tomorrow. Next"}},
        {"a full stop with a mark ends no sentence",
         display,
         segment("p", 0.0, 2.0, "we will meet"),
         segment("n", 2.1, 6.0, "tomorrow.\u0301 Next",
                 Tokens{{"tomorrow.\u0301", 2.1, 2.8, std::nullopt}, {"Next", 4.2, 4.6, std::nullopt}}),
         {"we will meet tomorrow.\u0301 Next"}},
        // Words after the sentence end that span no time would be lost if split off.
        {"following words without duration",
         display,
         segment("p", 0.0, 2.0, "we will meet"),
         segment("n", 2.1, 6.0, "tomorrow. Next",
                 Tokens{{"tomorrow.", 2.1, 2.8, std::nullopt}, {"Next", 4.2, 4.2, std::nullopt}}),
         {"we will meet tomorrow. Next"}},
        {"sentence end beyond 8 seconds",
         display,
         segment("p", 0.0, 2.0, "we will meet"),
         segment("n", 2.1, 12.0, "tomorrow.", Tokens{{"tomorrow.", 2.1, 10.2}}),
         {"we will meet tomorrow."}},
    };
    // In the "long" case the joined text is n's own text, not its token texts. In the follow-up
    // below, the pause is 0.3 s, close enough for the fragments policy to move the full stop back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = coalesce({c.p, c.n}, c.policy);
        EXPECT_EQ(texts(result), c.expected);
        if (c.expected.size() == 1) {
            // Merged whole: the later piece's own text and all its tokens.
            EXPECT_EQ(result[0].timedTokens, c.n.timedTokens);
            EXPECT_EQ(result[0].endTime, std::max(c.p.endTime, c.n.endTime));
        }
    }
    // The same pieces within reach of the fragments policy are rebalanced.
    EXPECT_EQ(texts(coalesce({segment("p", 0.0, 1.8, "we will meet"), segment("n", 2.1, 6.0, "tomorrow. Next", tokens)},
                             fragments)),
              (std::vector<std::string>{"we will meet tomorrow.", "Next"}));
}

// Every third of 40 pieces has a NaN start. The pieces alternate channels and are 2 s apart,
// beyond display's gap, so nothing joins and all 40 come back. The NaN starts are expected to sort
// after all others.
TEST(TranscriptSegmentCoalescerTest, DamagedTimesDoNotBreakOrdering) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<TranscriptSegment> input;
    for (int i = 0; i < 40; ++i)
        input.push_back(segment("s" + std::to_string(i), i % 3 == 0 ? nan : i * 3.0, i * 3.0 + 1.0,
                                "piece " + std::to_string(i), std::nullopt, i % 2 ? "mic" : "speaker"));
    const auto result = coalesce(input, display);
    EXPECT_EQ(result.size(), input.size());
    EXPECT_TRUE(std::isnan(result.back().startTime));
}

// The running character count is kept without recounting whole texts; on random texts
// of mixed scripts, marks, joiners, flags, controls and bad bytes it must merge exactly
// where counting the joined text itself allows (one channel, no revisions, no tokens,
// durations far within the limit: merging is then greedy by characters alone).
TEST(TranscriptSegmentCoalescerTest, CharacterLimitMatchesCountingTheJoinedText) {
    namespace Text = host::Text;
    // Reference join: both sides are trimmed and an empty side yields the other. Otherwise a space
    // goes between them when the right starts with a non-punctuation ASCII letter or digit and the
    // left ends in one or in ". ? ! ,".
    const auto joined = [](std::string_view left, std::string_view right) {
        std::string l = Text::trimmingWhitespaceAndNewlines(left);
        const std::string r = Text::trimmingWhitespaceAndNewlines(right);
        if (l.empty() || r.empty()) return l.empty() ? r : l;
        const char32_t a = *Text::lastScalar(l);
        const char32_t b = *Text::firstScalar(r);
        const auto word = [](char32_t c) { return c < 0x80 && (Text::isLetter(c) || Text::isDecimalDigit(c)); };
        const bool sentence = a == U'.' || a == U'?' || a == U'!' || a == U',';
        if (!Text::isPunctuation(b) && (word(a) || sentence) && word(b)) l += ' ';
        return l + r;
    };
    const std::vector<std::string> pieces{"ab", "c", "7", ". ", "?", " ", "\t", "\r", "\n", "会議", "です。", "、", "か",
                                          "\u3099", "e\u0301", "\u0301", "\U0001F1EF", "\U0001F1F5", "\U0001F468\u200D",
                                          "\u200D", "\U0001F469", "\u0600", "\u1100", "\u1161", "\xff", "\xe3\x81", "\u3000",
                                          "」", "ｶ", "\uFF9E"};
    // A 2.0 s gap covers every 0.5 s pause and the 1e6 s duration never binds, so the 12-character
    // limit alone decides.
    const TranscriptSegmentCoalescingPolicy policy{2.0, 1.0e6, 12};
    std::mt19937 random(5);
    // 3000 rounds of 8 segments, each made of 0 to 4 random pieces and possibly empty. The fixed
    // seed makes a failing round reproducible, and the failure prints its number.
    for (int round = 0; round < 3000; ++round) {
        std::vector<TranscriptSegment> input;
        for (int i = 0; i < 8; ++i) {
            std::string text;
            for (auto k = random() % 5; k > 0; --k) text += pieces[random() % pieces.size()];
            input.push_back(segment("s" + std::to_string(i), i * 1.0, i * 1.0 + 0.5, text));
        }
        // The expected lines are built greedily: each text joins the current line if the reference
        // join has at most 12 graphemes, and otherwise opens a new line.
        std::vector<std::string> expected;
        for (const auto& s : input) {
            if (!expected.empty()) {
                std::string merged = joined(expected.back(), s.text);
                if (Text::graphemeCount(merged) <= 12) {
                    expected.back() = std::move(merged);
                    continue;
                }
            }
            expected.push_back(s.text);
        }
        ASSERT_EQ(texts(coalesce(input, policy)), expected) << round;
    }
}

// The borrowing forms share the owning form's work but copy or lend instead of moving;
// on random meetings (three channels, tokens, revisions, odd characters and bytes) all
// give the same segments, and the list lends every segment that came out unchanged.
TEST(TranscriptSegmentCoalescerTest, BorrowingFormsMatchTheOwningOne) {
    std::mt19937 random(11);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<std::string> pieces{"hello", "world.", " ", "\n", "\r\n", "会議", "です。", "e\u0301", "\u0301",
                                          "\U0001F1EF", "\U0001F468\u200D", "\xff", "\xe3\x81", "?", "A", "\u3000", "」"};
    const char* channels[] = {"mic", "speaker", "system"};
    for (int round = 0; round < 300; ++round) {
        std::vector<TranscriptSegment> input;
        double t = 0;
        // Start times move by -0.2 to +0.7 s, so pieces often overlap and may revise each other.
        // Durations run from 0 to 2.9 s, and identifiers are drawn from 30 values, so repeats
        // occur.
        for (int i = below(25); i > 0; --i) {
            t += (below(10) - 2) * 0.1;
            std::string text;
            for (int k = below(6); k > 0; --k) text += pieces[static_cast<std::size_t>(below(17))];
            std::optional<Tokens> tokens;
            // About a third of segments get a token list of 0 to 3 tokens spaced 0.2 s apart. A
            // quarter get the undiarized speaker "spk".
            if (below(3) == 0) {
                tokens.emplace();
                for (int k = below(4); k > 0; --k)
                    tokens->push_back({pieces[static_cast<std::size_t>(below(17))], t + k * 0.2, t + k * 0.2 + 0.3, {}});
            }
            input.push_back(segment("s" + std::to_string(below(30)), t, t + below(30) * 0.1, text, tokens,
                                    channels[below(3)], below(4) == 0 ? std::optional<std::string>("spk") : std::nullopt));
        }
        // The third policy has a 3 s duration limit and a 12-character limit, so both bind often
        // on these inputs.
        for (const auto& policy : {display, fragments, TranscriptSegmentCoalescingPolicy{2.0, 3.0, 12}}) {
            const auto owned = coalesce(input, policy);
            EXPECT_EQ(kestovy::TranscriptSegmentCoalescer::coalesced(input, policy), owned);
            const auto list = kestovy::TranscriptSegmentCoalescer::coalescedList(input, policy);
            EXPECT_EQ(list.copied(), owned);
            // Iterating the list yields references. Any segment equal to an input is found by
            // value and must then be that very input object, compared by address.
            for (const TranscriptSegment& s : list) {
                const auto same = std::find(input.begin(), input.end(), s);
                if (same != input.end()) {
                    EXPECT_EQ(&s, &*same) << "an unchanged segment was copied";
                }
            }
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
