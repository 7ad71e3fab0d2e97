/*
 * Streams an hour of audio through the sliding-window Parakeet recogniser with networks that only
 * return fixed arrays. It measures the host's real-time factor and how far the window buffer
 * grows. NoOpModels writes four bundles tied by name to scripted backends and loads them into one
 * shared model set. The preprocessor and encoder size their outputs from the audio they receive,
 * fetching arrays from a map keyed by frame count so each length is built once. Buffers and the
 * manager are prepared with timing paused, then streamAudio runs for every buffer, followed by
 * finish.
 */
#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace host::ml;

using kestovy::test::FeatureLayout;
using kestovy::test::writeModelBundle;

FeatureLayout framesOf(const std::string& name, std::int64_t rows) {
    // Shape {1, rows, 188}, with the last dimension allowed to range from 1 to 400.
    return {name, {1, rows, 188}, "float32", {{1, 1}, {rows, rows}, {1, 400}}};
}

// A v3 set whose networks do nothing but hand back fixed arrays: blank at every frame,
// one encoder frame per 1,280 samples of the window (up to 27 s), as the engine checks.
// The arrays are made once per window length.
struct NoOpModels {
    kestovy::test::TempDirectory dir;
    std::mutex mutex;
    std::map<std::int64_t, std::pair<MultiArrayPtr, MultiArrayPtr>> arrays;  // frames -> mel, encoder
    MultiArrayPtr decoderOut = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    // std::map keeps element references valid across later inserts, so the returned pair stays
    // usable after the lock is released. The lock stops concurrent predictions from inserting into
    // the map at the same time.
    const std::pair<MultiArrayPtr, MultiArrayPtr>& arraysFor(std::int64_t frames) {
        std::lock_guard lock(mutex);
        auto& pair = arrays[frames];
        // An empty first pointer marks a frame count that has not been built yet.
        if (!pair.first) {
            pair = {MultiArray::make({1, 1, frames}, MultiArrayDataType::float32),
                    MultiArray::make({1, 1024, frames}, MultiArrayDataType::float32)};
        }
        return pair;
    }
    // Declared after mutex and arrays, so both exist before any backend can call arraysFor.
    kestovy::test::ScriptedModelBackend pre{"sw-bench-pre", [this](BackendPrediction& p) {
                                                // The frame count is the sample count divided by
                                                // 1,280 and rounded up. For example, 240,000 samples
                                                // give 188, the declared frame count.
                                                p.outputs[0] = arraysFor((p.inputs[0]->shape()[1] + 1279) / 1280).first;
                                            }};
    kestovy::test::ScriptedModelBackend enc{"sw-bench-enc", [this](BackendPrediction& p) {
                                                // The encoder output reuses the mel's frame count,
                                                // and its length converts the audio_length input
                                                // with the same rounding.
                                                p.outputs[0] = arraysFor(p.inputs[0]->shape()[2]).second;
                                                auto length = MultiArray::make({1}, MultiArrayDataType::int32);
                                                length->data<std::int32_t>()[0] = static_cast<std::int32_t>(
                                                    (p.inputs[1]->number(0) + 1279) / 1280);
                                                p.outputs[1] = length;
                                            }};
    kestovy::test::ScriptedModelBackend dec{"sw-bench-dec", [this](BackendPrediction& p) { p.outputs[0] = decoderOut; }};
    kestovy::test::ScriptedModelBackend joint{"sw-bench-joint", [](BackendPrediction& p) {
                                                  // The joint writes into the output arrays it was
                                                  // given instead of replacing them.
                                                  p.outputs[0]->data<std::int32_t>()[0] = 8192;
                                                  p.outputs[2]->data<std::int32_t>()[0] = 1;
                                              }};
    // Built last in the constructor and shared with every manager that loads it.
    std::shared_ptr<const sonavera::AsrModels> models;

