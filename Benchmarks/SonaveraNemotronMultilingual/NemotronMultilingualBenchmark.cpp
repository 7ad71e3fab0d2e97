// The multilingual streaming recogniser over scripted models that sleep as real networks
// would: the speculative path against the per-frame loop on mostly blank audio, the
// prefetch of the next chunk against running the stages one after the other, and heap
// allocations per symbol step of the per-frame loop. Each figure is a ratio of two runs
// made in the same benchmark.

#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using host::ml::BackendPrediction;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using kestovy::test::FeatureLayout;
using kestovy::test::ScriptedModelBackend;
using Manager = sonavera::StreamingNemotronMultilingualAsrManager;

constexpr std::int64_t blank = 8;

void sleepMicroseconds(int us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// The decision every decoding model makes: a level of k / 10 (k in 1...7) is token k
// unless k was the last token; anything else is blank.
std::int64_t decide(float level, std::int64_t last) {
    const auto k = static_cast<std::int64_t>(std::lround(level * 10.0f));
    return k >= 1 && k <= 7 && k != last ? k : blank;
}

// A model set of `frames` encoder frames per 112-frame chunk, one frame in twenty
// spoken, with fused, bare and batched decoders.
struct Models {
    kestovy::test::TempDirectory dir;
    std::string suffix;  // backends are registered by name, so each set has its own
    std::int64_t frames;
    std::atomic<int> encoderMicroseconds{0};
    std::atomic<int> decodeMicroseconds{0};
    std::atomic<long> decodeCalls{0};
    MultiArrayPtr mel = MultiArray::make({1, 4, 112}, MultiArrayDataType::float32);
    MultiArrayPtr encoded, projected;
    MultiArrayPtr cacheLen = MultiArray::make({1}, MultiArrayDataType::int32);
    MultiArrayPtr channel = MultiArray::make({1, 1, 2, 4}, MultiArrayDataType::float32);
    MultiArrayPtr time = MultiArray::make({1, 1, 4, 2}, MultiArrayDataType::float32);
    MultiArrayPtr h = MultiArray::make({1, 1, 8}, MultiArrayDataType::float32);
    MultiArrayPtr c = MultiArray::make({1, 1, 8}, MultiArrayDataType::float32);

    ScriptedModelBackend pre{"bench-nm-pre" + suffix, [this](BackendPrediction& p) { p.outputs[0] = mel; }};
    ScriptedModelBackend enc{"bench-nm-enc" + suffix, [this](BackendPrediction& p) {
                                 sleepMicroseconds(encoderMicroseconds);
                                 p.outputs[0] = encoded;
                                 p.outputs[1] = projected;
                                 p.outputs[2] = cacheLen;
                                 p.outputs[3] = channel;
                                 p.outputs[4] = time;
                             }};
    // Fused: token, token_length, h_in, c_in, encoder -> token_id, h_out, c_out.
    ScriptedModelBackend fused{"bench-nm-fused" + suffix, [this](BackendPrediction& p) {
                                   ++decodeCalls;
                                   sleepMicroseconds(decodeMicroseconds);
                                   const auto token = decide(p.inputs[4]->data<float>()[0], p.inputs[0]->data<std::int32_t>()[0]);
                                   if (!p.outputs[0]) p.outputs[0] = MultiArray::make({1}, MultiArrayDataType::int32);
                                   p.outputs[0]->data<std::int32_t>()[0] = static_cast<std::int32_t>(token);
                                   p.outputs[1] = h;
                                   p.outputs[2] = c;
                               }};
    // Decoder: token, token_length, h_in, c_in -> decoder_out (token in channel 0), h, c.
    ScriptedModelBackend decoder{"bench-nm-dec" + suffix, [this](BackendPrediction& p) {
                                     ++decodeCalls;
                                     sleepMicroseconds(decodeMicroseconds);
                                     if (!p.outputs[0]) p.outputs[0] = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
                                     p.outputs[0]->data<float>()[0] = static_cast<float>(p.inputs[0]->data<std::int32_t>()[0]);
                                     p.outputs[1] = h;
                                     p.outputs[2] = c;
                                 }};
    // Batched joint: encoder_proj [1, 8, 640], decoder -> logits [1, 8, 1, 9].
    ScriptedModelBackend batched{"bench-nm-batched" + suffix, [this](BackendPrediction& p) {
                                     ++decodeCalls;
                                     sleepMicroseconds(decodeMicroseconds);
                                     if (!p.outputs[0]) p.outputs[0] = MultiArray::make({1, 8, 1, 9}, MultiArrayDataType::float32);
                                     float* logits = p.outputs[0]->data<float>();
                                     std::fill(logits, logits + 72, 0.0f);
                                     const auto last = static_cast<std::int64_t>(p.inputs[1]->data<float>()[0]);
                                     for (int r = 0; r < 8; ++r) logits[r * 9 + decide(p.inputs[0]->data<float>()[r * 640], last)] = 10;
                                 }};

    Models(std::int64_t encoderFrames, std::string name) : suffix(std::move(name)), frames(encoderFrames) {
        encoded = MultiArray::make({1, 4, frames}, MultiArrayDataType::float32);
        projected = MultiArray::make({1, frames, 640}, MultiArrayDataType::float32);
        for (std::int64_t t = 0; t < frames; ++t) {
            const float level = t % 20 == 7 ? static_cast<float>(1 + (t / 20) % 7) / 10.0f : 0.0f;
            encoded->data<float>()[t] = level;
            projected->data<float>()[t * 640] = level;
        }
        cacheLen->data<std::int32_t>()[0] = 1;
        std::ofstream(dir / "metadata.json")
            << R"({"mel_features": 4, "chunk_mel_frames": 112, "pre_encode_cache": 9, "total_mel_frames": 121,
                   "vocab_size": 8, "blank_idx": 8, "encoder_dim": 4, "decoder_hidden": 8, "decoder_layers": 1,
                   "cache_channel_shape": [1, 1, 2, 4], "cache_time_shape": [1, 1, 4, 2]})";
        std::ofstream(dir / "tokenizer.json") << R"({"1": "a", "2": "b", "3": "c"})";
        using kestovy::test::writeModelBundle;
        writeModelBundle(dir / "preprocessor.mlmodelc", "bench-nm-pre" + suffix, {{"audio", {1, 17920}}, {"audio_length", {1}, "int32"}},
                         {{"mel", {1, 4, 112}}});
        writeModelBundle(dir / "encoder.mlmodelc", "bench-nm-enc" + suffix,
                         {{"mel", {1, 4, 121}}, {"mel_length", {1}, "int32"}, {"cache_channel", {1, 1, 2, 4}},
                          {"cache_time", {1, 1, 4, 2}}, {"cache_len", {1}, "int32"}, {"prompt_id", {1}, "int32"}},
                         {{"encoded", {1, 4, frames}}, {"encoder_proj", {1, frames, 640}}, {"cache_len_out", {1}, "int32"},
                          {"cache_channel_out", {1, 1, 2, 4}}, {"cache_time_out", {1, 1, 4, 2}}});
        const std::vector<FeatureLayout> step{{"token", {1, 1}, "int32"}, {"token_length", {1}, "int32"},
                                              {"h_in", {1, 1, 8}}, {"c_in", {1, 1, 8}}};
        auto fusedInputs = step;
        fusedInputs.push_back({"encoder", {1, 4, 1}});
        writeModelBundle(dir / "decoder_joint_argmax.mlmodelc", "bench-nm-fused" + suffix, fusedInputs,
                         {{"token_id", {1}, "int32"}, {"h_out", {1, 1, 8}}, {"c_out", {1, 1, 8}}});
        writeModelBundle(dir / "decoder.mlmodelc", "bench-nm-dec" + suffix, step,
                         {{"decoder_out", {1, 640, 1}}, {"h_out", {1, 1, 8}}, {"c_out", {1, 1, 8}}});
        writeModelBundle(dir / "joint.mlmodelc", "bench-nm-batched" + suffix, {{"encoder", {1, 4, 1}}, {"decoder", {1, 640, 1}}},
                         {{"logits", {1, 1, 1, 9}}});
        writeModelBundle(dir / "joint_noencproj_batched.mlmodelc", "bench-nm-batched" + suffix,
                         {{"encoder_proj", {1, 8, 640}}, {"decoder", {1, 640, 1}}}, {{"logits", {1, 8, 1, 9}}});
    }
};

