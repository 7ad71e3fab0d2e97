/*
 * Times the voice detector's own work on an hour of 16 kHz audio. The first benchmark streams
 * chunks through a no-op network and counts heap allocations; the second segments a precomputed
 * hour of chunk results. The chunk benchmark feeds each chunk's output state into the next call,
 * starting from the initial state every iteration.
 */
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/VAD/VadManager.hpp"
#include "SonaveraVADTests/VadTestModels.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace sonavera;

// 3,600 s × 16,000 Hz = 57,600,000 samples.
constexpr std::size_t hourOfSamples = 3600 * 16000;

// An hour of audio through the detector, chunk by chunk with carried state as streaming
// callers do, over a no-op network: the detector's own cost per chunk. Reports the
// real-time factor and heap allocations per chunk.
void BM_VadHourOfChunksNoOpModel(benchmark::State& state) {
    kestovy::test::TempDirectory directory;
    auto backend = test::makeVadBackend("vad-bench-noop", {}, {}, true);
    test::writeVadBundle(directory / "vad.mlmodelc", "vad-bench-noop");
    VadManager detector({}, host::ml::Model::load(directory / "vad.mlmodelc"));
    std::vector<float> audio(hourOfSamples);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (auto& sample : audio) sample = noise(random);
    // Integer division drops any trailing partial chunk.
    const std::size_t chunks = hourOfSamples / VadManager::chunkSize;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        VadState carried = VadState::initial();
        // Only the chunk loop is counted, not the setup of the carried state.
        const std::uint64_t start = kestovy::bench::allocationCount();
        for (std::size_t k = 0; k < chunks; ++k) {
            auto result = detector.processChunk(std::span(audio).subspan(k * VadManager::chunkSize, VadManager::chunkSize),
                                                carried);
            carried = std::move(result.outputState);
        }
        allocations += kestovy::bench::allocationCount() - start;
    }
    const double seconds = static_cast<double>(state.iterations()) * 3600.0;
    // As a rate, the counter divides audio seconds by elapsed time, giving seconds of audio per
    // second.
    state.counters["realtime_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    state.counters["allocs/chunk"] = static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * chunks);
}
BENCHMARK(BM_VadHourOfChunksNoOpModel)->Unit(benchmark::kMillisecond);

// Segmentation of an hour of chunk results (about 14,000 probabilities).
void BM_VadSegmentHourOfResults(benchmark::State& state) {
    // Only segmentSpeech is called on this detector, and it is given an empty model pointer.
    VadManager detector({}, std::shared_ptr<host::ml::Model>{});
    const std::size_t chunks = hourOfSamples / VadManager::chunkSize;
    std::vector<VadResult> results(chunks);
    std::mt19937 random(9);
    bool speaking = false;
    for (auto& result : results) {
        // Speech toggles with a chance of 1/8 per chunk, so runs average eight chunks.
        if (random() % 8 == 0) speaking = !speaking;
        result.probability = speaking ? 0.9f : 0.1f;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(detector.segmentSpeech(results, static_cast<std::int64_t>(hourOfSamples)));
    }
}
BENCHMARK(BM_VadSegmentHourOfResults)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