    NoOpModels() {
        const auto folder = dir.path();
        // The upper bound of 432,000 samples is 27 s at 16 kHz.
        writeModelBundle(folder / "Preprocessor.mlmodelc", "sw-bench-pre",
                         {{"audio_signal", {1, 240000}, "float32", {{1, 1}, {1, 432000}}}, {"audio_length", {1}, "int32"}},
                         {framesOf("mel", 1)});
        writeModelBundle(folder / "Encoder.mlmodelc", "sw-bench-enc", {framesOf("mel", 1), {"audio_length", {1}, "int32"}},
                         {framesOf("encoder", 1024), {"encoder_length", {1}, "int32"}});
        writeModelBundle(folder / "Decoder.mlmodelc", "sw-bench-dec",
                         {{"targets", {1, 1}, "int32"}, {"target_length", {1}, "int32"}, {"h_in", {2, 1, 640}},
                          {"c_in", {2, 1, 640}}},
                         {{"decoder", {1, 640, 1}}, {"h_out", {2, 1, 640}}, {"c_out", {2, 1, 640}}});
        writeModelBundle(folder / "JointDecisionv3.mlmodelc", "sw-bench-joint",
                         {{"encoder_step", {1, 1024, 1}}, {"decoder_step", {1, 640, 1}}},
                         {{"token_id", {1, 1, 1}, "int32"}, {"token_prob", {1, 1, 1}}, {"duration", {1, 1, 1}, "int32"}});
        sonavera::AsrModels set;
        set.preprocessor = Model::load(dir.path() / "Preprocessor.mlmodelc");
        set.encoder = Model::load(dir.path() / "Encoder.mlmodelc");
        set.decoder = Model::load(dir.path() / "Decoder.mlmodelc");
        set.joint = Model::load(dir.path() / "JointDecisionv3.mlmodelc");
        set.version = sonavera::AsrModelVersion::v3;
        models = std::make_shared<const sonavera::AsrModels>(std::move(set));
    }
};

// An hour of audio in 100 ms buffers through streamAudio and finish: everything timed is
// outside the networks. Reports the real-time factor and the most samples the window
// buffer held against L + C + R (plus one incoming buffer, appended before windows are cut).
void BM_HourOfAudioNoOpModels(benchmark::State& state) {
    NoOpModels set;
    const auto config =
        state.range(0) == 0 ? sonavera::SlidingWindowAsrConfig::defaultConfig() : sonavera::SlidingWindowAsrConfig::streaming();
    // 1,600 samples is 100 ms at 16 kHz, and 36,000 of them make an hour.
    constexpr std::uint32_t piece = 1600;
    constexpr int pieces = 3600 * 10;
    double seconds = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        // Building the buffers, constructing the manager and loading its models are all kept out
        // of the timed part.
        state.PauseTiming();
        std::vector<sonavera::AudioPCMBuffer> buffers;
        buffers.reserve(pieces);
        for (int i = 0; i < pieces; ++i) {
            sonavera::AudioPCMBuffer buffer(sonavera::AudioFormat::monoFloat(16000), piece);
            std::fill_n(buffer.floatChannelData(0), piece, 0.001f);
            buffer.setFrameLength(piece);
            buffers.push_back(std::move(buffer));
        }
        sonavera::SlidingWindowAsrManager manager(config);
        manager.loadModels(set.models);
        manager.startStreaming(sonavera::AudioSource::microphone);
        state.ResumeTiming();
        // A separate steady clock times the same span for the real-time factor. With one
        // iteration, this is that iteration's time.
        const auto start = std::chrono::steady_clock::now();
        for (auto& buffer : buffers) manager.streamAudio(std::move(buffer));
        benchmark::DoNotOptimize(manager.finish());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = manager.schedule().peakBufferedSamples;
    }
    // 3,600 s of audio divided by the seconds taken.
    state.counters["realTimeFactor"] = 3600.0 / seconds;
    state.counters["peakBufferSamples"] = static_cast<double>(peak);
    state.counters["windowSamples"] = static_cast<double>(config.leftContextSamples() + config.chunkSamples() +
                                                          config.rightContextSamples());
}
BENCHMARK(BM_HourOfAudioNoOpModels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
