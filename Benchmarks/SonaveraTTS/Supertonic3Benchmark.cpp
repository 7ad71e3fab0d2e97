/*
 * Measures the Supertonic3 engine's own cost apart from its models. It times two things: the text
 * front end (chunking, then Unicode encoding of each chunk) over generated prose, and whole chunk
 * synthesis over a temporary model repository. NoopRepository writes every bundle description and
 * config file into a temporary directory. synthesizer() then builds a model store over that
 * directory, loads it and wraps it in a synthesizer. One scripted backend answers all four models
 * by looking at the inputs of each prediction, so every bundle names the same backend.
 */
#include "Host/Text/Text.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <numeric>

namespace {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
namespace fs = std::filesystem;

// Maps each of the first 0x3000 code points to its own index, so every character below that bound
// encodes as its scalar value; the same table serves the front-end benchmark and every synthesizer
// built below.
std::vector<std::int64_t> identityIndexer() {
    std::vector<std::int64_t> indexer(0x3000);
    std::iota(indexer.begin(), indexer.end(), 0);
    return indexer;
}

// 10,000 characters of prose with commas, paragraphs, accents and a few emoji.
std::string prose() {
    const std::string sentence =
        "The caf\u00E9 on Main St. opened early, and \u201Cthe usual\u201D crowd \u2014 students, "
        "commuters \U0001F600 and Dr. Lee \u2014 came in. ";
    std::string text;
    int n = 0;
    // Stops before a sentence would carry the grapheme count past 10,000; the blank line added
    // after every sixth sentence is not part of that check, so the total lands near 10,000 rather
    // than on a fixed figure.
    while (host::Text::graphemeCount(text) + host::Text::graphemeCount(sentence) <= 10000) {
        text += sentence;
        if (++n % 6 == 0) text += "\n\n";
    }
    return text;
}

// The engine's text path for 10,000 characters: chunking, then normalising and
// encoding every chunk.
void BM_Supertonic3TextFrontEnd10k(benchmark::State& state) {
    const std::string text = prose();
    const Supertonic3UnicodeProcessor processor(identityIndexer());
    std::size_t chunks = 0;
    for (auto _ : state) {
        // The chunker runs inside the timed loop, so its cost is measured with the encoding; each
        // chunk is then encoded alone under the language tag en.
        const auto pieces = Supertonic3TextChunker::chunk(text, 110);
        for (const std::string& piece : pieces) benchmark::DoNotOptimize(processor.encode({piece}, {"en"}));
        chunks = pieces.size();
    }
    // The chunk count is the same every iteration, so the last one's value is the one reported.
    state.counters["chunks"] = static_cast<double>(chunks);
    // Items are graphemes, so the reported rate is characters per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(host::Text::graphemeCount(text)));
}
BENCHMARK(BM_Supertonic3TextFrontEnd10k)->Unit(benchmark::kMillisecond);

// Four models that answer at once: the estimator hands the latent back, the vocoder a
// fixed 15-frame wave. What remains is the engine's own work per chunk and per step.
class NoopRepository {
public:
    // Members are initialised in declaration order, so dir_ and the three output arrays exist
    // before backend_ is built with a lambda that captures this and reads them.
    NoopRepository()
        : wave_(MultiArray::make({1, 15 * 3072}, MultiArrayDataType::float32)),
          duration_(MultiArray::make({1}, MultiArrayDataType::float32)),
          embedding_(MultiArray::make({1, 1, 128}, MultiArrayDataType::float32)),
          backend_("supertonic3-noop", [this](host::ml::BackendPrediction& p) {
              // Seven inputs match only the vector-estimator bundles; handing the noisy latent
              // back unchanged makes every denoising step a no-op, whatever the step count.
              if (p.inputs.size() == 7) {
                  p.outputs[0] = p.inputs[0];
              } else if (p.inputs.size() == 1) {
                  p.outputs[0] = wave_;
              } else if (p.inputs[2]->shape()[1] == 8) {
                  p.outputs[0] = duration_;
              } else {
                  p.outputs[0] = embedding_;
              }
          }) {
        // The predicted duration is 1.0, matching the one-second, 15-frame chunk that the vocoder
        // output is sized for.
        duration_->data<float>()[0] = 1.0f;
        // Latent channels are 144 because tts.json gives a latent_dim of 24 and a
        // chunk_compress_factor of 6: 24 × 6 = 144.
        const auto flexible = [](std::int64_t frames) { return std::vector<std::int64_t>{1, 144, frames}; };
        const fs::path repo = dir_.path() / "supertonic-3";
        using kestovy::test::writeModelBundle;
        writeModelBundle(repo / "DurationPredictor.mlmodelc", "supertonic3-noop",
                         {{"text_ids", {1, 128}, "int32"}, {"text_mask", {1, 1, 128}}, {"style_dp", {1, 8, 16}}},
                         {{"duration", {1}}});
        writeModelBundle(repo / "TextEncoder.mlmodelc", "supertonic3-noop",
                         {{"text_ids", {1, 128}, "int32"}, {"text_mask", {1, 1, 128}}, {"style_ttl", {1, 50, 256}}},
                         {{"text_emb", {1, 1, 128}}});
        // One latent frame spans base_chunk_size × chunk_compress_factor = 512 × 6 = 3,072
        // samples, so 15 frames give 46,080 samples, just over one second at 44,100 Hz.
        writeModelBundle(repo / "Vocoder.mlmodelc", "supertonic3-noop", {{"latent", flexible(15)}}, {{"wav", {1, 15 * 3072}}});
        const auto estimator = [&](const std::string& file, std::int64_t frames) {
            writeModelBundle(repo / file, "supertonic3-noop",
                             {{"noisy_latent", flexible(frames)}, {"text_emb", {1, 1, 128}}, {"style_ttl", {1, 50, 256}},
                              {"latent_mask", {1, 1, frames}}, {"text_mask", {1, 1, 128}}, {"current_step", {1}},
                              {"total_step", {1}}},
                             {{"denoised_latent", flexible(frames)}});
        };
        estimator("VectorEstimator.mlmodelc", 15);
        // One int8 bundle per frame bucket, so the bucketed option finds the variant it asks for;
        // the one-second chunk uses the 128 bucket.
        for (const int bucket : {128, 256, 512}) {
            estimator("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int8.mlmodelc", bucket);
        }
        std::ofstream(repo / "tts.json") << R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512},
                                                "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
        // The indexer file holds an empty list; synthesizer() hands identityIndexer() to the
        // synthesizer directly.
        std::ofstream(repo / "unicode_indexer.json") << "[]";
    }

