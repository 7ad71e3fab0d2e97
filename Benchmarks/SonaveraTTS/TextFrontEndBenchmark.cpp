/*
 * Times the text front end on synthetic input: Mandarin grapheme-to-phoneme conversion, number
 * normalisation, HMM segmentation and SSML processing. A small seeded generator builds the pinyin
 * dictionary, the HMM tables and the Chinese text, so every run sees the same data. Each benchmark
 * builds its input once outside the timed loop and times only the call under test.
 */
#include "Sonavera/TTS/SSML/SSMLProcessor.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Host/Text/Text.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace sonavera;

// Deterministic so runs compare.
class Random {
public:
    // A 64-bit linear congruential step; the upper 31 bits of the state are returned because the
    // low bits of such a generator repeat with short periods.
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // Reduces by modulo, so n must be non-zero.
    std::size_t below(std::size_t n) { return next() % n; }

private:
    std::uint64_t state_ = 0x6732703139;
};

std::string character(char32_t scalar) {
    std::string out;
    host::Text::appendUTF8(out, scalar);
    return out;
}

// 20,000 single readings (every tenth polyphonic), 100,000 two- to four-character phrases.
MandarinPinyinDict dictionary() {
    // Readings cycle through ten syllables, so character i gets syllables[i % 10], and every tenth
    // one also gets syllables[(i + 3) % 10]; for example, i = 0 reads zhōng and hǎo.
    static const std::vector<std::string> syllables{"zhōng", "guó", "rén", "hǎo", "nǐ", "shì", "bù", "yī", "le", "de"};
    Random random;
    std::unordered_map<std::uint32_t, std::vector<std::string>> singles;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        std::vector<std::string> readings{syllables[i % syllables.size()]};
        if (i % 10 == 0) readings.push_back(syllables[(i + 3) % syllables.size()]);
        singles[0x4E00 + i] = readings;
    }
    std::unordered_map<std::string, std::vector<std::string>> phrases;
    // A repeated key overwrites the earlier entry, so the loop runs until 100,000 distinct phrases
    // exist; phrase characters come from the first 3,000 code points after U+4E00.
    while (phrases.size() < 100000) {
        const std::size_t length = 2 + random.below(3);
        std::string key;
        std::vector<std::string> readings;
        for (std::size_t k = 0; k < length; ++k) {
            key += character(0x4E00 + static_cast<char32_t>(random.below(3000)));
            readings.push_back(syllables[random.below(syllables.size())]);
        }
        phrases[key] = readings;
    }
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

MandarinJiebaHmm hmm() {
    MandarinJiebaHmmTables tables;
    // The huge negative log-probability rules a state out: only states 0 and 3 can start, and each
    // row of trans allows exactly two next states.
    tables.start = {-0.26, -3.14e100, -3.14e100, -1.46};
    tables.trans = {{{-3.14e100, -0.92, -0.51, -3.14e100},
                     {-3.14e100, -1.26, -0.33, -3.14e100},
                     {-0.72, -3.14e100, -3.14e100, -0.67},
                     {-0.9, -3.14e100, -3.14e100, -0.52}}};
    Random random;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        // Emission log-probabilities fall between -1.0 and -10.99 in steps of 0.01.
        auto value = [&] { return -1.0 - static_cast<double>(random.below(1000)) / 100.0; };
        tables.emit[character(0x4E00 + i)] = {value(), value(), value(), value()};
    }
    return MandarinJiebaHmm{std::move(tables)};
}

std::string chineseText(std::size_t characters, bool withPunctuationAndNumbers) {
    Random random;
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) {
        const std::size_t kind = random.below(100);
        // About 5% of draws give a full-width comma and 2% a date; the rest are characters from
        // the first 6,000 after U+4E00, all inside the 20,000 that the dictionary and the HMM
        // cover.
        if (withPunctuationAndNumbers && kind < 5) {
            text += "，";
        } else if (withPunctuationAndNumbers && kind < 7) {
            text += "2024年3月5日";
            // Together with the loop's own increment, the date advances the count by ten.
            i += 9;
        } else {
            text += character(0x4E00 + static_cast<char32_t>(random.below(6000)));
        }
    }
    return text;
}

void BM_MandarinG2P(benchmark::State& state) {
    const MandarinG2P g2p(dictionary(), hmm(), nullptr);
    const std::string text = chineseText(10000, true);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
}
BENCHMARK(BM_MandarinG2P)->Unit(benchmark::kMillisecond);

void BM_NumberNormalizer(benchmark::State& state) {
    std::string text;
    Random random;
    // Whole sentences are appended until the text reaches 10,000 graphemes, so it ends a little
    // past that.
    while (host::Text::graphemeCount(text) < 10000) {
        text += "会议在";
        text += std::to_string(2000 + random.below(30));
        text += "年";
        text += std::to_string(1 + random.below(12));
        text += "月举行，预算";
        text += std::to_string(random.below(1000000));
        text += "元，增长";
        text += std::to_string(random.below(100));
        text += ".5%。";
    }
    for (auto _ : state) benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(text));
}
BENCHMARK(BM_NumberNormalizer)->Unit(benchmark::kMillisecond);

void BM_JiebaViterbi(benchmark::State& state) {
    const MandarinJiebaHmm segmenter = hmm();
    const std::string text = chineseText(10000, false);
    for (auto _ : state) benchmark::DoNotOptimize(segmenter.segment(text));
}
BENCHMARK(BM_JiebaViterbi)->Unit(benchmark::kMillisecond);

void BM_SSML(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += "The meeting on <say-as interpret-as=\"date\">3/15/2024</say-as> covered the budget for the next "
                "quarter and <phoneme ph=\"t ə m ɑ t oʊ\">tomato</phoneme> sales. ";
    }
    for (auto _ : state) benchmark::DoNotOptimize(SSMLProcessor::process(text));
}
BENCHMARK(BM_SSML)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
