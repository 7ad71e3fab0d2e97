#include "Host/Text/Text.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// About 100 KB of Japanese mixed with emoji sequences, flags and combining marks:
// the shape of a long transcript.
const std::string& mixedText() {
    static const std::string text = [] {
        const std::string pieces[] = {
            "今日の会議では来期の予算について話し合いました。",
            "\U0001F468\u200D\U0001F469\u200D\U0001F467 ",
            "\U0001F1EF\U0001F1F5\U0001F44D\U0001F3FD ",
            "カ\u3099ーデン・パーティー、",
            "OK, let's move on. ",
        };
        std::string out;
        for (std::size_t i = 0; out.size() < 100 * 1024; ++i) out += pieces[i % std::size(pieces)];
        return out;
    }();
    return text;
}

void BM_GraphemeCount(benchmark::State& state) {
    const std::string& text = mixedText();
    for (auto _ : state) benchmark::DoNotOptimize(host::Text::graphemeCount(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["graphemes"] = static_cast<double>(host::Text::graphemeCount(text));
}
BENCHMARK(BM_GraphemeCount);

// Reference in the same process: decoding the same bytes into scalars, the least any
// character count must do.
void BM_ScalarDecodeReference(benchmark::State& state) {
    const std::string& text = mixedText();
    for (auto _ : state) benchmark::DoNotOptimize(host::Text::scalars(text).size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScalarDecodeReference);

// Many short texts: the per-call cost, dominated by iterator reuse.
void BM_GraphemePrefixShort(benchmark::State& state) {
    const std::string text = "会議メモ \U0001F1EF\U0001F1F5 notes";
    for (auto _ : state) benchmark::DoNotOptimize(host::Text::graphemePrefix(text, 6));
}
BENCHMARK(BM_GraphemePrefixShort);

}  // namespace

BENCHMARK_MAIN();