    Supertonic3Synthesizer synthesizer(Supertonic3VectorEstimator option) const {
        // Each call builds a fresh store over the same directory and loads its models at once, so
        // loading stays outside every timed loop.
        auto store = std::make_shared<Supertonic3ModelStore>(dir_.path(), host::ml::ComputeUnits::cpuOnly, option);
        store->loadIfNeeded();
        return Supertonic3Synthesizer(store, Supertonic3UnicodeProcessor(identityIndexer()));
    }

    // Model loads the scripted backend has counted since it was constructed.
    int loads() const { return backend_.loads(); }

private:
    kestovy::test::TempDirectory dir_;
    host::ml::MultiArrayPtr wave_;
    host::ml::MultiArrayPtr duration_;
    host::ml::MultiArrayPtr embedding_;
    kestovy::test::ScriptedModelBackend backend_;
};

Supertonic3VoiceStyle style() {
    // Sizes match the shapes: 50 × 256 = 12,800 values for style_ttl and 8 × 16 = 128 for
    // style_dp, all 0.1.
    return {"bench", std::vector<float>(12800, 0.1f), {1, 50, 256}, std::vector<float>(128, 0.1f), {1, 8, 16}};
}

// One chunk of 1 s (15 frames) with no-op models; the argument is the step count, so
// the per-step cost is the slope between runs.
void BM_Supertonic3ChunkOverhead(benchmark::State& state) {
    const NoopRepository repository;
    const auto synthesizer = repository.synthesizer(Supertonic3VectorEstimator::fp16Dynamic());
    const auto voice = style();
    // Run with 0, 8 and 32 steps: at 0 the time is the fixed per-chunk cost, and the slope from 8
    // to 32 is the cost of one step.
    const int steps = static_cast<int>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(synthesizer.infer("Hello there, how are you today?", "en", voice, steps, 1.0f));
    }
}
BENCHMARK(BM_Supertonic3ChunkOverhead)->Arg(0)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

// The same through the 128-frame bucket; "loads" counts model loads after every run
// (four: three fixed models and one bucket, however many chunks).
void BM_Supertonic3BucketedChunkOverhead(benchmark::State& state) {
    const NoopRepository repository;
    const auto synthesizer = repository.synthesizer(Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int8));
    const auto voice = style();
    for (auto _ : state) {
        benchmark::DoNotOptimize(synthesizer.infer("Hello there, how are you today?", "en", voice, 8, 1.0f));
    }
    // Read after the timed loop, so it shows whether repeated synthesis loaded any model again.
    state.counters["loads"] = repository.loads();
}
BENCHMARK(BM_Supertonic3BucketedChunkOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace
