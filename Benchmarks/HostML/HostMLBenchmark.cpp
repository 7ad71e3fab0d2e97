/*
 * Times the model layer (Model::load and prediction) against the same TorchScript networks run
 * straight through DirectTorchScriptRunner, and counts the layer's allocations with a backend that
 * does nothing. Each fixture struct writes a model bundle into a TempDirectory it owns, so the
 * bundle lives exactly as long as the struct. The layer side loads the bundle and predicts into
 * preset output backings; the direct side loads the bundle's .pt file and feeds raw buffers. The
 * cases cover a tiny matmul, a 32 MiB state updated in place or returned as a clone, a batch of 32
 * windows, and loading a 20 M-parameter network. main fixes libtorch to one thread and loads a
 * throwaway network before any case runs.
 */
#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace {

using namespace host::ml;
using kestovy::test::writeModelBundle;

// A prediction through the layer whose backend does nothing: the layer's own cost
// (feature lookup, checks, output bookkeeping) with output backings and a reused result.
void BM_PredictionOverheadNoOpBackend(benchmark::State& state) {
    kestovy::test::TempDirectory dir;
    // The backend and the bundle are given the same name, "bench-noop"; the TorchScript fixtures
    // below pass "torchscript" in that place instead.
    kestovy::test::ScriptedModelBackend backend("bench-noop", [](BackendPrediction&) {});
    writeModelBundle(dir / "Noop.mlmodelc", "bench-noop", {{"audio", {1, 160}}, {"length", {1}, "int32"}},
                     {{"features", {1, 80}}});
    const auto model = Model::load(dir / "Noop.mlmodelc");
    DictionaryFeatureProvider input({{"audio", FeatureValue(MultiArray::make({1, 160}, MultiArrayDataType::float32))},
                                     {"length", FeatureValue(MultiArray::make({1}, MultiArrayDataType::int32))}});
    PredictionOptions options;
    options.outputBackings["features"] = MultiArray::make({1, 80}, MultiArrayDataType::float32);
    OutputFeatures out;
    // This first prediction runs before the count is taken, so whatever the first call allocates
    // is left out of allocs/pred.
    model->prediction(input, options, out);
    const auto before = kestovy::bench::allocationCount();
    for (auto _ : state) {
        model->prediction(input, options, out);
        benchmark::DoNotOptimize(out);
    }
    // Allocations over the timed loop divided by its iterations; reusing `out` and the backing is
    // what lets this reach 0.
    state.counters["allocs/pred"] = double(kestovy::bench::allocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_PredictionOverheadNoOpBackend);

const char* kTiny = R"(
def forward(self, x):
    return torch.tanh(torch.matmul(x, self.w))
)";

struct TinyNetwork {
    kestovy::test::TempDirectory dir;
    // `dir` is declared before `bundle` and so is built first; `bundle` is computed from it, so
    // the two must keep this order.
    std::filesystem::path bundle = dir / "Tiny.mlmodelc";
    TinyNetwork() {
        writeModelBundle(bundle, "torchscript", {{"x", {1, 64}}}, {{"y", {1, 32}}}, {}, "tiny.pt");
        std::vector<float> w(64 * 32);
        // Deterministic weights repeating 0, 0.01, ..., 0.06 every 7 entries.
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 7) * 0.01f;
        writeTorchScriptNetwork(bundle / "tiny.pt", kTiny, {{"w", {{64, 32}, w}}});
    }
};

// One prediction of the tiny network through the layer, into a backing.
struct TinyThroughLayer {
    // The backing for "y" is set once here; every later call writes into the same 1x32 array.
    explicit TinyThroughLayer(const TinyNetwork& network) : model(Model::load(network.bundle)) {
        options.outputBackings["y"] = MultiArray::make({1, 32}, MultiArrayDataType::float32);
    }
    void operator()() { model->prediction(input, options, out); }

