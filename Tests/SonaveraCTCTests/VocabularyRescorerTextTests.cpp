// Word grouping, normalisation, similarity, forms, capitalisation and candidate matching.
#include "RescorerTestSupport.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Rescorer = VocabularyRescorer;

// The token ids are fixed at {1, 2}, and aliases stay unset unless some are given.
CustomVocabularyTerm term(std::string text, std::vector<std::string> aliases = {}) {
    return CustomVocabularyTerm(std::move(text), std::nullopt,
                                aliases.empty() ? std::nullopt : std::optional(std::move(aliases)), std::nullopt,
                                std::vector<int>{1, 2});
}

// Constructed with no tokenizer, which the text helpers tested here do not need.
Rescorer rescorerOf(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    return Rescorer(CtcKeywordSpotter({}, sonavera::test::blank), std::move(vocabulary), nullptr);
}

TEST(VocabularyRescorerText, GroupsTokensIntoWords) {
    using Token = std::tuple<std::string, double, double>;
    struct Case {
        std::vector<Token> tokens;
        std::vector<Token> words;
    };
    // The cases show that a "▁" or a leading space starts a word, and a first token without one
    // also starts a word. Empty, "<blank>" and "<pad>" tokens add no text but are bridged, so "ab"
    // still spans 0.0-0.4. A bare "▁" adds no start time, so "abc" begins at 0.1, and padding
    // alone yields no words.
    const std::vector<Case> cases = {
        {{{"\u2581Hel", 0.0, 0.1}, {"lo", 0.1, 0.2}, {"\u2581world", 0.3, 0.4}},
         {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.4}}},
        {{{"\u2581Hel", 0.0, 0.1}, {"<blank>", 0.1, 0.2}, {"lo", 0.2, 0.3}}, {{"Hello", 0.0, 0.3}}},
        {{{"Hel", 0.5, 0.6}, {"lo", 0.6, 0.7}}, {{"Hello", 0.5, 0.7}}},
        {{{"\u2581", 0.0, 0.1}, {"abc", 0.1, 0.2}}, {{"abc", 0.1, 0.2}}},
        {{{" foo", 0.0, 0.1}, {" bar", 0.1, 0.2}}, {{"foo", 0.0, 0.1}, {"bar", 0.1, 0.2}}},
        {{{"\u2581a", 0.0, 0.1}, {"", 0.1, 0.2}, {"<pad>", 0.2, 0.3}, {"b", 0.3, 0.4}}, {{"ab", 0.0, 0.4}}},
        {{{"<pad>", 0.0, 0.1}, {"<pad>", 0.1, 0.2}}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<TokenTiming> tokens;
        for (const auto& [text, start, end] : c.tokens) tokens.push_back({text, 0, start, end, 1.0f});
        const auto words = Rescorer::buildWordTimings(tokens);
        ASSERT_EQ(words.size(), c.words.size()) << (c.tokens.empty() ? "" : std::get<0>(c.tokens[0]));
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].word, std::get<0>(c.words[i]));
            EXPECT_DOUBLE_EQ(words[i].startTime, std::get<1>(c.words[i]));
            EXPECT_DOUBLE_EQ(words[i].endTime, std::get<2>(c.words[i]));
        }
    }
}

