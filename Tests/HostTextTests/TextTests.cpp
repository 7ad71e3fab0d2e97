/*
 * Checks the text layer over UTF-8 strings: grapheme counting, splitting and slicing; UTF-8
 * validation, decoding and repair; white-space trimming; normalisation; case mapping and folding;
 * category tests; and word and sentence breaking. The tests expect ill-formed bytes to read as
 * U+FFFD, one for each maximal subpart. Several tests compare results with ICU's own iterator,
 * properties and normalisers, or with utf8::decode. They run over every BMP scalar or over random
 * text from a fixed-seed std::mt19937, so a failing round repeats. One test counts graphemes from
 * eight threads at once.
 */
#include "Host/Text/Text.hpp"
#include "Host/Text/Utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>

#include <string>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace host;

// Spelled out so that the tests do not depend on how the editor saved them.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 👨‍👩‍👧‍👦
// Two regional-indicator scalars of 4 bytes each, 8 bytes in all, forming one grapheme.
const std::string flagJP = "\U0001F1EF\U0001F1F5";
const std::string flagUS = "\U0001F1FA\U0001F1F8";
// A base emoji plus a skin-tone modifier forms one grapheme.
const std::string thumbsMedium = "\U0001F44D\U0001F3FD";                  // 👍🏽
const std::string rainbowFlag = "\U0001F3F3\uFE0F\u200D\U0001F308";      // 🏳️‍🌈
const std::string replacement = "\uFFFD";

// Each case checks four views that must agree: the count, the list of graphemes, the count + 1
// boundary offsets, and the count overload that also reports where the last grapheme begins.
TEST(TextGraphemes, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    // "a\xff" "b\xe3\x81" reads as a, U+FFFD, b, U+FFFD, so 4. CR LF counts once: 8 + 1 + 8 = 17
    // and 7 + 1 + 9 + 1 = 18. The last row is 8 + 1 + 7 + 1 = 17.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {family, 1},
        {flagJP + flagUS, 2},
        {thumbsMedium, 1},
        {rainbowFlag, 1},
        {"e\u0301", 1},
        {"e\u0301\u0323x", 2},
        {"\u304B\u3099", 1},                  // か + combining voiced mark
        {"日本語のテキスト", 8},
        {"\u1100\u1161\u11A8", 1},            // Hangul jamo forming one syllable
        {"\r\n", 1},
        {"a" + family + "b" + flagJP + "c", 5},
        {"x" + flagJP + flagUS, 3},
        {"a\xff" "b\xe3\x81", 4},
        {"e\xcc", 2},
        {"ab\u0600c", 3},  // a prepended mark joins the letter after it
        {"abcdefgh\r\nijklmnop", 17},
        {"abcdefg\r\nhijklmnop\r", 18},
        {"abcdefghijklmnopq", 17},
        {"abcdefghe\u0301jklmnop\u304B\u3099", 17},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::graphemeCount(c.text), c.count) << c.text;
        EXPECT_EQ(Text::graphemes(c.text).size(), c.count) << c.text;
        const std::vector<std::size_t> bounds = Text::graphemeBoundaries(c.text);
        EXPECT_EQ(bounds.size(), c.count + 1) << c.text;
        // Seeded with 99 so the test sees the overload overwrite it; for empty text it must become
        // 0.
        std::size_t lastStart = 99;
        EXPECT_EQ(Text::graphemeCount(c.text, lastStart), c.count) << c.text;
        EXPECT_EQ(lastStart, bounds.size() > 1 ? bounds[bounds.size() - 2] : 0) << c.text;
    }
}

