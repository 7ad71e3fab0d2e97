/*
 * Tests the Magpie tokenizers against small JSON maps and dictionaries that the fixture writes
 * into a fresh temporary folder before each test. Each test builds a character, phoneme or
 * Mandarin tokenizer from that folder and checks the ids that encode and encodeIpaTokens return.
 * It then rewrites or removes a file and checks the error the next build throws. The last tests
 * cover splitting text on bar-delimited IPA overrides, and MagpieTokenizer, which builds one
 * tokenizer per language on first use, appends the end id and pads ids and mask to 256.
 */
#include "NpyFixture.hpp"

#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizers.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Ids = std::vector<std::int32_t>;
using Seg = MagpieIpaOverride::Segment;
using T = MagpieIpaOverride::Text;
using I = MagpieIpaOverride::Ipa;

class MagpieTokenizers : public testing::Test {
protected:
    // Every file is written before the test body runs, so a test that removes or rewrites one
    // affects only the tokenizers it builds after that change.
    void SetUp() override {
        // French and Hindi: characters; "é" stored precomposed, a Devanagari cluster.
        write("french_chartokenizer_token2id.json", R"({"a": 1, "A": 2, " ": 3, "é": 4, "|": 5, "ʁ": 6, "b": 7})");
        // The two-code-point cluster has its own id, 10, beside the bare consonant, 11, so the
        // Hindi check shows that the cluster is matched as one unit.
        write("hindi_chartokenizer_token2id.json", "{\"\u0915\u093F\": 10, \"\u0915\": 11}");
        write("english_phoneme_token2id.json",
              R"({" ": 0, ",": 1, "HH": 2, "AH": 3, "L": 4, "OW": 5, "A": 6, "B": 7, "I": 8, "'": 9, "M": 12})");
        // Keys are upper case: the English test looks up "hello" as HELLO and gets HH AH L OW, ids
        // 2 3 4 5.
        write("english_phoneme_phoneme_dict.json", R"({"HELLO": ["HH", "AH", "L", "OW"], "I": ["I"]})");
        // The map holds both "rn" and single "r" and "n", so a dictionary hit ends in 5 while a
        // spelled word ends in 7 8, which tells the two paths apart.
        write("german_phoneme_token2id.json", R"({"m": 1, "o": 2, "d": 3, "e": 4, "rn": 5, "M": 6, "r": 7, "n": 8})");
        write("german_phoneme_phoneme_dict.json", R"({"modern": ["m", "o", "d", "e", "rn"]})");
        // The single-character entry for 好 maps to "x", id 16, which no expected output below
        // contains; a lone 好 is read from the character dictionary instead.
        write("mandarin_pypinyin_phrase_dict.json", R"({"你好": ["ni3", "hao3"], "中国人": ["zhong1", "guo2", "ren2"],
                                                       "中国": ["zhong1", "guo2"], "好": ["x"]})");
        write("mandarin_pypinyin_char_dict.json", R"({"你": ["ni3"], "好": ["hao3", "hao4"], "人": ["ren2"]})");
        write("mandarin_phoneme_pinyin_dict.json", R"({"ni": ["n", "i"], "hao": ["h", "ao"], "zhong": ["zh", "ong"],
                                                      "guo": ["g", "uo"], "ren": ["r", "en"]})");
        // A tone becomes its own token after the syllable's phonemes: "ni3" gives n, i, then "#3",
        // ids 1 2 13.
        write("mandarin_phoneme_tone_dict.json", R"({"1": "#1", "2": "#2", "3": "#3", "4": "#4"})");
        write("mandarin_phoneme_ascii_letter_dict.json", R"({"A": "a_up"})");
        write("mandarin_phoneme_token2id.json", R"({"n": 1, "i": 2, "h": 3, "ao": 4, "zh": 5, "ong": 6, "g": 7,
              "uo": 8, "r": 9, "en": 10, "#1": 11, "#2": 12, "#3": 13, "#4": 14, "a_up": 15, "x": 16})");
    }
    // Overwrites any earlier file of that name.
    void write(const std::string& name, const std::string& json) { magpie_test::writeText(dir / name, json); }

    kestovy::test::TempDirectory dir;
};

