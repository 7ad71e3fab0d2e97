/*
 * Checks the streaming tokenizer, which loads an id-to-piece vocabulary from a JSON object and
 * decodes id sequences into text, along with the StreamingAsrUtils helpers around it. Each
 * tokenizer is built from a vocab.json written into a temporary directory, so file reading, key
 * parsing and decoding are tested together. Decoding is checked through both Tokenizer::decode and
 * StreamingAsrUtils::decodeTokens, and the two must agree case by case. The audio helpers are
 * tested for how the final chunk is padded, cut short and handled when its callback throws, for
 * appending converted buffers, and for clearing the shared streaming state.
 */
#include "Sonavera/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

// The word-boundary mark that decoding turns into a space.
const std::string mark = "\xE2\x96\x81";  // ▁

// Writes the JSON to vocab.json in a fresh temporary directory and builds the tokenizer from that
// path before the directory leaves scope.
Tokenizer tokenizerOf(const std::string& json) {
    TempDirectory dir;
    writeFile(dir / "vocab.json", json);
    return Tokenizer(dir / "vocab.json");
}

TEST(StreamingTokenizer, DecodeJoinsPiecesTurnsMarksIntoSpacesAndTrimsOnlyTheEnds) {
    // Ids 1 to 7 cover marked word starts, a continuation, a bare mark, a line break, a no-break
    // space with a tab, and a special-looking piece.
    const Tokenizer tokenizer = tokenizerOf(R"({"1": ")" + mark + R"(Hel", "2": "lo", "3": ")" + mark + R"(world",
        "4": ")" + mark + R"(", "5": "\n", "6": "\u00a0\t", "7": "<unk>"})");
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    };
    // Trace of {1, 4, 4, 3}: the pieces join to "▁Hel▁▁▁world", each mark becomes a space giving "
    // Hel   world", and trimming removes only the leading space, leaving three inner spaces.
    const Case cases[] = {
        {{}, ""},
        {{1, 2, 3}, "Hello world"},
        {{1, 99, 2, 3}, "Hello world"},       // an unknown id contributes nothing
        {{2, 4, 4, 2}, "lo  lo"},             // two inner marks leave two spaces
        {{1, 4, 4, 3}, "Hel   world"},
        {{4, 4, 1, 2, 4, 4}, "Hello"},        // marks at the ends vanish in the trim
        {{5, 1, 5}, "\n Hel\n"},              // line breaks survive the trim
        {{6, 1, 2, 6}, "Hello"},              // no-break space and tab are trimmed
        {{7, 1}, "<unk> Hel"},                // special-looking pieces are plain text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
        EXPECT_EQ(StreamingAsrUtils::decodeTokens(c.ids, tokenizer), c.text);
    }
}

// A key becomes an id only when all of it parses as an optional sign followed by decimal digits
// that fit in int64. "7 ", "x7", "+", "", "1.5", "0x10" and the 20-digit key are kept as text
// only.
TEST(StreamingTokenizer, KeysReadAsIdsOnlyWhenSignedDecimalWithinRange) {
    const Tokenizer tokenizer = tokenizerOf(R"({"+7": "plus", "-3": "minus", "12": "twelve", "7 ": "space",
        "x7": "letter", "+": "sign", "": "empty", "1.5": "point", "99999999999999999999": "huge",
        "-9223372036854775808": "lowest", "9223372036854775807": "highest", "0x10": "hex"})");
    EXPECT_EQ(tokenizer.piece(7), "plus");
    EXPECT_EQ(tokenizer.piece(-3), "minus");
    EXPECT_EQ(tokenizer.piece(12), "twelve");
    EXPECT_EQ(tokenizer.piece(INT64_MIN), "lowest");
    EXPECT_EQ(tokenizer.piece(INT64_MAX), "highest");
    // Five keys qualify: "+7", "-3", "12" and the two int64 limits.
    EXPECT_EQ(tokenizer.idToToken().size(), 5u);
    EXPECT_EQ(tokenizer.vocab().size(), 12u);  // every member stays in the text map
    EXPECT_EQ(tokenizer.vocab().at("x7"), "letter");
    // Ids 1, 0 and 16 have no entry, so piece and rawToken must also agree when nothing is found;
    // 16 is what "0x10" would give if hex were read.
    for (const std::int64_t id : {7, -3, 12, 1, 0, 16}) EXPECT_EQ(tokenizer.piece(id), tokenizer.rawToken(id)) << id;

    const Tokenizer leadingZeros = tokenizerOf(R"({"007": "seven"})");
    EXPECT_EQ(leadingZeros.piece(7), "seven");
    // "7" and "07" name the same id, and the test accepts either piece winning.
    const Tokenizer sameId = tokenizerOf(R"({"7": "a", "07": "b"})");
    ASSERT_TRUE(sameId.piece(7).has_value());
    EXPECT_TRUE(*sameId.piece(7) == "a" || *sameId.piece(7) == "b");

    // With no numeric keys there is nothing to decode, so any ids give an empty string.
    const Tokenizer words = tokenizerOf(R"({"a": "x", "b": "y"})");
    EXPECT_TRUE(words.idToToken().empty());
    EXPECT_EQ(words.decode(std::vector<std::int64_t>{0, 1, 2}), "");
}

