// The whole-recording pipeline's own cost: an hour of audio through scripted networks
// that only hand back fixed outputs (no libtorch is loaded, so its memory does not count).
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "SonaveraOfflineModelTests/ScriptedOfflineModels.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

// Reads the process's peak resident set (VmHWM) from /proc. The kernel reports it in kB, so it is
// scaled to bytes here. Returns 0 when the file or the line is missing, as it is off Linux.
double peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return 0;
}

// Fixed outputs: local speaker 0 in the first half of every window, speaker 1 in the
// second; the embedding tells the halves apart, so clustering finds two speakers.
void noOpNetworks(test::ScriptedOfflineModels& models) {
    // Input 0's first dimension is the window count, so the output fits however many windows
    // arrive in one call.
    models.segmentation = [](host::ml::BackendPrediction& p) {
        const std::int64_t windows = p.inputs[0]->shape()[0];
        auto out = MultiArray::make({windows, 589, 7}, MultiArrayDataType::float32);
        float* scores = out->data<float>();
        for (std::int64_t i = 0; i < windows * 589; ++i) {
            for (int c = 0; c < 7; ++c) scores[i * 7 + c] = -9.0f;
            // i counts frames across all windows, and i % 589 is the frame within its window.
            // Frames 0–293 raise column 1 and frames 294–588 raise column 2, while every other
            // column stays at -9.
            scores[i * 7 + ((i % 589) < 294 ? 1 : 2)] = 0.0f;
        }
        p.outputs[0] = out;
    };
    // It is static so the captureless lambda below can name it. Every fbank call hands back this
    // one array.
    static const auto features = MultiArray::make({1, 998, 80}, MultiArrayDataType::float32);
    models.fbank = [](host::ml::BackendPrediction& p) { p.outputs[0] = features; };
    models.embedding = [](host::ml::BackendPrediction& p) {
        auto out = MultiArray::make({1, 256}, MultiArrayDataType::float32);
        // Builds a one-hot row: column 0 when the first value of input 1 is positive, otherwise
        // column 1.
        out->data<float>()[p.inputs[1]->data<float>()[0] > 0 ? 0 : 1] = 1.0f;
        p.outputs[0] = out;
    };
}

void BM_OfflineDiarizerNoOpNetworks(benchmark::State& state) {
    const double hours = static_cast<double>(state.range(0));
    kestovy::test::TempDirectory folder;
    test::ScriptedOfflineModels models(folder.path(), "offline-bench");
    noOpNetworks(models);
    // One hour is 3600 × 16000 = 57,600,000 samples. They are made before the baseline reading, so
    // their memory stays out of the peak counter.
    const std::vector<float> samples(static_cast<std::size_t>(hours * 3600 * 16000), 0.1f);
    const ArrayAudioSampleSource source(samples);
    const double before = peakResidentBytes();
    OfflineDiarizerManager manager;
    manager.initialize(models.load());
    std::uint64_t allocations = 0;
    std::size_t speakers = 0;
    for (auto _ : state) {
        const std::uint64_t start = kestovy::bench::allocationCount();
        auto result = manager.process(source, 0);
        allocations += kestovy::bench::allocationCount() - start;
        speakers = result.speakerDatabase->size();
        benchmark::DoNotOptimize(result);
    }
    // There is one window per 2 s of audio, which gives 1,800 for an hour.
    const double windows = hours * 3600 / 2;
    // kIsRate divides the audio seconds processed by the elapsed time, which gives the multiple of
    // real time.
    state.counters["xRealTime"] =
        benchmark::Counter(hours * 3600 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/window"] = static_cast<double>(allocations) / static_cast<double>(state.iterations()) / windows;
    // VmHWM only rises, so this is how far the peak grew during initialize and both processing
    // passes.
    state.counters["peakRSS-over-samples-MB"] = (peakResidentBytes() - before) / 1e6;
    state.counters["speakers"] = static_cast<double>(speakers);
}
BENCHMARK(BM_OfflineDiarizerNoOpNetworks)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
