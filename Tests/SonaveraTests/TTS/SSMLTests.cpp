/*
 * Tests SSML handling. SSMLProcessor::process strips supported phoneme, sub and say-as elements
 * down to plain text and records one phonetic override per phoneme element. SSMLTagParser::parse
 * exposes the parsed tags. SayAsInterpreter::interpret renders say-as content as English words and
 * returns the content unchanged when it cannot parse it.
 */
#include "Sonavera/TTS/SSML/SSMLProcessor.hpp"

#include <gtest/gtest.h>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(SSMLProcessorTest, WordIndexOfAPhonemeElement) {
    // Each case pairs the text before the element with the override's expected word index, which
    // is the number of words in that prefix. "Say " gives 1, but "Say" gives 0 because the element
    // joins the word before it. Hyphens and periods split words ("well-known " and "3.5 " give 2).
    // A lone apostrophe, emoji, # or * counts as a word, but a lone - or , does not.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"Say ", 1},          {"Say", 0},     {"Hello, world! ", 2}, {"don't ", 1}, {"well-known ", 2},
        {"3.5 ", 2},          {"a ' ", 2},    {"a 😀 ", 2},          {"a # ", 2},   {"a * ", 2},
        {"a - ", 1},          {"a , ", 1},    {"", 0},
    };
    for (const auto& [prefix, index] : cases) {
        const std::string text = std::string(prefix) + "<phoneme ph=\"t ə\">tomato</phoneme> rest";
        const SSMLProcessingResult result = SSMLProcessor::process(text);
        ASSERT_EQ(result.phoneticOverrides.size(), 1u) << prefix;
        EXPECT_EQ(result.phoneticOverrides[0].wordIndex, index) << prefix;
        // The output keeps the prefix and the element's content and drops only the tags.
        EXPECT_EQ(result.text, std::string(prefix) + "tomato rest");
    }
}

TEST(SSMLProcessorTest, ElementsAndOverrides) {
    auto result = SSMLProcessor::process("no markup & > here");
    EXPECT_EQ(result.text, "no markup & > here");
    EXPECT_TRUE(result.phoneticOverrides.empty());

    // Tag names match regardless of case, and mismatched quote marks still delimit the alias. An
    // empty alias removes the element's content entirely.
    result = SSMLProcessor::process("<SUB ALIAS='World Wide Web\">WWW</sub> and <sub alias=\"\">gone</sub>.");
    EXPECT_EQ(result.text, "World Wide Web and .");

    // The text keeps the content's surrounding whitespace, while the override's word is trimmed.
    // Tokens split on runs of spaces, whereas scalarTokens keeps one entry per scalar, including
    // each space.
    result = SSMLProcessor::process("<phoneme ph=\"t  ə\"> tomato\t</phoneme>");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const TtsPhoneticOverride& override = result.phoneticOverrides[0];
    EXPECT_EQ(result.text, " tomato\t");
    EXPECT_EQ(override.word, "tomato");
    EXPECT_EQ(override.raw, "t  ə");
    EXPECT_EQ(override.tokens, (std::vector<std::string>{"t", "ə"}));
    EXPECT_EQ(override.scalarTokens, (std::vector<std::string>{"t", " ", " ", "ə"}));

    // An empty ph yields a single empty token but no scalar tokens.
    result = SSMLProcessor::process("<phoneme ph=\"\">x</phoneme>");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].tokens, std::vector<std::string>{""});
    EXPECT_TRUE(result.phoneticOverrides[0].scalarTokens.empty());

    const auto tags = SSMLTagParser::parse("<phoneme ph=\"a\">x</phoneme>");
    ASSERT_EQ(tags.size(), 1u);
    // When the alphabet attribute is absent, a phoneme tag's alphabet defaults to "ipa".
    EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[0].type).alphabet, "ipa");

    // Markup that does not fit stays: no ph, no attributes, self-closing, the outer
    // element around an inner one that is replaced.
    for (const char* kept : {"<phoneme alphabet=\"ipa\">x</phoneme>", "<sub>x</sub>", "<break time=\"1s\"/>"}) {
        EXPECT_EQ(SSMLProcessor::process(kept).text, kept);
    }
    // Unknown elements such as speak pass through around a replaced child. With nested sub
    // elements, only the inner one is replaced, and the outer one is left as markup.
    EXPECT_EQ(SSMLProcessor::process("<speak><sub alias=\"B\">b</sub></speak>").text, "<speak>B</speak>");
    EXPECT_EQ(SSMLProcessor::process("<sub alias=\"x\"><sub alias=\"y\">z</sub></sub>").text, "<sub alias=\"x\">y</sub>");

    // Overrides come out in text order, and say-as content is spelled out in place: 12 read as a
    // cardinal becomes "twelve".
    result = SSMLProcessor::process("<sub alias=\"S\">s</sub> mid <say-as interpret-as=\"cardinal\">12</say-as>"
                                    " <phoneme ph=\"b\">two</phoneme> one <phoneme ph=\"a\">first</phoneme>");
    EXPECT_EQ(result.text, "S mid twelve two one first");
    ASSERT_EQ(result.phoneticOverrides.size(), 2u);
    EXPECT_EQ(result.phoneticOverrides[0].word, "two");
    EXPECT_EQ(result.phoneticOverrides[1].word, "first");
}