    std::shared_ptr<Model> model;
    DictionaryFeatureProvider input{{{"x", FeatureValue(MultiArray::make({1, 64}, MultiArrayDataType::float32))}}};
    PredictionOptions options;
    OutputFeatures out;
};

void BM_TinyNetworkThroughModelLayer(benchmark::State& state) {
    TinyNetwork network;
    TinyThroughLayer predict(network);
    for (auto _ : state) {
        predict();
        benchmark::DoNotOptimize(predict.out);
    }
}
BENCHMARK(BM_TinyNetworkThroughModelLayer);

void BM_TinyNetworkThroughLibtorchDirectly(benchmark::State& state) {
    TinyNetwork network;
    DirectTorchScriptRunner runner(network.bundle / "tiny.pt");
    std::vector<float> x(64), y(32);
    // The direct runner gets a raw pointer and shape; `x` stays all zeros, as the layer's input
    // array does.
    const std::vector<std::pair<float*, std::vector<std::int64_t>>> inputs{{x.data(), {1, 64}}};
    for (auto _ : state) {
        runner.run(inputs, y.data(), y.size());
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_TinyNetworkThroughLibtorchDirectly);

// --- States: a 32 MiB cache written at one position per step. -----------------------

const Shape kCache{8, 2, 8, 1024, 64};  // 8 Mi elements

// Writes x into column p of every [.., .., .., p] slot of the state, then reads back the first
// 1024x64 slice to give a 1x1024 output.
const char* kInPlaceStep = R"(
def forward(self, x, position, cache):
    p = int(position[0])
    cache[:, :, :, p] = x.view(1, 1, 1, 64).to(cache.dtype)
    return torch.matmul(cache[0, 0, 0].float(), x.view(64, 1)).view(1, 1024)
)";

// Same step, but on a full clone of the cache, returned as a second result: each call copies the
// whole state.
const char* kReturnedStep = R"(
def forward(self, x, position, cache):
    p = int(position[0])
    nxt = cache.clone()
    nxt[:, :, :, p] = x.view(1, 1, 1, 64).to(cache.dtype)
    return torch.matmul(nxt[0, 0, 0].float(), x.view(64, 1)).view(1, 1024), nxt
)";

struct StateNetwork {
    kestovy::test::TempDirectory dir;
    std::filesystem::path bundle = dir / "Step.mlmodelc";
    // The cache is written into the bundle as a state of the given element type, beside the inputs
    // x and an int64 position.
    StateNetwork(const char* source, const char* type) {
        writeModelBundle(bundle, "torchscript", {{"x", {1, 64}}, {"position", {1}, "int64"}}, {{"y", {1, 1024}}},
                         {{"cache", kCache, type}}, "step.pt");
        writeTorchScriptNetwork(bundle / "step.pt", source);
    }
};

// One step of a state network through the layer, at the next position.
struct StateStepThroughLayer {
    // `cache` is made from `model`, so `model` must stay declared before `cache`.
    explicit StateStepThroughLayer(const StateNetwork& network)
        : model(Model::load(network.bundle)), cache(model->makeState()) {
        options.outputBackings["y"] = MultiArray::make({1, 1024}, MultiArrayDataType::float32);
    }
    void operator()() {
        // `position` is the same array the input provider holds, so writing it here changes what
        // the next prediction sees; the modulo keeps it inside the cache's 1024 positions.
        position->data<std::int64_t>()[0] = step++ % 1024;
        model->prediction(input, *cache, options, out);
    }

    std::shared_ptr<Model> model;
    std::unique_ptr<State> cache;
    MultiArrayPtr position = MultiArray::make({1}, MultiArrayDataType::int64);
    DictionaryFeatureProvider input{{{"x", FeatureValue(MultiArray::make({1, 64}, MultiArrayDataType::float32))},
                                     {"position", FeatureValue(position)}}};
    PredictionOptions options;
    OutputFeatures out;
    std::int64_t step = 0;
};

