#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

// An English sentence of exactly `length` characters: words, then a full stop.
std::string sentence(std::size_t length, const std::string& word = "word") {
    std::string text;
    while (text.size() < length - 1) {
        text += (text.empty() ? "" : " ") + word;
    }
    text.resize(length - 1);
    while (text.back() == ' ') {
        text.back() = 'x';
    }
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ".";
}

// The same with a comma in place of the character at `at`.
std::string withComma(std::string text, std::size_t at) {
    text[at] = ',';
    return text;
}

std::string repeat(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// The text without its spaces: equal for two texts that hold the same words in order.
std::string wordsOf(const std::string& text) {
    std::string letters;
    for (const char c : text) {
        if (c != ' ') letters += c;
    }
    return letters;
}

std::string wordsOf(const std::vector<MagpieTextChunk>& chunks) {
    std::string all;
    for (const auto& chunk : chunks) all += chunk.text + " ";
    return wordsOf(all);
}

TEST(MagpieChunker, EmptyTextHasNoChunks) {
    EXPECT_TRUE(MagpieChunker::chunk("", MagpieLanguage::english).empty());
    EXPECT_TRUE(MagpieChunker::chunk(" \n\t ", MagpieLanguage::english).empty());
}

TEST(MagpieChunker, MergesShortOrSmallNeighboursOnly) {
    EXPECT_EQ(MagpieChunker::chunk("Hi! Yo.", MagpieLanguage::english),
              (std::vector<MagpieTextChunk>{{"Hi! Yo.", 17, 250}}));
    struct Case {
        std::size_t first, second, chunks;
    };
    for (const auto& [first, second, count] : {Case{60, 60, 2}, Case{35, 35, 1}, Case{40, 40, 2}}) {
        const auto chunks = MagpieChunker::chunk(sentence(first) + " " + sentence(second), MagpieLanguage::english);
        EXPECT_EQ(chunks.size(), count) << first << " + " << second;
    }
    EXPECT_EQ(MagpieChunker::estimate(sentence(60), MagpieLanguage::english), 138);
    EXPECT_EQ(MagpieChunker::estimate(sentence(35), MagpieLanguage::english), 81);
}

TEST(MagpieChunker, TitlesBeforeNamesEndNoSentence) {
    // Cut after the title, the two halves would be too long together to merge back. ICU's
    // standard list holds these; "Dr." (also "Drive") is not on it.
    for (const std::string title : {"Mr.", "Mrs.", "Ms.", "Prof."}) {
        const std::string text = "Yesterday afternoon the committee met with " + title +
                                 " Smith to discuss the budget for next year.";
        const auto chunks = MagpieChunker::chunk(text, MagpieLanguage::english);
        ASSERT_EQ(chunks.size(), 1U) << title;
        EXPECT_EQ(chunks[0].text, text);
    }
    // A real sentence end still cuts there.
    const std::string two = "Yesterday afternoon the committee met at the hall. "
                            "Smith came later to discuss the budget for next year.";
    EXPECT_EQ(MagpieChunker::chunk(two, MagpieLanguage::english).size(), 2U);
}

TEST(MagpieChunker, LongSentencesAreSplitWithoutLosingWords) {
    const auto fits = MagpieChunker::chunk(sentence(95), MagpieLanguage::english);
    ASSERT_EQ(fits.size(), 1U);
    EXPECT_EQ(fits[0].estimatedCodes, 219);

    // 96 characters (estimate 221) go through the clause stage, 95 do not.
    const auto split = MagpieChunker::chunk(withComma(sentence(96), 40), MagpieLanguage::english);
    ASSERT_EQ(split.size(), 2U);
    EXPECT_EQ(split[0].pauseAfterMs, 80);
    EXPECT_EQ(split[1].pauseAfterMs, 250);
    EXPECT_EQ(MagpieChunker::chunk(withComma(sentence(95), 40), MagpieLanguage::english).size(), 1U);

    // 83 + 12 characters merge (191 + 28 = 219) into 96 characters, estimate 221, which
    // is then split: the second sentence stays with the end of the first.
    const std::string second = sentence(12, "ab");
    const std::string merged = withComma(sentence(83), 40) + " " + second;
    const auto pieces = MagpieChunker::chunk(merged, MagpieLanguage::english);
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_NE(pieces[1].text.find(" " + second), std::string::npos);
    EXPECT_EQ(wordsOf(pieces), wordsOf(merged));

    // Words pack up to the limit.
    const std::string words = sentence(300);
    const auto packed = MagpieChunker::chunk(words, MagpieLanguage::english);
    EXPECT_GE(packed.size(), 3U);
    EXPECT_EQ(wordsOf(packed), wordsOf(words));
    for (const auto& piece : packed) EXPECT_LE(piece.estimatedCodes, 220) << piece.text;

    // A conjunction near the middle takes the cut; no word is lost at it.
    const std::string clauses = sentence(50, "alpha") + " And " + sentence(50, "beta");
    const std::string oneSentence = clauses.substr(0, 49) + clauses.substr(50);  // drop the first full stop
    const auto atPhrase = MagpieChunker::chunk(oneSentence, MagpieLanguage::english);
    ASSERT_EQ(atPhrase.size(), 2U);
    EXPECT_EQ(wordsOf(atPhrase), wordsOf(oneSentence));
    EXPECT_EQ(atPhrase[1].text.rfind("And ", 0), 0U);
    EXPECT_EQ(atPhrase[0].pauseAfterMs, 100);

    const std::string longWord(120, 'z');
    const auto single = MagpieChunker::chunk(longWord, MagpieLanguage::english);
    ASSERT_EQ(single.size(), 1U);
    EXPECT_EQ(single[0].estimatedCodes, 276);
}

TEST(MagpieChunker, ClauseMarksSplitAndSetThePause) {
    const auto mandarin = MagpieChunker::chunk(repeat("一二三四五六七，", 4), MagpieLanguage::mandarin);
    ASSERT_EQ(mandarin.size(), 4U);
    for (const auto& chunk : mandarin) {
        EXPECT_EQ(chunk.text, "一二三四五六七，");
        EXPECT_EQ(chunk.estimatedCodes, 56);
        EXPECT_EQ(chunk.pauseAfterMs, 80);
    }
    const auto unmarked = MagpieChunker::chunk(repeat("一二三四五六七八九十", 4), MagpieLanguage::mandarin);
    ASSERT_EQ(unmarked.size(), 1U);
    EXPECT_EQ(unmarked[0].estimatedCodes, 280);

    const std::string dashed = sentence(50, "gamma").substr(0, 49) + "— " + sentence(50, "delta");
    const auto pieces = MagpieChunker::chunk(dashed, MagpieLanguage::english);
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_EQ(pieces[0].pauseAfterMs, 100);
    EXPECT_EQ(pieces[1].pauseAfterMs, 250);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
