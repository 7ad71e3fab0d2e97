/*
 * Measures the host-side cost of three speech recognisers, Cohere, Paraformer and SenseVoice, with
 * every network answered by a scripted backend that returns fixed arrays. The time measured is
 * therefore what the pipelines do around the models. Each benchmark writes a model bundle whose
 * declared inputs and outputs name a scripted backend, and loads it through the normal model path.
 * It then times the front end, the decoding loop, the greedy search or a whole transcription.
 * Counters report allocations, time per step and cache bytes copied.
 */
#include "Host/Concurrency/ParallelTeam.hpp"
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/ASR/Cohere/CoherePipeline.hpp"
#include "Sonavera/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonavera/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "SonaveraOtherASRTests/BundleJson.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using kestovy::test::ScriptedModelBackend;
using other_asr_test::feature;
using other_asr_test::writeBundle;

// Seed 3 makes the noise identical on every run.
std::vector<float> noise(std::size_t count) {
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-0.5F, 0.5F);
    std::vector<float> samples(count);
    for (float& s : samples) s = uniform(generator);
    return samples;
}

// 35 s through the Cohere front end.
void BM_CohereMel35s(benchmark::State& state) {
    const sonavera::CohereMelSpectrogram mel({16000, 400, 160, 128, 0.0F, 8000.0F, 0.97F, 2.0F, 5.96e-8F, 1e-5F});
    // 560,000 samples is 35 s at 16 kHz.
    const auto audio = noise(560000);
    for (auto _ : state) benchmark::DoNotOptimize(mel.compute(audio));
}
BENCHMARK(BM_CohereMel35s)->Unit(benchmark::kMillisecond);

// A full 108-step decoding pass over a no-op decoder that hands back fixed arrays; the
// counters give the host cost, allocations and cache bytes copied per step.
void BM_CohereDecoderStep(benchmark::State& state) {
    kestovy::test::TempDirectory dir;
    // One set of logits is shared by every step. Entry 200 is set just below.
    const auto logits = MultiArray::make({1, 1, 16384}, MultiArrayDataType::float16);
    std::vector<MultiArrayPtr> caches;
    // Sixteen caches, one for each k_cache_i and v_cache_i declared below.
    for (int i = 0; i < 16; ++i) caches.push_back(MultiArray::make({1, 8, 108, 128}, MultiArrayDataType::float16));
    reinterpret_cast<std::uint16_t*>(logits->dataPointer())[200] = 0x3C00;  // 1.0
    std::int64_t copiedBytes = 0;
    ScriptedModelBackend backend("cohere-bench-decoder", [&](host::ml::BackendPrediction& p) {
        p.outputs[0] = logits;
        for (std::size_t i = 0; i < 16; ++i) {
            // Inputs 0–4 are the five named features, and inputs 5–20 are the caches in
            // declaration order: k_cache_0..7, then v_cache_0..7. So input 5 + i pairs with output
            // 1 + i. A cache input that is not the array handed out for that slot counts as a copy
            // of 8·108·128·2 = 221,184 bytes.
            if (p.inputs[5 + i]->dataPointer() != caches[i]->dataPointer()) copiedBytes += 8 * 108 * 128 * 2;
            p.outputs[1 + i] = caches[i];
        }
    });
    std::vector<nlohmann::json> inputs = {feature("input_id", {1, 1}, "int32"), feature("position_id", {1, 1}, "int32"),
                                          feature("encoder_hidden_states", {1, 438, 1024}, "float16"),
                                          feature("cross_attention_mask", {1, 1, 1, 438}, "float16"),
                                          feature("attention_mask", {1, 1, 1, 108}, "float16")};
    std::vector<nlohmann::json> outputs = {feature("logits", {1, 1, 16384}, "float16")};
    for (const char* kind : {"k", "v"}) {
        for (int i = 0; i < 8; ++i) {
            const std::string name = std::string(kind) + "_cache_" + std::to_string(i);
            inputs.push_back(feature(name, {1, 8, 108, 128}, "float16"));
            outputs.push_back(feature(name + "_out", {1, 8, 108, 128}, "float16"));
        }
    }
    // The bundle names the scripted backend, so loading it routes each prediction to the lambda
    // above.
    writeBundle(dir / "decoder.mlmodelc", "cohere-bench-decoder", inputs, outputs);
    const auto decoder = host::ml::Model::load(dir / "decoder.mlmodelc");
    const auto hidden = MultiArray::make({1, 438, 1024}, MultiArrayDataType::float16);
    std::uint64_t allocations = 0;
    std::int64_t steps = 0;
    for (auto _ : state) {
        // The first step's caches are fresh; from then on each step must get the arrays back.
        const auto before = kestovy::bench::allocationCount();
        benchmark::DoNotOptimize(sonavera::CoherePipeline::decodeCacheExternal(
            hidden, 438, sonavera::CohereAsrConfig::Language::english, 98, 1.0F, 0, *decoder, true));
        allocations += kestovy::bench::allocationCount() - before;
        // Every pass is counted as 108 steps.
        steps += 108;
    }
    // kIsRate turns the step count into steps per second, and kInvert flips that into time per
    // step.
    state.counters["ns/step"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate |
                                                                                  benchmark::Counter::kInvert);
    state.counters["allocs/step"] = static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(steps, 1));
    // Subtracts one full set of 16 caches per pass, for the fresh first step. What remains is only
    // the copies made after it.
    state.counters["copiedCacheBytes/step(after first)"] =
        static_cast<double>(copiedBytes - static_cast<std::int64_t>(state.iterations()) * 16 * 8 * 108 * 128 * 2) /
        static_cast<double>(std::max<std::int64_t>(steps, 1));
}
BENCHMARK(BM_CohereDecoderStep)->Unit(benchmark::kMicrosecond);

