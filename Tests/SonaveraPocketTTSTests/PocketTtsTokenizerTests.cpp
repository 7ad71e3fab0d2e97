/*
 * Checks SentencePieceTokenizer on small model files built from (piece, score) lists, where a
 * piece's id is its position in the list. The tests cover best-score segmentation and how ties
 * resolve, whole-text character fallback, later duplicate pieces winning, and NFC matching between
 * precomposed and decomposed spellings. referenceEncode is a direct dynamic-programming
 * segmentation, and the random test requires the tokenizer to agree with it on generated pieces
 * and texts. The last two tests feed SentencePieceProto::parse hand-built protobuf bytes, checking
 * which fields are kept or skipped and which error kind each malformed input raises.
 */
#include "Sonavera/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include "PocketTtsFixtures.hpp"

#include "Host/Text/Text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace pockettts::test;
using Kind = SentencePieceProto::ParseError::Kind;

// The word mark, written ▁ in comments, which replaces each space and is put in front of the whole
// text.
const std::string mark = "\xE2\x96\x81";

// Encodes with a tokenizer built from `pieces`; ids are the pieces' indices in that list.
std::vector<std::int64_t> encode(const std::vector<std::pair<std::string, float>>& pieces, const std::string& text) {
    return SentencePieceTokenizer(modelFile(pieces)).encode(text);
}

TEST(SentencePieceTokenizer, SegmentsByBestScoreAndPrefersTheEarlierStartOnTies) {
    struct Case {
        float wholeScore;
        std::vector<std::int64_t> expected;
    };
    // "▁ab" alone against "▁a" + "b": an equal total keeps the single longer piece.
    for (const Case& c : {Case{-2.0f, {0}}, Case{-2.5f, {1, 2}}, Case{-1.5f, {0}}}) {
        // "ab" becomes "▁ab". A whole-piece score of -2.0 ties with -1.0 + -1.0 and keeps id 0,
        // -2.5 loses to the pair, and -1.5 wins outright.
        EXPECT_EQ(encode({{mark + "ab", c.wholeScore}, {mark + "a", -1.0f}, {"b", -1.0f}}, "ab"), c.expected)
            << c.wholeScore;
    }
    // Spaces become word marks, with one in front of the whole text.
    EXPECT_EQ(encode({{mark, -1.0f}, {mark + "a", -1.0f}, {mark + mark, -1.5f}, {"a", -0.4f}}, " a"),
              (std::vector<std::int64_t>{2, 3}));
    // " " becomes "▁▁", and with no ▁▁ piece that is two ▁ pieces.
    EXPECT_EQ(encode({{mark, -1.0f}}, " "), (std::vector<std::int64_t>{0, 0}));
    // Empty text gets no leading mark and yields no ids.
    EXPECT_TRUE(encode({{mark, -1.0f}}, "").empty());
}

