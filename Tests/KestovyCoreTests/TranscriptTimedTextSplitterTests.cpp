/*
 * Checks how Splitter::slices shares a transcript's text among timed intervals and how
 * Splitter::slice cuts one time window out of it. Time maps in proportion onto character positions
 * between the text's start and end times. Each cut then moves to the nearest break: after a full
 * stop or comma, or before a space. Pieces come back trimmed. Blank text, degenerate timings and
 * too few characters are checked so that text is never lost or reordered.
 */
#include "KestovyCore/TranscriptTimedTextSplitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

namespace Splitter = kestovy::TranscriptTimedTextSplitter;
using Interval = Splitter::Interval;
using Pieces = std::vector<std::string>;

std::string repeated(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// Two intervals over 0-10 s whose boundary falls at `boundary` seconds.
Pieces halves(const std::string& text, double boundary) {
    return Splitter::slices(text, 0.0, 10.0, {{0.0, boundary}, {boundary, 10.0}});
}

// The cut aims at character 10. In the tie case the commas allow cuts at 8 and 12, both two away,
// and 8 wins.
TEST(TranscriptTimedTextSplitterTest, CutMovesToTheNearestBreak) {
    // A family joined by zero-width joiners and a flag pair each count as one character. The emoji
    // case therefore has 10 characters and targets 4, one away from the break after 。.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flag = "\U0001F1EF\U0001F1F5";
    // In the last case 40 characters give target 20. The accented full stop counts as one
    // character that is not a break, so the cut stays at 20 and takes two x's past it.
    struct Case {
        const char* name;
        std::string text;
        double boundary;
        Pieces expected;
    } const cases[] = {
        // 20 characters, target position 10.
        {"after the full stop", "abcdefg.ijklmnopqrst", 5.0, {"abcdefg.", "ijklmnopqrst"}},
        {"later break when nearer", "abcdefghijk.mnopqrst", 5.0, {"abcdefghijk.", "mnopqrst"}},
        {"tie goes to the earlier break", "abcdefg,ijk,mnopqrst", 5.0, {"abcdefg,", "ijk,mnopqrst"}},
        {"japanese full stop",
         "あいうえおかき。けこさしすせそたちつてと",
         5.0,
         {"あいうえおかき。", "けこさしすせそたちつてと"}},
        {"japanese comma",
         "あいうえおかきくけこさ、しすせそたちつて",
         5.0,
         {"あいうえおかきくけこさ、", "しすせそたちつて"}},
        {"break before a space", "abcde.ghijklm nopqrs", 5.0, {"abcde.ghijklm", "nopqrs"}},
        {"nearest space", "alpha beta gamma delta and more", 3.8, {"alpha beta", "gamma delta and more"}},
        {"no break within reach", repeated("x", 40), 5.0, {repeated("x", 20), repeated("x", 20)}},
        // Positions count characters, not bytes.
        {"emoji", family + family + "。" + repeated(flag, 7), 4.0, {family + family + "。", repeated(flag, 7)}},
        {"combining marks",
         repeated("e\u0301", 5) + "、" + repeated("a\u0308", 4),
         4.0,
         {repeated("e\u0301", 5) + "、", repeated("a\u0308", 4)}},
        // A mark on a break character makes another character.
        {"marked full stop is no break",
         repeated("x", 17) + ".\u0301" + repeated("x", 22),
         5.0,
         {repeated("x", 17) + ".\u0301xx", repeated("x", 20)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(halves(c.text, c.boundary), c.expected);
    }
}

// Blank text, including the ideographic space, gives one empty piece per interval. A zero,
// reversed or NaN time span gives every piece the whole trimmed text. No intervals give no pieces,
// and one interval takes the whole text even outside the span.
TEST(TranscriptTimedTextSplitterTest, DegenerateInputsAreNotDivided) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Interval> three{{0, 1}, {1, 2}, {2, 3}};
    EXPECT_EQ(Splitter::slices(" \n\u3000", 0, 3, three), (Pieces{"", "", ""}));
    EXPECT_EQ(Splitter::slices("  word  ", 3, 3, three), (Pieces{"word", "word", "word"}));
    EXPECT_EQ(Splitter::slices("  word  ", 4, 3, three), (Pieces{"word", "word", "word"}));
    EXPECT_EQ(Splitter::slices("  word  ", nan, 3, three), (Pieces{"word", "word", "word"}));
    EXPECT_EQ(Splitter::slices("  word  ", 3, 3, {}), Pieces{});
    EXPECT_EQ(Splitter::slices("  two words ", 0, 3, {}), Pieces{});
    EXPECT_EQ(Splitter::slices("  two words ", 0, 3, {{5, 6}}), Pieces{"two words"});
}

TEST(TranscriptTimedTextSplitterTest, EveryPieceGetsACharacterWhileThereAreEnough) {
    const std::vector<Interval> beforeStart(6, Interval{-5, -5});
    EXPECT_EQ(Splitter::slices("abcdef", 0, 6, beforeStart), (Pieces{"a", "b", "c", "d", "e", "f"}));
    const std::vector<Interval> afterEnd(6, Interval{50, 60});
    EXPECT_EQ(Splitter::slices("abcdef", 0, 6, afterEnd), (Pieces{"a", "b", "c", "d", "e", "f"}));
    // Cuts never move backwards, even for end times out of order.
    EXPECT_EQ(Splitter::slices(repeated("x", 20), 0, 10, {{0, 8}, {8, 2}, {2, 10}}),
              (Pieces{repeated("x", 18), "x", "x"}));
    // Fewer characters than intervals: the text is kept whole and in order, some pieces empty.
    const Pieces sparse = Splitter::slices("ab", 0, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    ASSERT_EQ(sparse.size(), 4u);
    std::string joined;
    for (const auto& piece : sparse) joined += piece;
    EXPECT_EQ(joined, "ab");
    // A NaN end still leaves the first piece one character.
    const Pieces nanEnds = Splitter::slices("abc def", 0, 7, {{0, std::nan("")}, {0, 7}});
    EXPECT_EQ(nanEnds, (Pieces{"a", "bc def"}));
}

// Over 0–36 s one second is one character. The window 13–22 s snaps its start to 12, where
// "second" begins, and its end to 24, after the full stop. Windows past either end clamp to the
// text, and the 30 flags count as 30 characters.
TEST(TranscriptTimedTextSplitterTest, SliceCutsBothEndsAtBreaks) {
    const std::string text = "first part. second part. third part.";  // 36 characters
    EXPECT_EQ(Splitter::slice(text, 0, 36, 13, 22), "second part.");
    EXPECT_EQ(Splitter::slice(text, 0, 36, -10, 11), "first part.");
    EXPECT_EQ(Splitter::slice(text, 0, 36, 25, 100), "third part.");
    // A window that snaps to nothing.
    EXPECT_EQ(Splitter::slice(text, 0, 36, 40, 50), "");
    EXPECT_EQ(Splitter::slice(repeated("\U0001F1EF\U0001F1F5", 30) + " 日本", 0, 33, 30.4, 33), "日本");
}

// Blank text gives an empty slice. A zero time span, or an empty or reversed window, gives the
// whole trimmed text.
TEST(TranscriptTimedTextSplitterTest, SliceOfDegenerateInputs) {
    EXPECT_EQ(Splitter::slice(" \t\n", 0, 10, 2, 4), "");
    EXPECT_EQ(Splitter::slice("  some text ", 5, 5, 2, 4), "some text");
    EXPECT_EQ(Splitter::slice("  some text ", 0, 10, 4, 4), "some text");
    EXPECT_EQ(Splitter::slice("  some text ", 0, 10, 6, 2), "some text");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