void stateStepThroughModel(benchmark::State& state, const char* source, const char* type) {
    StateNetwork network(source, type);
    StateStepThroughLayer step(network);
    for (auto _ : state) step();
}

void stateStepDirect(benchmark::State& state, const char* source, const char* type, std::optional<std::size_t> next) {
    StateNetwork network(source, type);
    DirectTorchScriptRunner runner(network.bundle / "step.pt");
    // 2 is the cache's place after x and position; `next` is std::nullopt for the in-place script
    // and 1 for the returned one, whose second result is the new state.
    runner.carry(2, kCache, *dataTypeFromName(type), next);
    std::vector<float> x(64), y(1024);
    std::int64_t position = 0;
    for (auto _ : state) {
        // Advanced before the call, so the direct side writes 1, 2, ..., 1023, 0 while the layer
        // starts at 0; both stay in 0..1023.
        position = (position + 1) % 1024;
        runner.forward({{x.data(), {1, 64}, MultiArrayDataType::float32},
                        {&position, {1}, MultiArrayDataType::int64}});
        runner.copyResult(0, y.data(), y.size());
    }
}

BENCHMARK_CAPTURE(stateStepThroughModel, InPlaceFloat32, kInPlaceStep, "float32");
BENCHMARK_CAPTURE(stateStepDirect, InPlaceFloat32, kInPlaceStep, "float32", std::nullopt);
BENCHMARK_CAPTURE(stateStepThroughModel, ReturnedFloat32, kReturnedStep, "float32");
BENCHMARK_CAPTURE(stateStepDirect, ReturnedFloat32, kReturnedStep, "float32", std::size_t{1});
BENCHMARK_CAPTURE(stateStepThroughModel, InPlaceFloat16, kInPlaceStep, "float16");
BENCHMARK_CAPTURE(stateStepDirect, InPlaceFloat16, kInPlaceStep, "float16", std::nullopt);
BENCHMARK_CAPTURE(stateStepThroughModel, ReturnedFloat16, kReturnedStep, "float16");
BENCHMARK_CAPTURE(stateStepDirect, ReturnedFloat16, kReturnedStep, "float16", std::size_t{1});

// --- The layer against the direct call in one run. ---------------------------------

// Processor time of this thread: a busy machine's waits are not counted.
double threadSeconds() {
    // CLOCK_THREAD_CPUTIME_ID counts only this thread's processor time, so time spent descheduled
    // is not charged.
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // The element at size/2 of the sorted copy: with 15 rounds the 8th smallest, with an even
    // count the upper middle. The vector must hold at least one value.
    return values[values.size() / 2];
}

// Rounds of `calls` calls each, the layer's and the direct ones in turn; the ratio of
// their median per-call processor times.
template <class Layer, class Direct>
void layerAgainstDirect(benchmark::State& state, int calls, Layer&& layer, Direct&& direct) {
    // Each side runs `calls` times untimed first, so first-call work on either side is outside the
    // rounds.
    for (int i = 0; i < calls; ++i) {
        layer();
        direct();
    }
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        double start = threadSeconds();
        for (int i = 0; i < calls; ++i) layer();
        // Per-call seconds of one round; e.g. 2000 calls in 0.02 s gives 10 µs.
        ours.push_back((threadSeconds() - start) / calls);
        start = threadSeconds();
        for (int i = 0; i < calls; ++i) direct();
        theirs.push_back((threadSeconds() - start) / calls);
    }
    state.counters["layer_us"] = medianOf(ours) * 1e6;
    state.counters["direct_us"] = medianOf(theirs) * 1e6;
    // Above 1 means the layer costs more processor time per call than the direct call.
    state.counters["ratio"] = medianOf(ours) / medianOf(theirs);
}