// 30 s of audio (500 feature frames) through Paraformer with no-op networks.
void BM_ParaformerHost30s(benchmark::State& state) {
    kestovy::test::TempDirectory dir;
    const auto features = MultiArray::make({1, 500, 560}, MultiArrayDataType::float32);
    const auto encOut = MultiArray::make({1, 512, 512}, MultiArrayDataType::float32);
    const auto alphas = MultiArray::make({1, 512}, MultiArrayDataType::float32);
    // Every one of the 512 alphas is 0.3.
    for (int i = 0; i < 512; ++i) alphas->data<float>()[i] = 0.3F;
    const auto logits = MultiArray::make({1, 128, 8404}, MultiArrayDataType::float32);
    ScriptedModelBackend pre("pf-pre", [&](host::ml::BackendPrediction& p) { p.outputs[0] = features; });
    ScriptedModelBackend enc("pf-enc", [&](host::ml::BackendPrediction& p) { p.outputs[0] = encOut; });
    ScriptedModelBackend cif("pf-cif", [&](host::ml::BackendPrediction& p) { p.outputs[0] = alphas; });
    ScriptedModelBackend dec("pf-dec", [&](host::ml::BackendPrediction& p) { p.outputs[0] = logits; });
    // The bundle's 480,000-sample waveform is 30 s at 16 kHz, the same length as the audio below.
    writeBundle(dir / "ParaformerPreprocessor.mlmodelc", "pf-pre", {feature("waveform", {1, 480000}, "float32")},
                {feature("features", {1, 500, 560}, "float32")});
    // The encoder declares 512 frames of 560 features, while the preprocessor returns 500.
    writeBundle(dir / "ParaformerEncoder.mlmodelc", "pf-enc",
                {feature("speech", {1, 512, 560}, "float32"), feature("speech_lengths", {1}, "int32")},
                {feature("enc_out", {1, 512, 512}, "float32")});
    writeBundle(dir / "ParaformerCifAlphas.mlmodelc", "pf-cif", {feature("enc_out", {1, 512, 512}, "float32")},
                {feature("alphas", {1, 512}, "float32")});
    writeBundle(dir / "ParaformerDecoder.mlmodelc", "pf-dec",
                {feature("enc", {1, 512, 512}, "float32"), feature("elen", {1}, "int32"),
                 feature("ac", {1, 128, 512}, "float32"), feature("tn", {1}, "int32")},
                {feature("logits", {1, 128, 8404}, "float32")});
    // ParaformerModels::load reads the bundles and this vocabulary from the same folder.
    std::ofstream(dir / "vocab.json") << R"(["<blank>","<s>","</s>"])";
    const sonavera::ParaformerManager manager(
        sonavera::ParaformerModels::load(dir.path(), sonavera::ParaformerPrecision::fp16));
    const std::vector<float> audio(480000, 0.01F);
    for (auto _ : state) benchmark::DoNotOptimize(manager.transcribe(audio));
}
BENCHMARK(BM_ParaformerHost30s)->Unit(benchmark::kMillisecond);

