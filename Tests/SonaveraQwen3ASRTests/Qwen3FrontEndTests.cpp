// Languages and errors, prompts, token text, rotary tables and the Whisper-style mel.

#include "Sonavera/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3RoPE.hpp"
#include "Sonavera/ASR/Qwen3/WhisperMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Language = Qwen3AsrConfig::Language;

// languageFrom matches a code or an English name in any letter case. A region suffix, a trailing
// space, an empty string or an unknown name all give nullopt.
TEST(Qwen3LanguageTest, LenientLookupByCodeOrNameOnly) {
    const struct {
        const char* text;
        std::optional<Language> expected;
    } cases[] = {
        {"zh", Language::chinese},        {"ZH", Language::chinese},       {"Chinese", Language::chinese},
        {"CHINESE", Language::chinese},   {"fil", Language::filipino},     {"filipino", Language::filipino},
        {"yue", Language::cantonese},     {"Cantonese", Language::cantonese}, {"mk", Language::macedonian},
        {"zh-CN", std::nullopt},          {"English ", std::nullopt},      {"", std::nullopt},
        {"Klingon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Qwen3AsrConfig::languageFrom(c.text), c.expected) << '"' << c.text << '"';
    // languageFromRawValue matches codes exactly, so it refuses the upper-case code that
    // languageFrom accepts.
    EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("ZH"), std::nullopt);
    // Every case finds itself back from its own code and name.
    for (const Language language : Qwen3AsrConfig::allLanguages()) {
        EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue(Qwen3AsrConfig::rawValue(language)), language);
        EXPECT_EQ(Qwen3AsrConfig::languageFrom(Qwen3AsrConfig::englishName(language)), language);
    }
}

