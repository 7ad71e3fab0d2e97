/*
 * Checks Text's locale-aware comparison, its folding and its language names against fixed
 * expectations, each test standing alone with no shared state.
 */
#include "Host/Text/Collation.hpp"

#include <gtest/gtest.h>

namespace host {
namespace {
namespace KESTOVY_UNITY_ID {

// Digit runs compare by value and case is ignored first: 2 < 10 puts "item2" before "Item10", and
// "a" comes before "B" although 'B' (0x42) is the smaller byte.
TEST(CollationTests, StandardCompareIsNumericAndCaseInsensitiveFirst) {
    EXPECT_LT(Text::localizedStandardCompare("item2", "Item10"), 0);
    EXPECT_LT(Text::localizedStandardCompare("a", "B"), 0);
    EXPECT_GT(Text::localizedStandardCompare("file 10", "file 9"), 0);
    EXPECT_LT(Text::localizedStandardCompare("item2", "Item10", "ja-JP"), 0);
}

// Case, diacritics and the ß to SS expansion fold away, but kana voicing marks must stay distinct.
TEST(CollationTests, FoldKeepsKanaVoicing) {
    const std::pair<const char*, const char*> same[] = {{"FÖO", "foo"}, {"Straße", "STRASSE"}, {"e\u0301", "E"}};
    for (const auto& [a, b] : same) {
        EXPECT_EQ(Text::foldedIgnoringCaseAndDiacritics(a), Text::foldedIgnoringCaseAndDiacritics(b)) << a;
    }
    EXPECT_NE(Text::foldedIgnoringCaseAndDiacritics("バグ"), Text::foldedIgnoringCaseAndDiacritics("ハク"));
    EXPECT_NE(Text::foldedIgnoringCaseAndDiacritics("パ"), Text::foldedIgnoringCaseAndDiacritics("ハ"));
    EXPECT_EQ(Text::foldedIgnoringCaseAndDiacritics("バグ"), "バグ");
}

TEST(CollationTests, LanguageNamesInTheirOwnLanguage) {
    EXPECT_EQ(Text::languageDisplayName("ja", "ja-JP"), "日本語");
    EXPECT_EQ(Text::languageDisplayName("en", "en-US"), "English");
    // Unknown and empty language codes give nullopt rather than a fallback name.
    EXPECT_EQ(Text::languageDisplayName("qqq", "qqq-ZZ"), std::nullopt);
    EXPECT_EQ(Text::languageDisplayName("", "ja"), std::nullopt);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace host
