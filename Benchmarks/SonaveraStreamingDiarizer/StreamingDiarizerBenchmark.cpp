/*
 * Times the diarizer's timeline and Sortformer engine on fixed-seed synthetic input. Three inputs
 * are used: an hour of 4-slot predictions, fed in small updates or rebuilt in one call; ten
 * minutes of noise streamed through a model that only shapes its outputs; and the cache and FIFO
 * update alone. Allocation counts are read just before and after the measured work, so setup
 * outside it is never counted. Totals are divided by one iteration's work to give per-update,
 * per-chunk and real-time figures.
 */
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/Diarizer/DiarizerTimeline.hpp"
#include "Sonavera/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "SonaveraStreamingDiarizerTests/SortformerTestModels.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace {

using namespace sonavera;

// 45000 frames × 0.08 s = 3600 s.
constexpr int hourOfFrames = 45000;  // 0.08 s frames

// Values are frame-major, 4 per frame, so value i belongs to slot i % 4. Each slot keeps its level
// until a 1-in-40 draw replaces it with a hundredth from 0.00 to 0.99, giving runs of steady
// activity. Seed 3 makes every call return the same hour.
std::vector<float> hourOfPredictions() {
    std::mt19937 random(3);
    std::vector<float> predictions(static_cast<std::size_t>(hourOfFrames) * 4);
    float level[4] = {0.1f, 0.1f, 0.1f, 0.1f};
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        if (random() % 40 == 0) level[i % 4] = static_cast<float>(random() % 100) / 100.0f;
        predictions[i] = level[i % 4];
    }
    return predictions;
}

// An hour of 4-slot frames in 6-frame updates, each with 7 tentative frames. Arg 1
// reuses one timeline (reset between hours); arg 0 makes a new one, which also pays for
// allocating the stored predictions' blocks again.
void BM_TimelineHourInSixFrameUpdates(benchmark::State& state) {
    const auto predictions = hourOfPredictions();
    std::uint64_t allocations = 0;
    std::uint64_t segments = 0;
    auto reused = std::make_unique<DiarizerTimeline>(DiarizerTimelineConfig::sortformerDefault());
    for (auto _ : state) {
        if (state.range(0) == 0) reused = std::make_unique<DiarizerTimeline>(DiarizerTimelineConfig::sortformerDefault());
        // Reset runs in both modes, so fresh and reused timelines start each hour from the same
        // call.
        reused->reset(false);
        DiarizerTimeline& timeline = *reused;
        // Taken after construction and reset, so only the updates' own allocations are counted.
        const std::uint64_t start = kestovy::bench::allocationCount();
        // Each update needs 13 frames (52 values) from at: 6 new frames, then 7 tentative ones.
        // For example, at = 0 covers frames 0–5 with 6–12 tentative, and at = 24 covers 6–11 with
        // 12–18.
        for (std::size_t at = 0; at + 13 * 4 <= predictions.size(); at += 6 * 4) {
            const auto update = timeline.addPredictions(std::span(predictions).subspan(at, 24),
                                                        std::span(predictions).subspan(at + 24, 28));
            segments += update.finalizedSegments.size() + update.tentativeSegments.size();
        }
        allocations += kestovy::bench::allocationCount() - start;
    }
    // Divides by 45000 / 6 = 7500 updates per iteration.
    const double updates = static_cast<double>(state.iterations()) * hourOfFrames / 6.0;
    state.counters["allocs/update"] = static_cast<double>(allocations) / updates;
    state.counters["segments/update"] = static_cast<double>(segments) / updates;
}
BENCHMARK(BM_TimelineHourInSixFrameUpdates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Rebuilds the whole hour in one call per iteration, on one timeline kept across iterations.
void BM_TimelineRebuildHour(benchmark::State& state) {
    const auto predictions = hourOfPredictions();
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    for (auto _ : state) benchmark::DoNotOptimize(timeline.rebuild(predictions, {}, false, true));
}
BENCHMARK(BM_TimelineRebuildHour)->Unit(benchmark::kMillisecond);

// Ten minutes streamed in 0.1 s blocks through the whole engine (mel, model layer,
// cache and FIFO update, timeline) with a model that only shapes its outputs.
void BM_SortformerNoOpStream(benchmark::State& state) {
    kestovy::test::TempDirectory folder;
    const auto config = SortformerConfig::defaultConfig();
    // The bundle written next names this backend string, tying each iteration's loaded model to
    // the scripted backend, which stays alive for the whole function.
    auto backend = test::makeSortformerBackend("sortformer-bench-noop", config, true);
    test::writeSortformerBundle(folder.path() / "noop.mlmodelc", config, {.backend = "sortformer-bench-noop"});
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0, 0.1f);
    // 600 s at 16000 samples per second: 9.6 million samples of Gaussian noise.
    std::vector<float> audio(16000 * 600);
    for (float& s : audio) s = noise(random);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A new diarizer and model load per iteration, so the wall time also covers initialization
        // and finalizing the session.
        SortformerDiarizer diarizer(config);
        diarizer.initialize(SortformerModels::load(config, folder.path() / "noop.mlmodelc"));
        // 1600 samples = 0.1 s, and 9.6 million / 1600 = 6000 full blocks, so the last subspan
        // stays in range.
        for (std::size_t at = 0; at < audio.size(); at += 1600) diarizer.process(std::span(audio).subspan(at, 1600), std::nullopt);
        diarizer.finalizeSession();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // 600 / 0.48 = 1250 chunks per iteration.
    const double chunks = static_cast<double>(state.iterations()) * 600 / 0.48;
    // kIsRate divides audio seconds by elapsed seconds: 1800 audio seconds over 3 s of run time
    // reads as 600.
    state.counters["xRealTime"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["ms/chunk"] = seconds * 1000 / chunks;
}
BENCHMARK(BM_SortformerNoOpStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// The cache and FIFO update alone over a long stream: allocations once warm.
void BM_SortformerStateUpdateSteadyState(benchmark::State& state) {
    const auto config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState streaming(config);
    StreamingUpdateResult result;
    std::mt19937 random(9);
    std::uniform_real_distribution<float> uniform(0, 1);
    std::vector<float> chunk(14 * 512);
    for (float& v : chunk) v = uniform(random);
    std::vector<float> preds((188 + 40 + 14) * 4);
    for (float& v : preds) v = uniform(random);
    const auto update = [&] {
        // Rows follow the state's current cache and FIFO lengths plus the chunk's 14. The slice
        // taken from the 242-row preds therefore grows with the state.
        const std::size_t rows = static_cast<std::size_t>(streaming.spkcacheLength + streaming.fifoLength + 14);
        updater.streamingUpdate(streaming, chunk, std::span(preds).first(rows * 4), 1, 7, result);
    };
    for (int i = 0; i < 400; ++i) update();  // warm: every buffer at its regular size
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t start = kestovy::bench::allocationCount();
        update();
        allocations += kestovy::bench::allocationCount() - start;
    }
    state.counters["allocs/chunk"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SortformerStateUpdateSteadyState)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main(), which runs every benchmark registered in the program.
BENCHMARK_MAIN();