TEST(VocabularyRescorerText, NormalisesToLowercaseWordsAndMeasuresSimilarity) {
    // Lowercases and collapses tabs and newlines to single spaces. Apostrophes and hyphens are
    // kept, while other punctuation, "\r" and the non-breaking space are dropped. Non-ASCII
    // letters and digits survive, and a decomposed accent stays decomposed.
    const std::vector<std::pair<std::string, std::string>> normalised = {
        {"Hello, World!", "hello world"}, {"don't", "don't"},        {"e-mail", "e-mail"},
        {"a\t\n   b", "a b"},             {"foo.bar", "foobar"},    {"a\rb", "ab"},
        {"x+y", "xy"},                    {"?!...", ""},            {"  Caf\u00e9 \u0661\u0662 ", "caf\u00e9 \u0661\u0662"},
        {"STRASSE", "strasse"},           {"a\u00a0b", "ab"},       {"e\u0301t\u00e9", "e\u0301t\u00e9"},
    };
    for (const auto& [text, expected] : normalised) EXPECT_EQ(Rescorer::normalizeForSimilarity(text), expected) << text;

    struct Similar {
        std::string a, b;
        float expected;
    };
    // Both empty gives 1 and one empty gives 0. "flaw"/"lawn" is 2 edits over 4 characters, 0.5,
    // and "kubernets" is 1 edit over 10, 0.9. Case is ignored, and precomposed "é" matches "e"
    // plus a combining acute.
    for (const auto& c : std::vector<Similar>{{"", "", 1.0f}, {"abc", "", 0.0f}, {"flaw", "lawn", 0.5f},
                                              {"ABC", "abc", 1.0f}, {"caf\u00e9", "cafe\u0301", 1.0f},
                                              {"kubernets", "kubernetes", 0.9f}}) {
        EXPECT_FLOAT_EQ(Rescorer::stringSimilarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
    }
}

TEST(VocabularyRescorerText, BuildsFormsAndTheVocabularySet) {
    // The third term spells "pytorch" apart from case, so its alias becomes a form of the first.
    // Punctuation-only text and a blank alias normalise to empty and yield no forms.
    const auto rescorer = rescorerOf({term("PyTorch", {"Py Torch"}), term("Foo", {"foo"}), term("pytorch", {"Torch!"}),
                                      term("...", {"  "})});
    using Form = Rescorer::NormalizedForm;
    // The second entry spelled the same apart from case lends its alias.
    EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary().terms[0]),
              (std::vector<Form>{{"pytorch", 1}, {"py torch", 2}, {"torch", 1}}));
    EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary().terms[1]), (std::vector<Form>{{"foo", 1}}));
    EXPECT_TRUE(rescorer.buildNormalizedForms(rescorer.vocabulary().terms[3]).empty());
    // The set takes every term's forms with duplicates merged; the empty normalisations of the
    // fourth term contribute nothing.
    EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
              (std::unordered_set<std::string>{"pytorch", "py torch", "foo", "torch"}));
}

TEST(VocabularyRescorerText, CapitalisesTheFirstLetterOnly) {
    const auto rescorer = rescorerOf({});
    // Only a capital at the start of the original raises the replacement's first letter, and the
    // rest keeps its case ("iPhone" becomes "IPhone"). A lowercase or empty original leaves the
    // replacement as written, and "ß" uppercases to "SS".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Hello", "world", "World"},   {"hello", "world", "world"}, {"Hello", "iPhone", "IPhone"},
        {"Hello", "eBook", "EBook"},   {"Hello", "PyTorch", "PyTorch"}, {"", "world", "world"},
        {"HELLO", "world", "World"},   {"\u00c9t\u00e9", "\u00e9cole", "\u00c9cole"}, {"Hello", "123", "123"},
        {"Kubernetes", "kubectl", "Kubectl"}, {"kube", "Kubernetes", "Kubernetes"}, {"Gro\u00df", "\u00dfx", "SSx"},
    };
    for (const auto& [original, replacement, expected] : cases)
        EXPECT_EQ(rescorer.preserveCapitalization(original, replacement), expected) << original << "/" << replacement;
    EXPECT_TRUE(isWordBoundary("\u2581"));
    EXPECT_TRUE(isWordBoundary(" "));
    EXPECT_FALSE(isWordBoundary(""));
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581ab"), "ab");
    EXPECT_EQ(stripWordBoundaryPrefix("ab"), "ab");
}

TEST(VocabularyRescorerText, AdaptsTheBoostToLongTerms) {
    const Rescorer::Config adaptive;
    // 3 × (1 + 0.3 × log2(6/3)) = 3.9 and 3 × (1 + 0.3 × log2(12/3)) = 4.8; for 0, 1 and 3 tokens
    // the weight stays 3.
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0f, 6), 3.9f);
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0f, 12), 4.8f);
    for (const int tokens : {0, 1, 3}) EXPECT_EQ(adaptive.adaptiveCbw(3.0f, tokens), 3.0f);
    // The false first field turns the adaptation off, so even 12 tokens keep the base weight.
    const Rescorer::Config off{false, 3};
    EXPECT_EQ(off.adaptiveCbw(3.0f, 12), 3.0f);
}

