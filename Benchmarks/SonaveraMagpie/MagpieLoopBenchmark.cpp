/*
 * Benchmarks of the host-side work in Magpie synthesis with the networks replaced: one decoder
 * step with its key/value cache, the codec's windowed decoding of 500 frames, and the whole frame
 * loop over 500 frames. Each model is a bundle written to a temporary directory with the real
 * input and output shapes. A ScriptedModelBackend registered under the same name fills in the
 * outputs, so the measured time and allocations are those of the code around the models.
 * Allocations come from Counts snapshots taken before and after, divided by the number of steps.
 */
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieDecoderStep.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::FeatureLayout;

// A snapshot of the process allocation counter. Each construction reads it again, so declaring one
// marks a point in the run.
struct Counts {
    std::uint64_t allocations = kestovy::bench::allocationCount();
};

// A decoder step of the real sizes whose network does nothing: what remains is the
// host's own work per frame.
struct NoOpDecoder {
    // Builds a 12-layer step bundle. Each layer has key and value caches of [1, 512, 12, 64]
    // halves and a position input. The outputs take the names in MagpieKvCache's key tables, so
    // the cache finds its arrays.
    NoOpDecoder() {
        const std::vector<std::int64_t> cacheShape{1, 512, 12, 64};
        std::vector<FeatureLayout> inputs{{"audio_embed", {1, 1, 768}, "float32"},
                                          {"encoder_output", {1, 256, 768}, "float32"},
                                          {"encoder_mask", {1, 256}, "float32"}};
        std::vector<FeatureLayout> outputs{{"input", {1, 1, 768}, "float16"}};
        for (std::size_t i = 0; i < 12; ++i) {
            const auto n = std::to_string(i);
            inputs.push_back({"cache_k" + n, cacheShape, "float16"});
            inputs.push_back({"cache_v" + n, cacheShape, "float16"});
            inputs.push_back({"position" + n, {1}, "float16"});
            outputs.push_back({std::string(MagpieKvCache::cacheKOutputKeys[i]), cacheShape, "float16"});
            outputs.push_back({std::string(MagpieKvCache::cacheVOutputKeys[i]), cacheShape, "float16"});
            outputs.push_back({std::string(MagpieKvCache::positionOutputKeys[i]), {1}, "float16"});
        }
        // The bundle carries the backend's name, which ties this model to the no-op backend below.
        kestovy::test::writeModelBundle(dir.path() / "decoder_step.mlmodelc", "magpie-bench-noop", inputs, outputs);
        model = host::ml::Model::load(dir.path() / "decoder_step.mlmodelc");
    }
    // Declared first, so it is destroyed last, after the model that uses it.
    kestovy::test::ScriptedModelBackend backend{"magpie-bench-noop", [](host::ml::BackendPrediction&) {}};
    kestovy::test::TempDirectory dir;
    std::shared_ptr<host::ml::Model> model;
};

void BM_MagpieDecoderStepHostOverhead(benchmark::State& state) {
    NoOpDecoder decoder;
    // The 12 layers and the 512 × 12 × 64 cache dimensions match the bundle built by NoOpDecoder.
    MagpieKvCache cache(12, 512, 12, 64);
    const auto embed = MultiArray::make({1, 1, 768}, MultiArrayDataType::float32);
    const auto hidden = MultiArray::make({1, 1, 768}, MultiArrayDataType::float16);
    MagpieDecoderStep step(decoder.model, embed, MultiArray::make({1, 256, 768}, MultiArrayDataType::float32),
                           MultiArray::make({1, 256}, MultiArrayDataType::float32), cache, hidden, 768);
    step.run();  // the first step sizes the reused lists
    // Kept so that, after the timed steps, the code can check whether this array is still held by
    // either cache list.
    const auto firstCache = cache.cachesK()[0];
    // Taken after the warm-up step, so its one-time sizing is not counted.
    const Counts before;
    std::int64_t steps = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step.run().data());
        ++steps;
    }
    const Counts after;
    if (!cache.useOutputBackings()) state.SkipWithError("backings were refused");
    state.counters["allocs/step"] = static_cast<double>(after.allocations - before.allocations) / static_cast<double>(steps);
    // 24 cache arrays of 393,216 halves change hands per step by reference.
    state.counters["swapped"] = cache.cachesK()[0] == firstCache || cache.cachesKBack()[0] == firstCache ? 1 : 0;
}
BENCHMARK(BM_MagpieDecoderStepHostOverhead)->Unit(benchmark::kMicrosecond);