TEST(TextGraphemes, SlicesAndPrefixesByCharacter) {
    // family is four 4-byte emoji joined by three 3-byte ZWJs, 25 bytes in all, so the boundaries
    // below come to 0, 1, 26, 27, 35 and 36.
    const std::string text = "a" + family + "b" + flagJP + "c";
    struct Case {
        std::size_t begin, end;
        std::string expected;
    };
    // Indexes count graphemes, not bytes. An end past the count is clamped, and a begin at or past
    // the count, or after the end, gives empty text.
    const Case cases[] = {
        {0, 2, "a" + family},
        {1, 4, family + "b" + flagJP},
        {3, 100, flagJP + "c"},
        {5, 9, ""},
        {2, 1, ""},
        {0, 0, ""},
        {4, 5, "c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::graphemeSlice(text, c.begin, c.end), c.expected) << c.begin << ".." << c.end;
    }
    EXPECT_EQ(Text::graphemePrefix(text, 2), "a" + family);
    EXPECT_EQ(Text::graphemePrefix(text, 50), text);
    EXPECT_EQ(Text::graphemePrefix("日本語", 2), "日本");
    EXPECT_EQ(Text::graphemePrefix("", 3), "");

    const std::vector<std::string> expected{"a", family, "b", flagJP, "c"};
    EXPECT_EQ(Text::graphemes(text), expected);
    const std::vector<std::size_t> boundaries{0, 1, 1 + family.size(), 2 + family.size(), 10 + family.size(),
                                              11 + family.size()};
    EXPECT_EQ(Text::graphemeBoundaries(text), boundaries);
}

TEST(TextGraphemes, IllFormedBytesCountAsReplacementCharacters) {
    EXPECT_EQ(Text::graphemeCount("a\xff" "b"), 3u);
    EXPECT_EQ(Text::graphemes("a\xff" "b"), (std::vector<std::string>{"a", replacement, "b"}));
    EXPECT_EQ(Text::graphemePrefix("a\xff" "b", 2), "a" + replacement);
    EXPECT_EQ(Text::graphemeCount("\xe3\x81"), 1u);           // truncated
    // ED cannot be followed by A0, so each of the three bytes becomes its own U+FFFD and its own
    // grapheme.
    EXPECT_EQ(Text::graphemeCount("\xed\xa0\x80"), 3u);       // encoded surrogate
    EXPECT_EQ(Text::graphemeSlice("x\xe3\x81", 1, 2), replacement);
    // Ill-formed bytes right after a base letter do not join it.
    EXPECT_EQ(Text::graphemeCount("e\xcc"), 2u);
}

// Characters are cut from well-formed text without checking each: on random text every
// character must still be well-formed, and those of well-formed text give it back whole.
TEST(TextGraphemes, CharactersOfRandomTextAreWellFormedAndComplete) {
    // The pieces mix whole clusters with lone lead bytes, continuation bytes and truncated
    // sequences. Each text has random() % 30 pieces, possibly none.
    const std::vector<std::string> pieces{"a", " ", "\r\n", "e\u0301", "\u304B\u3099", "日本", "\U0001F600",
                                          family, flagJP, "\u1100\u1161", "\xff", "\xe3\x81", "\x80", "\xcc"};
    std::mt19937 random(13);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t i = random() % 30; i > 0; --i) text += pieces[random() % pieces.size()];
        const std::vector<std::string> characters = Text::graphemes(text);
        ASSERT_EQ(characters.size(), Text::graphemeCount(text)) << round;
        std::string joined;
        for (const std::string& c : characters) {
            ASSERT_TRUE(Text::isValidUTF8(c)) << round;
            joined += c;
        }
        // Joining must give the input back only for valid text, since ill-formed bytes come back
        // as U+FFFD.
        if (Text::isValidUTF8(text)) {
            ASSERT_EQ(joined, text) << round;
        }
    }
}

