/*
 * Measures the host-side cost per frame of Pocket TTS generation over a 24-layer pack whose three
 * networks do no real work. NoOpPack writes and loads FlowLM, flow and Mimi bundles whose scripted
 * backends hand caches, positions, latents and state straight back. It also counts each FlowLM
 * cache input that is not the array returned on the previous call. The frame benchmark runs the
 * generation functions in a loop, while the floor sends prebuilt inputs through the same three
 * models, so the gap is the engine's own work.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsGeneration.hpp"

#include "Host/ML/Model.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

using namespace sonavera;
using namespace sonavera::PocketTtsSynthesizer;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using kestovy::test::FeatureLayout;

// Each layer adds one cache and one position to FlowLM's inputs and outputs.
constexpr int layers = 24;

// No-op networks over a 24-layer pack: caches and positions come back as the very arrays
// handed in, so what is left is the engine's own work per frame. The FlowLM network counts
// every cache it receives that is not the array it returned last time: a copy.
struct NoOpPack {
    // Members are built in declaration order, so the folder and every array the backend lambdas
    // reach through this exist before the constructor writes and loads the bundles.
    kestovy::test::TempDirectory folder;
    std::shared_ptr<std::atomic<long>> cacheCopies = std::make_shared<std::atomic<long>>(0);
    // One slot per layer, null until the first prediction, so that call counts no copies.
    std::shared_ptr<std::vector<const MultiArray*>> lastCaches =
        std::make_shared<std::vector<const MultiArray*>>(layers, nullptr);
    MultiArrayPtr hidden = MultiArray::make({1, 1, 1024}, MultiArrayDataType::float32);
    MultiArrayPtr eos = MultiArray::make({1, 1, 1}, MultiArrayDataType::float32);
    MultiArrayPtr audio = MultiArray::make({1, 1, 1920}, MultiArrayDataType::float32);

    // Inputs run sequence, bos_emb, then cache and position per layer; outputs run hidden, eos,
    // then new cache and position. Layer i's pair therefore sits at 2 + 2i and 3 + 2i, so layer 3
    // is at 8 and 9. Each call writes -10 into the single eos value.
    kestovy::test::ScriptedModelBackend flowlmBackend{"pocket-bench-flowlm", [this](host::ml::BackendPrediction& p) {
        eos->setNumber(0, -10.0);
        p.outputs[0] = hidden;
        p.outputs[1] = eos;
        for (int i = 0; i < layers; ++i) {
            const auto& cache = p.inputs[2 + 2 * i];
            auto& last = (*lastCaches)[static_cast<std::size_t>(i)];
            // Compares addresses only: a cache fed back as the very array returned last call is
            // not counted, whatever its contents.
            if (last && last != cache.get()) ++*cacheCopies;
            last = cache.get();
            // Returns the input array itself, so no cache data is copied here.
            p.outputs[2 + 2 * i] = cache;
            p.outputs[3 + 2 * i] = p.inputs[3 + 2 * i];
        }
    }};
    kestovy::test::ScriptedModelBackend flowBackend{"pocket-bench-flow", [](host::ml::BackendPrediction& p) {
        // latent_final is latent_init passed straight back.
        p.outputs[0] = p.inputs[1];
    }};
    // A fixed 1920-sample audio array; the offset state passes through unchanged.
    kestovy::test::ScriptedModelBackend mimiBackend{"pocket-bench-mimi", [this](host::ml::BackendPrediction& p) {
        p.outputs[0] = audio;
        p.outputs[1] = p.inputs[1];
    }};

    // Declared after the backends, so these models are destroyed before them.
    std::shared_ptr<host::ml::Model> flowlm, flow, mimi;
    PocketTtsLayerKeys keys;
    PocketTtsMimiKeys mimiKeys;

    NoOpPack() {
        std::vector<FeatureLayout> inputs = {{"sequence", {1, 1, 32}}, {"bos_emb", {32}}};
        std::vector<FeatureLayout> outputs = {{"hidden", {1, 1, 1024}}, {"eos", {1, 1, 1}}};
        for (int i = 0; i < layers; ++i) {
            // 2 × 1 × 512 × 16 × 64 = 1,048,576 elements per layer's cache.
            inputs.push_back({"cache" + std::to_string(i), {2, 1, 512, 16, 64}});
            inputs.push_back({"position" + std::to_string(i), {1}});
            outputs.push_back({"new_cache" + std::to_string(i), {2, 1, 512, 16, 64}});
            outputs.push_back({"new_position" + std::to_string(i), {1}});
            // The keys name FlowLM's output features in layer order, matching the names the bundle
            // declares.
            keys.cacheKeys.push_back("new_cache" + std::to_string(i));
            keys.positionKeys.push_back("new_position" + std::to_string(i));
        }
        keys.transformerOut = "hidden";
        keys.eosLogit = "eos";
        kestovy::test::writeModelBundle(folder / "flowlm.mlmodelc", "pocket-bench-flowlm", inputs, outputs);
        kestovy::test::writeModelBundle(folder / "flow.mlmodelc", "pocket-bench-flow",
                                        {{"transformer_out", {1, 1024}}, {"latent_init", {1, 32}}},
                                        {{"latent_final", {1, 32}}});
        kestovy::test::writeModelBundle(folder / "mimi.mlmodelc", "pocket-bench-mimi",
                                        {{"latent", {1, 32}}, {"attn0_offset", {1}}},
                                        {{"audio", {1, 1, 1920}}, {"attn0_offset", {1}}});
        flowlm = host::ml::Model::load(folder / "flowlm.mlmodelc");
        flow = host::ml::Model::load(folder / "flow.mlmodelc");
        mimi = host::ml::Model::load(folder / "mimi.mlmodelc");
        mimiKeys.audioOutput = "audio";
        // Mimi's single state tensor is read from and fed back as attn0_offset, shape {1}.
        mimiKeys.stateMapping = {{"attn0_offset", "attn0_offset"}};
        mimiKeys.stateShapes = {{"attn0_offset", {1}}};
    }
};

// One generated frame as the stream and the session run it: FlowLM step, flow decode,
// Mimi decode and the next step's sequence.
void BM_PocketTtsFrameHostOverhead24Layers(benchmark::State& state) {
    NoOpPack pack;
    auto cache = emptyKVCacheState(layers);
    MimiState mimi;
    mimi.tensors["attn0_offset"] = MultiArray::make({1}, MultiArrayDataType::float32);
    SeededRNG rng(1);
    const auto bos = createBosEmbedding(std::vector<float>(32, 0.5f));
    // Each frame's sequence is built from the previous frame's latent, so frames chain one after
    // another.
    auto sequence = createNaNSequence();
    for (auto _ : state) {
        auto [hidden, logit] = runFlowLMStep(sequence, bos, cache, *pack.flowlm, pack.keys);
        auto latent = flowDecode(*hidden, 0.7f, *pack.flow, rng);
        auto samples = runMimiDecoder(latent, mimi, *pack.mimi, pack.mimiKeys);
        sequence = createSequenceFromLatent(latent);
        benchmark::DoNotOptimize(samples.data());
        benchmark::DoNotOptimize(logit);
    }
    // A total over all of this run's iterations, not per frame; zero means every cache came back
    // as the array last returned.
    state.counters["cacheCopies"] = static_cast<double>(pack.cacheCopies->load());
}
BENCHMARK(BM_PocketTtsFrameHostOverhead24Layers)->Unit(benchmark::kMicrosecond);

// The floor: the same three no-op predictions through the model layer with inputs built once.
void BM_PocketTtsFrameModelLayerFloor24Layers(benchmark::State& state) {
    NoOpPack pack;
    // Names match FlowLM's declared inputs. The providers are built once, so each iteration pays
    // only for the three predictions.
    host::ml::FeatureMap step;
    step.emplace("sequence", host::ml::FeatureValue(createNaNSequence()));
    step.emplace("bos_emb", host::ml::FeatureValue(createBosEmbedding(std::vector<float>(32, 0.5f))));
    const auto cache = emptyKVCacheState(layers);
    for (int i = 0; i < layers; ++i) {
        step.emplace("cache" + std::to_string(i), host::ml::FeatureValue(cache.caches[static_cast<std::size_t>(i)]));
        step.emplace("position" + std::to_string(i), host::ml::FeatureValue(cache.positions[static_cast<std::size_t>(i)]));
    }
    const host::ml::DictionaryFeatureProvider stepInputs(step);
    const host::ml::DictionaryFeatureProvider flowInputs(host::ml::FeatureMap{
        {"transformer_out", host::ml::FeatureValue(MultiArray::make({1, 1024}, MultiArrayDataType::float32))},
        {"latent_init", host::ml::FeatureValue(MultiArray::make({1, 32}, MultiArrayDataType::float32))}});
    const host::ml::DictionaryFeatureProvider mimiInputs(host::ml::FeatureMap{
        {"latent", host::ml::FeatureValue(MultiArray::make({1, 32}, MultiArrayDataType::float32))},
        {"attn0_offset", host::ml::FeatureValue(MultiArray::make({1}, MultiArrayDataType::float32))}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(pack.flowlm->prediction(stepInputs));
        benchmark::DoNotOptimize(pack.flow->prediction(flowInputs));
        benchmark::DoNotOptimize(pack.mimi->prediction(mimiInputs));
    }
}
BENCHMARK(BM_PocketTtsFrameModelLayerFloor24Layers)->Unit(benchmark::kMicrosecond);

// A session chunk's one deep clone of a 24-layer voice cache.
void BM_PocketTtsCloneVoiceCache24Layers(benchmark::State& state) {
    const auto cache = emptyKVCacheState(layers);
    // The clone is a temporary destroyed at the end of each statement, so freeing it is timed too.
    for (auto _ : state) benchmark::DoNotOptimize(cloneKVCacheState(cache));
}
BENCHMARK(BM_PocketTtsCloneVoiceCache24Layers)->Unit(benchmark::kMillisecond);

}  // namespace
