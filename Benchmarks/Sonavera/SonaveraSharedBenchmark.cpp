/*
 * Measures two shared text helpers at the sizes the recogniser feeds them: the token filter over
 * top-k candidates drawn from a synthetic 8,192-piece vocabulary, and the edit distance on short
 * ASCII words, longer ASCII terms, multi-byte strings and pre-split element lists. Every benchmark
 * reads the shared allocation counter right before its loop and reports heap allocations per call
 * through countAllocations, so a change that starts allocating shows up beside the time.
 */
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/Shared/StringUtils.hpp"
#include "Sonavera/Shared/TokenLanguageFilter.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Averages the allocations counted since `before` over the run's iterations.
void countAllocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs/call"] = benchmark::Counter(
        static_cast<double>(kestovy::bench::allocationCount() - before) / static_cast<double>(state.iterations()));
}

// A sentence-piece vocabulary of 8,192 pieces, as the TDT models have: mostly Latin
// word pieces with the boundary marker, some Cyrillic, some punctuation.
const std::unordered_map<int, std::string>& vocabulary() {
    // Built once on first use and shared; the generator's fixed seed 7 gives the same pieces on
    // every run.
    static const std::unordered_map<int, std::string> pieces = [] {
        std::unordered_map<int, std::string> map;
        std::mt19937 random(7);
        const std::string latin = "abcdefghijklmnopqrstuvwxyz";
        const std::vector<std::string> cyrillic = {"\xD0\xB0", "\xD0\xB1", "\xD0\xB2", "\xD0\xB3", "\xD0\xB4",
                                                   "\xD0\xB5", "\xD0\xBF", "\xD1\x80", "\xD0\xB8"};
        for (int id = 0; id < 8192; ++id) {
            // Ids divisible by 3 start with a fixed three-byte prefix. Ids with id % 4 == 1 get 1
            // to 6 elements drawn from the nine multi-byte strings; all others get 1 to 6 ASCII
            // letters. Id 401 has 401 % 4 == 1 and 401 % 3 == 2, so it gets multi-byte elements
            // and no prefix.
            std::string piece = id % 3 == 0 ? "\xE2\x96\x81" : "";
            const int length = 1 + static_cast<int>(random() % 6);
            for (int k = 0; k < length; ++k) {
                piece += id % 4 == 1 ? cyrillic[random() % cyrillic.size()] : std::string(1, latin[random() % 26]);
            }
            map.emplace(id, piece);
        }
        return map;
    }();
    return pieces;
}

// One call per emitted token with the decoder's top-k candidates (k = 5, 10, 20).
void BM_FilterTopK(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0));
    std::vector<int> ids(k);
    std::vector<float> logits(k);
    for (std::size_t i = 0; i < k; ++i) {
        // The ids 4, 8, 12 and so on are multiples of 4, so they come from the ASCII-letter
        // branch; logits fall by one per rank from 10.
        ids[i] = static_cast<int>(i * 4 + 4);  // Latin pieces first, a Cyrillic one further down
        logits[i] = 10.0f - static_cast<float>(i);
    }
    // The last candidate becomes id 401, from the multi-byte branch, and keeps the lowest logit:
    // for k = 5 the ids are 4, 8, 12, 16, 401 with logits 10 down to 6. k must be at least 1 for
    // this index.
    ids[k - 1] = 4 * 100 + 1;
    const auto& vocab = vocabulary();
    const std::uint64_t before = kestovy::bench::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sonavera::TokenLanguageFilter::filterTopK(ids, logits, vocab, sonavera::Script::cyrillic));
    }
    countAllocations(state, before);
}
BENCHMARK(BM_FilterTopK)->Arg(5)->Arg(10)->Arg(20);

// Custom-vocabulary matching compares recognised words with terms of a few to a few
// dozen characters.
void BM_EditDistanceASCIIWords(benchmark::State& state) {
    // Two seven-character words that share a four-letter prefix.
    const std::string a = "kestovy", b = "kestrel";
    const std::uint64_t before = kestovy::bench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(sonavera::StringUtils::levenshteinDistance(a, b));
    countAllocations(state, before);
}
BENCHMARK(BM_EditDistanceASCIIWords);

void BM_EditDistanceASCIITerms(benchmark::State& state) {
    const std::string a = "speaker diarization pipeline", b = "speech recognition pipelines";
    const std::uint64_t before = kestovy::bench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(sonavera::StringUtils::levenshteinDistance(a, b));
    countAllocations(state, before);
}
BENCHMARK(BM_EditDistanceASCIITerms);

void BM_EditDistanceUnicodeWords(benchmark::State& state) {
    // Both strings are 12 bytes long and contain bytes above 0x7F, in different positions.
    const std::string a = "caf\xC3\xA9 cr\xC3\xA8me", b = "cafe\xCC\x81 creme";
    const std::uint64_t before = kestovy::bench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(sonavera::StringUtils::levenshteinDistance(a, b));
    countAllocations(state, before);
}
BENCHMARK(BM_EditDistanceUnicodeWords);

// The element form the BK-tree uses on pre-split characters.
void BM_EditDistanceCharacterLists(benchmark::State& state) {
    // Four elements against three, each a three-byte string, passed as element lists rather than
    // as one byte string.
    const std::vector<std::string> a = {"\xE6\x9D\xB1", "\xE4\xBA\xAC", "\xE9\x83\xBD", "\xE5\xBA\x81"};
    const std::vector<std::string> b = {"\xE4\xBA\xAC", "\xE9\x83\xBD", "\xE5\xBA\x9C"};
    const std::uint64_t before = kestovy::bench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(sonavera::StringUtils::levenshteinDistance(a, b));
    countAllocations(state, before);
}
BENCHMARK(BM_EditDistanceCharacterLists);

}  // namespace

BENCHMARK_MAIN();