struct ChunkRun {
    double seconds = 0;
    long calls = 0;
    std::uint64_t decodeNanos = 0;
};

// `chunks` chunks through one process call (every chunk but the last has a look-ahead).
ChunkRun run(Models& models, int chunks) {
    Manager manager;
    manager.loadModels(models.dir.path());
    const std::vector<float> audio(static_cast<std::size_t>(chunks) * 17920, 0.1f);
    models.decodeCalls = 0;
    const auto before = manager.statistics();
    const auto start = std::chrono::steady_clock::now();
    manager.process(audio);
    ChunkRun result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.calls = models.decodeCalls;
    result.decodeNanos = manager.statistics().decNanos - before.decNanos;
    return result;
}

// 95 % blank frames at 100 µs per model call: model calls and decode time of the
// speculative path against the per-frame loop (the triple-fused model).
void BM_SpeculativeAgainstPerFrame(benchmark::State& state) {
    Models models(140, "-speculative");
    models.decodeMicroseconds = 100;
    double callRatio = 0, timeRatio = 0;
    for (auto _ : state) {
        ChunkRun perFrame, speculative;
        {
            kestovy::test::ScopedEnvironment env{{"SONAVERA_ENABLE_SMART_SPECULATIVE", "0"}};
            perFrame = run(models, 4);
        }
        {
            kestovy::test::ScopedEnvironment env{{"SONAVERA_ENABLE_SMART_SPECULATIVE", std::nullopt}};
            speculative = run(models, 4);
        }
        callRatio = double(perFrame.calls) / double(speculative.calls);
        timeRatio = double(perFrame.decodeNanos) / double(speculative.decodeNanos);
        state.counters["perFrameCalls"] = double(perFrame.calls);
        state.counters["speculativeCalls"] = double(speculative.calls);
    }
    state.counters["fewerCalls"] = callRatio;
    state.counters["lessDecodeTime"] = timeRatio;
}
BENCHMARK(BM_SpeculativeAgainstPerFrame)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 ms of encoder and 20 ms of decoding per chunk: chunk throughput with the next
// chunk's encoder running during this chunk's decoding, against one after the other.
void BM_PrefetchThroughput(benchmark::State& state) {
    Models models(14, "-prefetch");  // 14 frames, all blank but one: 15 calls of 1.33 ms
    models.encoderMicroseconds = 20000;
    models.decodeMicroseconds = 1333;
    double ratio = 0;
    for (auto _ : state) {
        ChunkRun overlapped, serial;
        {
            kestovy::test::ScopedEnvironment env{{"SONAVERA_ENABLE_SMART_SPECULATIVE", "0"},
                                                 {"SONAVERA_DISABLE_TRIPLE_STAGE", std::nullopt}};
            overlapped = run(models, 8);
        }
        {
            kestovy::test::ScopedEnvironment env{{"SONAVERA_ENABLE_SMART_SPECULATIVE", "0"},
                                                 {"SONAVERA_DISABLE_TRIPLE_STAGE", ""}};
            serial = run(models, 8);
        }
        ratio = serial.seconds / overlapped.seconds;
        state.counters["overlappedChunk_ms"] = overlapped.seconds / 8 * 1000;
        state.counters["serialChunk_ms"] = serial.seconds / 8 * 1000;
    }
    state.counters["throughputGain"] = ratio;
}
BENCHMARK(BM_PrefetchThroughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap allocations per symbol step of the per-frame loop: the difference between chunks
// of 1,400 and of 140 blank-heavy frames, so what every chunk allocates once drops out.
void BM_AllocationsPerSymbolStep(benchmark::State& state) {
    Models small(140, "-small");
    Models large(1400, "-large");
    double perStep = 0;
    for (auto _ : state) {
        kestovy::test::ScopedEnvironment env{{"SONAVERA_ENABLE_SMART_SPECULATIVE", "0"}};
        const auto count = [](Models& models) {
            Manager manager;
            manager.loadModels(models.dir.path());
            const std::vector<float> audio(17920, 0.1f);
            manager.process(audio);  // first chunk: buffers settle
            models.decodeCalls = 0;
            const auto before = kestovy::bench::allocationCount();
            manager.process(audio);
            return std::pair(kestovy::bench::allocationCount() - before, models.decodeCalls.load());
        };
        const auto [smallAllocations, smallCalls] = count(small);
        const auto [largeAllocations, largeCalls] = count(large);
        perStep = (double(largeAllocations) - double(smallAllocations)) / double(largeCalls - smallCalls);
    }
    state.counters["allocs/step"] = perStep;
}
BENCHMARK(BM_AllocationsPerSymbolStep)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
