/*
 * Times the ZuradiDur chain without real models. It covers three cases: a float32 to float16 to
 * float32 array round trip, the shared post-processing chain over a minute of audio, and a whole
 * synthesis over seven stub stage models. NoopStages writes one bundle description per stage into
 * a temporary directory and loads every stage model in its constructor; model() then hands them
 * out. The chain benchmark builds a scripted backend under the name the bundles declare before it
 * builds NoopStages, and keeps that backend alive for the whole run.
 */
#include "Sonavera/TTS/Shared/AudioPostProcessor.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurSynthesizer.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <map>

namespace {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

// f32 -> f16 -> f32 through the chain's array conversions; items are elements.
void BM_ZuradiDurHalfConversion(benchmark::State& state) {
    // 2^20 = 1,048,576 elements; the sine values stay within [-1, 1], well inside float16's range.
    const std::int64_t n = 1 << 20;
    auto source = MultiArray::make({1, n}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < n; ++i) source->data<float>()[i] = std::sin(static_cast<float>(i) * 0.001f);
    for (auto _ : state) {
        auto half = ZuradiDurArrays::float16Array({1, n}, *source);
        auto back = ZuradiDurArrays::float32Array({1, n}, *half);
        benchmark::DoNotOptimize(back->dataPointer());
    }
    // Two conversions per iteration, so the items count 2n elements.
    state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_ZuradiDurHalfConversion)->Unit(benchmark::kMicrosecond);

// The whole post-synthesis chain over 60 s at 24 kHz.
void BM_TtsPostProcessing60s(benchmark::State& state) {
    std::vector<float> signal(24000 * 60);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(static_cast<float>(i) * 0.05f);
    for (auto _ : state) {
        // Processing works in place, so each iteration copies the untouched signal; the copy is
        // inside the timed loop and is counted.
        std::vector<float> samples = signal;
        AudioPostProcessor::applyTtsPostProcessing(samples, 24000, -3, true);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(signal.size()));
}
BENCHMARK(BM_TtsPostProcessing60s)->Unit(benchmark::kMillisecond);

// Seven stage models that do nothing but answer tiny outputs: what the chain itself
// costs per synthesis (inputs, conversions, lookups, the model layer).
class NoopStages : public ZuradiDurStageModels {
public:
    NoopStages() {
        const std::map<ZuradiDurStage, std::pair<std::vector<std::string>, std::vector<std::string>>> features{
            {ZuradiDurStage::albert, {{"input_ids", "attention_mask"}, {"bert_dur"}}},
            {ZuradiDurStage::postAlbert, {{"bert_dur", "input_ids", "style_s", "speed", "attention_mask"}, {"duration", "d", "t_en"}}},
            {ZuradiDurStage::alignment, {{"pred_dur", "d", "t_en"}, {"en", "asr"}}},
            {ZuradiDurStage::prosody, {{"en", "style_s"}, {"F0", "N"}}},
            {ZuradiDurStage::noise, {{"F0_curve", "style_timbre"}, {"x_source_0", "x_source_1"}}},
            {ZuradiDurStage::vocoder, {{"asr", "F0_curve", "N_pred", "x_source_0", "x_source_1", "style_timbre"}, {"x_pre"}}},
            {ZuradiDurStage::tail, {{"x_pre"}, {"audio"}}},
        };
        // For each stage, its input and output names become JSON lists written to coremldata.bin
        // under that stage's bundle name.
        for (const auto& [stage, io] : features) {
            const bool noise = stage == ZuradiDurStage::noise;
            const auto list = [noise](const std::vector<std::string>& names, bool outputs) {
                nlohmann::json out = nlohmann::json::array();
                for (const auto& name : names) {
                    const bool ints = name == "input_ids" || name == "attention_mask" || name == "pred_dur";
                    const bool wide = name == "F0_curve" || name == "x_pre" || (noise && name == "style_timbre");
                    // Outputs are always float32; inputs are float32 when wide, int32 for the id,
                    // mask and duration names, and float16 otherwise; style_timbre counts as wide
                    // only for the noise stage.
                    const char* type = outputs || wide ? "float32" : (ints ? "int32" : "float16");
                    // Every array except speed is declared [1, 1] with both dimensions flexible
                    // from 1 upward (-1 as the upper bound); speed is fixed at [1].
                    out.push_back({{"name", name}, {"dataType", type},
                                   {"shape", name == "speed" ? nlohmann::json{1} : nlohmann::json{1, 1}},
                                   {"shapeRange", name == "speed" ? nlohmann::json{{1, 1}} : nlohmann::json{{1, -1}, {1, -1}}}});
                }
                return out;
            };
            const auto bundle = dir_.path() / stage.bundleName();
            std::filesystem::create_directories(bundle);
            std::ofstream(bundle / "coremldata.bin")
                << nlohmann::json{{"backend", "zuradidur-noop"}, {"inputs", list(io.first, false)}, {"outputs", list(io.second, true)}}.dump();
        }
        // Loading here keeps it out of the timed loop; model() uses at(), so a stage that was not
        // loaded throws std::out_of_range.
        for (const ZuradiDurStage stage : ZuradiDurStage::allCases()) {
            models_[stage] = host::ml::Model::load(dir_.path() / stage.bundleName());
        }
    }
    std::shared_ptr<host::ml::Model> model(ZuradiDurStage stage) const override { return models_.at(stage); }

private:
    kestovy::test::TempDirectory dir_;
    std::map<ZuradiDurStage, std::shared_ptr<host::ml::Model>> models_;
};

void BM_ZuradiDurChainOverhead(benchmark::State& state) {
    // Every output is a [1, T] float32 array of ones (durations of one frame).
    kestovy::test::ScriptedModelBackend backend("zuradidur-noop", [](host::ml::BackendPrediction& p) {
        // Taking T from the first input's last dimension makes every output match that length,
        // e.g. 64 for the ids below; the ones double as one-frame durations.
        const std::int64_t t = p.inputs[0]->shape().back();
        for (std::size_t i = 0; i < p.outputs.size(); ++i) {
            auto array = MultiArray::make({1, t}, MultiArrayDataType::float32);
            std::fill_n(array->data<float>(), t, 1.0f);
            p.outputs[i] = array;
        }
    });
    // Built after the backend, whose name matches the bundles' backend field, so the backend
    // already exists when the models load.
    NoopStages stages;
    std::vector<std::int32_t> ids(64, 5);
    const std::vector<float> style(128, 0.1f);
    for (auto _ : state) {
        // The same 128-value style vector is passed as both style arguments.
        benchmark::DoNotOptimize(ZuradiDurSynthesizer::synthesize(ids, style, style, 1.0f, stages));
    }
}
BENCHMARK(BM_ZuradiDurChainOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace
