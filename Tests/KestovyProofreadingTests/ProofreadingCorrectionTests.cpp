/*
 * Tests the proofreading response validator's static helpers. One group sorts a changed segment by
 * kind, confidence and review notes. Another draws the length limits for likely spelling changes
 * and for large changes. A third repairs dictionary terms that the provider's text got wrong. The
 * helpers changed and term build a one-segment input and a term with empty defaults.
 */
#include "KestovyProofreading/ProofreadingResponseValidator.hpp"
#include "ProofreadingTestSupport.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;
using testing::utterance;
using V = ProofreadingResponseValidator;

// Wraps the original text as a single utterance of segment s1, running from 0 to 1.
ProofreadingRevisionSegment changed(const std::string& original, const std::string& corrected,
                                    const std::vector<ProofreadingDictionaryTerm>& terms = {},
                                    std::optional<std::string> note = std::nullopt) {
    return V::changedSegment({utterance(segment("s1", 0, 1, original))}, corrected, terms, note);
}

ProofreadingDictionaryTerm term(std::string id, std::string surface, std::optional<std::string> reading,
                                std::vector<std::string> aliases = {}) {
    return ProofreadingDictionaryTerm{std::move(id), std::move(surface), std::move(reading), std::move(aliases), {}, ""};
}

TEST(ProofreadingClassificationTest, ChangeKindsConfidencesAndNotes) {
    struct Case {
        const char* name;
        std::string original;
        std::string corrected;
        ProofreadingChangeType type;
        double confidence;
        std::vector<std::string> notes;
    } const cases[] = {
        {"spacing", "今日 は晴れ", "今日は晴れ", ProofreadingChangeType::spacing, 0.95, {}},
        {"punctuation", "今日は晴れです", "「今日は晴れです」…", ProofreadingChangeType::punctuation, 0.95, {}},
        {"orthography", "きょうは晴れです", "今日は晴れです", ProofreadingChangeType::orthography, 0.85, {}},
        {"empty correction", "会議を始めます", "", ProofreadingChangeType::other, 0.85, {"change is large"}},
        {"url added", "資料はこちら", "資料はこちら https://x.jp ¥5", ProofreadingChangeType::orthography, 0.85,
         {"change is large", "corrected text adds URL, email, phone-like text, or money-like text",
          "corrected text adds Latin word"}},
        {"url kept", "資料は https://x.jp です", "資料は https://x.jp でした", ProofreadingChangeType::orthography, 0.85, {}},
        {"latin case only", "zoomで会議", "Zoomで会議", ProofreadingChangeType::orthography, 0.85, {}},
        {"phone", "電話番号はあとで", "電話番号は03-1234-5678", ProofreadingChangeType::other, 0.85,
         {"change is large", "corrected text adds URL, email, phone-like text, or money-like text"}},
    };
    // Spacing and punctuation changes score 0.95 and other kinds 0.85. requiresReview must be true
    // exactly when a note was added.
    for (const Case& c : cases) {
        const auto s = changed(c.original, c.corrected);
        EXPECT_EQ(s.changeType, c.type) << c.name;
        EXPECT_DOUBLE_EQ(s.confidence, c.confidence) << c.name;
        EXPECT_EQ(s.reviewNotes, c.notes) << c.name;
        EXPECT_EQ(s.requiresReview, !c.notes.empty()) << c.name;
    }
    // A note with no real change still takes the changed path, as a spacing change.
    const auto noted = changed("会議", "会議", {}, std::string("extra"));
    EXPECT_EQ(noted.changeType, ProofreadingChangeType::spacing);
    EXPECT_EQ(noted.reviewNotes, std::vector<std::string>{"extra"});
    // With no note and no change, the kind is none.
    EXPECT_EQ(changed("会議", "会議").changeType, ProofreadingChangeType::none);
}

