/*
 * Tests the transcript language detector, mostly through a recognizer that returns fixed
 * hypotheses and records each text it is asked about. When the recognizer's answer is weak,
 * detection falls back on counts of kana, ideographs and Latin letters. primaryLanguage falls back
 * on channel locales when the text decides nothing. A seeded random test requires primaryLanguage
 * to match a plain reference definition, both in its result and in the exact texts passed to the
 * recognizer.
 */
#include "KestovyRecordingTranscribe/TranscriptLanguageDetector.hpp"

#include "Host/Text/Text.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Answers what the test says, whatever the text, and remembers what it was asked.
struct ScriptedRecognizer final : host::LanguageRecognizing {
    // Returned unchanged for every text.
    std::vector<host::LanguageHypothesis> answer;
    // Mutable so the const languageHypotheses can record each query.
    mutable std::vector<std::string> asked;
    std::vector<host::LanguageHypothesis> languageHypotheses(std::string_view text, std::size_t) const override {
        asked.emplace_back(text);
        return answer;
    }
};

using Result = std::optional<TranscriptLanguageDetectionResult>;

// Here a 0.9 answer of "un" counts as weak, so results come from script counts, and each fallback
// is expected at confidence 0.35.
TEST(TranscriptLanguageDetectorTests, WeakAnswersFallBackOnScriptCount) {
    ScriptedRecognizer weak;
    weak.answer = {{"un", 0.9}, {"fr", 0.2}};
    const std::string latin20 = "abcde fghij klmno pqrst";
    struct Case {
        std::string text;
        Result expected;
    };
    const Case cases[] = {
        {"  これは短い返事です  \n", std::nullopt},  // 11 characters after trimming
        {"123 456 789 あい", Result({"ja", 0.35})},
        {"あ一二三四五六七 12345", Result({"ja", 0.35})},  // one kana, seven ideographs
        {"あ一二三四五六 123456", std::nullopt},           // one kana, six ideographs
        {latin20, Result({"en", 0.35})},
        {latin20.substr(1), std::nullopt},                    // 19 letters
        {"一二三四五六七八九十 " + latin20, std::nullopt},  // ideographs only: never ja
    };
    // The text is streamed into any failure message, naming the failing case.
    for (const Case& c : cases) EXPECT_EQ(TranscriptLanguageDetector::detect(c.text, weak), c.expected) << c.text;

    ScriptedRecognizer strong;
    // "en" is expected even though it is listed second, because its confidence is higher.
    strong.answer = {{"de", 0.2}, {"en", 0.8}};
    EXPECT_EQ(TranscriptLanguageDetector::detect("exactly12chr", strong), Result({"en", 0.8}));
    // The 12-character text reaches the recognizer exactly as given.
    EXPECT_EQ(strong.asked.back(), "exactly12chr");
}

TEST(TranscriptLanguageDetectorTests, RealRecognizerOnJapaneseAndEnglish) {
    // Uses the default recognizer overload, so the result depends on the platform's recognizer.
    const auto ja = TranscriptLanguageDetector::detect("今日の会議では来週のリリース予定について話し合いました。");
    ASSERT_TRUE(ja);
    EXPECT_EQ(ja->languageCode, "ja");
    EXPECT_GE(ja->confidence, 0.55);
    const std::vector<TranscriptSegment> segments = {{.text = "We talked about the release"},
                                                     {.text = "and agreed to ship it next week."}};
    const auto en = TranscriptLanguageDetector::detect(segments);
    ASSERT_TRUE(en);
    EXPECT_EQ(en->languageCode, "en");
}

