/*
 * Tests text matching. StringUtils::levenshteinDistance compares user-perceived characters or
 * arbitrary element vectors. Language codes map to scripts. TokenLanguageFilter checks whether
 * text fits a script and picks the best top-k token whose vocabulary text fits that script,
 * scoring it with a softmax over all candidates.
 */
#include "Sonavera/Shared/StringUtils.hpp"
#include "Sonavera/Shared/TokenLanguageFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::Language;
using sonavera::Script;
namespace TLF = sonavera::TokenLanguageFilter;

TEST(LevenshteinDistance, CountsCharactersWithoutTranspositions) {
    struct Case {
        std::string a, b;
        std::size_t distance;
    };
    // Each case lists two strings and their expected distance. Precomposed and decomposed accents
    // compare equal, a regional-indicator flag pair and CR LF each count as one character, and a
    // swap of two characters costs 2.
    const std::vector<Case> cases = {
        {"", "abc", 3},       {"abc", "", 3},         {"flaw", "lawn", 2},
        {"ab", "ba", 2},      {"kitten", "sitting", 3}, {"\xC3\xA9", "e\xCC\x81", 0},  // é both ways
        {"caf\xC3\xA9", "cafe", 1},  {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE4\xBA\xAC\xE9\x83\xBD", 2},  // 東京 / 京都
        {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", "x", 1},  // one flag is one character
        {"a\r\nb", "a\nb", 1},  // CR LF is one character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sonavera::StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    }
    // Comparing 100 ones with 120 ones takes 20 insertions.
    const std::vector<int> first(100, 1), second(120, 1);
    EXPECT_EQ(sonavera::StringUtils::levenshteinDistance(first, second), 20u);  // longer than the inline row
}

TEST(Language, CodesAndScripts) {
    // There are 28 languages. Raw codes are lower case and case-sensitive, and Bosnian and Serbian
    // map to different scripts.
    EXPECT_EQ(sonavera::allLanguages().size(), 28u);
    EXPECT_EQ(sonavera::languageFromRawValue("el"), Language::greek);
    EXPECT_EQ(sonavera::script(Language::greek), Script::greek);
    EXPECT_EQ(sonavera::languageFromRawValue("EN"), std::nullopt);
    EXPECT_EQ(sonavera::script(Language::bosnian), Script::latin);
    EXPECT_EQ(sonavera::script(Language::serbian), Script::cyrillic);
    for (const Language language : sonavera::allLanguages()) {
        EXPECT_EQ(sonavera::languageFromRawValue(sonavera::rawValue(language)), language);
    }
}

TEST(TokenLanguageFilter, ScriptMembership) {
    struct Case {
        std::string text;
        Script script;
        bool matches;
    };
    // Empty text matches any script. ASCII digits, spaces, punctuation and DEL match any script,
    // but ASCII letters match only Latin. Tabs, C1 controls and ill-formed bytes match none.
    const std::vector<Case> cases = {
        {"", Script::cyrillic, true},
        {"Hello, 42!", Script::latin, true},
        {"\xC5\xBC\xC3\xB3\xC5\x82w", Script::latin, true},     // żółw
        {"\xD0\xBF\xD1\x80\xD0\xB8", Script::latin, false},     // при
        {"\xD0\xBF\xD1\x80\xD0\xB8 42.", Script::cyrillic, true},
        {"\xD0\xBF\xD1\x80\xD0\xB8x", Script::cyrillic, false}, // an ASCII letter
        {"\xCE\xB1\xCE\xB2\xCE\xB3", Script::greek, true},      // αβγ
        {"\xE1\xBC\x80", Script::greek, true},                  // Greek Extended
        {"\x7F", Script::greek, true},
        {"a\tb", Script::latin, false},                          // a control character
        {"\xC2\x85", Script::latin, false},                      // C1 control
        {"\xFF", Script::latin, false},                          // ill-formed
        {"\xE6\x9D\xB1", Script::latin, false},                  // 東
    };
    for (const Case& c : cases) EXPECT_EQ(TLF::matches(c.text, c.script), c.matches) << c.text;
}

TEST(TokenLanguageFilter, ChoosesTheBestCandidateInTheScript) {
    // Token 3 is only the word-start marker, so it fits every script, as the Greek call below
    // shows.
    const std::unordered_map<int, std::string> vocabulary = {
        {1, "\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8"},  // ▁при
        {2, "\xE2\x96\x81the"},
        {3, "\xE2\x96\x81"},
        {4, "\xD0\xB4\xD0\xB0"},  // да
    };
    const std::vector<int> ids = {2, 1, 3, 4, 99};
    const std::vector<float> logits = {5.0f, 3.0f, 2.0f, 3.0f, 9.0f};
    // Of the five candidates, 2 is Latin and 99 is not in the vocabulary. That leaves 1 and 4 tied
    // at 3.0 and 3 at 2.0, so 1 wins as the earlier of the tie.
    const auto choice = TLF::filterTopK(ids, logits, vocabulary, Script::cyrillic);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 1);  // ties go to the earlier; 2 is Latin, 99 unknown
    float sum = 0;
    // The denominator spans all five logits, shifted by the largest (9), including rejected and
    // unknown candidates.
    for (const float l : logits) sum += std::exp(l - 9.0f);
    EXPECT_FLOAT_EQ(choice->probability, std::exp(3.0f - 9.0f) / sum);

    EXPECT_EQ(TLF::filterTopK(std::vector<int>{3}, std::vector<float>{1.0f}, vocabulary, Script::greek)->tokenId, 3);
    // An empty vocabulary, an empty candidate list or no candidate in the script each give no
    // choice.
    EXPECT_EQ(TLF::filterTopK(ids, logits, {}, Script::latin), std::nullopt);
    EXPECT_EQ(TLF::filterTopK(std::vector<int>{}, std::vector<float>{}, vocabulary, Script::latin), std::nullopt);
    EXPECT_EQ(TLF::filterTopK(std::vector<int>{2}, std::vector<float>{1.0f}, vocabulary, Script::greek), std::nullopt);
}

TEST(TokenLanguageFilter, ProbabilityIsTheSoftmaxOverAllCandidates) {
    const std::unordered_map<int, std::string> vocabulary = {{1, "\xE2\x96\x81the"}, {2, "\xCE\xB1"}};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> logits;
        std::optional<float> probability;
    };
    // Each case gives logits for candidates 1 and 2 and the expected probability of candidate 2. A
    // logit of infinity or NaN drives the chosen probability to 0 rather than failing.
    const std::vector<Case> cases = {
        {{2.0f, 1.0f}, std::exp(-1.0f) / (1.0f + std::exp(-1.0f))},  // about 0.269
        {{inf, 1.0f}, 0.0f},
        {{nan, 1.0f}, 0.0f},  // the sum is not a number
        {{1.0f}, std::nullopt},  // only the first min(ids, logits) candidates count
    };
    for (const Case& c : cases) {
        // Only candidate 2 is Greek, so it is the only possible choice.
        const auto choice = TLF::filterTopK(std::vector<int>{1, 2}, c.logits, vocabulary, Script::greek);
        ASSERT_EQ(choice.has_value(), c.probability.has_value());
        if (choice) {
            EXPECT_EQ(choice->tokenId, 2);
            EXPECT_NEAR(choice->probability, *c.probability, 1e-6);
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