// The codec model hands back one ready array: what is measured is the windowing, the
// token refills and the audio copies of 500 frames.
void BM_MagpieCodecWindowing500Frames(benchmark::State& state) {
    // The window is 64 or 256 frames. The audio output holds 1024 samples per frame, matching the
    // codec's 1024 argument.
    const auto window = static_cast<int>(state.range(0));
    const auto audio = MultiArray::make({1, static_cast<std::int64_t>(window) * 1024}, MultiArrayDataType::float32);
    kestovy::test::ScriptedModelBackend backend("magpie-bench-codec",
                                                [audio](host::ml::BackendPrediction& p) { p.outputs[0] = audio; });
    kestovy::test::TempDirectory dir;
    kestovy::test::writeModelBundle(dir.path() / "codec.mlmodelc", "magpie-bench-codec",
                                    {{"tokens", {1, 8, window}, "int32"}},
                                    {{"audio", {1, static_cast<std::int64_t>(window) * 1024}, "float32"}});
    // 8 and 1024 match the 8 token rows and the 1024 samples per frame in the bundle shapes.
    const MagpieNanocodec codec(host::ml::Model::load(dir.path() / "codec.mlmodelc"), 8, 1024);
    std::vector<std::vector<std::int32_t>> rows(8, std::vector<std::int32_t>(500));
    std::mt19937 gen(1);
    for (auto& row : rows) {
        // Codes fall in [0, 2016).
        for (auto& code : row) code = static_cast<std::int32_t>(gen() % 2016);
    }
    for (auto _ : state) benchmark::DoNotOptimize(codec.decode(rows).data());
    // This is the ceiling of 500 over the stride. For example, a stride of 64 gives (500 + 63) /
    // 64 = 8.
    state.counters["windows"] = (500 + codec.stride() - 1) / codec.stride();
}
BENCHMARK(BM_MagpieCodecWindowing500Frames)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

// Returns n uniform values in [−scale, scale]. A given seed always yields the same values.
std::vector<float> randomValues(std::size_t n, std::uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> out(n);
    for (float& v : out) v = dist(gen);
    return out;
}

// The real sizes with no-op networks: the loop's own work around the models.
class NoOpModels final : public MagpieModelSource {
public:
    // Speaker embeddings are 110 × 768 zeros, with 110 matching the prefill's audio_embed. There
    // are 8 audio embedding tables of 2024 × 768. The local transformer weights use their own
    // seeds, so every run sees the same values.
    NoOpModels() {
        auto constants = std::make_shared<MagpieConstantsBundle>();
        constants->speakerEmbeddings.assign(5, std::vector<float>(110 * 768, 0.0F));
        for (std::uint32_t c = 0; c < 8; ++c) constants->audioEmbeddings.push_back(randomValues(2024 * 768, 30 + c, 1.0F));
        bundle_ = constants;
        MagpieLocalTransformerWeights w;
        // For example, the input projection is d × m = 256 × 768. Each of the 8 output projections
        // is codes × d = 2024 × 256.
        const std::size_t d = 256, f = 1024, m = 768, codes = 2024;
        w.inProjWeight = randomValues(d * m, 1, 0.05F);
        w.inProjBias = randomValues(d, 2, 0.05F);
        w.posEmbedding = randomValues(10 * d, 3, 0.5F);
        w.norm1Weight = randomValues(d, 4, 1.0F);
        w.norm2Weight = randomValues(d, 5, 1.0F);
        w.saQkvWeight = randomValues(3 * d * d, 6, 0.1F);
        w.saOWeight = randomValues(d * d, 7, 0.1F);
        w.ffnConv1Weight = randomValues(f * d, 8, 0.1F);
        w.ffnConv2Weight = randomValues(d * f, 9, 0.05F);
        for (std::uint32_t c = 0; c < 8; ++c) {
            w.outProjWeights.push_back(randomValues(codes * d, 10 + c, 0.2F));
            w.outProjBiases.push_back(randomValues(codes, 20 + c, 0.2F));
        }
        weights_ = std::make_shared<const MagpieLocalTransformerWeights>(std::move(w));

        const auto encoderOutput = MultiArray::make({1, 256, 768}, MultiArrayDataType::float32);
        kestovy::test::writeModelBundle(dir_.path() / "text_encoder.mlmodelc", "magpie-bench-encoder",
                                        {{"text_tokens", {1, 256}, "int32"}, {"text_mask", {1, 256}, "float32"}},
                                        {{"encoder_output", {1, 256, 768}, "float32"}});
        encoderBackend_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
            "magpie-bench-encoder", [encoderOutput](host::ml::BackendPrediction& p) { p.outputs[0] = encoderOutput; });
        encoder_ = host::ml::Model::load(dir_.path() / "text_encoder.mlmodelc");