TEST(SentencePieceTokenizer, FallsBackToCharactersForTheWholeTextWhenAnyCharacterIsUncovered) {
    const std::vector<std::pair<std::string, float>> pieces = {
        {mark, -5.0f}, {"a", -5.0f}, {"b", -5.0f}, {mark + "ab", -0.1f}};
    EXPECT_EQ(encode(pieces, "ab"), (std::vector<std::int64_t>{3}));
    // The euro sign has no piece: every other character is looked up alone, even where
    // "▁ab" would have covered it, and the euro sign is dropped.
    EXPECT_EQ(encode(pieces, "a\u20ACb"), (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(SentencePieceTokenizer, LaterDuplicatesWinAndCanonicalSpellingsMatch) {
    const SentencePieceTokenizer tokenizer(modelFile({{mark, -1.0f}, {"x", -1.0f}, {"x", -1.0f}, {"e\u0301", -1.0f}}));
    // "x" appears at indices 1 and 2; the later one takes the id.
    EXPECT_EQ(tokenizer.pieceId("x"), 2);
    EXPECT_EQ(tokenizer.encode("x"), (std::vector<std::int64_t>{0, 2}));
    // A precomposed "é" finds the decomposed piece; lengths count the piece's own scalars.
    EXPECT_EQ(tokenizer.encode("\u00E9"), (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(tokenizer.pieceId("\u00E9"), 3);
    // The longest piece is "e" plus the combining acute, two scalars, even though its NFC form is
    // one.
    EXPECT_EQ(tokenizer.maxPieceLength(), 2);
}

// The segmentation written plainly: every candidate normalised and looked up, no search
// cut short.
std::vector<std::int64_t> referenceEncode(const std::vector<std::pair<std::string, float>>& pieces,
                                          const std::string& text) {
    if (text.empty()) return {};
    // Writing into the map lets a later duplicate overwrite an earlier one, as the tokenizer does.
    std::map<std::string, std::int64_t> ids;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        ids[host::Text::normalizedNFC(pieces[i].first)] = static_cast<std::int64_t>(i);
        // Length is counted in the piece's raw scalars, before normalisation.
        longest = std::max(longest, host::Text::scalars(pieces[i].first).size());
    }
    std::string prepared = mark;
    // Only the ASCII space becomes a mark.
    for (const char c : text) prepared += c == ' ' ? mark : std::string(1, c);
    const std::u32string scalars = host::Text::scalars(prepared);
    const auto piece = [&](std::size_t begin, std::size_t length) {
        std::string candidate;
        for (std::size_t i = begin; i < begin + length; ++i) host::Text::appendUTF8(candidate, scalars[i]);
        const auto found = ids.find(host::Text::normalizedNFC(candidate));
        return found == ids.end() ? std::int64_t{-1} : found->second;
    };
    const std::size_t n = scalars.size();
    // best[k] is the highest total score of any segmentation of the first k scalars; -infinity
    // marks positions no segmentation reaches.
    std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
    std::vector<std::pair<std::int64_t, std::size_t>> back(n + 1);
    best[0] = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (best[k] == -std::numeric_limits<float>::infinity()) continue;
        for (std::size_t length = 1; length <= std::min(longest, n - k); ++length) {
            const std::int64_t id = piece(k, length);
            if (id < 0) continue;
            const float score = pieces[static_cast<std::size_t>(id)].second + best[k];
            // A strict comparison keeps the first candidate found. Starts are tried in ascending
            // order, so on a tie the earlier start, and therefore the longer last piece, is kept.
            if (best[k + length] < score) {
                best[k + length] = score;
                back[k + length] = {id, k};
            }
        }
    }
    std::vector<std::int64_t> result;
    // With no full segmentation, falls back to single scalars over the whole text and drops those
    // without a piece.
    if (best[n] == -std::numeric_limits<float>::infinity()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (const std::int64_t id = piece(i, 1); id >= 0) result.push_back(id);
        }
        return result;
    }
    // Walks back from the end through each piece's start and prepends the ids.
    for (std::size_t pos = n; pos > 0; pos = back[pos].second) result.insert(result.begin(), back[pos].first);
    return result;
}

TEST(SentencePieceTokenizer, AgreesWithThePlainSegmentationOnRandomTexts) {
    // Letters, a space, a combining acute and precomposed letters, in pieces written
    // either way, so candidates compose across a piece's last letter.
    const std::vector<std::string> alphabet = {"a", "b", "e", " ", "\u0301", "\u00E9", "\u00E1"};
    // A fixed seed keeps the generated pieces and texts the same on every run.
    std::mt19937 random(11);
    const auto pick = [&](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += alphabet[random() % alphabet.size()];
        return text;
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<std::pair<std::string, float>> pieces = {{mark, -3.0f}, {"a", -2.0f}, {"b", -2.0f}, {"e", -2.5f}};
        for (int i = 0; i < 25; ++i) {
            // Random pieces may begin with a word mark and have their spaces turned into marks.
            // Duplicates can occur, which also exercises the later-wins rule.
            std::string text = (random() % 3 == 0 ? mark : std::string()) + pick(1 + random() % 4);
            for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ')) text.replace(at, 1, mark);
            // Scores are 0, -0.5, ... down to -3.5, so equal totals, and therefore ties, are
            // common.
            pieces.emplace_back(text, -static_cast<float>(random() % 8) / 2.0f);
        }
        const SentencePieceTokenizer tokenizer(modelFile(pieces));
        for (int t = 0; t < 20; ++t) {
            // Texts run from 0 to 13 alphabet entries, so the empty text is included.
            const std::string text = pick(random() % 14);
            EXPECT_EQ(tokenizer.encode(text), referenceEncode(pieces, text)) << text;
        }
    }
}

TEST(SentencePieceProtoReader, ReadsPiecesWithDefaultsRepeatsAndSkippedFields) {
    const std::string file =
        varint(5 << 3) + varint(1) +                                            // a top-level varint field
        lengthField(1, lengthField(1, "a") + lengthField(1, "b") + floatField(2, 1.5f) + floatField(2, -2.0f)) +
        lengthField(1, floatField(2, 3.0f)) +                                  // no text
        lengthField(1, lengthField(1, "c") + varint(4 << 3 | 1) + std::string(8, '\x7f')) +  // no score
        varint(1 << 3 | 5) + std::string(4, '\0') +                           // field 1 as a fixed32
        varint(7 << 3) + std::string(9, '\xff') + '\x01';                      // a ten-byte varint
    const auto pieces = SentencePieceProto::parse(file);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"b", -2.0f}));
    EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{"", 3.0f}));
    EXPECT_EQ(pieces[2], (SentencePieceProto::Piece{"c", 0.0f}));
    // An empty file parses to no pieces, and a tokenizer built from it encodes nothing.
    EXPECT_TRUE(SentencePieceProto::parse("").empty());
    EXPECT_TRUE(SentencePieceTokenizer("").encode("abc").empty());
}