void BM_TinyNetworkLayerAgainstDirect(benchmark::State& state) {
    TinyNetwork network;
    TinyThroughLayer predict(network);
    DirectTorchScriptRunner runner(network.bundle / "tiny.pt");
    std::vector<float> x(64), y(32);
    const std::vector<std::pair<float*, std::vector<std::int64_t>>> inputs{{x.data(), {1, 64}}};
    // 2000 calls per round for the tiny network; `predict` is used by reference and keeps its
    // backing across rounds.
    layerAgainstDirect(state, 2000, predict, [&] { runner.run(inputs, y.data(), y.size()); });
}
BENCHMARK(BM_TinyNetworkLayerAgainstDirect)->Iterations(15)->Unit(benchmark::kMillisecond);

// A 16 MB state made anew each step. Both sides run with the 16 MB blocks kept by the
// allocator (not unmapped and faulted in again each step), so what is compared is the
// work of each call, not how a busy machine's kernel maps pages.
void BM_ReturnedFloat16StateLayerAgainstDirect(benchmark::State& state) {
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Restores both thresholds to 128 KiB when the case ends. It is declared before the fixtures,
    // so it is destroyed after them, and their frees still happen under the raised limits. 64 MiB
    // keeps each 16 MB block off mmap; 256 MiB keeps freed blocks from being trimmed.
    struct Restore {
        ~Restore() {
            ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
            ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
        }
    } restore;
    StateNetwork network(kReturnedStep, "float16");
    StateStepThroughLayer step(network);
    DirectTorchScriptRunner runner(network.bundle / "step.pt");
    // The same state setup as the ReturnedFloat16 direct case.
    runner.carry(2, kCache, MultiArrayDataType::float16, std::size_t{1});
    std::vector<float> dx(64), dy(1024);
    std::int64_t directStep = 0;
    // Only 10 calls per round, since each step clones the 16 MB state.
    layerAgainstDirect(
        state, 10, step,
        [&] {
            // `p` is a local copy whose address the runner reads during forward.
            std::int64_t p = directStep++ % 1024;
            runner.forward({{dx.data(), {1, 64}, MultiArrayDataType::float32}, {&p, {1}, MultiArrayDataType::int64}});
            runner.copyResult(0, dy.data(), dy.size());
        });
}
BENCHMARK(BM_ReturnedFloat16StateLayerAgainstDirect)->Iterations(15)->Unit(benchmark::kMillisecond);

// --- A batch of 32 windows in one forward. ------------------------------------------

const char* kWindows = R"(
def forward(self, x):
    frames = x.view(x.size(0), 25, 160)
    return torch.tanh(torch.matmul(frames, self.w)).sum(dim=1)
)";

struct WindowNetwork {
    kestovy::test::TempDirectory dir;
    std::filesystem::path bundle = dir / "Windows.mlmodelc";
    WindowNetwork() {
        writeModelBundle(bundle, "torchscript", {{"x", {1, 4000}}}, {{"y", {1, 64}}}, {}, "windows.pt");
        nlohmann::json description;
        std::ifstream(bundle / "coremldata.bin") >> description;
        // Rewrites the bundle's description so input x accepts a first dimension from 1 to 32,
        // with the second fixed at 4000.
        description["inputs"][0]["shapeRange"] = {{1, 32}, {4000, 4000}};
        std::ofstream(bundle / "coremldata.bin") << description.dump();
        std::vector<float> w(160 * 64);
        // Weights step by 0.01 from -0.06 to 0.06, repeating every 13 entries.
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 13) * 0.01f - 0.06f;
        writeTorchScriptNetwork(bundle / "windows.pt", kWindows, {{"w", {{160, 64}, w}}});
    }
};