        std::vector<FeatureLayout> outputs;
        // Every prefill cache output gets the shape [2, 1, 512, 12, 64]. The backend below assigns
        // one shared array to all of them.
        for (const auto name : MagpieKvCache::prefillCacheOutputKeys) {
            outputs.push_back({std::string(name), {2, 1, 512, 12, 64}, "float16"});
        }
        kestovy::test::writeModelBundle(dir_.path() / "decoder_prefill.mlmodelc", "magpie-bench-prefill",
                                        {{"audio_embed", {1, 110, 768}, "float32"},
                                         {"encoder_output", {1, 256, 768}, "float32"},
                                         {"encoder_mask", {1, 256}, "float32"}},
                                        outputs);
        const auto stacked = MultiArray::make({2, 1, 512, 12, 64}, MultiArrayDataType::float16);
        prefillBackend_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
            "magpie-bench-prefill", [stacked](host::ml::BackendPrediction& p) {
                for (auto& output : p.outputs) output = stacked;
            });
        prefill_ = host::ml::Model::load(dir_.path() / "decoder_prefill.mlmodelc");
    }
    std::shared_ptr<const MagpieConstantsBundle> constants() const override { return bundle_; }
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer() const override { return weights_; }
    std::shared_ptr<host::ml::Model> textEncoder() const override { return encoder_; }
    std::shared_ptr<host::ml::Model> decoderStep() const override { return decoder_.model; }
    // This source supplies no codec model; the benchmark below calls synthesizeFrames only.
    std::shared_ptr<host::ml::Model> nanocodecDecoder() const override { return nullptr; }
    std::shared_ptr<host::ml::Model> decoderPrefill() const override { return prefill_; }
    bool hasDecoderPrefill() const override { return true; }

private:
    kestovy::test::TempDirectory dir_;
    NoOpDecoder decoder_;
    // The backends live in unique_ptrs because each is built in the constructor body, after the
    // directory exists.
    std::unique_ptr<kestovy::test::ScriptedModelBackend> encoderBackend_, prefillBackend_;
    std::shared_ptr<const MagpieConstantsBundle> bundle_;
    std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
    // Declared last, so this object's model references are dropped before the backends and the
    // directory.
    std::shared_ptr<host::ml::Model> encoder_, prefill_;
};

// 500 frames of the whole loop (end of speech forbidden throughout) against the sampler
// alone on the same number of frames: the difference is what the loop allocates itself.
void BM_MagpieFrameLoop500Frames(benchmark::State& state) {
    const auto models = std::make_shared<NoOpModels>();
    MagpieSynthesizer synthesizer(models, std::make_shared<MagpieTokenizer>("/nonexistent", 0));
    MagpieTokenizedText text;
    // 256 padded ids, with only the first position marked in the mask. This matches text_tokens
    // [1, 256].
    text.paddedIds.assign(256, 0);
    text.mask.assign(256, 0.0F);
    text.mask[0] = 1;
    MagpieSynthesisOptions options;
    options.maxSteps = 500;
    options.minFrames = 500;
    options.seed = 1;
    // The aliasing shared_ptr constructor shares ownership of the constants bundle while pointing
    // at its audioEmbeddings member. The tables therefore live as long as the bundle does.
    const MagpieLocalSampler sampler(MagpieLocalTransformer(models->localTransformer()),
                                     std::shared_ptr<const std::vector<std::vector<float>>>(
                                         models->constants(), &models->constants()->audioEmbeddings));
    const std::vector<float> hidden(768, 0.0F);
    double loopAllocations = 0;
    double samplerAllocations = 0;
    for (auto _ : state) {
        const Counts start;
        const auto frames = synthesizer.synthesizeFrames(text, MagpieSpeaker::john, options);
        const Counts loopEnd;
        // The sampler-only run is left out of the reported time, but its allocations are still
        // counted by the snapshots.
        state.PauseTiming();
        // Seeded with 1, like options.seed.
        MagpieSamplerRng rng(1);
        for (int i = 0; i < frames.numFrames; ++i) benchmark::DoNotOptimize(sampler.sample(hidden, std::nullopt, true, options, rng));
        const Counts samplerEnd;
        state.ResumeTiming();
        // Per frame. For example, 10,000 allocations over 500 frames are 20 per step.
        loopAllocations = static_cast<double>(loopEnd.allocations - start.allocations) / frames.numFrames;
        samplerAllocations = static_cast<double>(samplerEnd.allocations - loopEnd.allocations) / frames.numFrames;
    }
    state.counters["loop allocs/step"] = loopAllocations;
    state.counters["sampler allocs/step"] = samplerAllocations;
}
// A single iteration, since the counters keep only the last iteration's figures.
BENCHMARK(BM_MagpieFrameLoop500Frames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
