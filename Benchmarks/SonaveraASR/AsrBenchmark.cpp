/*
 * Times the speech decoder's machinery with the networks replaced. Model bundles are written to
 * temporary folders as JSON descriptions whose backend field names a scripted backend built
 * alongside them, and those backends hand back preallocated arrays. The benchmarks run from one
 * joint step, set against the bare model prediction, through one 188-frame window and a full hour
 * of chunked audio, to pool scaling with sleeping models. They end with a tiny TorchScript joint,
 * run once through the model layer and once directly. The shared delay is nonzero only during the
 * pool-scaling runs, and main pins inference to one thread before any run.
 */
#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "MachTaskSelfWrapper/MachTaskSelf.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace host::ml;
using sonavera::AsrManager;
using sonavera::AsrModels;

// Read by the preprocessor and encoder backends on each call; atomic so it can be set here and
// read from whichever thread runs a prediction. Zero means no sleep.
std::atomic<int> modelDelayMicroseconds{0};

void pause() {
    if (const int us = modelDelayMicroseconds.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Overwrites any existing description, so a bundle path can be written again, as TinyJoint does.
void writeBundle(const fs::path& bundle, const std::string& backend, nlohmann::json inputs, nlohmann::json outputs) {
    fs::create_directories(bundle);
    std::ofstream(bundle / "coremldata.bin")
        << nlohmann::json{{"backend", backend}, {"inputs", inputs}, {"outputs", outputs}}.dump();
}

// Adds shapeRange only when ranges are given, so fixed-shape features carry just name, shape and
// type.
nlohmann::json feature(const std::string& name, std::vector<std::int64_t> shape, const std::string& type = "float32",
                       nlohmann::json ranges = nullptr) {
    nlohmann::json f{{"name", name}, {"shape", shape}, {"dataType", type}};
    if (!ranges.is_null()) f["shapeRange"] = ranges;
    return f;
}

// A v3 set whose networks do nothing but hand back fixed arrays (blank at every frame),
// optionally sleeping in the preprocessor and encoder as a heavy network would.
struct NoOpModels {
    // Declared first, so the folder exists for the constructor body and is destroyed last, after
    // the models loaded from it.
    kestovy::test::TempDirectory dir;
    MultiArrayPtr mel = MultiArray::make({1, 1, 188}, MultiArrayDataType::float32);
    MultiArrayPtr frames = MultiArray::make({1, 1024, 188}, MultiArrayDataType::float32);
    MultiArrayPtr frameCount = MultiArray::make({1}, MultiArrayDataType::int32);
    MultiArrayPtr decoderOut = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    // Each backend captures `this` and puts the member arrays into its outputs, so every
    // prediction returns the same objects.
    kestovy::test::ScriptedModelBackend pre{"bench-pre", [this](BackendPrediction& p) {
                                                pause();
                                                p.outputs[0] = mel;
                                            }};
    kestovy::test::ScriptedModelBackend enc{"bench-enc", [this](BackendPrediction& p) {
                                                pause();
                                                p.outputs[0] = frames;
                                                p.outputs[1] = frameCount;
                                            }};
    kestovy::test::ScriptedModelBackend dec{"bench-dec", [this](BackendPrediction& p) { p.outputs[0] = decoderOut; }};
    kestovy::test::ScriptedModelBackend joint{"bench-joint", [](BackendPrediction& p) {
                                                  // Writes 8192 and 1 in place into the token and
                                                  // duration outputs, leaving the probability output
                                                  // untouched.
                                                  p.outputs[0]->data<std::int32_t>()[0] = 8192;
                                                  p.outputs[2]->data<std::int32_t>()[0] = 1;
                                              }};
    // Declared after the backends, so it is destroyed before them.
    std::shared_ptr<const AsrModels> models;

    NoOpModels() {
        // The encoder reports all 188 frames as valid.
        frameCount->data<std::int32_t>()[0] = 188;
        // The preprocessor's signal length may range from 1 to 432,000 samples; 240,000 is its
        // declared shape.
        const auto signalRange = nlohmann::json::array({{1, 1}, {1, 432000}});
        writeBundle(dir / "Preprocessor.mlmodelc", "bench-pre",
                    {feature("audio_signal", {1, 240000}, "float32", signalRange), feature("audio_length", {1}, "int32")},
                    {feature("mel", {1, 1, 188})});
        writeBundle(dir / "Encoder.mlmodelc", "bench-enc", {feature("mel", {1, 1, 188}), feature("audio_length", {1}, "int32")},
                    {feature("encoder", {1, 1024, 188}), feature("encoder_length", {1}, "int32")});
        writeBundle(dir / "Decoder.mlmodelc", "bench-dec",
                    {feature("targets", {1, 1}, "int32"), feature("target_length", {1}, "int32"), feature("h_in", {2, 1, 640}),
                     feature("c_in", {2, 1, 640})},
                    {feature("decoder", {1, 640, 1}), feature("h_out", {2, 1, 640}), feature("c_out", {2, 1, 640})});
        writeBundle(dir / "Joint.mlmodelc", "bench-joint", {feature("encoder_step", {1, 1024, 1}), feature("decoder_step", {1, 640, 1})},
                    {feature("token_id", {1, 1, 1}, "int32"), feature("token_prob", {1, 1, 1}),
                     feature("duration", {1, 1, 1}, "int32")});
        AsrModels set;
        set.preprocessor = Model::load(dir / "Preprocessor.mlmodelc");
        set.encoder = Model::load(dir / "Encoder.mlmodelc");
        set.decoder = Model::load(dir / "Decoder.mlmodelc");
        set.joint = Model::load(dir / "Joint.mlmodelc");
        set.version = sonavera::AsrModelVersion::v3;
        models = std::make_shared<const AsrModels>(std::move(set));
    }
};

// Holds the joint's inputs and outputs once, so every step reuses the same arrays and input
// provider.
struct JointStep {
    MultiArrayPtr encoderStep = MultiArray::make({1, 1024, 1}, MultiArrayDataType::float32);
    MultiArrayPtr decoderStep = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    sonavera::ReusableJointInputProvider inputs{encoderStep, decoderStep};
    MultiArrayPtr id = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
    MultiArrayPtr prob = MultiArray::make({1, 1, 1}, MultiArrayDataType::float32);
    MultiArrayPtr duration = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
    sonavera::TdtModelInference inference;
    sonavera::TdtJointDecision run(const sonavera::EncoderFrameView& view, const Model& model, std::int64_t t) {
        return inference.runJointPrepared(view, t, *decoderStep, model, *encoderStep, encoderStep->data<float>(), 1, inputs,
                                          id, prob, duration, false);
    }
};

// One joint step of the decoder (frame copy, backings, prediction, decision) on a no-op
// backend, against the model layer's own no-op prediction: the difference is this layer.
void BM_JointStepNoOpBackend(benchmark::State& state) {
    NoOpModels set;
    JointStep step;
    const sonavera::EncoderFrameView view(set.frames, 188, 1024);
    // One warm step before counting, so first-call setup stays out of the per-step allocations.
    step.run(view, *set.models->joint, 0);
    const auto before = kestovy::bench::allocationCount();
    std::int64_t t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step.run(view, *set.models->joint, t));
        // Walks the 188 frames and wraps to 0.
        t = (t + 1) % 188;
    }
    state.counters["allocs/step"] = double(kestovy::bench::allocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_JointStepNoOpBackend);

void BM_JointPredictionOnlyNoOpBackend(benchmark::State& state) {
    NoOpModels set;
    JointStep step;
    PredictionOptions options;
    // Binds the outputs to the same arrays JointStep uses, so this prediction writes where the
    // full step's does.
    options.outputBackings = {{"token_id", step.id}, {"token_prob", step.prob}, {"duration", step.duration}};
    OutputFeatures out;
    for (auto _ : state) {
        set.models->joint->prediction(step.inputs, options, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_JointPredictionOnlyNoOpBackend);

// A whole 188-frame window of blanks through the greedy decoder.
void BM_BlankWindow188Frames(benchmark::State& state) {
    NoOpModels set;
    for (auto _ : state) {
        // A fresh state and decoder each iteration, so their construction is timed with each
        // window.
        sonavera::TdtDecoderState decoderState(2);
        sonavera::TdtDecoderV3 decoder(sonavera::ASRConfig::defaultConfig());
        sonavera::TdtDecodeOptions options;
        options.isLastChunk = true;
        benchmark::DoNotOptimize(decoder.decodeWithTimings(set.frames, 188, 188, *set.models->decoder,
                                                           *set.models->joint, decoderState, options));
    }
}
BENCHMARK(BM_BlankWindow188Frames)->Unit(benchmark::kMicrosecond);

// An hour of audio through the chunk run with no-op models: everything timed is outside
// the networks. RSS growth is reported beside the pool's chunk buffers.
void BM_HourChunkRunNoOpModels(benchmark::State& state) {
    NoOpModels set;
    const auto pool = state.range(0);
    // 3,600 × 16,000 = 57,600,000 samples at 0.001, about 230 MB of floats, made once before
    // timing.
    auto source = std::make_shared<const sonavera::ArrayAudioSampleSource>(std::vector<float>(3600 * 16000, 0.001f));
    // The fourth argument is the pool size from the benchmark argument; the other values are the
    // same in both runs.
    AsrManager manager(sonavera::ASRConfig(16000, {}, 1024, pool, true, 480000, true, false), set.models);
    sonavera_task_vm_info before{};
    sonavera_task_vm_info after{};
    for (auto _ : state) {
        sonavera_task_vm_info_read(get_current_task_port(), &before);
        sonavera::ChunkProcessor processor(source, source->sampleCount());
        benchmark::DoNotOptimize(processor.process(manager, sonavera::ChunkProcessor::Clock::now(), {}, std::nullopt));
        sonavera_task_vm_info_read(get_current_task_port(), &after);
    }
    // Uses only the last iteration's readings: the peak resident size after its run minus the
    // resident size before it.
    state.counters["rssGrowthMB"] = (double(after.resident_size_peak) - double(before.resident_size)) / 1e6;
    // Pool 1 gives 1 × 240,000 × 4 bytes × 2 = 1.92 MB; pool 4 gives 7.68 MB.
    state.counters["poolBuffersMB"] = double(pool) * 240000 * 4 * 2 / 1e6;  // chunk buffer + window array
}
BENCHMARK(BM_HourChunkRunNoOpModels)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

// Audio where the preprocessor and encoder each take 2 ms a call: pool 4 against pool 1
// (run on 4 or more cores). Two minutes make 10 chunks, so pool 4 runs three rounds, the
// last one half full (at best 3.3x); 200 s make 16 chunks, four full rounds (at best 4x).
void poolScaling(benchmark::State& state, std::int64_t seconds) {
    NoOpModels set;
    // Set for this benchmark only and reset to 0 at the end, because every later benchmark shares
    // the variable.
    modelDelayMicroseconds = 2000;
    // 120 s is 1,920,000 samples and 200 s is 3,200,000.
    auto source = std::make_shared<const sonavera::ArrayAudioSampleSource>(std::vector<float>(static_cast<std::size_t>(seconds) * 16000, 0.001f));
    AsrManager manager(sonavera::ASRConfig(16000, {}, 1024, state.range(0), true, 480000, true, false), set.models);
    for (auto _ : state) {
        sonavera::ChunkProcessor processor(source, source->sampleCount());
        benchmark::DoNotOptimize(processor.process(manager, sonavera::ChunkProcessor::Clock::now(), {}, std::nullopt));
    }
    modelDelayMicroseconds = 0;
}
void BM_PoolScalingSleepingModels(benchmark::State& state) { poolScaling(state, 120); }
// Real time, because the models spend their delay sleeping, which CPU time would not show.
BENCHMARK(BM_PoolScalingSleepingModels)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_PoolScalingSleepingModels16Chunks(benchmark::State& state) { poolScaling(state, 200); }
BENCHMARK(BM_PoolScalingSleepingModels16Chunks)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A toy joint with 16 logits: both steps are projected by the stored weights and summed through
// tanh. The argmax becomes the token, the largest softmax value the probability, and a constant 1
// the duration.
const char* kJoint = R"(
def forward(self, encoder_step, decoder_step):
    e = torch.matmul(self.we, encoder_step.reshape(1024, 1))
    d = torch.matmul(self.wd, decoder_step.reshape(640, 1))
    logits = torch.tanh(e + d).reshape(16)
    token = torch.argmax(logits).reshape(1, 1, 1).int()
    prob = torch.max(torch.softmax(logits, 0)).reshape(1, 1, 1)
    return token, prob, torch.ones([1, 1, 1]).int()
)";

struct TinyJoint {
    kestovy::test::TempDirectory dir;
    fs::path bundle = dir / "Joint.mlmodelc";
    TinyJoint() {
        writeBundle(bundle, "torchscript", {feature("encoder_step", {1, 1024, 1}), feature("decoder_step", {1, 640, 1})},
                    {feature("token_id", {1, 1, 1}, "int32"), feature("token_prob", {1, 1, 1}),
                     feature("duration", {1, 1, 1}, "int32")});
        // The bundle is first written by the common helper, then read back to add the network file
        // name, which writeBundle takes no parameter for.
        auto description = nlohmann::json::parse(std::ifstream(bundle / "coremldata.bin"));
        description["network"] = "joint.pt";
        std::ofstream(bundle / "coremldata.bin") << description.dump();
        std::vector<float> we(16 * 1024);
        std::vector<float> wd(16 * 640);
        // Weight shapes 16×1024 and 16×640 match the script's reshapes. The values cycle, so
        // we[14] = (14 % 13) × 0.001 = 0.001.
        for (std::size_t i = 0; i < we.size(); ++i) we[i] = float(i % 13) * 0.001f;
        for (std::size_t i = 0; i < wd.size(); ++i) wd[i] = float(i % 11) * 0.001f;
        writeTorchScriptNetwork(bundle / "joint.pt", kJoint, {{"we", {{16, 1024}, we}}, {"wd", {{16, 640}, wd}}});
    }
};

void BM_TinyTorchScriptJointStep(benchmark::State& state) {
    TinyJoint network;
    // Loaded through the model layer from the bundle, unlike the direct runner below.
    const auto model = Model::load(network.bundle);
    auto frames = MultiArray::make({1, 1024, 188}, MultiArrayDataType::float32);
    const sonavera::EncoderFrameView view(frames, 188, 1024);
    JointStep step;
    step.run(view, *model, 0);
    std::int64_t t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step.run(view, *model, t));
        t = (t + 1) % 188;
    }
}
BENCHMARK(BM_TinyTorchScriptJointStep);

void BM_TinyTorchScriptJointDirect(benchmark::State& state) {
    TinyJoint network;
    // Runs the same network file without the model layer, so comparing with the step above shows
    // what that layer and the step's own work add.
    DirectTorchScriptRunner runner(network.bundle / "joint.pt");
    std::vector<float> encoder(1024);
    std::vector<float> decoder(640);
    const std::vector<DirectTorchScriptRunner::Tensor> inputs{
        {encoder.data(), {1, 1024, 1}, MultiArrayDataType::float32},
        {decoder.data(), {1, 640, 1}, MultiArrayDataType::float32}};
    // One warm call before the loop.
    runner.forward(inputs);
    for (auto _ : state) runner.forward(inputs);
}
BENCHMARK(BM_TinyTorchScriptJointDirect);

}  // namespace

int main(int argc, char** argv) {
    // Set before any benchmark, so every model runs inference on one thread.
    setInferenceThreadCount(1);
    benchmark::Initialize(&argc, argv);
    // Exits with status 1 if argv still holds arguments the framework did not recognise.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