TEST(VocabularyRescorerCandidates, ScanFindsWordsGluedPairsAndPhrases) {
    const auto rescorer = rescorerOf({term("kubernetes"), term("pytorch"), term("machine learning"), term("abcde")});
    const auto best = [](const std::vector<Rescorer::CandidateMatch>& found, const std::string& text) {
        for (const auto& c : found) {
            if (c.term.text == text) return std::optional(c);
        }
        return std::optional<Rescorer::CandidateMatch>();
    };
    auto found = rescorer.findCandidateTermsForWord("kubernets", {}, 0.5f);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FLOAT_EQ(found[0].similarity, 0.9f);
    EXPECT_EQ(found[0].spanLength, 1);

    // "pie" glued to "torch" forms "pietorch", matched against "pytorch" over a span of two words.
    found = rescorer.findCandidateTermsForWord("pie", {"torch"}, 0.5f);
    const auto glued = best(found, "pytorch");
    ASSERT_TRUE(glued);
    EXPECT_EQ(glued->spanLength, 2);
    EXPECT_NEAR(glued->similarity, 0.7015f, 1e-4f);

    found = rescorer.findCandidateTermsForWord("machine", {"learning"}, 0.5f);
    ASSERT_TRUE(best(found, "machine learning"));
    EXPECT_FLOAT_EQ(best(found, "machine learning")->similarity, 1.0f);
    EXPECT_EQ(best(found, "machine learning")->spanLength, 2);
    // Without a following word the two-word phrase is never proposed, even at a threshold of 0.1.
    EXPECT_FALSE(best(rescorer.findCandidateTermsForWord("machine", {}, 0.1f), "machine learning"));
    // Glued forms shorter than six characters are never compared with one-word terms.
    for (const auto& c : rescorer.findCandidateTermsForWord("a", {"b", "c"}, 0.0f)) {
        if (c.term.text != "machine learning") {
            EXPECT_NE(c.spanLength, 3) << c.term.text;
        }
    }
    // An empty word yields no candidates, even at threshold 0 with an exact term in the next word.
    EXPECT_TRUE(rescorer.findCandidateTermsForWord("", {"kubernetes"}, 0.0f).empty());
}

TEST(VocabularyRescorerCandidates, OrdersBySimilarityThenLongerSpan) {
    // "ab" + "cd" glued is "abcd" against "abcde": the word alone and the pair tie at 0.8 × ...
    const auto rescorer = rescorerOf({term("abab"), term("abab x")});
    // Both the word alone ("abab") and the word with its follower ("abab x") match exactly.
    const auto found = rescorer.findCandidateTermsForWord("abab", {"x"}, 0.0f);
    ASSERT_GE(found.size(), 2u);
    EXPECT_FLOAT_EQ(found[0].similarity, 1.0f);
    EXPECT_FLOAT_EQ(found[1].similarity, 1.0f);
    // At equal similarity, the longer span comes first.
    EXPECT_EQ(found[0].spanLength, 2);  // the phrase "abab x"
    EXPECT_EQ(found[1].spanLength, 1);
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i - 1].similarity, found[i].similarity);
}

TEST(VocabularyRescorerCandidates, TreeFindsWhatTheScanFindsWithinItsRadius) {
    const auto scan = rescorerOf({term("kubernetes"), term("grafana"), term("terraform")});
    const auto tree = scan.withBKTree();
    ASSERT_TRUE(tree.useBKTree() && tree.hasBKTree());
    ASSERT_FALSE(scan.useBKTree() || scan.hasBKTree());
    for (const auto* word : {"kubernets", "grafna", "teraform"}) {
        const auto fromScan = scan.findCandidateTermsForWord(word, {}, 0.5f);
        const auto fromTree = tree.findCandidateTermsForWord(word, {}, 0.5f);
        // The tree must return the same terms in the same order with the same similarities.
        ASSERT_EQ(fromTree.size(), fromScan.size()) << word;
        for (std::size_t i = 0; i < fromScan.size(); ++i) {
            EXPECT_EQ(fromTree[i].term.text, fromScan[i].term.text);
            EXPECT_FLOAT_EQ(fromTree[i].similarity, fromScan[i].similarity);
        }
    }
    // Four edits: similar enough for the scan, beyond the tree's radius of 3.
    EXPECT_EQ(scan.findCandidateTermsForWord("kbrnts", {}, 0.5f).size(), 1u);
    EXPECT_TRUE(tree.findCandidateTermsForWord("kbrnts", {}, 0.5f).empty());
    // A threshold that is not a number searches nothing rather than an undefined radius.
    EXPECT_TRUE(tree.findCandidateTermsForWord("kubernets", {}, std::numeric_limits<float>::quiet_NaN()).empty());
    // A threshold of minus infinity still searches and finds "kubernetes".
    EXPECT_TRUE(tree.findCandidateTermsForWord("kubernets", {"a"}, -std::numeric_limits<float>::infinity()).size() >= 1);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
