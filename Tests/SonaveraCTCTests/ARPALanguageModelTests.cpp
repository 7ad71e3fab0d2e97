/*
 * Tests the loading of ARPA language-model files. It covers log10 values turned into natural logs,
 * scores that back off from bigrams to unigrams, lines that are odd but still readable, and the
 * refusal of files with no header or no readable n-gram. Each case writes its text to lm.arpa in a
 * fresh folder, loads it, and checks the counts, lookups, scores, logged warnings or the ARPAError
 * thrown.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::ARPALanguageModel;
using sonavera::AppLogger;

// Writes the text to lm.arpa in a fresh folder and loads it; the returned model is used after that
// folder's scope ends.
ARPALanguageModel loadText(const std::string& text) {
    kestovy::test::TempDirectory folder;
    kestovy::test::writeFile(folder / "lm.arpa", text);
    return ARPALanguageModel::load(folder / "lm.arpa");
}

const std::string sample = "\\data\\\nngram 1=2\n\n\\1-grams:\n-1.0\ta\t-0.5\n-2.0\tb\n\\end\\\n";

TEST(ARPALanguageModel, LoadsNaturalLogUnigramsAndBacksOff) {
    const ARPALanguageModel lm = loadText(sample);
    ASSERT_EQ(lm.unigramCount(), 2u);
    // Values are scaled by ln 10, so -1.0 becomes -2.3025851 and the back-off -0.5 becomes
    // -1.1512926; b has no back-off field, so its back-off is 0.
    EXPECT_FLOAT_EQ(lm.unigram("a")->logProb, -2.3025851f);
    EXPECT_FLOAT_EQ(lm.unigram("a")->backoff, -1.1512926f);
    EXPECT_FLOAT_EQ(lm.unigram("b")->logProb, -4.6051702f);
    EXPECT_EQ(lm.unigram("b")->backoff, 0.0f);
    // There is no bigram "a b", so the score is a's back-off plus b's unigram: -1.1512926 +
    // -4.6051702 = -5.756463.
    EXPECT_FLOAT_EQ(lm.score("b", "a"), -5.756463f);
    // An unknown word scores the fixed floor, and an unknown history adds no back-off, so b keeps
    // its plain unigram score.
    EXPECT_FLOAT_EQ(lm.score("zzz"), -23.026f);
    EXPECT_FLOAT_EQ(lm.score("b", "zzz"), -4.6051702f);
    EXPECT_FLOAT_EQ(ARPALanguageModel().score("a", "b"), -23.026f);
}

TEST(ARPALanguageModel, ReadsTheFileFormatLineByLine) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t unigrams;
        std::size_t bigrams;
    };
    const std::vector<Case> cases = {
        {"blank lines before the header", "\n \r\n\t\\data\\\n\\1-grams:\n-1\ta\n", 1, 0},
        {"CRLF endings", "\\data\\\r\n\\1-grams:\r\n-1\ta\t-0.5\r\n-2\tb\r\n\\2-grams:\r\n-0.3\ta\tb\r\n\\end\\\r\n", 2, 1},
        {"no final line feed", "\\data\\\n\\1-grams:\n-1\ta\n-2\tb", 2, 0},
        {"lines after end are not read", "\\data\\\n\\1-grams:\n-1\ta\n\\end\\\n-2\tb\n", 1, 0},
        {"3-gram section dropped", "\\data\\\n\\1-grams:\n-1\ta\n\\3-grams:\n-1\ta\tb\tc\n", 1, 0},
        {"data before any section dropped", "\\data\\\n-1\ta\n\\1-grams:\n-2\tb\n", 1, 0},
        {"too few fields dropped", "\\data\\\n\\1-grams:\n-1\n-2\tb\n\\2-grams:\n-1\ta\n", 1, 0},
        {"invalid UTF-8 ends loading", "\\data\\\n\\1-grams:\n-1\ta\n-1\t\xff\n-2\tb\n", 1, 0},
    };
    for (const auto& c : cases) {
        const ARPALanguageModel lm = loadText(c.text);
        EXPECT_EQ(lm.unigramCount(), c.unigrams) << c.name;
        EXPECT_EQ(lm.bigramCount(), c.bigrams) << c.name;
    }
    // The second line for a wins. The line for b is kept, but its back-off field "nope" reads as
    // 0. A bigram that exists is scored as stored, with no back-off added.
    const ARPALanguageModel lm = loadText("\\data\\\n\\1-grams:\n-1\ta\t-0.5\n-1\tb\tnope\n-3\ta\n\\2-grams:\n-0.5\ta\tb\t-0.1\n");
    EXPECT_FLOAT_EQ(lm.unigram("a")->logProb, -3 * ARPALanguageModel::log10ToNat);  // later line wins
    EXPECT_EQ(lm.unigram("b")->backoff, 0.0f);
    EXPECT_FLOAT_EQ(lm.score("b", "a"), -0.5f * ARPALanguageModel::log10ToNat);  // bigram as is
    EXPECT_FLOAT_EQ(lm.bigram("a", "b")->backoff, -0.1f * ARPALanguageModel::log10ToNat);
}

// As the common language-model tools write it: the words of an n-gram separated by a
// space, the fields by tabs.
const std::string standardFile =
    "\\data\\\nngram 1=4\nngram 2=3\nngram 3=1\n\n"
    "\\1-grams:\n-1.0\t<s>\t-0.5\n-0.7\tthe\t-0.3\n-1.2\tcats\t-0.2\n-0.9\t</s>\n\n"
    "\\2-grams:\n-0.2\t<s> the\t-0.1\n-0.4\tthe cats\n-0.1\tcats </s>\n\n"
    "\\3-grams:\n-0.05\t<s> the cats\n\n"
    "\\end\\\n";

TEST(ARPALanguageModel, NGramWordsReadAlikeWhetherSpacesOrTabsSeparateThem) {
    const float ln10 = ARPALanguageModel::log10ToNat;
    std::string tabbed = standardFile;
    // Turns the first space of each bigram's words into a tab. The length is unchanged because one
    // character replaces one, and find lands on the 2-gram lines because each pair first appears
    // there.
    for (const char* pair : {"<s> the", "the cats", "cats </s>"}) {
        std::string withTab = pair;
        withTab[withTab.find(' ')] = '\t';
        tabbed.replace(tabbed.find(pair), withTab.size(), withTab);
    }
    for (const std::string& text : {standardFile, tabbed}) {
        const ARPALanguageModel lm = loadText(text);
        EXPECT_EQ(lm.unigramCount(), 4u);
        EXPECT_EQ(lm.bigramCount(), 3u);
        // The words of an n-gram are split apart, so "the cats" is no unigram.
        EXPECT_FALSE(lm.unigram("the cats"));
        EXPECT_FLOAT_EQ(lm.score("cats", "the"), -0.4f * ln10);
        EXPECT_FLOAT_EQ(lm.bigram("<s>", "the")->backoff, -0.1f * ln10);
        // No bigram "the </s>": the back-off of "the" plus the unigram.
        EXPECT_FLOAT_EQ(lm.score("</s>", "the"), -0.3f * ln10 + -0.9f * ln10);
    }
    // A run of blanks separates once; a bigram line with one word is dropped.
    const ARPALanguageModel spaced = loadText("\\data\\\n\\1-grams:\n-1\t  a \t -0.5\n\\2-grams:\n-0.3\ta  \t b\n-0.3\tc\n");
    EXPECT_FLOAT_EQ(spaced.unigram("a")->backoff, -0.5f * ln10);
    EXPECT_TRUE(spaced.bigram("a", "b"));
    EXPECT_EQ(spaced.bigramCount(), 1u);
}

TEST(ARPALanguageModel, ReportsMalformedAndOverlongLinesAndKeepsGoing) {
    const AppLogger::Capture capture;
    // This line is 10 bytes over the limit; it gets its own warning, and f after it is still read.
    const std::string longWord(ARPALanguageModel::maxLineBytes + 10, 'x');
    // The inputs "-1 " with a trailing blank, nan and inf are refused as numbers, while the hex
    // float 0x1p-2 reads as 0.25. The bad line in the dropped 3-gram section is still reported,
    // which makes six warnings in this order.
    const ARPALanguageModel lm = loadText("\\data\\\n\\1-grams:\nword\ta\n-1 \tb\n nan\tc\ninf\td\n0x1p-2\te\n-1\t" + longWord +
                                          "\n-2\tf\n\\3-grams:\nbad\tx\n");
    EXPECT_EQ(lm.unigramCount(), 2u);
    EXPECT_FLOAT_EQ(lm.unigram("e")->logProb, 0.25f * ARPALanguageModel::log10ToNat);
    EXPECT_TRUE(lm.unigram("f"));
    const auto messages = capture.messages("ARPALanguageModel");
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0], "Skipping malformed ARPA line: word\ta");
    EXPECT_EQ(messages[1], "Skipping malformed ARPA line: -1 \tb");
    EXPECT_EQ(messages[2], "Skipping malformed ARPA line: nan\tc");
    EXPECT_EQ(messages[3], "Skipping malformed ARPA line: inf\td");
    EXPECT_TRUE(messages[4].starts_with("Skipping ARPA line longer than 1 MiB: -1\txxx"));
    EXPECT_EQ(messages[5], "Skipping malformed ARPA line: bad\tx");
}

// The layout lets notes stand before the header: they are read past, not taken for
// malformed lines, and line numbers still count them.
TEST(ARPALanguageModel, ReadsPastTextBeforeTheHeader) {
    struct Case {
        const char* name;
        std::string before;
        std::size_t filler = 0;  // bytes of a note line put first
    };
    const std::vector<Case> cases = {
        {"a tool's note", "This ARPA file was written by a language-model toolkit.\n"},
        {"numbers and tabs", "-1\tnot\tan\tentry\n\n"},
        {"a marker-like line", "\\1-grams:\n-3\tzzz\n"},
        {"CRLF and blanks", "# corpus: news\r\n \r\n\t"},
        {"nearly 64 KiB of notes", "", 65000},
    };
    for (const auto& c : cases) {
        const AppLogger::Capture capture;
        std::string text(c.filler, 'x');
        if (c.filler > 0) text += '\n';
        // The note text comes before \data\, so the "\1-grams:" and zzz inside a note are not
        // loaded and raise no warning.
        const ARPALanguageModel lm = loadText(text + c.before + "\\data\\\n\\1-grams:\n-1\ta\t-0.5\n\\2-grams:\n-0.3\ta\ta\n\\end\\\n");
        const auto warnings = capture.messages("ARPALanguageModel");
        EXPECT_EQ(lm.unigramCount(), 1u) << c.name;
        EXPECT_EQ(lm.bigramCount(), 1u) << c.name;
        EXPECT_FALSE(lm.unigram("zzz")) << c.name;
        EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings.front());
    }
    kestovy::test::TempDirectory folder;
    kestovy::test::writeFile(folder / "lm.arpa", "note\nnote\n\\data\\\n\\1-grams:\nbad\tx\n");
    try {
        ARPALanguageModel::load(folder / "lm.arpa");
        ADD_FAILURE() << "loaded";
    } catch (const sonavera::ARPAError& error) {
        EXPECT_NE(std::string(error.what()).find(", first bad line 5: bad\tx"), std::string::npos) << error.what();
    }
}

// A file that is no ARPA file, or from which no n-gram can be read, is an error rather
// than a model that scores every word at the floor.
TEST(ARPALanguageModel, RefusesFilesThatYieldNoNGram) {
    using Case = sonavera::ARPAError::Case;
    struct Refusal {
        const char* name;
        std::string text;
        Case expected;
        std::string detail;      // the text after the path
        std::size_t filler = 0;  // bytes of a note put first
    };
    const std::vector<Refusal> refusals = {
        {"empty file", "", Case::notARPA, ""},
        {"blank lines only", "\n \r\n\n", Case::notARPA, ""},
        {"no header", "\\1-grams:\n-1\ta\n", Case::notARPA, ""},
        {"binary", std::string("\0\0\0\\data\\\n", 10), Case::notARPA, ""},
        {"spaces for tabs",
         "\\data\\\nngram 1=2\n\n\\1-grams:\n-1.0 a -0.5\n-2.0 b\n\\end\\\n", Case::noNGrams,
         ", first bad line 5: -1.0 a -0.5"},
        {"header after the first 64 KiB", "\n\\data\\\n\\1-grams:\n-1\ta\n", Case::notARPA, "", 70000},
        {"too few fields", "\n\\data\\\n\\1-grams:\n-1\n\\2-grams:\n-1\ta\n", Case::noNGrams,
         ", first bad line 4: -1"},
        {"no section", "\\data\\\nngram 1=0\n\\end\\\n", Case::noNGrams, ""},
    };
    for (const auto& r : refusals) {
        kestovy::test::TempDirectory folder;
        const auto path = folder / "lm.arpa";
        kestovy::test::writeFile(path, std::string(r.filler, '#') + r.text);
        try {
            ARPALanguageModel::load(path);
            ADD_FAILURE() << r.name << ": loaded";
        } catch (const sonavera::ARPAError& error) {
            EXPECT_EQ(error.errorCase(), r.expected) << r.name;
            // The prefix depends only on the case; detail stays empty when no line was bad.
            const std::string prefix = r.expected == Case::notARPA
                                           ? "Not an ARPA file (no \\data\\ line in its first 64 KiB): "
                                           : "No n-gram could be read from ARPA file ";
            EXPECT_EQ(std::string(error.what()), prefix + path.string() + r.detail) << r.name;
        }
    }
}

// Tools mark an n-gram the model never predicts with -inf; its back-off weight still
// applies to the words after it.
TEST(ARPALanguageModel, NegativeInfinityKeepsTheBackoff) {
    const float ln10 = ARPALanguageModel::log10ToNat;
    // -inf is kept as a log probability, unlike inf above. The back-off of <s> still applies, so a
    // after <s> scores -0.5·ln10 + -1·ln10.
    const ARPALanguageModel lm = loadText("\\data\\\n\\1-grams:\n-inf\t<s>\t-0.5\n-1\ta\n\\2-grams:\n-inf\ta\tb\t-0.2\n");
    ASSERT_TRUE(lm.unigram("<s>"));
    EXPECT_EQ(lm.unigram("<s>")->logProb, -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(lm.unigram("<s>")->backoff, -0.5f * ln10);
    EXPECT_FLOAT_EQ(lm.score("a", "<s>"), -0.5f * ln10 + -1.0f * ln10);
    ASSERT_TRUE(lm.bigram("a", "b"));
    EXPECT_FLOAT_EQ(lm.bigram("a", "b")->backoff, -0.2f * ln10);
}

TEST(ARPALanguageModel, MissingFileIsCannotOpen) {
    kestovy::test::TempDirectory folder;
    const auto path = folder / "missing.arpa";
    try {
        ARPALanguageModel::load(path);
        FAIL() << "loaded a missing file";
    } catch (const sonavera::ARPAError& error) {
        // A file that cannot be opened gives only the path, with no 64 KiB or n-gram detail.
        EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + path.string());
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
