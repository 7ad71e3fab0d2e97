#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace host::ml;
using kestovy::test::writeModelBundle;

// A prediction through the layer whose backend does nothing: the layer's own cost
// (feature lookup, checks, output bookkeeping) with output backings and a reused result.
void BM_PredictionOverheadNoOpBackend(benchmark::State& state) {
    kestovy::test::TempDirectory dir;
    kestovy::test::ScriptedModelBackend backend("bench-noop", [](BackendPrediction&) {});
    writeModelBundle(dir / "Noop.mlmodelc", "bench-noop", {{"audio", {1, 160}}, {"length", {1}, "int32"}},
                     {{"features", {1, 80}}});
    const auto model = Model::load(dir / "Noop.mlmodelc");
    DictionaryFeatureProvider input({{"audio", FeatureValue(MultiArray::make({1, 160}, MultiArrayDataType::float32))},
                                     {"length", FeatureValue(MultiArray::make({1}, MultiArrayDataType::int32))}});
    PredictionOptions options;
    options.outputBackings["features"] = MultiArray::make({1, 80}, MultiArrayDataType::float32);
    OutputFeatures out;
    model->prediction(input, options, out);
    const auto before = kestovy::bench::allocationCount();
    for (auto _ : state) {
        model->prediction(input, options, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs/pred"] = double(kestovy::bench::allocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_PredictionOverheadNoOpBackend);

const char* kTiny = R"(
def forward(self, x):
    return torch.tanh(torch.matmul(x, self.w))
)";

struct TinyNetwork {
    kestovy::test::TempDirectory dir;
    std::filesystem::path bundle = dir / "Tiny.mlmodelc";
    TinyNetwork() {
        writeModelBundle(bundle, "torchscript", {{"x", {1, 64}}}, {{"y", {1, 32}}}, {}, "tiny.pt");
        std::vector<float> w(64 * 32);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 7) * 0.01f;
        writeTorchScriptNetwork(bundle / "tiny.pt", kTiny, {{"w", {{64, 32}, w}}});
    }
};

void BM_TinyNetworkThroughModelLayer(benchmark::State& state) {
    TinyNetwork network;
    const auto model = Model::load(network.bundle);
    auto x = MultiArray::make({1, 64}, MultiArrayDataType::float32);
    DictionaryFeatureProvider input({{"x", FeatureValue(x)}});
    PredictionOptions options;
    options.outputBackings["y"] = MultiArray::make({1, 32}, MultiArrayDataType::float32);
    OutputFeatures out;
    for (auto _ : state) {
        model->prediction(input, options, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TinyNetworkThroughModelLayer);

void BM_TinyNetworkThroughLibtorchDirectly(benchmark::State& state) {
    TinyNetwork network;
    DirectTorchScriptRunner runner(network.bundle / "tiny.pt");
    std::vector<float> x(64), y(32);
    const std::vector<std::pair<float*, std::vector<std::int64_t>>> inputs{{x.data(), {1, 64}}};
    for (auto _ : state) {
        runner.run(inputs, y.data(), y.size());
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_TinyNetworkThroughLibtorchDirectly);

}  // namespace

BENCHMARK_MAIN();
