// The chunker and the Unicode processor: what text the models are given.

#include "Host/Text/Text.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Strings = std::vector<std::string>;

namespace {

// Pins down what text reaches the Supertonic3 models. Table cases fix how
// Supertonic3TextChunker::chunk splits input by paragraph, sentence, comma and word under a
// character limit, and a long generated text checks that limit and that no word is lost or
// reordered. Other cases fix how Supertonic3UnicodeProcessor::preprocess normalises and tags text,
// and how encode builds fixed rows of ids and masks and reports bad input. `doubling` makes a
// table that maps each scalar to twice its value, so every id traces back to its scalar.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(Supertonic3TextChunker, SplitsByParagraphSentenceCommaAndWord) {
    const std::string word150 = repeated("w", 150);
    // Each e with its combining acute is one character, so four pairs and three spaces give 11
    // characters from 19 scalars and 27 bytes; a limit of 11 keeps this whole only because length
    // counts characters.
    const std::string decomposed = "e\u0301e\u0301 e\u0301e\u0301 e\u0301e\u0301 e\u0301e\u0301";  // 11 characters
    // At a limit of 90 these 99 characters still come back as one chunk, since the text offers no
    // space at which to cut.
    const std::string japanese = repeated("\u3053\u308C\u306F\u9577\u3044\u6587\u3067\u3059\u3002", 11);  // 99, no space
    struct Case {
        const char* name;
        std::string text;
        int maxLen;
        // The exact expected output, which is empty when the input holds nothing but whitespace or
        // commas.
        Strings chunks;
    } cases[] = {
        {"empty", "", 110, {}},
        {"blank", " \n\t\u3000\n ", 110, {}},
        {"one paragraph keeps its inner newline", "  Line one.\nLine two.  ", 110, {"Line one.\nLine two."}},
        {"blank lines separate paragraphs", "First part.\n\n\nSecond part.", 110, {"First part.", "Second part."}},
        // "Dr." is no sentence end; the limit is inclusive (20 characters stay together).
        {"abbreviation and inclusive limit", "Dr. Smith went home. He slept.", 20, {"Dr. Smith went home.", "He slept."}},
        {"space before the abbreviation's stop", "Dr . Smith went home. He slept.", 20,
         {"Dr . Smith went", "home.", "He slept."}},
        {"suffix match", "I met devs. They left.", 20, {"I met devs. They", "left."}},
        {"lower-case mr. ends a sentence", "I met mr. Li at home.", 20, {"I met mr.", "Li at home."}},
        {"greedy sentence packing", "Aa aa.  Bb bb.\nCc cc.", 14, {"Aa aa. Bb bb.", "Cc cc."}},
        {"stop without following space", "Aa.bb cc.dd ee", 8, {"Aa.bb", "cc.dd ee"}},
        {"commas rejoined, cut comma dropped", "alpha beta ,gamma delta,epsilon zeta eta", 25,
         {"alpha beta, gamma delta", "epsilon zeta eta"}},
        {"only commas", repeated(", ", 60), 110, {}},
        {"long word stands alone", "start " + word150 + " end", 110, {"start", word150, "end"}},
        {"Japanese without breaks", japanese, 90, {japanese}},
        {"lengths in characters", decomposed, 11, {decomposed}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.chunks) << c.name;
    }
}

TEST(Supertonic3TextChunker, LongTextStaysWithinTheLimitAndLosesNoWord) {
    std::string text;
    // Every seventh sentence gains commas and every eleventh ends its paragraph, so each level of
    // splitting is used many times over the 300 sentences.
    for (int i = 0; i < 300; ++i) {
        text += "Sentence number " + std::to_string(i) + (i % 7 == 0 ? ", with a clause, and more" : "") +
                (i % 11 == 0 ? ".\n\n" : ". ");
    }
    const Strings chunks = Supertonic3TextChunker::chunk(text, 110);
    std::string rejoined;
    for (const std::string& chunk : chunks) {
        EXPECT_LE(host::Text::graphemeCount(chunk), 110u) << chunk;
        EXPECT_EQ(host::Text::trimmingWhitespaceAndNewlines(chunk), chunk);
        // The space between chunks keeps the last word of one chunk from merging with the first
        // word of the next.
        rejoined += chunk + " ";
    }
    // Every word arrives in order (commas aside, which packing may drop at a cut).
    const auto words = [](std::string s) {
        std::erase(s, ',');
        Strings out;
        for (const auto& segment : host::Text::words(s)) out.push_back(segment.text);
        return out;
    };
    EXPECT_EQ(words(rejoined), words(text));
}

namespace {

// Entry v is 2v for every scalar below `size`.
Supertonic3UnicodeProcessor doubling(std::int64_t size) {
    std::vector<std::int64_t> indexer(static_cast<std::size_t>(size));
    std::iota(indexer.begin(), indexer.end(), 0);
    for (auto& v : indexer) v *= 2;
    return Supertonic3UnicodeProcessor(std::move(indexer));
}

}  // namespace

