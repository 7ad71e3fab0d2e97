/*
 * Measures the host-side cost of the two streaming Parakeet recognisers, end-of-utterance and
 * Nemotron, with networks that only return fixed arrays. Each model struct writes into a temporary
 * folder bundles naming its scripted backends, plus a generated vocabulary, and the manager loads
 * from that folder. Every benchmark feeds one chunk before taking the allocation baseline, so the
 * first chunk's setup is not counted. The end-of-utterance window is also timed against its mel
 * spectrogram alone, both separately and interleaved in thread CPU time, to isolate what the
 * pipeline adds.
 */
#include "Host/ML/Model.hpp"
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace host::ml;
using kestovy::test::ScriptedModelBackend;
using kestovy::test::writeModelBundle;

// A deterministic sine of amplitude 0.3, not random, so every run gets identical samples.
sonavera::AudioPCMBuffer noise(std::size_t count) {
    sonavera::AudioPCMBuffer buffer(sonavera::AudioFormat::monoFloat(16000), static_cast<std::uint32_t>(count));
    buffer.setFrameLength(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) buffer.floatChannelData(0)[i] = 0.3f * std::sin(0.37f * static_cast<float>(i));
    return buffer;
}

void writeVocabulary(const fs::path& file) {
    std::ofstream out(file);
    out << "{";
    // Writes a JSON object of 1,024 entries, for ids 0 to 1023. Each id maps to a fixed three-byte
    // prefix, then 'w', then the id. Only the first entry has no leading comma.
    for (int id = 0; id < 1024; ++id) out << (id ? ", " : "") << '"' << id << "\": \"\xE2\x96\x81w" << id << '"';
    out << "}";
}

// End-of-utterance models that hand back fixed arrays: a blank at every frame, the
// caches unchanged (their outputs are left out, so the inputs stay in use).
struct NoOpEouModels {
    kestovy::test::TempDirectory dir;
    // 17 encoder frames per window, returned as the same array on every call.
    MultiArrayPtr encoded = MultiArray::make({1, 512, 17}, MultiArrayDataType::float32);
    MultiArrayPtr decoderOut = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    // The decoder returns this one array as both h and c, so the state never changes.
    MultiArrayPtr state = MultiArray::make({1, 1, 640}, MultiArrayDataType::float32);
    MultiArrayPtr blank = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
    ScriptedModelBackend encoder{"bench-eou-encoder", [this](BackendPrediction& p) { p.outputs[0] = encoded; }};
    ScriptedModelBackend decoder{"bench-eou-decoder", [this](BackendPrediction& p) {
                                     p.outputs[0] = decoderOut;
                                     p.outputs[1] = state;
                                     p.outputs[2] = state;
                                 }};
    ScriptedModelBackend joint{"bench-eou-joint", [this](BackendPrediction& p) { p.outputs[0] = blank; }};

    NoOpEouModels() {
        // Every joint call returns token 1026.
        blank->data<std::int32_t>()[0] = 1026;
        writeModelBundle(dir / "streaming_encoder.mlmodelc", "bench-eou-encoder",
                         {{"audio_signal", {1, 128, 129}},
                          {"audio_length", {1}, "int32"},
                          {"pre_cache", {1, 128, 16}},
                          {"cache_last_channel", {17, 1, 70, 512}},
                          {"cache_last_time", {17, 1, 512, 8}},
                          {"cache_last_channel_len", {1}, "int32"}},
                         {{"encoded_output", {1, 512, 17}}});
        writeModelBundle(dir / "decoder.mlmodelc", "bench-eou-decoder",
                         {{"targets", {1, 1}, "int32"}, {"target_length", {1}, "int32"}, {"h_in", {1, 1, 640}}, {"c_in", {1, 1, 640}}},
                         {{"decoder", {1, 640, 1}}, {"h_out", {1, 1, 640}}, {"c_out", {1, 1, 640}}});
        writeModelBundle(dir / "joint_decision.mlmodelc", "bench-eou-joint",
                         {{"encoder_step", {1, 512, 1}}, {"decoder_step", {1, 640, 1}}}, {{"token_id", {1, 1, 1}, "int32"}});
        writeVocabulary(dir / "vocab.json");
    }
};