TEST(ProofreadingClassificationTest, OrthographyAndLengthBoundaries) {
    // Builds a string of n copies of one UTF-8 character.
    auto text = [](std::size_t n, const char* unit = "あ") {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    // When every character changes, a drop of 3 passes from 24 characters but not from 15, and a
    // drop of 4 from 24 fails, so the limit grows with length.
    EXPECT_TRUE(V::isLikelyOrthographyChange(text(15), text(13)));
    EXPECT_FALSE(V::isLikelyOrthographyChange(text(15, "か"), text(12, "さ")));
    EXPECT_TRUE(V::isLikelyOrthographyChange(text(24, "か"), text(21, "さ")));
    EXPECT_FALSE(V::isLikelyOrthographyChange(text(24, "か"), text(20, "さ")));
    // Half the original's length changes without a note; one character more adds it.
    EXPECT_TRUE(changed(text(10, "会"), text(15, "会")).reviewNotes.empty());
    EXPECT_EQ(changed(text(10, "会"), text(16, "会")).reviewNotes.front(), "change is large");
}

TEST(ProofreadingDictionaryRepairTest, EvidenceAndProperNouns) {
    const auto yamada = term("E1", "山田太郎", std::string("やまだたろう"), {"山田"});
    // The reading in the original is swapped for the surface, giving a proper-noun change at 0.9
    // that cites E1.
    auto s = changed("やまだたろうです", "山田太郎です", {yamada});
    EXPECT_EQ(s.changeType, ProofreadingChangeType::properNoun);
    EXPECT_EQ(s.reason, "辞書登録語に基づく修正");
    EXPECT_DOUBLE_EQ(s.confidence, 0.9);
    EXPECT_EQ(s.dictionaryEntryIDs, std::vector<std::string>{"E1"});

    // A near miss of one character is fixed; an alias inside the miss does not grow it.
    s = changed("山田さんです", "山田太朗さんです", {yamada});
    // The near miss is fixed to the full surface.
    EXPECT_EQ(s.correctedText, "山田太郎さんです");

    // The provider kept the reading: the trigger is replaced in its text.
    s = changed("やまだたろうです", "やまだたろうでした", {yamada});
    // Only the reading is replaced; the provider's other edit stays.
    EXPECT_EQ(s.correctedText, "山田太郎でした");

    // Nothing of the surface in the reply: rebuilt from the original, with a note.
    s = changed("やまだたろうです", "全然違う文章になりました", {yamada});
    EXPECT_EQ(s.correctedText, "山田太郎です");
    // The rebuild from the original adds its note last.
    EXPECT_EQ(s.reviewNotes.back(), "provider text included non-dictionary edits; kept dictionary-only correction");

    // A surface already in the original is never evidence.
    EXPECT_TRUE(V::dictionaryEvidenceTerms("山田太郎とやまだ", "x", {yamada}).empty());
    // Empty and repeated identifiers.
    EXPECT_TRUE(V::dictionaryEvidenceTerms("やまだたろう", "山田太郎", {term("", "山田太郎", std::string("やまだたろう"))}).empty());
    // The same term listed twice is counted once.
    EXPECT_EQ(V::dictionaryEvidenceTerms("やまだたろう", "山田太郎", {yamada, yamada}).size(), 1u);
}

TEST(ProofreadingDictionaryRepairTest, Replacements) {
    // Duplicate triggers and blank aliases are dropped.
    EXPECT_EQ(V::dictionaryTriggers(term("E", "A社", std::string("A社"), {"エー社", "エー社", " "})),
              (std::vector<std::string>{"A社", "エー社"}));
    // A one-character miss is replaced. A two-character miss gives no result. A surface already
    // present returns the text unchanged, and a surface with no match gives no result.
    EXPECT_EQ(V::replaceNearDictionarySurface("これは山田太朗です", "山田太郎"), "これは山田太郎です");
    EXPECT_FALSE(V::replaceNearDictionarySurface("これは山本太朗です", "山田太郎"));
    EXPECT_EQ(V::replaceNearDictionarySurface("あいう", "い"), "あいう");
    EXPECT_FALSE(V::replaceNearDictionarySurface("あいう", "え"));
    // The longer trigger wins, every occurrence of it.
    const auto t = term("E", "ケストビー", std::string("けすと"), {"けすとびー"});
    // Replacing with the longer trigger keeps the shorter prefix trigger from leaving part of the
    // text behind.
    EXPECT_EQ(V::replaceDictionaryTrigger("けすとびーとけすとびー", "ケストビー", t), "ケストビーとケストビー");
    EXPECT_FALSE(V::replaceDictionaryTrigger("ほか", "ケストビー", t));

    // The second term rebuilt from the original loses the first term's repair.
    const auto a = term("A", "甲社", std::string("こうしゃ"));
    const auto b = term("B", "乙会", std::string("おつかい"));
    const auto check = V::repairDictionarySurfaces("こうしゃとおつかい", "こうしゃと別物", {a, b});
    // The first term's reading is left unrepaired, yet no term is listed as missing.
    EXPECT_EQ(check.repairedText, "こうしゃと乙会");
    EXPECT_TRUE(check.usedDictionaryOnlyCorrection);
    EXPECT_TRUE(check.missingTermIDs.empty());
    // Duplicate identifiers are dropped, and A comes before B.
    EXPECT_EQ(V::dictionaryEntryIDs({b, a, b}, "こうしゃとおつかい", "甲社と乙会"), (std::vector<std::string>{"A", "B"}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