TEST_F(MagpieTokenizers, CharactersByGraphemeUnderCanonicalEquivalence) {
    const MagpieCharTokenizer french(MagpieLanguage::french, dir.path());
    // The ids run a 1, A 2, space 3, then the decomposed e plus accent as 4.
    EXPECT_EQ(french.encode("aA e\u0301?"), (Ids{1, 2, 3, 4}));  // combining accent matches "é"; "?" dropped
    EXPECT_EQ(french.encodeIpaTokens({"ʁ", "a"}), (Ids{6, 1}));
    // An override token missing from the map throws instead of being dropped as encode drops "?";
    // the message names the language as "fr".
    try {
        french.encodeIpaTokens({"a", "ɣ"});
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Magpie constants invalid: IPA override token 'ɣ' is not in fr token2id map");
    }
    const MagpieCharTokenizer hindi(MagpieLanguage::hindi, dir.path());
    // The text is the cluster followed by the bare consonant, giving 10 then 11.
    EXPECT_EQ(hindi.encode("\u0915\u093F\u0915"), (Ids{10, 11}));
}

TEST_F(MagpieTokenizers, TokenMapFilesAreCheckedWhole) {
    // Rewrites the map, builds a tokenizer and returns its error message, or "(no error)" when the
    // build succeeds.
    const auto error = [&](const std::string& json) -> std::string {
        write("french_chartokenizer_token2id.json", json);
        try {
            MagpieCharTokenizer(MagpieLanguage::french, dir.path());
        } catch (const MagpieError& e) {
            return e.what();
        }
        return "(no error)";
    };
    // An array instead of an object is refused, and the message names the file.
    EXPECT_NE(error("[1, 2]").find("Magpie constants invalid: french_chartokenizer_token2id.json"), std::string::npos);
    // 2147483648 is one past the largest signed 32-bit value; the quoted "1" on the next line is a
    // string, and both fail the same check.
    EXPECT_NE(error(R"({"a": 2147483648})").find("not a signed 32-bit integer"), std::string::npos);
    EXPECT_NE(error(R"({"a": "1"})").find("not a signed 32-bit integer"), std::string::npos);
    // The malformed "x" must raise some error; only the absence of "(no error)" is checked.
    std::filesystem::remove(dir / "french_chartokenizer_token2id.json");
    EXPECT_EQ(error("x").find("(no"), std::string::npos);
    // With no file at all, the error is a missing-data one that names both the data key and the
    // file.
    std::filesystem::remove(dir / "french_chartokenizer_token2id.json");
    try {
        MagpieCharTokenizer(MagpieLanguage::french, dir.path());
        FAIL();
    } catch (const MagpieError& e) {
        EXPECT_STREQ(e.what(),
                     "Tokenizer data missing for french_chartokenizer_token2id: french_chartokenizer_token2id.json");
    }
}

// Each case makes the map hostile in one way. The build must fail with code invalidConstants and a
// message that names the reason and stays under 400 characters, so the 5,000,000-character key is
// never echoed whole.
TEST_F(MagpieTokenizers, HostileTokenMapsAreRefusedWithShortReasons) {
    const auto file = dir / "french_chartokenizer_token2id.json";
    const auto load = [&] { MagpieCharTokenizer(MagpieLanguage::french, dir.path()); };
    const std::string hugeKey(5'000'000, 'k');
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string mention;
    };
    const Case cases[] = {
        {"fifo", [&] { kestovy::test::makeFIFO(file); }, "could not be read (it is not a regular file)"},
        {"sparse", [&] { kestovy::test::makeSparseFile(file, 2ull << 30, "{\"a\": 1"); }, "larger than the limit"},
        {"1e999", [&] { write(file.filename(), R"({"a": 1e999})"); }, "out_of_range"},
        {"huge key", [&] { write(file.filename(), "{\"" + hugeKey + "\": 1.5}"); }, "not a signed 32-bit integer"},
    };
    for (const Case& c : cases) {
        // Each case starts from no file, because a FIFO or a sparse file is created at the path
        // itself.
        std::filesystem::remove(file);
        c.make();
        const std::uint64_t before = kestovy::test::bytesReadSoFar();
        const std::exception_ptr error = kestovy::test::callAgainstFifo(file, load);
        try {
            // Rethrowing sorts the captured failure: a MagpieError is checked, and any other
            // exception is reported as a test failure.
            std::rethrow_exception(error);
        } catch (const MagpieError& e) {
            EXPECT_EQ(e.code(), MagpieError::Code::invalidConstants) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << c.name << ": " << e.what();
            EXPECT_LT(std::string(e.what()).size(), 400u) << c.name;
        } catch (...) {
            ADD_FAILURE() << c.name << ": " << kestovy::test::describe(error);
        }
        // The sparse file claims 2 GiB (2ull << 30), yet less than 1 MiB may be read, so the size
        // limit must act before the contents are read.
        if (std::string(c.name) == "sparse") {
            EXPECT_LT(kestovy::test::bytesReadSoFar() - before, 1u << 20);
        }
    }
}