// One 1,280 ms end-of-utterance window (append, mel, encoder, 16 frames of decoding), the
// models doing nothing; compare with the mel alone below: the difference is ours.
void BM_EouWindow1280NoOpModels(benchmark::State& state) {
    NoOpEouModels models;
    // A default config with 1,280 ms chunks.
    sonavera::StreamingEouAsrManager manager({}, sonavera::StreamingChunkSize::ms1280);
    manager.loadModels(models.dir.path());
    // 20,480 samples is 1.28 s at 16 kHz.
    const auto window = noise(20480);
    // One window runs before the baseline, so allocations made by the first window are not
    // counted.
    manager.appendAudio(window);
    manager.processBufferedAudio();
    const auto before = kestovy::bench::allocationCount();
    for (auto _ : state) {
        manager.appendAudio(window);
        manager.processBufferedAudio();
    }
    // Divides all allocations made in the loop by the number of windows processed.
    state.counters["allocs/window"] = double(kestovy::bench::allocationCount() - before) / double(state.iterations());
    // Each iteration covers 1.28 s of audio. kIsRate divides that by elapsed time, giving seconds
    // of audio per second.
    state.counters["realtime"] = benchmark::Counter(1.28 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EouWindow1280NoOpModels)->Unit(benchmark::kMicrosecond);

void BM_EouMel1280Only(benchmark::State& state) {
    sonavera::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                      sonavera::AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto window = noise(20480);
    std::vector<float> samples(window.floatChannelData(0), window.floatChannelData(0) + 20480);
    // Declared outside the loop, so each computeFlat call writes into the same result.
    sonavera::AudioMelSpectrogram::FlatResult result;
    for (auto _ : state) {
        mel.computeFlat(samples, 0.0f, result);
        benchmark::DoNotOptimize(result.mel.data());
    }
}
BENCHMARK(BM_EouMel1280Only)->Unit(benchmark::kMicrosecond);

// The two above in turn, 20 of each a round, in this thread's processor time (a busy
// machine's waits left out): the window's cost beyond its mel, as a median of rounds.
void BM_EouWindowBeyondItsMel(benchmark::State& state) {
    // Uses thread CPU time, so time while this thread is descheduled is not counted.
    const auto threadSeconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    NoOpEouModels models;
    sonavera::StreamingEouAsrManager manager({}, sonavera::StreamingChunkSize::ms1280);
    manager.loadModels(models.dir.path());
    const auto window = noise(20480);
    sonavera::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                      sonavera::AudioMelSpectrogram::LogFloorMode::additive, false);
    std::vector<float> samples(window.floatChannelData(0), window.floatChannelData(0) + 20480);
    sonavera::AudioMelSpectrogram::FlatResult result;
    // A first window runs before timing, as in BM_EouWindow1280NoOpModels.
    manager.appendAudio(window);
    manager.processBufferedAudio();
    std::vector<double> windows, mels, beyond;
    for (auto _ : state) {
        double start = threadSeconds();
        for (int i = 0; i < 20; ++i) {
            manager.appendAudio(window);
            manager.processBufferedAudio();
        }
        // The average per window over the 20.
        windows.push_back((threadSeconds() - start) / 20);
        start = threadSeconds();
        for (int i = 0; i < 20; ++i) {
            mel.computeFlat(samples, 0.0f, result);
            benchmark::DoNotOptimize(result.mel.data());
        }
        mels.push_back((threadSeconds() - start) / 20);
        // The difference is taken within each round, so its median is not simply median(windows)
        // minus median(mels).
        beyond.push_back(windows.back() - mels.back());
    }
    // Takes a copy, so sorting one series leaves the others in round order. With 31 rounds, index
    // 15 is the middle.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["window_us"] = median(windows) * 1e6;
    state.counters["mel_us"] = median(mels) * 1e6;
    state.counters["beyond_mel_us"] = median(beyond) * 1e6;
}
BENCHMARK(BM_EouWindowBeyondItsMel)->Iterations(31)->Unit(benchmark::kMillisecond);