TEST(SayAsInterpreterTest, RendersEnglishWords) {
    // Each case gives the content, the interpret-as value, an optional format and the expected
    // words. Cases that cannot be parsed expect the content back unchanged.
    struct Case {
        const char* content;
        const char* interpretAs;
        std::optional<std::string> format;
        const char* words;
    } const cases[] = {
        {"ABC", "characters", {}, "A B C"},
        {" 1,234 ", " CARDINAL ", {}, "one thousand two hundred thirty-four"},
        {"-5", "number", {}, "minus five"},
        {"3.5", "cardinal", {}, "thirty-five"},
        {"12-34", "cardinal", {}, "12-34"},
        {"abc", "cardinal", {}, "abc"},
        {"1st", "ordinal", {}, "first"},
        {"21st", "ordinal", {}, "twenty-first"},
        {"22", "ordinal", {}, "twenty-second"},
        {"20", "ordinal", {}, "twentieth"},
        {"100", "ordinal", {}, "one hundredth"},
        {"111", "ordinal", {}, "one hundred eleventh"},
        {"112", "ordinal", {}, "one hundred twelfth"},
        {"0", "ordinal", {}, "zeroth"},
        {"104", "ordinal", {}, "one hundred fourth"},
        {"2024", "digits", {}, "two zero two four"},
        {"none", "digits", {}, ""},
        {"555-0100", "telephone", {}, "five five five zero one zero zero"},
        {"3/15/2024", "date", {}, "March fifteenth twenty twenty-four"},
        {"2024-03-15", "date", {}, "2024-03-15"},
        {"2024-03-15", "date", std::string("ymd"), "twenty twenty-four March fifteenth"},
        {"15.03.1999", "date", std::string("dmy"), "fifteenth March nineteen ninety-nine"},
        {"2000", "date", std::string("y"), "two thousand"},
        {"2005", "date", std::string("y"), "two thousand five"},
        {"1905", "date", std::string("y"), "nineteen oh five"},
        {"1900", "date", std::string("y"), "nineteen hundred"},
        {"999", "date", std::string("y"), "nine hundred ninety-nine"},
        {"3/15/2024", "date", std::string("iso"), "March fifteenth twenty twenty-four"},
        {"today", "date", {}, "today"},
        {"3:00", "time", {}, "three o'clock"},
        {"3:05", "time", {}, "three oh five"},
        {"14:30", "time", {}, "fourteen thirty"},
        {"10:15:20", "time", {}, "ten fifteen"},
        {"3:30 PM", "time", {}, "3:30 PM"},
        {"1'30\"", "time", {}, "one minute thirty seconds"},
        {"0'05\"", "time", {}, "five seconds"},
        {"2'", "time", {}, "two minutes"},
        {"1/2", "fraction", {}, "one half"},
        {"3/4", "fraction", {}, "three quarters"},
        {"1/4", "fraction", {}, "one quarter"},
        {"2/3", "fraction", {}, "two thirds"},
        {"3 1/2", "fraction", {}, "three and one half"},
        {"3+1/2", "fraction", {}, "three and one half"},
        {"1/0", "fraction", {}, "1/0"},
        {"1/2 cup", "fraction", {}, "1/2 cup"},
        {"5/100", "fraction", {}, "five one hundredths"},
        {" $5 ", "currency", {}, " $5 "},
    };
    for (const Case& c : cases) {
        // The content is streamed with each failure so a failing case can be identified.
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.words) << c.content;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