void BM_BatchOf32ThroughModelLayer(benchmark::State& state) {
    WindowNetwork network;
    const auto model = Model::load(network.bundle);
    std::vector<DictionaryFeatureProvider> items;
    for (int k = 0; k < 32; ++k) {
        auto x = MultiArray::make({1, 4000}, MultiArrayDataType::float32);
        // Each window differs by k; e.g. k=1, i=10 gives (20 % 17) * 0.1 = 0.3.
        for (std::int64_t i = 0; i < 4000; ++i) x->data<float>()[i] = float((i * (k + 1)) % 17) * 0.1f;
        items.emplace_back(FeatureMap{{"x", FeatureValue(x)}});
    }
    std::vector<const FeatureProvider*> batch;
    for (const auto& item : items) batch.push_back(&item);
    // `batch` holds pointers into `items`, which must not grow after this point.
    for (auto _ : state) benchmark::DoNotOptimize(model->predictions(batch));
}
BENCHMARK(BM_BatchOf32ThroughModelLayer);

void BM_BatchOf32ThroughLibtorchDirectly(benchmark::State& state) {
    WindowNetwork network;
    DirectTorchScriptRunner runner(network.bundle / "windows.pt");
    std::vector<float> x(32 * 4000), y(32 * 64);
    // The same values as the layer's windows: i % 4000 is the position in a window and i / 4000 is
    // k, so i=4010 gives (10 * 2) % 17 * 0.1 = 0.3.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i % 4000 * (i / 4000 + 1)) % 17) * 0.1f;
    const std::vector<std::pair<float*, std::vector<std::int64_t>>> inputs{{x.data(), {32, 4000}}};
    for (auto _ : state) {
        runner.run(inputs, y.data(), y.size());
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_BatchOf32ThroughLibtorchDirectly);

// --- Loading a 20 M-parameter network. ---------------------------------------------

struct LargeNetwork {
    kestovy::test::TempDirectory dir;
    std::filesystem::path bundle = dir / "Large.mlmodelc";
    LargeNetwork() {
        writeModelBundle(bundle, "torchscript", {{"x", {1, 2000}}}, {{"y", {1, 10000}}}, {}, "large.pt");
        // 20,000,000 float weights, about 80 MB on disk.
        std::vector<float> w(2000 * 10000, 0.001f);
        writeTorchScriptNetwork(bundle / "large.pt", "def forward(self, x):\n    return torch.matmul(x, self.w)\n",
                                {{"w", {{2000, 10000}, w}}});
    }
};

void BM_LoadLargeNetworkThroughModelLayer(benchmark::State& state) {
    LargeNetwork network;
    // The returned pointer is a temporary, so each iteration times both the load and the model's
    // destruction.
    for (auto _ : state) benchmark::DoNotOptimize(Model::load(network.bundle));
}
BENCHMARK(BM_LoadLargeNetworkThroughModelLayer)->Unit(benchmark::kMillisecond);

void BM_LoadLargeNetworkThroughLibtorchDirectly(benchmark::State& state) {
    LargeNetwork network;
    // The runner is destroyed at the end of each iteration, matching the layer case's load plus
    // teardown.
    for (auto _ : state) DirectTorchScriptRunner runner(network.bundle / "large.pt");
}
BENCHMARK(BM_LoadLargeNetworkThroughLibtorchDirectly)->Unit(benchmark::kMillisecond);

}  // namespace

// Every figure of one run uses one thread, set before the first network loads, so the
// model layer and the direct calls share libtorch's pool as configured.
int main(int argc, char** argv) {
    // Set before any network loads, so both sides run on the one-thread pool.
    setInferenceThreadCount(1);
    {
        kestovy::test::TempDirectory dir;
        // A throwaway identity network loaded once, so whatever a first load costs falls outside
        // every case.
        writeModelBundle(dir / "Warm.mlmodelc", "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "warm.pt");
        writeTorchScriptNetwork(dir / "Warm.mlmodelc" / "warm.pt", "def forward(self, x):\n    return x\n");
        Model::load(dir / "Warm.mlmodelc");
    }
    benchmark::Initialize(&argc, argv);
    // Stops with status 1 on arguments the benchmark library does not know.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