TEST(Supertonic3UnicodeProcessor, NormalisesAndTags) {
    struct Case {
        const char* text;
        const char* lang;
        const char* tagged;
    } cases[] = {
        {"Hello world", "en", "<en>Hello world.</en>"},
        {"Hi!", "en", "<en>Hi!</en>"},
        {"Meet@noon e.g., today", "en", "<en>Meet at noon for example, today.</en>"},
        {"a  , b", "en", "<en>a , b.</en>"},  // one space removed per pass
        {"He said ''no''", "en", "<en>He said'no'</en>"},
        {"\u201CQuote\u201D \u2014 dash_under [x] a/b #1 \u2192 c", "en", "<en>\"Quote\" - dash under x a b 1 c.</en>"},
        {"caf\u00E9 \u2026", "fr", "<fr>cafe\u0301...</fr>"},
        {"\u00A9ok\\ \U0001F600\u2600", "en", "<en>ok.</en>"},
        {"x\U0001F650", "en", "<en>x\U0001F650.</en>"},
        {"\uFF21\uFF22\uFF09", "ja", "<ja>AB)</ja>"},
        {"line\n\t one\u3000two", "na", "<na>line one two.</na>"},
        {"\u300C\u306F\u3044\u300D", "ja", "<ja>\u300C\u306F\u3044\u300D</ja>"},
    };
    // The stop is added only when the text lacks final punctuation: "!", "...", a closing quote,
    // ")" and a closing corner bracket keep theirs. "@" becomes " at ", "e.g.," becomes "for
    // example,", é is decomposed, fullwidth letters are narrowed and whitespace runs collapse to
    // one space. Emoji, ©, the backslash, brackets, "#" and arrows are removed, while U+1F650
    // survives.
    for (const Case& c : cases) {
        EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(c.text, c.lang), c.tagged) << c.text;
    }
}

TEST(Supertonic3UnicodeProcessor, EncodesScalarsIntoFixedRowsWithMasks) {
    // The table runs up to 0x11FF, so it covers the Hangul jamo that are looked up below.
    const Supertonic3UnicodeProcessor processor = doubling(0x1200);
    const auto hello = processor.encode({"Hello world"}, {"en"});
    ASSERT_EQ(hello.ids.size(), 1u);
    ASSERT_EQ(hello.ids[0].size(), 128u);
    const std::u32string tagged = U"<en>Hello world.</en>";
    ASSERT_EQ(tagged.size(), 21u);
    for (std::size_t i = 0; i < 128; ++i) {
        // Text positions hold twice the scalar value. Padding holds 0 with a mask of 0, so the
        // mask, not the id, marks where the text ends.
        EXPECT_EQ(hello.ids[0][i], i < 21 ? 2 * static_cast<std::int64_t>(tagged[i]) : 0) << i;
        EXPECT_EQ(hello.mask[0][0][i], i < 21 ? 1.0f : 0.0f) << i;
    }

    // A Hangul syllable is three jamo, each looked up.
    const auto hangul = processor.encode({"\uAC01"}, {"ko"});
    // Positions 0 to 3 hold "<ko>". U+AC01 decomposes into U+1100, U+1161 and U+11A8, and the
    // added stop follows them.
    EXPECT_EQ(std::vector<std::int64_t>(hangul.ids[0].begin() + 4, hangul.ids[0].begin() + 8),
              (std::vector<std::int64_t>{2 * 0x1100, 2 * 0x1161, 2 * 0x11A8, 2 * '.'}));

    // 200 scalars: cut at 128, the closing tag lost, every position text.
    const auto longText = processor.encode({std::string(200, 'a')}, {"en"});
    // "<en>", 200 letters, a stop and "</en>" make 210 scalars. Cutting at 128 keeps "<en>" and
    // 124 letters, so the last id belongs to a letter and all 128 mask entries are 1.
    EXPECT_EQ(longText.ids[0].back(), 2 * 'a');
    EXPECT_EQ(std::count(longText.mask[0][0].begin(), longText.mask[0][0].end(), 1.0f), 128);
}

TEST(Supertonic3UnicodeProcessor, ScalarsBeyondTheTableGetMinusOne) {
    const Supertonic3UnicodeProcessor processor = doubling(0x80);
    const auto encoded = processor.encode({"\x7F\xC2\x80"}, {"en"});  // U+007F, U+0080
    EXPECT_EQ(encoded.ids[0][4], 2 * 0x7F);
    // The table has 0x80 entries, so U+007F at position 4 maps to 2 * 0x7F, and U+0080 right after
    // it gets -1.
    EXPECT_EQ(encoded.ids[0][5], -1);
}

TEST(Supertonic3UnicodeProcessor, RefusesUnknownLanguagesAndEmptyText) {
    const Supertonic3UnicodeProcessor processor = doubling(0x80);
    try {
        // The first pair is valid. The error comes from the second pair, whose code is the
        // upper-case "EN", and the message names that code, so language codes are case-sensitive.
        processor.encode({"fine", "Hello"}, {"en", "EN"});
        FAIL() << "EN accepted";
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.code(), Supertonic3Error::Code::unsupportedLanguage);
        EXPECT_TRUE(std::string(e.what()).starts_with("Supertonic3 unsupported language 'EN'.")) << e.what();
    }
    // Preprocessing leaves nothing of these texts, and encode reports that as emptyText.
    for (const char* text : {"\U0001F600\U0001F680", " \n\t ", "\u2665\u00A9"}) {
        try {
            processor.encode({text}, {"en"});
            FAIL() << "accepted " << text;
        } catch (const Supertonic3Error& e) {
            EXPECT_EQ(e.code(), Supertonic3Error::Code::emptyText) << text;
        }
    }
    EXPECT_NO_THROW(processor.encode({"x", "y"}, {"ja", "na"}));
    // Two texts with one language is a count mismatch, and it is raised as std::invalid_argument
    // rather than as a Supertonic3Error.
    EXPECT_THROW(processor.encode({"x", "y"}, {"en"}), std::invalid_argument);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