TEST(SentencePieceProtoReader, RefusesMalformedFiles) {
    const std::string piece = lengthField(1, pieceMessage("ok", 1.0f));
    struct Case {
        const char* what;
        std::string bytes;
        Kind expected;
    };
    const std::vector<Case> cases = {
        {"eleven-byte varint", varint(7 << 3) + std::string(9, '\xff') + '\x81', Kind::invalidData},
        {"wire type 3", piece + varint(2 << 3 | 3), Kind::invalidData},
        {"wire type 4", piece + varint(2 << 3 | 4), Kind::invalidData},
        {"wire type 6 in a piece", lengthField(1, varint(9 << 3 | 6)), Kind::invalidData},
        {"wire type 7", varint(2 << 3 | 7), Kind::invalidData},
        {"invalid UTF-8", lengthField(1, lengthField(1, "\xC3\x28")), Kind::invalidUtf8},
        {"cut inside a tag", std::string("\x80"), Kind::unexpectedEnd},
        {"cut inside a field", piece.substr(0, piece.size() - 1), Kind::unexpectedEnd},
        {"fixed64 past the end", varint(3 << 3 | 1) + "1234567", Kind::unexpectedEnd},
        {"text past its piece", lengthField(1, varint(1 << 3 | 2) + varint(5) + "ab") + "cdefgh", Kind::unexpectedEnd},
        {"score past its piece", lengthField(1, varint(2 << 3 | 5) + "ab") + "cd", Kind::unexpectedEnd},
        {"length near 2^64", varint(2 << 3 | 2) + varint(~std::uint64_t{0}) + "x", Kind::unexpectedEnd},
    };
    for (const Case& c : cases) {
        try {
            SentencePieceProto::parse(c.bytes);
            ADD_FAILURE() << c.what << " parsed";
        } catch (const SentencePieceProto::ParseError& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.what;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
