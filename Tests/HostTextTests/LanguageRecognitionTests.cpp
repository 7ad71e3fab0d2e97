/*
 * Runs the recognizer on sentence-length Japanese and English samples and on degenerate input,
 * checking the ranked hypotheses it returns.
 */
#include "Host/Text/LanguageRecognition.hpp"

#include <gtest/gtest.h>

namespace host {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(LanguageRecognitionTests, RecognisesJapaneseAndEnglish) {
    const CLD2LanguageRecognizer recognizer;
    const std::pair<const char*, const char*> cases[] = {
        {"今日は会議の議事録を作成して、来週の予定を確認しました。ありがとうございます。", "ja"},
        {"We reviewed the quarterly results and agreed on the plan for next week's release.", "en"},
    };
    for (const auto& [text, code] : cases) {
        // Up to three hypotheses are asked for, but only the first is checked: it must name the
        // expected code, with a probability above one half and at most one.
        const auto hypotheses = recognizer.languageHypotheses(text, 3);
        ASSERT_FALSE(hypotheses.empty()) << text;
        EXPECT_EQ(hypotheses[0].languageCode, code);
        EXPECT_GT(hypotheses[0].probability, 0.5);
        EXPECT_LE(hypotheses[0].probability, 1.0);
    }
}

TEST(LanguageRecognitionTests, LimitsAndBadInput) {
    const CLD2LanguageRecognizer recognizer;
    // Empty text and a limit of zero each give no hypotheses, and a limit of one caps
    // mixed-language text at one.
    EXPECT_TRUE(recognizer.languageHypotheses("", 3).empty());
    EXPECT_TRUE(recognizer.languageHypotheses("Good morning everyone here", 0).empty());
    EXPECT_LE(recognizer.languageHypotheses("Bonjour tout le monde, hello everyone, hola a todos", 1).size(), 1u);
    // Bytes 0xFF and 0xFE never occur in UTF-8, so this checks that ill-formed input does not make
    // the recognizer throw.
    EXPECT_NO_THROW(recognizer.languageHypotheses(std::string("caf\xff\xfe e text", 12), 3));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace host
