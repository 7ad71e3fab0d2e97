/*
 * Tests the Cohere helper functions with literal cases: language codes and prompts, error
 * descriptions, attention masks, the encoder valid frame count, repetition penalty, no-repeat
 * n-gram bans, argmax, the long-audio chunk plan, token-stream merging, token-to-text conversion
 * and vocabulary parsing. Every check calls a pure function, with no model or file involved.
 */
#include "Sonavera/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonavera/ASR/Cohere/CohereDecodingRules.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

namespace Config = sonavera::CohereAsrConfig;
namespace Rules = sonavera::CohereDecodingRules;
using Language = sonavera::CohereAsrConfig::Language;
using sonavera::CohereAsrError;
using sonavera::CohereVocabulary;

TEST(CohereConfig, LanguagesAndPrompts) {
    EXPECT_EQ(Config::promptSequence(Language::japanese),
              (std::array<int, 10>{13764, 7, 4, 16, 98, 98, 5, 9, 11, 13}));
    EXPECT_EQ(Config::allLanguages.front(), Language::english);
    EXPECT_EQ(Config::allLanguages.back(), Language::korean);
    for (const Language language : Config::allLanguages) {
        const auto prompt = Config::promptSequence(language);
        // Slots 4 and 5 of every prompt both hold the language token.
        EXPECT_EQ(prompt[4], Config::tokenId(language));
        EXPECT_EQ(prompt[5], Config::tokenId(language));
        EXPECT_EQ(Config::languageFromRawValue(Config::rawValue(language)), language);
    }
    EXPECT_EQ(Config::languageFromRawValue("zh"), Language::chinese);
    EXPECT_EQ(Config::englishName(Language::vietnamese), "Vietnamese");
    // Raw values are matched exactly: upper case and English names are rejected.
    EXPECT_FALSE(Config::languageFromRawValue("EN"));
    EXPECT_FALSE(Config::languageFromRawValue("english"));
    // At 16000 samples a second, a hop of 30 s is 480000 samples, and maxSamples is 35 s.
    EXPECT_EQ(Config::chunkHopSeconds, 30.0F);
    EXPECT_EQ(Config::maxSamples, 560000);
}

TEST(CohereConfig, ErrorDescriptions) {
    const std::string message = "Audio too short to extract mel features";
    // Each factory prefixes its case's label, while message() returns the bare text.
    EXPECT_STREQ(CohereAsrError::invalidInput(message).what(), ("Invalid input: " + message).c_str());
    EXPECT_STREQ(CohereAsrError::modelNotFound("m").what(), "Model not found: m");
    EXPECT_STREQ(CohereAsrError::encodingFailed("m").what(), "Encoding failed: m");
    EXPECT_STREQ(CohereAsrError::decodingFailed("m").what(), "Decoding failed: m");
    EXPECT_STREQ(CohereAsrError::generationFailed("m").what(), "Generation failed: m");
    EXPECT_EQ(CohereAsrError::invalidInput(message).message(), message);
}

TEST(CohereDecoding, Masks) {
    // The static mask has 108 slots, with positions 0 to p open and the rest at -10000; the
    // growing mask has p + 1 entries.
    const auto staticMask = Rules::selfAttentionMask(0, true);
    ASSERT_EQ(staticMask.size(), 108U);
    EXPECT_EQ(staticMask[0], 0.0F);
    for (std::size_t i = 1; i < 108; ++i) EXPECT_EQ(staticMask[i], -10000.0F) << i;
    const auto late = Rules::selfAttentionMask(107, true);
    EXPECT_EQ(std::count(late.begin(), late.end(), 0.0F), 108);
    EXPECT_EQ(Rules::selfAttentionMask(0, false), std::vector<float>{0.0F});
    EXPECT_EQ(Rules::selfAttentionMask(4, false).size(), 5U);

    // The first argument is the length and the second the open count: a negative count opens
    // nothing, and a count past the length opens all.
    const auto cross = Rules::crossAttentionMask(438, 300);
    ASSERT_EQ(cross.size(), 438U);
    EXPECT_EQ(std::count(cross.begin(), cross.begin() + 300, 0.0F), 300);
    EXPECT_EQ(std::count(cross.begin() + 300, cross.end(), -10000.0F), 138);
    EXPECT_EQ(Rules::crossAttentionMask(3, -2), std::vector<float>(3, -10000.0F));
    EXPECT_EQ(Rules::crossAttentionMask(3, 5), std::vector<float>(3, 0.0F));
}

TEST(CohereDecoding, EncoderValidFrames) {
    // The first argument is scaled by 438 / 3500 and rounded up, capped by the second argument and
    // at least 1: 1000 * 438 / 3500 = 125.14 gives 126, and 0 gives 1.
    EXPECT_EQ(Rules::encoderValidFrames(3500, 438, 3500, 438), 438);
    EXPECT_EQ(Rules::encoderValidFrames(3500, 400, 3500, 438), 400);
    EXPECT_EQ(Rules::encoderValidFrames(1, 438, 3500, 438), 1);
    EXPECT_EQ(Rules::encoderValidFrames(0, 438, 3500, 438), 1);
    EXPECT_EQ(Rules::encoderValidFrames(1000, 438, 3500, 438), 126);  // ceil(125.14)
}

