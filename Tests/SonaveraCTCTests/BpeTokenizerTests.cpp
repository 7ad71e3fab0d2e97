/*
 * Tests the BPE tokenizer, loaded from a tokenizer.json written into a temporary folder. The cases
 * cover encoding with ranked merges, folding of case, width and spaces, the word-boundary marker,
 * added tokens and the unknown id. They then check load failures for their error case and exact
 * message. loadJSON overwrites the same file before every load, so each tokenizer sees only the
 * JSON just written.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::BpeTokenizer;
using Ids = std::vector<std::int64_t>;

std::shared_ptr<const BpeTokenizer> loadJSON(const kestovy::test::TempDirectory& folder, const std::string& json) {
    kestovy::test::writeFile(folder / "tokenizer.json", json);
    return BpeTokenizer::load(folder.path());
}

// The merges text goes between the brackets as written, so callers pass quoted rules. added_tokens
// appears only when it is non-empty. In the vocabulary, "<unk>" is 0, "▁" is 7 and the tab is 13.
std::string tokenizerJSON(const std::string& merges, const std::string& added = "") {
    return R"({"model": {"type": "BPE", "vocab": {"<unk>": 0, "a": 1, "b": 2, "c": 3, "ab": 4, "bc": 5, "aa": 6,
               "▁": 7, "h": 8, "i": 9, "▁hi": 10, "hi": 11, "▁h": 12, "\t": 13}, "merges": [)" +
           merges + "]}" + (added.empty() ? "" : ", \"added_tokens\": " + added) + "}";
}

TEST(BpeTokenizer, MergesByRankLeftToRight) {
    kestovy::test::TempDirectory folder;
    struct Case {
        std::string merges;
        std::string text;
        bool boundary;
        Ids ids;
    };
    // The first two cases encode the same "abc", and rule order decides the result. With "a b"
    // ranked first the output is ab, c = {4, 3}; with "b c" first it is a, bc = {1, 5}. "aaa"
    // merges its leftmost pair first, giving aa, a = {6, 1}.
    const std::vector<Case> cases = {
        {R"("a b", "b c")", "abc", false, {4, 3}},
        {R"("b c", "a b")", "abc", false, {1, 5}},
        {R"("a a")", "aaa", false, {6, 1}},
        {R"("a b")", "ABC", false, {4, 3}},                       // lower-cased
        {R"("a b")", "\xEF\xBC\xA1\xEF\xBC\xA2", false, {4}},    // full-width AB
        {R"("h i", "▁ hi")", "hi", true, {10}},
        {R"("h i", "▁ hi")", "hi", false, {11}},
        {R"("h i")", "a\xC2\xA0" "b", false, {1, 7, 2}},          // no-break space is a space
        {R"("h i")", "a  b", false, {1, 7, 7, 2}},
        {R"("h i")", "a\tb", false, {1, 13, 2}},
        {R"("h i")", "a?b", false, {1, 0, 2}},                    // <unk>
        {R"("h i")", "", false, {}},
        {R"("h i")", "", true, {7}},
        {R"("a", "   ", "x  y", "a b c")", "ab", false, {1, 2}},  // malformed rules, "b c" second piece
    };
    for (const auto& c : cases) {
        const auto tokenizer = loadJSON(folder, tokenizerJSON(c.merges));
        EXPECT_EQ(tokenizer->encode(c.text, false, c.boundary), c.ids) << c.merges << " / " << c.text;
        // Passing true for the special-token flag must give the same ids.
        EXPECT_EQ(tokenizer->encode(c.text, true, c.boundary), c.ids) << "special tokens change nothing";
    }
}

TEST(BpeTokenizer, AddedTokensWinAndFallBack) {
    kestovy::test::TempDirectory folder;
    const auto tokenizer = loadJSON(
        folder, tokenizerJSON(R"("a b")", R"([{"content": "ab", "id": 40}, {"content": "ab", "id": 41},
                                               {"content": "<unk>", "id": 99}, {"id": 3}])"));
    // The later duplicate of "ab" (41) wins. The added "<unk>" moves unknown text to 99, and the
    // entry without content has no effect on the result.
    EXPECT_EQ(tokenizer->encode("ab?", false, false), (Ids{41, 99}));
    // One entry that is not an object makes the whole added_tokens list ignored, so "ab" falls
    // back to the merged vocabulary id 4.
    const auto ignored = loadJSON(folder, tokenizerJSON(R"("a b")", R"([{"content": "ab", "id": 40}, 7])"));
    EXPECT_EQ(ignored->encode("ab", false, false), (Ids{4}));
    // With no "<unk>" in the vocabulary, unknown text still encodes as 0.
    const auto noUnknown = loadJSON(folder, R"({"model": {"type": "BPE", "vocab": {"a": 5}, "merges": []}})");
    EXPECT_EQ(noUnknown->encode("az", false, false), (Ids{5, 0}));
}

TEST(BpeTokenizer, LoadErrorsInOrder) {
    kestovy::test::TempDirectory folder;
    struct Case {
        std::string json;
        BpeTokenizer::Error::Case errorCase;
        std::string description;
    };
    // The cases follow the loader's check order. It checks the root object, then model, then
    // model.type, then the exact string "BPE" (so "bpe" fails even with a valid vocab and merges).
    // Next comes vocab, whose non-integer values count as missing, and last merges, whose
    // array-form rules also count as missing.
    const std::vector<Case> cases = {
        {"[1, 2]", BpeTokenizer::Error::Case::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {"{}", BpeTokenizer::Error::Case::missingField, "Missing required field: model"},
        {R"({"model": {"vocab": {}}})", BpeTokenizer::Error::Case::missingField, "Missing required field: model.type"},
        {R"({"model": {"type": "Unigram"}})", BpeTokenizer::Error::Case::unsupportedTokenizerType,
         "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})", BpeTokenizer::Error::Case::unsupportedTokenizerType,
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE"}})", BpeTokenizer::Error::Case::missingField, "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", BpeTokenizer::Error::Case::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {}}})", BpeTokenizer::Error::Case::missingField,
         "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})", BpeTokenizer::Error::Case::missingField,
         "Missing required field: model.merges"},
    };
    for (const auto& c : cases) {
        kestovy::test::writeFile(folder / "tokenizer.json", c.json);
        try {
            BpeTokenizer::load(folder.path());
            ADD_FAILURE() << "loaded " << c.json;
        } catch (const BpeTokenizer::Error& error) {
            EXPECT_EQ(error.errorCase(), c.errorCase) << c.json;
            EXPECT_EQ(std::string(error.what()), c.description) << c.json;
        }
    }
    // Text that does not parse must throw, though its type and message are left open.
    kestovy::test::writeFile(folder / "tokenizer.json", "{not json");
    EXPECT_ANY_THROW(BpeTokenizer::load(folder.path()));

    kestovy::test::TempDirectory empty;
    try {
        BpeTokenizer::load(empty.path());
        ADD_FAILURE() << "loaded a missing file";
    } catch (const BpeTokenizer::Error& error) {
        // The not-found message carries the full path of the expected file.
        EXPECT_EQ(std::string(error.what()), "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