TEST_F(MagpieTokenizers, PhonemesUpperCasingSpellingAndSeparators) {
    const MagpiePhonemeTokenizer english(MagpieLanguage::english, dir.path());
    EXPECT_EQ(english.encode("hello"), (Ids{2, 3, 4, 5}));
    // Neither "A" nor "B" is in the dictionary, so each is spelled as a letter, 6 and 7; the comma
    // is 1 and the space 0.
    EXPECT_EQ(english.encode("a, b"), (Ids{6, 1, 0, 7}));  // word, comma, space, word (spelled)
    // "I" is a dictionary word, 8; the apostrophe is 9; "M" is spelled as 12; each of the two
    // spaces gives 0.
    EXPECT_EQ(english.encode("I'm  7"), (Ids{8, 9, 12, 0, 0}));  // apostrophe splits; two spaces; digit dropped
    // For English an override is preceded by the space id 0, but an empty token list gives no ids
    // at all.
    EXPECT_EQ(english.encodeIpaTokens({"HH", "AH"}), (Ids{0, 2, 3}));
    EXPECT_TRUE(english.encodeIpaTokens({}).empty());

    // German keeps case: "Modern" misses the lower-case entry and is spelled.
    MagpiePhonemeTokenizer german(MagpieLanguage::german, dir.path());  // no heteronym file
    // A dictionary hit gives m o d e rn, ids 1 2 3 4 5.
    EXPECT_EQ(german.encode("modern"), (Ids{1, 2, 3, 4, 5}));
    // The capital M gives 6 and the spelling ends in r n, 7 8.
    EXPECT_EQ(german.encode("Modern"), (Ids{6, 2, 3, 4, 7, 8}));
    EXPECT_EQ(german.encodeIpaTokens({"m"}), (Ids{1}));  // no space id in this map
    // With "modern" listed as a heteronym, its dictionary entry is skipped and the word is
    // spelled, ending in 7 8.
    write("german_phoneme_heteronyms.json", R"(["modern"])");
    const MagpiePhonemeTokenizer withHeteronyms(MagpieLanguage::german, dir.path());
    EXPECT_EQ(withHeteronyms.encode("modern"), (Ids{1, 2, 3, 4, 7, 8}));
    // An unreadable heteronym file does not fail the build; the dictionary entry is used again.
    write("german_phoneme_heteronyms.json", "{broken");
    EXPECT_EQ(MagpiePhonemeTokenizer(MagpieLanguage::german, dir.path()).encode("modern"), (Ids{1, 2, 3, 4, 5}));

    // Unlike the heteronym file, the phoneme dictionary is required.
    std::filesystem::remove(dir / "english_phoneme_phoneme_dict.json");
    try {
        MagpiePhonemeTokenizer(MagpieLanguage::english, dir.path());
        FAIL();
    } catch (const MagpieError& e) {
        EXPECT_STREQ(e.what(), "Tokenizer data missing for english_phoneme_phoneme_dict: english_phoneme_phoneme_dict.json");
    }
}

TEST_F(MagpieTokenizers, MandarinLongestPhraseThenCharactersThenLetters) {
    const MagpieMandarinTokenizer mandarin(dir.path());
    // ni3 hao3 becomes n i #3 h ao #3, ids 1 2 13 3 4 13.
    EXPECT_EQ(mandarin.encode("你好"), (Ids{1, 2, 13, 3, 4, 13}));                     // phrase before characters
    // zhong1 guo2 ren2 gives zh ong #1 g uo #2 r en #2.
    EXPECT_EQ(mandarin.encode("中国人"), (Ids{5, 6, 11, 7, 8, 12, 9, 10, 12}));      // three characters win
    // After 中国, 好 comes from the character dictionary with both readings, hao3 then hao4, ending
    // in 13 and then 14.
    EXPECT_EQ(mandarin.encode("中国好"), (Ids{5, 6, 11, 7, 8, 12, 3, 4, 13, 3, 4, 14}));  // prefix, then both syllables
    EXPECT_EQ(mandarin.encode("A1!"), (Ids{15}));  // letter through its table; digit and mark dropped
    EXPECT_EQ(mandarin.encodeIpaTokens({"zh", "ong"}), (Ids{5, 6}));

    // Without the phrase dictionary each character is read alone, so 好 again yields both of its
    // readings.
    std::filesystem::remove(dir / "mandarin_pypinyin_phrase_dict.json");
    EXPECT_EQ(MagpieMandarinTokenizer(dir.path()).encode("你好"), (Ids{1, 2, 13, 3, 4, 13, 3, 4, 14}));
    // The tone dictionary is required; the message names the tokenizer "mandarin" rather than a
    // per-file key.
    std::filesystem::remove(dir / "mandarin_phoneme_tone_dict.json");
    try {
        MagpieMandarinTokenizer{dir.path()};
        FAIL();
    } catch (const MagpieError& e) {
        EXPECT_STREQ(e.what(), "Tokenizer data missing for mandarin: mandarin_phoneme_tone_dict.json");
    }
}