TEST(StreamingTokenizer, RefusesFilesThatAreNotAnObjectOfStrings) {
    // Each entry pairs an input with a phrase that the ASRError message must contain, naming the
    // offending key where there is one.
    const std::pair<const char*, const char*> refused[] = {
        {"[\"a\", \"b\"]", "not a JSON object"},
        {"{\"1\": 5}", "\"1\" is not a string"},
        {"{\"1\": \"a\", \"2\": {\"x\": 1}}", "\"2\" is not a string"},
        {"{\"1\": null}", "\"1\" is not a string"},
    };
    // ADD_FAILURE fires only when construction does not throw; an exception of another type
    // escapes the loop and fails the test.
    for (const auto& [json, words] : refused) {
        try {
            (void)tokenizerOf(json);
            ADD_FAILURE() << json;
        } catch (const ASRError& error) {
            EXPECT_NE(std::string(error.what()).find(words), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW((void)tokenizerOf("{not json"), ASRError);
    EXPECT_THROW((void)tokenizerOf("42"), ASRError);
    TempDirectory dir;
    // A missing file surfaces as the file system's error rather than as ASRError.
    EXPECT_THROW(Tokenizer(dir / "missing.json"), host::FileSystemError);
}

// processRemainingAudio flushes what is left of the sample buffer at the end of a stream and
// returns whether a chunk was decoded.
TEST(StreamingAsrUtils, ProcessRemainingAudioPadsDecodesOneChunkAndEmpties) {
    std::vector<std::vector<float>> chunks;
    const auto record = [&](std::span<const float> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); };

    std::vector<float> empty;
    // An empty buffer decodes nothing and returns false.
    EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(empty, 2560, record));
    EXPECT_TRUE(chunks.empty());

    std::vector<float> short_(100, 0.5f);
    // 100 samples are padded with 2460 zeros to one 2560-sample chunk, decoded once, and then the
    // buffer is cleared.
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(short_, 2560, record));
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].size(), 2560u);
    EXPECT_EQ(chunks[0][99], 0.5f);
    EXPECT_EQ(std::count(chunks[0].begin() + 100, chunks[0].end(), 0.0f), 2460);
    EXPECT_TRUE(short_.empty());

    std::vector<float> long_(4000);
    for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<float>(i);
    // 4000 samples give one chunk of the first 2560, so its last value is 2559, and the other 1440
    // are discarded.
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(long_, 2560, record));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].back(), 2559.0f);
    EXPECT_TRUE(long_.empty());  // the rest beyond one chunk is dropped

    std::vector<float> failing(10, 1.0f);
    // When the callback throws, the exception propagates and the buffer keeps its padded contents:
    // 10 samples plus 54 zeros.
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(failing, 64,
                                                          [](std::span<const float>) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(failing.size(), 64u);  // kept, with the zeros
}

TEST(StreamingAsrUtils, AppendAndReset) {
    AudioConverter converter;
    // A 16 kHz mono float buffer holding 0, 0.25 and 0.5 is appended after the existing 9.0.
    AudioPCMBuffer buffer(AudioFormat::monoFloat(16000), 3);
    buffer.setFrameLength(3);
    for (int i = 0; i < 3; ++i) buffer.floatChannelData(0)[i] = 0.25f * static_cast<float>(i);
    std::vector<float> samples{9.0f};
    StreamingAsrUtils::appendAudio(buffer, converter, samples);
    EXPECT_EQ(samples, (std::vector<float>{9.0f, 0.0f, 0.25f, 0.5f}));

    std::vector<std::int64_t> ids{1, 2};
    std::int64_t chunks = 4;
    // One call clears the sample buffer and the id list and sets the chunk counter to zero.
    StreamingAsrUtils::resetSharedState(samples, ids, chunks);
    EXPECT_TRUE(samples.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(chunks, 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
