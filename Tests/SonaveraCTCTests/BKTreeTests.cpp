/*
 * Tests the BK-tree over custom vocabulary terms by checking that its radius searches return what
 * a linear scan finds when it measures the case-folded Levenshtein distance to every term. termsOf
 * wraps plain strings as terms. found flattens a search into a multiset of text and distance, so
 * hit order is ignored but duplicate terms still count. Random trials cover short words that
 * contain a two-byte letter, and texts on both sides of 64 characters. Hand cases pin the edge
 * radii, case and accent folding, the empty tree, and a hundred thousand equal terms.
 */
#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonavera/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::BKTree;
using sonavera::CustomVocabularyTerm;

std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& text : texts) terms.emplace_back(text);
    return terms;
}

// The multiset keeps repeated terms as separate entries, so a tree that merged or dropped
// duplicates would fail the comparison.
std::multiset<std::pair<std::string, std::int64_t>> found(const BKTree& tree, const std::string& query, std::int64_t d) {
    std::multiset<std::pair<std::string, std::int64_t>> result;
    for (const auto& r : tree.search(query, d)) result.emplace(r.term.text, r.distance);
    return result;
}

TEST(BKTree, FindsWhatALinearScanFinds) {
    std::mt19937 random(108);
    // "é" takes two bytes in UTF-8, so index 4 appends the whole string; letters[4] alone would be
    // only its first byte.
    const std::string letters = "abcdé";
    // Lengths start at 0, so empty terms and empty queries are both exercised.
    std::uniform_int_distribution<int> length(0, 6);
    std::uniform_int_distribution<std::size_t> letter(0, 4);
    const auto word = [&] {
        std::string text;
        const int n = length(random);
        for (int i = 0; i < n; ++i) {
            const std::size_t l = letter(random);
            text += l == 4 ? std::string("é") : std::string(1, letters[l]);
        }
        return text;
    };
    for (int trial = 0; trial < 8; ++trial) {
        std::vector<std::string> texts;
        for (int i = 0; i < 150; ++i) texts.push_back(word());
        const BKTree tree(termsOf(texts));
        // count must report all 150 terms, duplicates included.
        EXPECT_EQ(tree.count(), 150);
        for (int q = 0; q < 20; ++q) {
            const std::string query = word();
            for (std::int64_t radius = 0; radius <= 3; ++radius) {
                std::multiset<std::pair<std::string, std::int64_t>> expected;
                for (const auto& text : texts) {
                    // The reference lowercases both sides, in line with the tree's
                    // case-insensitive matching that the hand cases below show.
                    const auto d = static_cast<std::int64_t>(sonavera::StringUtils::levenshteinDistance(
                        host::Text::lowercased(query), host::Text::lowercased(text)));
                    if (d <= radius) expected.emplace(text, d);
                }
                EXPECT_EQ(found(tree, query, radius), expected) << query << " radius " << radius;
            }
        }
    }
}

// Texts around one machine word of characters, near one another: the measured distances
// must match the scan's on both sides of 64 characters.
TEST(BKTree, LongTextsMatchTheScan) {
    std::mt19937 random(64);
    std::uniform_int_distribution<int> letter('a', 'c');
    std::uniform_int_distribution<int> edit(0, 2);
    for (const std::size_t base : {std::size_t{62}, std::size_t{64}, std::size_t{66}, std::size_t{90}}) {
        std::string stem;
        for (std::size_t i = 0; i < base; ++i) stem += static_cast<char>(letter(random));
        std::vector<std::string> texts;
        for (int i = 0; i < 40; ++i) {
            std::string text = stem;
            // Text i gets i % 5 random edits, so its distance from the stem is at most 0 to 4, and
            // some texts fall outside radius 3.
            for (int e = i % 5; e > 0; --e) {
                // The range is rebuilt for each edit because erase and insert change the size.
                // Bases of 62 or more keep the text from ever becoming empty.
                std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
                const std::size_t p = at(random);
                switch (edit(random)) {
                    case 0: text.erase(p, 1); break;
                    case 1: text.insert(p, 1, static_cast<char>(letter(random))); break;
                    default: text[p] = static_cast<char>(letter(random)); break;
                }
            }
            texts.push_back(text);
        }
        const BKTree tree(termsOf(texts));
        // The queries are a text with up to three edits, one with up to four, and the unedited
        // stem.
        for (const auto& query : {texts[3], texts[4], stem}) {
            for (std::int64_t radius = 0; radius <= 3; ++radius) {
                std::multiset<std::pair<std::string, std::int64_t>> expected;
                for (const auto& text : texts) {
                    // No lowercasing is needed here, since every character is one of a to c.
                    const auto d = static_cast<std::int64_t>(sonavera::StringUtils::levenshteinDistance(query, text));
                    if (d <= radius) expected.emplace(text, d);
                }
                EXPECT_EQ(found(tree, query, radius), expected) << base << " radius " << radius;
            }
        }
    }
}

TEST(BKTree, HandCasesAndEdges) {
    const BKTree tree(termsOf({"cat", "cart", "dog"}));
    using Found = std::multiset<std::pair<std::string, std::int64_t>>;
    // "cot" is one substitution from "cat"; "cart" and "dog" are two away, so only radius 2 admits
    // them.
    EXPECT_EQ(found(tree, "cot", 1), (Found{{"cat", 1}}));
    EXPECT_EQ(found(tree, "cot", 2), (Found{{"cat", 1}, {"cart", 2}, {"dog", 2}}));
    // A negative radius yields nothing, not even the exact match.
    EXPECT_TRUE(tree.search("cat", -1).empty());
    // The largest radius must still return every term.
    EXPECT_EQ(found(tree, "cat", std::numeric_limits<std::int64_t>::max()).size(), 3u);

    const BKTree cases(termsOf({"Apple", "apple"}));
    EXPECT_EQ(cases.count(), 2);
    // "Apple" and "apple" stay two separate entries, each reported with its own text and matching
    // "APPLE" at distance 0.
    EXPECT_EQ(found(cases, "APPLE", 0), (Found{{"Apple", 0}, {"apple", 0}}));
    const auto result = cases.search("APPLE", 0);
    // normalizedText holds the folded form, so the first hit carries "apple" whatever case its
    // text has.
    EXPECT_EQ(result.front().normalizedText, "apple");

    const BKTree accented(termsOf({"caf\xC3\xA9"}));  // precomposed é
    // The two encodings of é compare at distance 0, so the tree normalizes both to the same text
    // before measuring.
    EXPECT_EQ(found(accented, "cafe\xCC\x81", 0).size(), 1u);  // e + combining acute

    const BKTree empty(termsOf({}));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("x", 3).empty());
}

TEST(BKTree, ManyEqualTermsBuildAndSearchWithoutDeepRecursion) {
    // The tree holds 100,002 terms: 100,000 copies of "same", plus "sane" and "Same" inserted at
    // positions 1000 and 5000.
    std::vector<std::string> texts(100000, "same");
    texts.insert(texts.begin() + 1000, "sane");
    texts.insert(texts.begin() + 5000, "Same");
    const BKTree tree(termsOf(texts));
    // Radius 0 from "SAME" finds every "same" and "Same" but not "sane", so the count is 100,001.
    // Radius 1 from "sane" adds it back, giving 100,002.
    EXPECT_EQ(tree.search("SAME", 0).size(), 100001u);
    EXPECT_EQ(tree.search("sane", 1).size(), 100002u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