TEST(Qwen3LanguageTest, InstructionsNameTheLanguageBetweenTheFixedWords) {
    using Ids = std::vector<std::int32_t>;
    // Copies the span into a vector so EXPECT_EQ can compare whole sequences.
    const auto of = [](Language language) {
        const auto span = Qwen3AsrConfig::taskTokens(language);
        return Ids(span.begin(), span.end());
    };
    // Each instruction is the same five ids, then the language's own ids, then the same two
    // closing ids. The language part is one id for English and Romanian and two for Cantonese and
    // Macedonian.
    EXPECT_EQ(of(Language::english), (Ids{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    EXPECT_EQ(of(Language::cantonese), (Ids{3246, 56541, 279, 7461, 311, 56782, 26730, 1467, 13}));
    EXPECT_EQ(of(Language::macedonian), (Ids{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
    EXPECT_EQ(of(Language::romanian), (Ids{3246, 56541, 279, 7461, 311, 56949, 1467, 13}));
}

TEST(Qwen3LanguageTest, ErrorDescriptions) {
    EXPECT_STREQ(Qwen3AsrError::invalidVocabulary().what(), "Invalid vocabulary file");
    EXPECT_STREQ(Qwen3AsrError::modelNotFound("vocab.json").what(), "Qwen3-ASR model not found: vocab.json");
    EXPECT_STREQ(Qwen3AsrError::encoderFailed("x").what(), "Audio encoder failed: x");
    EXPECT_STREQ(Qwen3AsrError::decoderFailed("x").what(), "Decoder failed: x");
    EXPECT_STREQ(Qwen3AsrError::generationFailed("x").what(), "Generation failed: x");
}

TEST(Qwen3PromptTest, ChatTurnsAroundTheAudioPlaceholders) {
    using Ids = std::vector<std::int32_t>;
    // Nine ids come before the audio, one placeholder id per feature, and six after, so 13
    // features give 28 ids.
    Ids expected = {151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
    expected.insert(expected.end(), 13, 151676);
    expected.insert(expected.end(), {151670, 151645, 198, 151644, 77091, 198});
    EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(13, std::nullopt), expected);

    Ids english = expected;
    // A language inserts its eight-id instruction after the first three ids.
    english.insert(english.begin() + 3, {3246, 56541, 279, 7461, 311, 6364, 1467, 13});
    EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(13, Language::english), english);
    // With no features, 9 + 6 = 15 ids remain; Cantonese's nine-id instruction raises that to 24.
    EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(0, std::nullopt).size(), 15U);
    EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(0, Language::cantonese).size(), 24U);
}

TEST(Qwen3TokenTextTest, ByteLevelPiecesBecomeText) {
    const TokenVocabulary vocabulary = {
        {10, "language"}, {11, "\xC4\xA0" "English"},  // "ĠEnglish"
        {20, "Hello"}, {21, "\xC4\xA0" "world"}, {22, "\xC4\x8A"},  // "Ċ": a line break
        {30, "\xC3\xA6\xC2\xB1"}, {31, "\xC3\xA5"}, {32, "ok"},   // bytes E6 B1 / E5: not UTF-8 together
        {40, "\xC3\xA6\xC2\xB1\xC4\xAB"},                        // E6 B1 89 ("ī" is 0x89): "汉"
    };
    // Id 151704 ends the preamble: everything before the first one is dropped. Later ones add no
    // text, just like ids missing from the vocabulary.
    const struct {
        std::vector<std::int32_t> tokens;
        const char* expected;
    } cases[] = {
        {{10, 11, 151704, 20, 21}, "Hello world"},    // the language tag is dropped
        {{20, 21, 22}, "Hello world"},                // no tag: everything kept, trimmed
        {{10, 151704, 20, 151704, 21}, "Hello world"}, // only up to the first tag
        {{20, 999, 21}, "Hello world"},               // unknown ids skipped
        {{40, 21}, "\xE6\xB1\x89 world"},
        {{30, 21, 31, 32}, "worldok"},                // invalid UTF-8: the pieces' ASCII characters, "Ġ" gone too
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Qwen3AsrManager::decodeTokens(c.tokens, vocabulary), c.expected);
}

TEST(Qwen3TokenTextTest, ByteTableIsTheInverseOfTheByteLevelAlphabet) {
    // Walks code points 0 to 399. Each code point bpeByte maps must give a byte no other one
    // gives, and exactly 256 must map, so every byte value is reached once.
    int mapped = 0;
    std::vector<bool> seen(256, false);
    for (char32_t c = 0; c < 400; ++c) {
        if (const auto byte = Qwen3AsrManager::bpeByte(c)) {
            ++mapped;
            EXPECT_FALSE(seen[*byte]);
            seen[*byte] = true;
        }
    }
    EXPECT_EQ(mapped, 256);
    // 'A' maps to its own value, while space has no entry of its own and comes back only from code
    // point 288.
    EXPECT_EQ(Qwen3AsrManager::bpeByte(U'A'), 'A');
    EXPECT_EQ(Qwen3AsrManager::bpeByte(256), 0);
    EXPECT_EQ(Qwen3AsrManager::bpeByte(288), ' ');   // Ġ
    EXPECT_EQ(Qwen3AsrManager::bpeByte(323), 173);
    EXPECT_EQ(Qwen3AsrManager::bpeByte(U' '), std::nullopt);
}

TEST(Qwen3RoPETest, TableRowsAndComputedRowsAgree) {
    const Qwen3RoPE rope;
    // Position 0 gives angle 0 everywhere, so cos is 1 and sin is 0 across all 128 entries.
    const auto [cos0, sin0] = rope.compute(0);
    EXPECT_EQ(cos0, std::vector<float>(128, 1.0F));
    EXPECT_EQ(sin0, std::vector<float>(128, 0.0F));

    for (const int p : {1, 300, 511, 512, 900}) {
        const auto [c, s] = rope.compute(p);
        // Each row holds 64 angles repeated in its second half. Entry j uses angle p ×
        // 1e6^(-2j/128), so j = 0 turns by p radians and j = 32 by p/1000.
        for (int j = 0; j < 64; ++j) {
            const double angle = static_cast<double>(p) * std::pow(1e6, -2.0 * j / 128.0);
            ASSERT_EQ(c[j], c[j + 64]);
            ASSERT_EQ(s[j], s[j + 64]);
            ASSERT_NEAR(c[j], std::cos(angle), 2e-4) << p << ' ' << j;
            ASSERT_NEAR(s[j], std::sin(angle), 2e-4) << p << ' ' << j;
        }
    }

    // A range leaving the tables is computed whole and agrees with the table rows.
    const auto [cosRange, sinRange] = rope.computeRange(500, 20);
    // Rows are laid out one after another, 128 floats each, so 20 positions give 2560 values. Row
    // i must equal compute(500 + i) exactly.
    ASSERT_EQ(cosRange.size(), 20U * 128);
    for (int i = 0; i < 20; ++i) {
        const auto [c, s] = rope.compute(500 + i);
        EXPECT_EQ(std::vector<float>(cosRange.begin() + i * 128, cosRange.begin() + (i + 1) * 128), c) << i;
        EXPECT_EQ(std::vector<float>(sinRange.begin() + i * 128, sinRange.begin() + (i + 1) * 128), s) << i;
    }
    std::vector<float> cosRow(128), sinRow(128);
    // fill writes one row into caller buffers that must each hold 128 floats, and its result must
    // equal compute bit for bit.
    rope.fill(512, cosRow.data(), sinRow.data());
    EXPECT_EQ(cosRow, rope.compute(512).first);
    // A count of zero gives two empty vectors.
    const auto empty = rope.computeRange(0, 0);
    EXPECT_TRUE(empty.first.empty() && empty.second.empty());
}

TEST(WhisperMelTest, FramesFollowTheAudioLength) {
    WhisperMelSpectrogram mel;
    const struct {
        std::size_t samples;
        std::size_t frames;
    } cases[] = {{0, 0}, {159, 0}, {160, 1}, {16000, 100}, {16159, 100}, {480000, 3000}};
    for (const auto& c : cases) {
        const auto rows = mel.compute(std::vector<float>(c.samples, 0.25F));
        if (c.frames == 0) {
            EXPECT_TRUE(rows.empty()) << c.samples;
            continue;
        }
        ASSERT_EQ(rows.size(), 128U) << c.samples;
        for (const auto& row : rows) ASSERT_EQ(row.size(), c.frames) << c.samples;
    }
    // In silence every power is below 1e-10, so each log is -10 and the loudest is -10. The floor
    // 8 below it changes nothing, and (-10 + 4) / 4 = -1.5.
    for (const auto& row : mel.compute(std::vector<float>(3200, 0.0F)))
        for (const float value : row) ASSERT_EQ(value, -1.5F);
}

// The whole front end in double precision, straight from its definition.
std::vector<std::vector<double>> referenceMel(const std::vector<float>& audio) {
    const std::size_t frames = audio.size() / 160;
    const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    // 130 edges evenly spaced on the mel scale from 0 to 8000 Hz bound 128 overlapping triangles.
    // Filter m rises from edges[m], peaks at edges[m+1] and falls to edges[m+2].
    std::vector<double> edges(130);
    for (int i = 0; i < 130; ++i) edges[i] = hz(mel(8000.0) * i / 129.0);
    std::vector<std::vector<double>> out(128, std::vector<double>(frames));
    double loudest = -INFINITY;
    for (std::size_t t = 0; t < frames; ++t) {
        // A 400-sample Hann window gives 201 bins, 0 to 200, spaced 16000 / 400 = 40 Hz apart,
        // which is the f = 40k used below.
        std::vector<double> power(201);
        for (int k = 0; k < 201; ++k) {
            double re = 0, im = 0;
            for (std::size_t i = 0; i < 400; ++i) {
                const std::size_t s = t * 160 + i;
                // Samples past the end count as zero, so the last frames see only part of their
                // window.
                if (s >= audio.size()) break;
                const double x = audio[s] * 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / 400.0));
                re += x * std::cos(-2.0 * std::numbers::pi * k * i / 400.0);
                im += x * std::sin(-2.0 * std::numbers::pi * k * i / 400.0);
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < 128; ++m) {
            double sum = 0;
            for (int k = 0; k < 201; ++k) {
                const double f = 40.0 * k;
                const double w = std::max(0.0, std::min((f - edges[m]) / (edges[m + 1] - edges[m]),
                                                        (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1])));
                // Scaling each triangle by 2 / its width in Hz gives every filter the same area.
                sum += w * 2.0 / (edges[m + 2] - edges[m]) * power[k];
            }
            // The floor of 1e-10 caps the lowest log at -10.
            out[m][t] = std::log10(std::max(sum, 1e-10));
            loudest = std::max(loudest, out[m][t]);
        }
    }
    // Values more than 8 below the loudest in the clip are raised to that level, then mapped by (v
    // + 4) / 4.
    for (auto& row : out)
        for (double& v : row) v = (std::max(v, loudest - 8.0) + 4.0) / 4.0;
    return out;
}

TEST(WhisperMelTest, ToneMatchesADoublePrecisionReferenceAndRepeats) {
    // Frame t covers samples 160t to 160t+399, so frames 23 and 24 reach past sample 3999 and
    // depend on zero filling.
    std::vector<float> tone(4000);  // 25 frames, the last ones running past the end
    // A 1000 Hz tone falls exactly on bin 25 of the 40 Hz grid.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 16000.0));
    WhisperMelSpectrogram mel;
    const auto rows = mel.compute(tone);
    const auto reference = referenceMel(tone);
    ASSERT_EQ(rows.size(), 128U);
    for (std::size_t m = 0; m < 128; ++m)
        for (std::size_t t = 0; t < 25; ++t) ASSERT_NEAR(rows[m][t], reference[m][t], 1e-4) << m << ' ' << t;
    // A second call on the same object gives identical rows, so nothing left over from the first
    // call changes the result.
    EXPECT_EQ(mel.compute(tone), rows);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