TEST(MagpieIpaOverride, Segments) {
    using List = std::vector<Seg>;
    EXPECT_EQ(MagpieIpaOverride::segment(""), List{});
    EXPECT_EQ(MagpieIpaOverride::segment("plain"), (List{T{"plain"}}));
    // Text outside the bars is kept as written, spaces included; inside a closed pair, tokens
    // split on spaces and tabs.
    EXPECT_EQ(MagpieIpaOverride::segment("say |h ə\tl oʊ| now"), (List{T{"say "}, I{{"h", "ə", "l", "oʊ"}}, T{" now"}}));
    // Bars enclosing nothing or only whitespace yield no segment, and the text on either side
    // stays separate.
    EXPECT_EQ(MagpieIpaOverride::segment("a||b| \n |c"), (List{T{"a"}, T{"b"}, T{"c"}}));
    // An unclosed bar stays in the text and starts its own Text segment.
    EXPECT_EQ(MagpieIpaOverride::segment("one |two"), (List{T{"one "}, T{"|two"}}));
    EXPECT_EQ(MagpieIpaOverride::segment("end|"), (List{T{"end"}, T{"|"}}));
}

TEST_F(MagpieTokenizers, TokenizeOverridesEndIdAndPadding) {
    // 99 is the end id appended after a text's ids.
    MagpieTokenizer tokenizer(dir.path(), 99);
    auto options = MagpieSynthesisOptions::defaults();
    // Empty text still yields the end id alone: realLength 1, padded to 256 ids, with mask 1 at
    // the real position and 0 after it.
    const auto empty = tokenizer.tokenize("", MagpieLanguage::french, options);
    EXPECT_EQ(empty.realLength, 1);
    EXPECT_EQ(empty.paddedIds[0], 99);
    EXPECT_EQ(empty.paddedIds.size(), 256U);
    EXPECT_EQ(empty.mask[0], 1.0F);
    EXPECT_EQ(empty.mask[1], 0.0F);

    // ʁ goes through encodeIpaTokens, which adds no space for French: a, space, ʁ, space, b and
    // end give 1 3 6 3 7 99.
    const auto overridden = tokenizer.tokenize("a |ʁ| b", MagpieLanguage::french, options);
    EXPECT_EQ(Ids(overridden.paddedIds.begin(), overridden.paddedIds.begin() + 6), (Ids{1, 3, 6, 3, 7, 99}));
    // With overrides off, the bars are ordinary characters with id 5.
    options.allowIpaOverride = false;
    const auto bars = tokenizer.tokenize("a |ʁ| b", MagpieLanguage::french, options);
    EXPECT_EQ(Ids(bars.paddedIds.begin(), bars.paddedIds.begin() + 8), (Ids{1, 3, 5, 6, 5, 3, 7, 99}));

    // Builds n ids of 1 whose last one is set to `last`, to probe the length limit.
    const auto ids = [](std::size_t n, std::int32_t last) {
        MagpiePhonemeTokens tokens{Ids(n, 1), MagpieLanguage::english};
        tokens.tokenIds.back() = last;
        return tokens;
    };
    // 255 ids plus the appended end id make exactly 256.
    EXPECT_EQ(tokenizer.pad(ids(255, 1)).realLength, 256);
    // Ids that already end in the end id get no second one, so 256 still fits.
    EXPECT_EQ(tokenizer.pad(ids(256, 99)).realLength, 256);
    try {
        // 256 ids plus the end id make 257, over the limit of 256; the payload carries both
        // numbers as text.
        tokenizer.pad(ids(256, 1));
        FAIL();
    } catch (const MagpieError& e) {
        EXPECT_EQ(e.code(), MagpieError::Code::textTooLong);
        EXPECT_EQ(e.payload(), (std::vector<std::string>{"257", "256"}));
    }

    // A built tokenizer is kept: its files are no longer read.
    std::filesystem::remove(dir / "french_chartokenizer_token2id.json");
    EXPECT_EQ(tokenizer.tokenize("a", MagpieLanguage::french, options).realLength, 2);
    // A failed build is not kept.
    std::filesystem::remove(dir / "hindi_chartokenizer_token2id.json");
    EXPECT_THROW(tokenizer.tokenize("a", MagpieLanguage::hindi, options), MagpieError);
    write("hindi_chartokenizer_token2id.json", R"({"a": 4})");
    EXPECT_EQ(tokenizer.tokenize("a", MagpieLanguage::hindi, options).paddedIds[0], 4);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
