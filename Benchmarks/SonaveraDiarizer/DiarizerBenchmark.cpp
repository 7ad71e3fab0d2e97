/*
 * Google Benchmark cases for speaker diarization: a full pipeline run over one or two hours of
 * constant audio with no-op models, one embedding probe matched against 50 stored speakers, and
 * the diarization error rate over two hours of random turns. Each case builds its inputs before
 * the timed loop. The pipeline case also reads heap allocation counts around each run and the peak
 * resident set from /proc, and reports them as custom counters.
 */
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"
#include "Sonavera/Diarizer/DiarizationDER.hpp"
#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Support/DiarizerReferenceModels.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace sonavera;

// Peak resident set (VmHWM) in bytes.
double peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return 0;
}

// A run over `hours` of audio with no-op models: the pipeline's own cost.
void BM_DiarizerManagerNoOpModels(benchmark::State& state) {
    const double hours = static_cast<double>(state.range(0));
    kestovy::test::TempDirectory folder;
    kestovy::test::DiarizerReferenceModels models(folder.path(), /*noOp=*/true);
    // At 16 kHz, one hour is 3600 × 16000 = 57,600,000 floats.
    const std::vector<float> samples(static_cast<std::size_t>(hours * 3600 * 16000), 0.1f);
    // This is read after the sample buffer is filled, so the counter reports only the growth
    // beyond it.
    const double before = peakResidentBytes();
    DiarizerManager manager;
    manager.initialize(models.load());
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t start = kestovy::bench::allocationCount();
        auto result = manager.performCompleteDiarization(samples);
        allocations += kestovy::bench::allocationCount() - start;
        benchmark::DoNotOptimize(result);
    }
    // Counts 360 chunks per hour, one per 10 s of audio, so 2 hours gives 720.
    const double chunks = hours * 360;
    // kIsRate divides by elapsed seconds. Three iterations of 1 h are 10,800 s of audio, so the
    // counter gives audio seconds per wall-clock second.
    state.counters["xRealTime"] = benchmark::Counter(hours * 3600 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["allocs/chunk"] = static_cast<double>(allocations) / static_cast<double>(state.iterations()) / chunks;
    state.counters["peakRSS-over-samples-MB"] = (peakResidentBytes() - before) / 1e6;
}
// The iteration count is fixed because each iteration processes hours of audio.
BENCHMARK(BM_DiarizerManagerNoOpModels)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// Draws 256 independent standard normal values with no normalization; the probe code below
// normalizes where it needs unit length.
std::vector<float> randomUnit(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> v(256);
    for (float& x : v) x = normal(random);
    return v;
}

// Matching against 50 speakers, each with a full history. Arg 0: the probe matches one
// speaker outside the update bound (duration only); arg 1: inside it (the history and
// main embedding are updated).
void BM_AssignSpeakerAgainst50(benchmark::State& state) {
    std::mt19937 random(3);
    SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
    for (int i = 0; i < 50; ++i) {
        Speaker s(std::to_string(i + 1), std::nullopt, randomUnit(random));
        for (int k = 0; k < 50; ++k) s.rawEmbeddings.push_back(RawEmbedding(host::UUID::random(), randomUnit(random), host::Date::now()));
        manager.upsertSpeaker(s);
    }
    // A probe at cosine distance 0.7 (arg 0) or 0.2 (arg 1) from speaker 25.
    const std::vector<float> target = VDSPOperations::l2Normalize(manager.getSpeaker("25")->currentEmbedding);
    // Gram-Schmidt: the projection of `other` onto `target` is subtracted, and the rest is
    // normalized, leaving a unit vector orthogonal to `target`.
    std::vector<float> other = randomUnit(random);
    float along = 0;
    for (std::size_t i = 0; i < 256; ++i) along += other[i] * target[i];
    for (std::size_t i = 0; i < 256; ++i) other[i] -= along * target[i];
    other = VDSPOperations::l2Normalize(other);
    const float similarity = state.range(0) == 0 ? 0.3f : 0.8f;
    std::vector<float> probe(256);
    for (std::size_t i = 0; i < 256; ++i)
        probe[i] = similarity * target[i] + std::sqrt(1 - similarity * similarity) * other[i];
    for (auto _ : state) benchmark::DoNotOptimize(manager.assignSpeaker(probe, 0.5f));
    // A probe that matched no one would add a speaker, and the timings would then describe that
    // path instead.
    if (manager.speakerCount() != 50) state.SkipWithError("the probe founded a speaker");
}
BENCHMARK(BM_AssignSpeakerAgainst50)->Arg(0)->Arg(1);

// Two hours at a 10 ms step: 4 reference and 6 hypothesis speakers in 2-8 s turns.
void BM_DER2HoursAt10ms(benchmark::State& state) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> turn(2, 8);
    auto side = [&](int speakers) {
        std::vector<DERSpeakerSegment> segments;
        for (double t = 0; t < 7200;) {
            // The end is clamped so the last turn finishes at exactly 7200 s. Consecutive turns
            // may draw the same label.
            const double end = std::min(7200.0, t + turn(random));
            segments.push_back({"s" + std::to_string(random() % static_cast<unsigned>(speakers)), t, end});
            t = end;
        }
        return segments;
    };
    const auto ref = side(4);
    const auto hyp = side(6);
    // 0.01 is the 10 ms step named above.
    for (auto _ : state) benchmark::DoNotOptimize(DiarizationDER::compute(ref, hyp, 0.01, 0.25));
}
BENCHMARK(BM_DER2HoursAt10ms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