TEST(CohereDecoding, RepetitionPenalty) {
    std::vector<float> scores = {4.0F, -4.0F, 1.0F};
    // Positive scores are divided by the penalty and negative ones multiplied: 4 becomes 2, and -4
    // becomes -8.
    Rules::applyRepetitionPenalty(scores, {0, 1, 0, 0, 7, -1}, 2.0F);
    EXPECT_EQ(scores, (std::vector<float>{2.0F, -8.0F, 1.0F}));  // repeats changed once, outsiders ignored
    std::vector<float> same = {4.0F, -4.0F};
    // A penalty of 1 or an empty history leaves the scores alone.
    Rules::applyRepetitionPenalty(same, {0, 1}, 1.0F);
    Rules::applyRepetitionPenalty(same, {}, 2.0F);
    EXPECT_EQ(same, (std::vector<float>{4.0F, -4.0F}));
}

TEST(CohereDecoding, NoRepeatNgram) {
    struct Case {
        std::vector<int> history;
        int n;
        std::vector<int> banned;
    };
    // A banned token's score becomes -1e9: the last n - 1 tokens are looked up among earlier
    // n-grams, and each token that followed them is banned; for {1, 2, 3, 1, 2} with n = 3, the
    // key (1, 2) was followed by 3.
    const std::vector<Case> cases = {
        {{1, 2, 3, 1, 2}, 3, {3}},
        {{1, 2, 3, 1, 2}, 2, {3}},       // key 2 follows 2 once -> 3
        {{1, 2, 1, 2, 1}, 2, {2}},
        {{13764, 7, 4, 16}, 1, {4, 7, 16}},  // n = 1 bans the history; the end token 3 stays
        {{1, 2}, 4, {}},                 // history shorter than n - 1
        {{1, 2, 3}, 0, {}},
        {{5, 5, 5}, 2, {5}},
    };
    for (const auto& c : cases) {
        std::vector<float> scores(20, 0.0F);
        Rules::applyNoRepeatNgram(scores, c.history, c.n);
        std::vector<int> banned;
        for (std::size_t i = 0; i < scores.size(); ++i) {
            if (scores[i] == -1e9F) banned.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(banned, c.banned) << "n = " << c.n;
    }
    // Ties go to the lowest index.
    EXPECT_EQ(Rules::argmax({1.0F, 3.0F, 3.0F}), 1);
    std::vector<float> wide(21, -1.0F);
    wide[17] = 5.0F;
    wide[20] = 5.0F;
    // A NaN below the maximum is passed over.
    wide[2] = std::nanf("");
    EXPECT_EQ(Rules::argmax(wide), 17);  // lowest index of the maximum, past the vector lanes
    wide[20] = 6.0F;
    EXPECT_EQ(Rules::argmax(wide), 20);  // the scalar tail
    // A NaN never hides a larger score behind it, wherever it stands.
    for (const std::size_t nanAt : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        std::vector<float> scores(24, 0.0F);
        scores[nanAt] = std::nanf("");
        scores[nanAt + 8] = 4.0F;
        EXPECT_EQ(Rules::argmax(scores), static_cast<int>(nanAt + 8)) << "NaN at " << nanAt;
    }
    // All NaN gives index 0.
    EXPECT_EQ(Rules::argmax({std::nanf(""), std::nanf("")}), 0);
}

// Chunks of up to 560000 samples start every 480000: 1040000 = 480000 + 560000 still fits two
// chunks, one more sample needs a third chunk from 960000, and empty audio is one empty range.
TEST(CohereLongAudio, ChunkPlan) {
    using R = Rules::ChunkRange;
    EXPECT_EQ(Rules::chunkPlan(560000), (std::vector<R>{{0, 560000}}));
    EXPECT_EQ(Rules::chunkPlan(560001), (std::vector<R>{{0, 560000}, {480000, 560001}}));
    EXPECT_EQ(Rules::chunkPlan(1040000), (std::vector<R>{{0, 560000}, {480000, 1040000}}));
    EXPECT_EQ(Rules::chunkPlan(1040001), (std::vector<R>{{0, 560000}, {480000, 1040000}, {960000, 1040001}}));
    EXPECT_EQ(Rules::chunkPlan(0), (std::vector<R>{{0, 0}}));
}

TEST(CohereLongAudio, MergeTokenStreams) {
    struct Case {
        std::vector<int> prefix, suffix, expected;
    };
    // With window 32 and minimum run 4, a run of at least 4 tokens that opens the suffix and
    // appears in the prefix's last 32 tokens is dropped from the suffix, and the prefix is kept
    // whole. In the fourth case the run 1, 2, 3, 4 ahead of 7, 7 leaves only 8 to append; in the
    // second case the overlap is 3, too short, so both are joined whole.
    const std::vector<Case> cases = {
        {{5, 6, 7, 8, 9}, {6, 7, 8, 9, 10, 11}, {5, 6, 7, 8, 9, 10, 11}},
        {{5, 6, 7, 8, 9}, {7, 8, 9, 10, 11}, {5, 6, 7, 8, 9, 7, 8, 9, 10, 11}},
        {{1, 2, 3, 4, 9, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 1, 2, 3, 4}, {1, 2, 3, 4, 9, 1, 2, 3, 4, 5, 1, 2, 3, 4}},
        {{1, 2, 3, 4, 7, 7}, {1, 2, 3, 4, 8}, {1, 2, 3, 4, 7, 7, 8}},
        {{1, 2, 3}, {}, {1, 2, 3}},
        {{}, {4, 5}, {4, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.expected);
    // A window of 0 joins untouched; the window limits where the run is looked for.
    EXPECT_EQ(Rules::mergeTokenStreams({1, 2, 3, 4}, {1, 2, 3, 4}, 0, 4), (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4}));
    // A window of 4 sees only 3, 4, 0, 0, which lacks the run.
    EXPECT_EQ(Rules::mergeTokenStreams({1, 2, 3, 4, 0, 0}, {1, 2, 3, 4}, 4, 4),
              (std::vector<int>{1, 2, 3, 4, 0, 0, 1, 2, 3, 4}));
}

CohereVocabulary textVocabulary() {
    // Word pieces, byte-fallback pieces, malformed ones, a special token, a piece with a line
    // break and a trailing space, a bare marker, an empty piece, and the end token 3.
    return {{10, "\xE2\x96\x81" "caf"}, {11, "<0xC3>"}, {12, "<0xA9>"}, {13, "<0xZZ>"}, {14, "<0xC3"},
            {15, "<|en|>"},              {16, "a\nb "},  {17, "\xE2\x96\x81"}, {18, ""}, {3, "eos"}};
}

TEST(CohereText, ConvertTokensToText) {
    const auto vocabulary = textVocabulary();
    struct Case {
        std::vector<int> tokens;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{10, 11, 12}, "caf\xC3\xA9"},
        {{10, 11}, "caf\xEF\xBF\xBD"},
        {{10, 11, 15, 12}, "caf\xC3\xA9"},  // a skipped token does not break a byte run
        {{13}, "<0xZZ>"},
        {{14}, "<0xC3"},
        {{4, 3}, ""},
        {{15}, ""},
        {{17, 16, 17}, "a\nb"},  // boundary marks trimmed, the line break kept
        {{18, 99}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::convertTokensToText(c.tokens, vocabulary), c.expected);
    // Hex digits may be lower case, but a sign is rejected.
    EXPECT_EQ(Rules::parseByteFallback("<0xa9>"), 0xA9);
    EXPECT_FALSE(Rules::parseByteFallback("<0x+9>"));
}

TEST(CohereText, ParseVocabulary) {
    // Keys are parsed as integers, so "+12" becomes 12 and "-3" stays, while the non-numeric key
    // "x" is skipped.
    const auto vocabulary = Rules::parseVocabulary(R"({"10":"a","11":"b","+12":"c","x":"d","-3":"e"})");
    EXPECT_EQ(vocabulary, (CohereVocabulary{{10, "a"}, {11, "b"}, {12, "c"}, {-3, "e"}}));
    // A damaged vocabulary is no missing model: its own case, and no JSON exception.
    struct Bad {
        std::string json;
        std::string description;
    };
    // Wrong shapes, broken JSON, an out-of-range number and a 5-million-character string with a
    // control character all map to invalidVocabulary.
    const Bad bad[] = {
        {R"(["a","b"])", "Invalid vocabulary: vocab.json is not an object of strings"},
        {R"({"1":2})", "Invalid vocabulary: vocab.json is not an object of strings"},
        {"3", "Invalid vocabulary: vocab.json is not an object of strings"},
        {"{", "Invalid vocabulary: vocab.json is not valid JSON ([json.exception.parse_error.101]"},
        {R"({"1": 1e999})", "Invalid vocabulary: vocab.json is not valid JSON ([json.exception.out_of_range.406]"},
        {"\"" + std::string(5'000'000, 'x') + "\x01\"", "Invalid vocabulary: vocab.json is not valid JSON ("},
    };
    for (const Bad& b : bad) {
        try {
            Rules::parseVocabulary(b.json);
            ADD_FAILURE() << b.json.substr(0, 20);
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.errorCase(), CohereAsrError::Case::invalidVocabulary);
            EXPECT_EQ(std::string(error.what()).rfind(b.description, 0), 0u) << error.what();
            // Even the huge input's message stays under 300 characters.
            EXPECT_LT(std::string(error.what()).size(), 300u);
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
