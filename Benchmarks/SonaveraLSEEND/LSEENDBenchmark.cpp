#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "SonaveraStreamingDiarizerTests/LSEENDTestModels.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace sonavera;

// 16 kHz, 100 ms steps of one output frame (10 feature frames of 10 ms).
LSEENDMetadata stepMetadata() {
    auto m = test::smallLSEENDMetadata();
    m.sampleRate = 16000;
    m.hopLength = 160;
    m.winLength = 400;
    m.chunkSize = 1;
    return m;
}

// An hour streamed in 100 ms blocks through the diarizer with a no-op network: the
// features, windows, input filling and timeline. Reports the real-time factor and heap
// allocations per window.
void BM_LSEENDHourIn100msStepsNoOpModel(benchmark::State& state) {
    kestovy::test::TempDirectory directory;
    const auto m = stepMetadata();
    auto backend = test::makeLSEENDBackend("lseend-bench-noop", m, true);
    test::writeLSEENDBundle(directory / "m.mlmodelc", "lseend-bench-noop", m);
    auto model = std::make_shared<LSEENDModel>(directory / "m.mlmodelc", host::ml::ComputeUnits::cpuOnly);
    LSEENDDiarizer diarizer(model);
    std::vector<float> block(1600);
    std::mt19937 random(4);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (auto& sample : block) sample = noise(random);
    constexpr int blocks = 36000;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        diarizer.reset();
        const std::uint64_t start = kestovy::bench::allocationCount();
        for (int i = 0; i < blocks; ++i) benchmark::DoNotOptimize(diarizer.process(block, std::nullopt));
        allocations += kestovy::bench::allocationCount() - start;
    }
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * 3600.0,
                                                      benchmark::Counter::kIsRate);
    state.counters["allocs/window"] = static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * blocks);
}
BENCHMARK(BM_LSEENDHourIn100msStepsNoOpModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