// Nemotron models that hand back fixed arrays: `frames` encoder frames, each decided
// blank in one fused step.
struct NoOpNemotronModels {
    // Members are initialised in declaration order before this body runs, with dir first and
    // encoded after mel. So the body can use dir and logits even though they are declared below.
    explicit NoOpNemotronModels(std::int64_t frames)
        : encoded(MultiArray::make({1, 1024, frames}, MultiArrayDataType::float32)) {
        // Raises the last of the 1,025 scores. Every fused call returns these logits.
        logits->data<float>()[1024] = 1.0f;
        writeModelBundle(dir / "preprocessor.mlmodelc", "bench-nemo-pre", {{"audio", {1, 35840}}, {"audio_length", {1}, "int32"}},
                         {{"mel", {1, 128, 225}}});
        // The encoder bundle goes in an encoder subfolder, under the name encoder_int8.
        writeModelBundle(dir / "encoder" / "encoder_int8.mlmodelc", "bench-nemo-enc",
                         {{"mel", {1, 128, 233}},
                          {"mel_length", {1}, "int32"},
                          {"cache_channel", {1, 24, 70, 1024}},
                          {"cache_time", {1, 24, 1024, 8}},
                          {"cache_len", {1}, "int32"}},
                         {{"encoded", {1, 1024, frames}}});
        const std::vector<std::int64_t> stateShape{2, 1, 640};
        const std::vector<kestovy::test::FeatureLayout> decoderInputs{
            {"token", {1, 1}, "int32"}, {"token_length", {1}, "int32"}, {"h_in", stateShape}, {"c_in", stateShape}};
        writeModelBundle(dir / "decoder.mlmodelc", "bench-nemo-dec", decoderInputs, {{"decoder_out", {1, 640, 1}}});
        writeModelBundle(dir / "joint.mlmodelc", "bench-nemo-joint", {{"encoder", {1, 1024, 1}}, {"decoder", {1, 640, 1}}},
                         {{"logits", {1, 1, 1, 1025}}});
        // The fused model takes the decoder's inputs plus one encoder frame, and returns logits
        // together with both states.
        auto fusedInputs = decoderInputs;
        fusedInputs.push_back({"encoder", {1, 1024, 1}});
        writeModelBundle(dir / "decoder_joint.mlmodelc", "bench-nemo-fused", fusedInputs,
                         {{"logits", {1, 1, 1, 1025}}, {"h_out", stateShape}, {"c_out", stateShape}});
        writeVocabulary(dir / "tokenizer.json");
    }

    kestovy::test::TempDirectory dir;
    MultiArrayPtr mel = MultiArray::make({1, 128, 225}, MultiArrayDataType::float32);
    MultiArrayPtr encoded;
    MultiArrayPtr logits = MultiArray::make({1, 1, 1, 1025}, MultiArrayDataType::float32);
    MultiArrayPtr state = MultiArray::make({2, 1, 640}, MultiArrayDataType::float32);
    ScriptedModelBackend pre{"bench-nemo-pre", [this](BackendPrediction& p) { p.outputs[0] = mel; }};
    ScriptedModelBackend enc{"bench-nemo-enc", [this](BackendPrediction& p) { p.outputs[0] = encoded; }};
    // The separate decoder and joint backends do nothing.
    ScriptedModelBackend dec{"bench-nemo-dec", [](BackendPrediction&) {}};
    ScriptedModelBackend joint{"bench-nemo-joint", [](BackendPrediction&) {}};
    ScriptedModelBackend fused{"bench-nemo-fused", [this](BackendPrediction& p) {
                                   p.outputs[0] = logits;
                                   p.outputs[1] = state;
                                   p.outputs[2] = state;
                                 }};
};

// One Nemotron chunk of `frames` blank frames on the fused path, the models doing nothing;
// the per-step figures divide the chunk by its steps (the chunk's fixed work included).
void BM_NemotronChunkNoOpModels(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    NoOpNemotronModels models(frames);
    sonavera::StreamingNemotronAsrManager manager;
    manager.loadModels(models.dir.path());
    // 35,840 samples is 2.24 s at 16 kHz, the preprocessor's declared input length.
    const auto chunk = noise(35840);
    std::vector<float> samples(chunk.floatChannelData(0), chunk.floatChannelData(0) + 35840);
    // One chunk runs before the baseline, so allocations from the first chunk are left out.
    manager.processChunk(samples);
    const auto before = kestovy::bench::allocationCount();
    for (auto _ : state) manager.processChunk(samples);
    // Steps are chunks × frames. With 1 frame, the chunk's fixed work is the whole figure; with
    // 1,000 frames, it is spread thin.
    const double steps = double(state.iterations()) * double(frames);
    state.counters["allocs/step"] = double(kestovy::bench::allocationCount() - before) / steps;
    // kIsRate with kInvert gives time per step, and kIs1000 sets the counter's prefix base to
    // 1000.
    state.counters["us/step"] = benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                   benchmark::Counter::kIs1000);
}
BENCHMARK(BM_NemotronChunkNoOpModels)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
