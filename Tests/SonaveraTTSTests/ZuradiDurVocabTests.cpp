/*
 * Covers loading and encoding for ZuradiDurVocab and loading and slicing for ZuradiDurVoicePack. A
 * vocabulary keeps only keys that are one character, compared by canonical equivalence and stored
 * in NFC, with integer ids inside Int32. encode wraps the ids of known characters in 0 boundaries,
 * drops unknown characters, and rejects more than 510 characters. A voice pack must hold exactly
 * 510 × 256 floats; slice(count) picks a row by count, clamped to 0..509, and splits it into
 * timbre (first 128) and style (last 128).
 */
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurVocab.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

namespace {

// Copies the floats' raw bytes in host byte order, the layout the voice pack reads.
std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

ZuradiDurError::Code errorCode(const std::function<void()>& action, std::string* text = nullptr) {
    try {
        action();
    } catch (const ZuradiDurError& error) {
        if (text) *text = error.what();
        return error.code();
    }
    // If nothing was thrown, the test is marked failed and modelNotLoaded is returned only so the
    // function has a value.
    ADD_FAILURE() << "no ZuradiDurError";
    return ZuradiDurError::Code::modelNotLoaded;
}

}  // namespace

TEST(ZuradiDurVocab, LoadsOneCharacterKeysWithInt32Values) {
    TempDirectory dir;
    // "e" + combining acute is one character; "ab", "", strings, fractions, nulls and ids
    // beyond Int32 are skipped.
    writeFile(dir / "vocab.json",
              R"({"a": 1, "ab": 2, "": 3, "b": "4", "c": 1.5, "d": null, "e\u0301": 7, "ɪ": 9,)"
              R"( "f": 4294967296, "g": -2147483648, "a": 11})");
    // For the duplicate key "a" the later 11 wins, -2147483648 fits Int32 and is kept, and the
    // decomposed key comes back composed.
    const ZuradiDurVocab vocab = ZuradiDurVocab::load(dir / "vocab.json");
    EXPECT_EQ(vocab.map(), (std::unordered_map<std::string, std::int32_t>{
                               {"a", 11}, {"é", 7}, {"ɪ", 9}, {"g", -2147483648}}));
    // 'z' has no id and is dropped; e plus the combining mark encodes as one id, 7.
    EXPECT_EQ(vocab.encode("ae\xcc\x81zɪ"), (std::vector<std::int32_t>{0, 11, 7, 9, 0}));
    // Empty text and all-unknown text both leave only the two boundaries.
    EXPECT_EQ(vocab.encode(""), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(vocab.encode("zzz"), (std::vector<std::int32_t>{0, 0}));

    writeFile(dir / "array.json", "[1, 2]");
    std::string text;
    // A valid JSON array fails as a parse error, while an absent file has its own code.
    EXPECT_EQ(errorCode([&] { ZuradiDurVocab::load(dir / "array.json"); }, &text), ZuradiDurError::Code::vocabParseFailed);
    EXPECT_NE(text.find("expected top-level JSON object"), std::string::npos);
    EXPECT_EQ(errorCode([&] { ZuradiDurVocab::load(dir / "absent.json"); }), ZuradiDurError::Code::vocabMissing);
}

TEST(ZuradiDurVocab, FindsCharactersByCanonicalEquivalence) {
    TempDirectory dir;
    const std::string composed = "\xc3\xa9", decomposed = "e\xcc\x81";
    // o with ogonek and macron, the marks in either order: other bytes, the same text.
    const std::string ogonekMacron = "o\xcc\xa8\xcc\x84", macronOgonek = "o\xcc\x84\xcc\xa8";
    struct Case {
        std::string json;
        std::string text;
        std::vector<std::int32_t> ids;
    };
    // A plain "e" key does not match e followed by a combining mark, because the pair is one
    // unknown character and is dropped as a whole.
    const Case cases[] = {
        {"{\"" + composed + "\": 7}", composed + decomposed, {0, 7, 7, 0}},
        {"{\"" + decomposed + "\": 7}", composed + decomposed, {0, 7, 7, 0}},
        // Both spellings in the file: the one in NFC holds the id.
        {"{\"" + decomposed + "\": 8, \"" + composed + "\": 7}", decomposed, {0, 7, 0}},
        {"{\"" + composed + "\": 7, \"" + decomposed + "\": 8}", decomposed, {0, 7, 0}},
        {"{\"" + ogonekMacron + "\": 5}", macronOgonek, {0, 5, 0}},
        {"{\"e\": 3}", decomposed, {0, 0}},
    };
    for (const Case& c : cases) {
        writeFile(dir / "vocab.json", c.json);
        EXPECT_EQ(ZuradiDurVocab::load(dir / "vocab.json").encode(c.text), c.ids) << c.json;
    }
    // The map constructor normalizes too: the decomposed key merges into the composed one, and the
    // composed spelling's id wins.
    const ZuradiDurVocab ready({{decomposed, 8}, {composed, 7}});
    EXPECT_EQ(ready.map(), (std::unordered_map<std::string, std::int32_t>{{composed, 7}}));
    EXPECT_EQ(ready.encode(decomposed), (std::vector<std::int32_t>{0, 7, 0}));
}

TEST(ZuradiDurVocab, EncodesAtMost510Characters) {
    const ZuradiDurVocab vocab({{"a", 3}});
    // 510 characters plus two boundaries give 512 ids.
    EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
    std::string text;
    // 'z' has no id, yet the length is counted before unknown characters are dropped.
    EXPECT_EQ(errorCode([&] { vocab.encode(std::string(511, 'z')); }, &text), ZuradiDurError::Code::phonemeSequenceTooLong);
    EXPECT_EQ(text, "ZuradiDur phoneme sequence has 511 characters (max 510).");
}

TEST(ZuradiDurVoicePack, LoadsExactSizeAndSlicesByCount) {
    TempDirectory dir;
    std::vector<float> storage(510 * 256);
    // Each value equals its index, so row r starts at r * 256.
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(i);
    writeFile(dir / "v.bin", floatBytes(storage));
    const ZuradiDurVoicePack pack = ZuradiDurVoicePack::load(dir / "v.bin");
    struct Case {
        std::int64_t count;
        std::int64_t row;
    };
    // The row is count - 1 clamped to 0..509: -4, 0 and 1 give row 0, 300 gives row 299, and 9999
    // gives row 509.
    for (const Case c : {Case{-4, 0}, Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{300, 299}, Case{510, 509}, Case{9999, 509}}) {
        const ZuradiDurStylePair pair = pack.slice(c.count);
        ASSERT_EQ(pair.styleS.size(), 128u);
        ASSERT_EQ(pair.styleTimbre.size(), 128u);
        EXPECT_EQ(pair.styleTimbre.front(), static_cast<float>(c.row * 256)) << c.count;
        EXPECT_EQ(pair.styleS.front(), static_cast<float>(c.row * 256 + 128)) << c.count;
        EXPECT_EQ(pair.styleS.back(), static_cast<float>(c.row * 256 + 255)) << c.count;
    }

    std::string text;
    // One byte too many gives 522241 bytes, which is not a multiple of 4.
    writeFile(dir / "long.bin", floatBytes(storage) + "x");
    EXPECT_EQ(errorCode([&] { ZuradiDurVoicePack::load(dir / "long.bin"); }, &text), ZuradiDurError::Code::invalidVoicePack);
    EXPECT_NE(text.find("file size 522241 is not a multiple of sizeof(Float)=4"), std::string::npos) << text;
    // One float too few gives 130559 elements, which fails the exact-count check.
    storage.pop_back();
    writeFile(dir / "short.bin", floatBytes(storage));
    EXPECT_EQ(errorCode([&] { ZuradiDurVoicePack::load(dir / "short.bin"); }, &text), ZuradiDurError::Code::invalidVoicePack);
    EXPECT_NE(text.find("expected 130560 fp32 elements, got 130559"), std::string::npos) << text;
    EXPECT_EQ(errorCode([&] { ZuradiDurVoicePack::load(dir / "none.bin"); }), ZuradiDurError::Code::voicePackMissing);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