TEST(TranscriptLanguageDetectorTests, PrimaryLanguageFallsBackOnChannelLocales) {
    TranscriptDocument document;
    // "はい" alone decides nothing, so the result comes from the channel locales.
    document.segments = {{.text = "はい"}};
    const auto withLocales = [&](std::vector<std::optional<std::string>> locales) {
        document.channels.clear();
        for (std::size_t i = 0; i < locales.size(); ++i) {
            document.channels["c" + std::to_string(i)].locale = locales[i];
        }
        return TranscriptLanguageDetector::primaryLanguage(document);
    };
    // The expected results: ja_JP and ja-JP together outweigh en-US and come back as ja-JP. A
    // one-to-one split yields en-US, and blank or missing locales give nothing.
    EXPECT_EQ(withLocales({"ja_JP", "ja-JP", "en-US"}), "ja-JP");
    EXPECT_EQ(withLocales({"ja-JP", "en-US"}), "en-US");
    EXPECT_EQ(withLocales({std::nullopt, " "}), std::nullopt);

    // A long enough English text overrides locales that all say ja-JP.
    document.segments = {{.text = "We reviewed the quarterly numbers"}, {.text = "and the hiring plan together."}};
    EXPECT_EQ(withLocales({"ja-JP", "ja-JP"}), "en");
}

// The plain definition: the texts joined by line feeds and trimmed, then detect().
std::optional<std::string> plainPrimaryLanguage(const TranscriptDocument& document,
                                                const host::LanguageRecognizing& recognizer) {
    std::string text;
    for (std::size_t i = 0; i < document.segments.size(); ++i) text += (i == 0 ? "" : "\n") + document.segments[i].text;
    if (auto result = TranscriptLanguageDetector::detect(host::Text::trimmingWhitespaceAndNewlines(text), recognizer)) {
        return result->languageCode;
    }
    return TranscriptLanguageDetector::metadataLanguageCode(document);
}

// The fixed seed makes the 60 rounds the same on every run. Every third round adds a ja_JP channel
// locale so that the metadata fallback is exercised.
TEST(TranscriptLanguageDetectorTests, PrimaryLanguageOfLongTranscriptsReadsTheSameHead) {
    // White space of several kinds, combining marks, emoji sequences, flags, kana,
    // ideographs and ill-formed bytes, around the 12,000th character too.
    const std::vector<std::string> pieces{"a", "Z", "q", " ", "\n", "\t", "\u3000", "あ", "漢", "e\u0301", "\u0301",
                                          "👍🏽", "🇯🇵", "\u200d", "👩", "\xE3\x81", "."};
    std::mt19937 random(24);
    ScriptedRecognizer strong;
    strong.answer = {{"en", 0.8}};
    ScriptedRecognizer weak;
    weak.answer = {{"un", 0.9}};
    for (int round = 0; round < 60; ++round) {
        TranscriptDocument document;
        if (round % 3 == 0) document.channels["mic"].locale = "ja_JP";
        const auto segmentCount = random() % 7;
        for (unsigned k = 0; k < segmentCount; ++k) {
            std::string text;
            // Half of the segments are short (under 40 pieces) and half may reach nearly 9000
            // pieces.
            const auto length = random() % 2 == 0 ? random() % 40 : random() % 9000;
            const auto narrow = random() % pieces.size();  // some texts from a few pieces only
            // Two times in three the segment's single narrow piece is used, otherwise a random
            // piece.
            for (unsigned n = 0; n < length; ++n) text += pieces[random() % 3 == 0 ? random() % pieces.size() : narrow];
            document.segments.push_back({.text = std::move(text)});
        }
        // Both recognizers are run on each document, one with a strong answer and one with a weak
        // answer.
        for (const ScriptedRecognizer* recognizer : {&strong, &weak}) {
            // The recognizers are const, but asked is mutable, so it can be cleared between the
            // reference call and the call under test.
            recognizer->asked.clear();
            const auto expected = plainPrimaryLanguage(document, *recognizer);
            const auto expectedAsked = recognizer->asked;
            recognizer->asked.clear();
            ASSERT_EQ(TranscriptLanguageDetector::primaryLanguage(document, *recognizer), expected) << round;
            ASSERT_EQ(recognizer->asked, expectedAsked) << round;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