// The fast paths read ICU's data into tables once; every scalar between two letters
// must still count and test as ICU's own iterator and property say.
TEST(TextGraphemes, EveryBmpScalarCountsAndClassifiesAsICUSays) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance("en", status));
    ASSERT_TRUE(U_SUCCESS(status));
    for (char32_t c = 0; c < 0x10000; ++c) {
        // Surrogates are not scalars, and appendUTF8 writes U+FFFD for them.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // Framing the scalar between two x letters lets ICU show any joining or breaking. ICU's
        // count is the number of boundaries after first().
        std::string text = "x";
        Text::appendUTF8(text, c);
        text += "x";
        const icu::UnicodeString utf16 = icu::UnicodeString::fromUTF8(text);
        iterator->setText(utf16);
        std::size_t expected = 0;
        for (iterator->first(); iterator->next() != icu::BreakIterator::DONE;) ++expected;
        ASSERT_EQ(Text::graphemeCount(text), expected) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_EQ(Text::isWhitespaceOrNewline(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0)
            << std::hex << static_cast<std::uint32_t>(c);
        std::string scalar;
        Text::appendUTF8(scalar, c);
        // A trailing x checks the decode with more input after the scalar, not only at the end of
        // the text.
        const utf8::Decoded decoded = utf8::decode(scalar + "x", 0);
        ASSERT_TRUE(decoded.valid && decoded.scalar == c && decoded.length == scalar.size());
        // With the scalar written twice between a space and a newline, trimming must remove both
        // copies when it is white space and keep both when it is not.
        ASSERT_EQ(Text::trimmingWhitespaceAndNewlines(" " + scalar + scalar + "\n"),
                  Text::isWhitespaceOrNewline(c) ? "" : scalar + scalar);
        // Letter, number and punctuation each compare with the matching ICU general-category mask
        // group, L, N or P.
        const auto category = static_cast<std::int8_t>(u_charType(static_cast<UChar32>(c)));
        ASSERT_EQ(Text::isLetter(c), (U_MASK(category) & U_GC_L_MASK) != 0) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_EQ(Text::isNumber(c), (U_MASK(category) & U_GC_N_MASK) != 0) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_EQ(Text::isPunctuation(c), (U_MASK(category) & U_GC_P_MASK) != 0)
            << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(TextGraphemes, IllFormedThreeByteSequencesDecodeAsTheirMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::size_t length;
    };
    // Each expected length is the maximal subpart. E3 81 is a valid start cut short, so 2. "E3 x"
    // stops after 1. ED A0 and E0 80 fail at the second byte, since ED allows only 80–9F there and
    // E0 only A0–BF, so 1.
    for (const Case& c : std::vector<Case>{{"\xe3\x81", 2}, {"\xe3\x81x", 2}, {"\xe3x\x81", 1}, {"\xed\xa0\x80", 1},
                                          {"\xe0\x80\x80", 1}, {"\xec\xbf", 2}}) {
        const utf8::Decoded decoded = utf8::decode(c.bytes, 0);
        EXPECT_FALSE(decoded.valid) << c.bytes;
        EXPECT_EQ(decoded.scalar, utf8::replacementCharacter);
        EXPECT_EQ(decoded.length, c.length) << c.bytes;
    }
}

TEST(TextGraphemes, PerThreadIteratorsGiveTheSameResults) {
    const std::string text = "日本語" + family + flagJP + "e\u0301";
    // Each thread writes only its own slot, and the slots are read after every join.
    std::vector<std::size_t> counts(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        threads.emplace_back([&, t] {
            std::size_t total = 0;
            for (int i = 0; i < 200; ++i) total += Text::graphemeCount(text);
            counts[t] = total;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The text holds 3 kanji, the family, the flag and e with its accent, so 6 graphemes, times
    // 200 calls.
    for (std::size_t count : counts) EXPECT_EQ(count, 200u * 6u);
}

TEST(TextUTF8, ValidatesAndRepairsMaximalSubparts) {
    struct Case {
        std::string input;
        bool valid;
        std::string repaired;
    };
    // Bytes that can never start a valid sequence, such as C0, or that fail at the second byte,
    // such as F4 90, give one U+FFFD each. A valid start cut short, such as F0 9F 98, gives one in
    // all.
    const Case cases[] = {
        {"", true, ""},
        {"plain 日本 " + family, true, "plain 日本 " + family},
        {"a\xff" "b", false, "a" + replacement + "b"},
        {"\xf0\x9f\x98", false, replacement},                                          // truncated 4-byte
        {"\xc0\xaf", false, replacement + replacement},                                // overlong
        {"\xe0\x80\x80", false, replacement + replacement + replacement},              // overlong
        {"\xed\xa0\x80", false, replacement + replacement + replacement},              // surrogate
        {"\xf4\x90\x80\x80", false, replacement + replacement + replacement + replacement},  // > U+10FFFF
        {"\xe6\x97" "x", false, replacement + "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::isValidUTF8(c.input), c.valid) << c.input;
        EXPECT_EQ(utf8::isWellFormed(c.input), c.valid) << c.input;
        EXPECT_EQ(Text::repairedUTF8(c.input), c.repaired) << c.input;
    }
}

// The validator is a fast path: it must agree with the decoder every other operation
// reads text with, across block boundaries and on every kind of ill-formed sequence.
TEST(TextUTF8, ValidatorAgreesWithTheDecoder) {
    // The alphabet holds bytes at the edges of UTF-8's ranges, and the leads E0, ED, F0 and F4
    // with their narrowed second bytes, so random strings reach every kind of ill-formed sequence.
    const unsigned char alphabet[] = {'a',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                      0xDF, 0xE0, 0xE3, 0xE6, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(7);
    std::size_t invalid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 150, 'x');
        for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
        // Mostly well-formed text with one damaged byte, as well as noise.
        if (round % 2 == 0) {
            // The padding moves the multibyte text across offsets. Only rounds divisible by 4 get
            // one byte overwritten, so rounds with remainder 2 stay well-formed.
            text = std::string(random() % 70, 'q') + "日本語\u00e9\U0001F600" + std::string(random() % 70, 'r');
            if (round % 4 == 0) text[random() % text.size()] = static_cast<char>(alphabet[random() % sizeof alphabet]);
        }
        // The reference walks the text with utf8::decode, advancing by each length, and counts it
        // valid only if every step was.
        bool decoded = true;
        for (std::size_t i = 0; i < text.size();) {
            const utf8::Decoded d = utf8::decode(text, i);
            decoded = decoded && d.valid;
            i += d.length;
        }
        invalid += decoded ? 0 : 1;
        ASSERT_EQ(Text::isValidUTF8(text), decoded) << round;
        ASSERT_EQ(utf8::isWellFormed(text), decoded) << round;  // the validator of programs without simdjson
    }
    // Both outcomes must occur often, so neither side of the comparison goes untested.
    EXPECT_GT(invalid, 1000u);
    EXPECT_LT(invalid, 19000u);
}

TEST(TextUTF8, ReadsScalars) {
    // "\x80" at the start and "é\x80" at the end show that a stray continuation byte reads as
    // U+FFFD; it neither joins the é before it nor is skipped.
    EXPECT_EQ(Text::scalars("a日\U0001F600"), (std::u32string{U'a', U'日', U'\U0001F600'}));
    EXPECT_EQ(Text::scalars("a\xff"), (std::u32string{U'a', U'\uFFFD'}));
    EXPECT_EQ(Text::firstScalar(""), std::nullopt);
    EXPECT_EQ(Text::firstScalar("日本"), U'日');
    EXPECT_EQ(Text::firstScalar("\x80" "a"), U'\uFFFD');
    EXPECT_EQ(Text::lastScalar(""), std::nullopt);
    EXPECT_EQ(Text::lastScalar("aé"), U'é');
    EXPECT_EQ(Text::lastScalar("x" + flagJP), U'\U0001F1F5');
    EXPECT_EQ(Text::lastScalar("é\x80"), U'\uFFFD');
    EXPECT_EQ(Text::lastScalar("a\xe6\x97"), U'\uFFFD');

    std::string out;
    // A surrogate (0xD800) and a value above U+10FFFF are not scalars, and are written as U+FFFD.
    for (char32_t c : {U'a', U'é', U'日', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) Text::appendUTF8(out, c);
    EXPECT_EQ(out, "aé日\U0001F600" + replacement + replacement);
}

TEST(TextWhiteSpace, TrimsUnicodeWhiteSpaceWithAndWithoutNewlines) {
    struct Case {
        std::string input;
        std::string withNewlines;     // trimmingWhitespaceAndNewlines
        std::string withoutNewlines;  // trimmingWhitespace
    };
    const Case cases[] = {
        {"\u3000\u00A0 abc \u2028\n\t", "abc", "abc \u2028\n"},
        {"\n  line one\n line two \n", "line one\n line two", "\n  line one\n line two \n"},
        {"\t \u3000", "", ""},
        {"", "", ""},
        {"a b", "a b", "a b"},
        {"\u200B abc", "\u200B abc", "\u200B abc"},  // zero-width space is not white space
        {"\u0085x\u2029", "x", "\u0085x\u2029"},
        {"\u1680\u2000\u200A\u202F\u205F\u3000x\u3000", "x", "x"},
        {"\r\n会議\r\n", "会議", "\r\n会議\r\n"},
        {" \xff ", replacement, replacement},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::trimmingWhitespaceAndNewlines(c.input), c.withNewlines) << c.input;
        EXPECT_EQ(Text::trimmingWhitespace(c.input), c.withoutNewlines) << c.input;
    }
    // Empty text counts as blank; U+200B and punctuation do not.
    EXPECT_TRUE(Text::isBlank(""));
    EXPECT_TRUE(Text::isBlank(" \u3000\u00A0\n\u2028\t"));
    EXPECT_FALSE(Text::isBlank("\u200B"));
    EXPECT_FALSE(Text::isBlank(" . "));
}

TEST(TextNormalization, ComposesAndFoldsCompatibilityForms) {
    // NFC composes e with its acute and か with its voicing mark, and maps the Ångström sign to Å,
    // but keeps the ﬁ ligature. NFKC also folds ligatures, circled digits and full-width and
    // half-width forms.
    EXPECT_EQ(Text::normalizedNFC("e\u0301"), "\u00E9");
    EXPECT_EQ(Text::normalizedNFC("\u212B"), "\u00C5");  // ANGSTROM SIGN
    EXPECT_EQ(Text::normalizedNFC("\u304B\u3099"), "\u304C");
    EXPECT_EQ(Text::normalizedNFC("\uFB01"), "\uFB01");  // compatibility forms stay
    EXPECT_EQ(Text::normalizedNFKC("\uFF76\uFF9E"), "\u30AC");  // ｶﾞ → ガ
    EXPECT_EQ(Text::normalizedNFKC("\u2460\uFB01\uFF21"), "1fiA");
    // Decomposed forms stay decomposed: Hangul to jamo, accents apart, ellipsis to dots.
    EXPECT_EQ(Text::normalizedNFKD("\uAC01\u00E9\u2026\uFF21"), "\u1100\u1161\u11A8e\u0301...A");
    // The spacing acute accent decomposes to a space plus the combining acute.
    EXPECT_EQ(Text::normalizedNFKD("\u00B4"), " \u0301");
    // Normalising ill-formed text gives U+FFFD in place of the bad byte.
    EXPECT_EQ(Text::normalizedNFC("a\xff"), "a" + replacement);
    EXPECT_TRUE(Text::isCanonicallyEquivalent("caf\u00E9", "cafe\u0301"));
    // ﬁ and "fi" are equivalent only under compatibility, so the canonical test says no.
    EXPECT_FALSE(Text::isCanonicallyEquivalent("\uFB01", "fi"));
}

// Text already in its form skips the normaliser: on random text, ASCII or not, composed
// or not, ill-formed or not, the result must be the normaliser's own.
TEST(TextNormalization, ShortcutsAgreeWithTheNormalizer) {
    const std::vector<std::string> pieces{"a", "Z", " ", "\n", "e", "\u0301", "\u00E9", "\u212B", "\u304B", "\u3099",
                                          "\u304C", "\uFB01", "\uFF76", "\uFF9E", "\u2460", "\uFF21", "日本",
                                          "\U0001F600", "\u1100", "\u1161", "\u0327", "\xff", "\xe3\x81", "\x80"};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    // The reference repairs ill-formed text and then runs ICU's normaliser, so the expected output
    // has U+FFFD where the bad bytes were.
    auto reference = [](const icu::Normalizer2& n, const std::string& text) {
        const std::string wellFormed = Text::isValidUTF8(text) ? text : Text::repairedUTF8(text);
        UErrorCode error = U_ZERO_ERROR;
        std::string out;
        n.normalize(icu::UnicodeString::fromUTF8(wellFormed), error).toUTF8String(out);
        EXPECT_TRUE(U_SUCCESS(error));
        return out;
    };
    std::mt19937 random(11);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        // Half the rounds stay ASCII, to cover its shortcut at every length.
        const std::size_t alphabet = round % 2 == 0 ? 4 : pieces.size();
        for (std::size_t i = random() % 40; i > 0; --i) text += pieces[random() % alphabet];
        ASSERT_EQ(Text::normalizedNFC(text), reference(*nfc, text)) << round;
        ASSERT_EQ(Text::normalizedNFKC(text), reference(*nfkc, text)) << round;
    }
}

TEST(TextCase, MapsAndFoldsFully) {
    EXPECT_EQ(Text::lowercased("ÀÉÎ ABC"), "àéî abc");
    EXPECT_EQ(Text::lowercased("\u0130"), "i\u0307");  // İ, root rules
    // Full mapping expands ß to SS, and characters without case pass through unchanged.
    EXPECT_EQ(Text::uppercased("straße"), "STRASSE");
    EXPECT_EQ(Text::uppercased("日本abc"), "日本ABC");
    EXPECT_EQ(Text::caseFolded("Straße"), "strasse");
    // Case folding maps every sigma, a word-final one included, to σ.
    EXPECT_EQ(Text::caseFolded("ΣΑΣ"), "σασ");
    // Full-width letters fold to full-width lowercase, not to ASCII.
    EXPECT_EQ(Text::caseFolded("ＡＢＣ"), "ａｂｃ");
}

TEST(TextCase, LocalizedCaseInsensitiveContainsIgnoresOnlyCase) {
    struct Case {
        std::string text, other, locale;
        bool expected;
    };
    const Case cases[] = {
        {"Meeting Notes 2024", "notes", "en_US", true},
        {"Meeting Notes 2024", "NOTES 20", "en_US", true},
        {"Meeting", "", "en", false},
        {"STRASSE", "straße", "de", true},
        {"café", "CAFÉ", "fr", true},
        {"café", "cafe", "fr", false},             // accents count
        {"cafe\u0301", "CAFÉ", "fr", true},        // canonically equivalent spellings
        {"café au lait", "e", "en", false},        // never ends inside "é"
        {"café au lait", "AIT", "en", true},
        {"\uFF83\uFF7D\uFF84", "テスト", "ja", false},  // width counts
        {"ひらがな", "ヒラガナ", "ja", false},          // kana counts
        {"会議メモ 2024-01-02", "メモ 2024", "ja-JP", true},
        {"DİYARBAKIR", "diyarbakır", "tr", true},  // Turkish I/ı and İ/i
        {"DİYARBAKIR", "diyarbakır", "en", false},
        {"file", "FILE", "", true},
        {"short", "much longer text", "en", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::localizedCaseInsensitiveContains(c.text, c.other, c.locale), c.expected)
            << c.text << " / " << c.other << " / " << c.locale;
    }
}

TEST(TextCategories, ClassifiesScalarsByGeneralCategory) {
    struct Case {
        char32_t scalar;
        bool letter, mark, number, punctuation, symbol, whitespace, newline;
    };
    // Each row sets at most one class, and U+200B sets none.
    const Case cases[] = {
        {U'A', true, false, false, false, false, false, false},
        {U'あ', true, false, false, false, false, false, false},
        {U'漢', true, false, false, false, false, false, false},
        {U'\u0301', false, true, false, false, false, false, false},
        {U'5', false, false, true, false, false, false, false},
        {U'\u00B2', false, false, true, false, false, false, false},  // ²
        {U'\u0663', false, false, true, false, false, false, false},  // Arabic-Indic three
        {U'。', false, false, false, true, false, false, false},
        {U'「', false, false, false, true, false, false, false},
        {U'!', false, false, false, true, false, false, false},
        {U'$', false, false, false, false, true, false, false},
        {U'+', false, false, false, false, true, false, false},
        {U'\U0001F600', false, false, false, false, true, false, false},
        {U'\u3000', false, false, false, false, false, true, false},
        {U'\u00A0', false, false, false, false, false, true, false},
        {U'\t', false, false, false, false, false, true, false},
        {U'\n', false, false, false, false, false, false, true},
        {U'\u2028', false, false, false, false, false, false, true},
        {U'\u200B', false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.scalar));
        EXPECT_EQ(Text::isLetter(c.scalar), c.letter);
        EXPECT_EQ(Text::isMark(c.scalar), c.mark);
        EXPECT_EQ(Text::isNumber(c.scalar), c.number);
        EXPECT_EQ(Text::isPunctuation(c.scalar), c.punctuation);
        EXPECT_EQ(Text::isSymbol(c.scalar), c.symbol);
        EXPECT_EQ(Text::isWhitespace(c.scalar), c.whitespace);
        EXPECT_EQ(Text::isNewline(c.scalar), c.newline);
        EXPECT_EQ(Text::isWhitespaceOrNewline(c.scalar), c.whitespace || c.newline);
        // isAlphanumeric must hold for marks as well as letters and numbers, so the combining
        // acute counts.
        EXPECT_EQ(Text::isAlphanumeric(c.scalar), c.letter || c.mark || c.number);
    }
    EXPECT_TRUE(Text::isUppercaseLetter(U'A'));
    EXPECT_TRUE(Text::isUppercaseLetter(U'\u01C5'));  // titlecase ǅ
    EXPECT_FALSE(Text::isUppercaseLetter(U'a'));
    EXPECT_FALSE(Text::isUppercaseLetter(U'あ'));
    // Decimal digits of any script count, Arabic-Indic and full-width alike. The superscript two
    // is a number but not a decimal digit.
    EXPECT_TRUE(Text::isDecimalDigit(U'\u0663'));
    EXPECT_TRUE(Text::isDecimalDigit(U'\uFF12'));
    EXPECT_FALSE(Text::isDecimalDigit(U'\u00B2'));
    // Values above U+10FFFF are not letters.
    EXPECT_FALSE(Text::isLetter(char32_t{0x110000}));
}

// Collects each segment's text so that a whole split compares as one vector.
std::vector<std::string> texts(const std::vector<TextSegment>& segments) {
    std::vector<std::string> out;
    for (const TextSegment& s : segments) out.push_back(s.text);
    return out;
}

TEST(TextBreaks, SplitsWordsWithoutSpacesOrPunctuation) {
    // Punctuation and space segments are dropped, while "It's" and "3.5" stay whole. "world"
    // starts after the 7 bytes of "Hello, ".
    const std::vector<TextSegment> english = Text::words("Hello, world! It's 3.5 km.", "en");
    EXPECT_EQ(texts(english), (std::vector<std::string>{"Hello", "world", "It's", "3.5", "km"}));
    EXPECT_EQ(english[1].range, (TextRange{7, 12}));

    // Dictionary segmentation: several words, none holding the full stop.
    const std::string japanese = "今日は晴れです。";
    // Japanese has no spaces, so more than one word shows dictionary segmentation; each range must
    // cut out its own text.
    const std::vector<TextSegment> words = Text::words(japanese, "ja");
    ASSERT_GT(words.size(), 1u);
    std::string joined;
    for (const TextSegment& w : words) {
        EXPECT_EQ(japanese.substr(w.range.begin, w.range.end - w.range.begin), w.text);
        joined += w.text;
    }
    EXPECT_EQ(joined, "今日は晴れです");

    EXPECT_TRUE(Text::words("", "en").empty());
    // With an empty locale and only punctuation and spaces, no word remains.
    EXPECT_TRUE(Text::words(" .,; ", "").empty());
    // Ill-formed input still yields only well-formed word texts.
    for (const TextSegment& w : Text::words("abc\xff\xfe def", "en")) EXPECT_TRUE(Text::isValidUTF8(w.text));
}

TEST(TextBreaks, SplitsSentencesCoveringTheText) {
    const std::string english = "Hello there. How are you? Fine!";
    // Sentences keep their trailing spaces and together cover the text. "Hello there. " is 13
    // bytes, so the second sentence runs from 13 to 26.
    const std::vector<TextSegment> s = Text::sentences(english, "en");
    EXPECT_EQ(texts(s), (std::vector<std::string>{"Hello there. ", "How are you? ", "Fine!"}));
    EXPECT_EQ(s[1].range, (TextRange{13, 26}));

    // Full-width 。, ！ and ？ end Japanese sentences.
    EXPECT_EQ(texts(Text::sentences("今日は晴れ。明日は雨！本当？", "ja")),
              (std::vector<std::string>{"今日は晴れ。", "明日は雨！", "本当？"}));
    EXPECT_TRUE(Text::sentences("", "en").empty());
    // Text with no terminator is one sentence, even with an empty locale.
    EXPECT_EQ(texts(Text::sentences("no terminator", "")), (std::vector<std::string>{"no terminator"}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