// 516 output frames of 25055 scores, as SenseVoice gives for 30 s. Real score rows hold
// their best token anywhere, so the search for it runs on.
MultiArrayPtr senseVoiceScores() {
    // 516 × 25,055 = 12,928,380 floats, about 52 MB.
    const auto logits = MultiArray::make({1, 516, 25055}, MultiArrayDataType::float32);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> score(-10.0F, 0.0F);
    float* row = static_cast<float*>(logits->dataPointer());
    // Seeded uniform scores in [-10, 0), the same on every run.
    for (std::size_t i = 0; i < 516U * 25055U; ++i) row[i] = score(generator);
    return logits;
}

// The greedy pass alone over 30 s of scores, by the number of threads sharing the rows
// (1: the single-threaded pass).
void BM_SenseVoiceGreedy30s(benchmark::State& state) {
    const auto logits = senseVoiceScores();
    // The team size is the benchmark argument: 1, 2, 3, 4 or 6 threads.
    host::ParallelTeam team(static_cast<std::size_t>(state.range(0)));
    // 516 rows are handed to greedyIds, which is every frame in the array.
    for (auto _ : state) benchmark::DoNotOptimize(sonavera::SenseVoiceManager::greedyIds(*logits, 516, &team));
}
BENCHMARK(BM_SenseVoiceGreedy30s)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);

// 30 s through SenseVoice with no-op networks.
void BM_SenseVoiceHost30s(benchmark::State& state) {
    kestovy::test::TempDirectory dir;
    const auto features = MultiArray::make({1, 500, 560}, MultiArrayDataType::float32);
    const auto logits = senseVoiceScores();
    ScriptedModelBackend pre("sv-bench-pre", [&](host::ml::BackendPrediction& p) { p.outputs[0] = features; });
    // The scripted encoder returns the seeded scores, so transcribe works on the same rows as the
    // greedy benchmark.
    ScriptedModelBackend enc("sv-bench-enc", [&](host::ml::BackendPrediction& p) { p.outputs[0] = logits; });
    writeBundle(dir / "SenseVoicePreprocessor.mlmodelc", "sv-bench-pre", {feature("waveform", {1, 480000}, "float32")},
                {feature("features", {1, 500, 560}, "float32")});
    writeBundle(dir / "SenseVoiceSmall.mlmodelc", "sv-bench-enc",
                {feature("speech", {1, 512, 560}, "float32"), feature("speech_lengths", {1}, "int32"),
                 feature("language", {1}, "int32"), feature("textnorm", {1}, "int32")},
                {feature("ctc_logits", {1, 516, 25055}, "float32")});
    // The vocabulary holds only the blank entry.
    std::ofstream(dir / "vocab.json") << R"(["<blank>"])";
    const sonavera::SenseVoiceManager manager(
        sonavera::SenseVoiceModels::load(dir.path(), sonavera::SenseVoiceEncoderPrecision::fp16), 0, 15);
    const std::vector<float> audio(480000, 0.01F);
    for (auto _ : state) benchmark::DoNotOptimize(manager.transcribe(audio));
}
BENCHMARK(BM_SenseVoiceHost30s)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
