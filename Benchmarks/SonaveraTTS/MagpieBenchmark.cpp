#include "Host/Concurrency/ParallelTeam.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieMT19937.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

using namespace sonavera;

std::vector<float> values(std::size_t n, std::uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> out(n);
    for (float& v : out) v = dist(gen);
    return out;
}

// Full-size random weights: 768-wide decoder, 8 codebooks of 2,024 codes.
MagpieLocalTransformerWeights makeWeights() {
    MagpieLocalTransformerWeights w;
    const std::size_t d = 256, f = 1024, m = 768, codes = 2024;
    w.inProjWeight = values(d * m, 1, 0.05F);
    w.inProjBias = values(d, 2, 0.05F);
    w.posEmbedding = values(10 * d, 3, 0.5F);
    w.norm1Weight = values(d, 4, 1.0F);
    w.norm2Weight = values(d, 5, 1.0F);
    w.saQkvWeight = values(3 * d * d, 6, 0.1F);
    w.saOWeight = values(d * d, 7, 0.1F);
    w.ffnConv1Weight = values(f * d, 8, 0.1F);
    w.ffnConv2Weight = values(d * f, 9, 0.05F);
    for (std::uint32_t c = 0; c < 8; ++c) {
        w.outProjWeights.push_back(values(codes * d, 10 + c, 0.2F));
        w.outProjBiases.push_back(values(codes, 20 + c, 0.2F));
        // A trained head favours a few codes; flat random heads would draw a new code
        // (and project its embedding) on most codebooks of most frames.
        for (std::size_t j = 0; j < 24; ++j) w.outProjBiases.back()[(c * 37 + j * 83) % codes] += 6.0F;
    }
    return w;
}

std::unique_ptr<MagpieLocalSampler> makeSampler(std::size_t threads) {
    std::vector<std::vector<float>> tables;
    for (std::uint32_t c = 0; c < 8; ++c) tables.push_back(values(2024 * 768, 30 + c, 1.0F));
    return std::make_unique<MagpieLocalSampler>(MagpieLocalTransformer(makeWeights()), std::move(tables), threads);
}

// By the number of threads sharing the products (1: one thread). The codes' projected
// embeddings are kept from frame to frame; the first frames project theirs (see below).
void BM_MagpieFrameWithoutGuidance(benchmark::State& state) {
    const auto sampler = makeSampler(static_cast<std::size_t>(state.range(0)));
    const auto hidden = values(768, 40, 1.0F);
    MagpieSamplerRng rng(7);
    const auto options = MagpieSynthesisOptions::defaults();
    for (int frame = 0; frame < 200; ++frame) sampler->sample(hidden, std::nullopt, false, options, rng);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler->sample(hidden, std::nullopt, false, options, rng));
    }
}
BENCHMARK(BM_MagpieFrameWithoutGuidance)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Unit(benchmark::kMicrosecond);

// The frame's parts apart, by threads: eight rows through the transformer layers (3 MB
// of weights each), the eight output heads (2 MB each), and both interleaved as a frame
// runs them, without the draws.
void BM_MagpieFrameTransformerRows(benchmark::State& state) {
    const MagpieLocalTransformer lt(makeWeights());
    host::ParallelTeam team(static_cast<std::size_t>(state.range(0)));
    const auto row = values(256, 41, 1.0F);
    for (auto _ : state) {
        MagpieLocalTransformer::Pass pass(lt, &team);
        for (int c = 0; c < 8; ++c) benchmark::DoNotOptimize(pass.append(row));
    }
}
BENCHMARK(BM_MagpieFrameTransformerRows)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_MagpieFrameHeads(benchmark::State& state) {
    const MagpieLocalTransformer lt(makeWeights());
    host::ParallelTeam team(static_cast<std::size_t>(state.range(0)));
    const auto row = values(256, 41, 1.0F);
    for (auto _ : state) {
        for (int c = 0; c < 8; ++c) benchmark::DoNotOptimize(lt.codebookLogits(row, c, &team));
    }
}
BENCHMARK(BM_MagpieFrameHeads)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_MagpieFrameRowsAndHeads(benchmark::State& state) {
    const MagpieLocalTransformer lt(makeWeights());
    host::ParallelTeam team(static_cast<std::size_t>(state.range(0)));
    const auto row = values(256, 41, 1.0F);
    for (auto _ : state) {
        MagpieLocalTransformer::Pass pass(lt, &team);
        for (int c = 0; c < 8; ++c) benchmark::DoNotOptimize(lt.codebookLogits(pass.append(row), c, &team));
    }
}
BENCHMARK(BM_MagpieFrameRowsAndHeads)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// What a code drawn for the first time adds to its frame: its embedding's projection.
void BM_MagpieNewCodeProjection(benchmark::State& state) {
    const MagpieLocalTransformer lt(makeWeights());
    host::ParallelTeam team(static_cast<std::size_t>(state.range(0)));
    const auto embedding = values(768, 42, 1.0F);
    for (auto _ : state) benchmark::DoNotOptimize(lt.projectInput(embedding, &team));
}
BENCHMARK(BM_MagpieNewCodeProjection)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// One codebook's draw from the logits of a head that favours a few codes, with the
// default top-k and temperature. The logits differ from draw to draw, as in a frame: a
// few lists drawn from over and over would let the branch predictor learn them.
void BM_MagpieTopKDraw(benchmark::State& state) {
    const MagpieLocalTransformer lt(makeWeights());
    std::vector<std::vector<float>> logits;
    for (std::uint32_t r = 0; r < 256; ++r) {
        logits.push_back(lt.codebookLogits(values(256, 100 + r, 1.0F), static_cast<int>(r % 8)));
    }
    const auto options = MagpieSynthesisOptions::defaults();
    MagpieSamplerRng rng(7);
    std::size_t c = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MagpieLocalSampler::sampleTopK(logits[c], options.topK, options.temperature, rng));
        c = (c + 1) % logits.size();
    }
}
BENCHMARK(BM_MagpieTopKDraw);

// A run of the team that does nothing: what each of a frame's forty-odd hand-offs costs.
void BM_ParallelTeamEmptyRun(benchmark::State& state) {
    host::ParallelTeam team(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) team.run([](std::size_t part) { benchmark::DoNotOptimize(part); });
}
BENCHMARK(BM_ParallelTeamEmptyRun)->Arg(2)->Arg(4);

void BM_MagpieMT19937Words(benchmark::State& state) {
    MagpieMT19937 mt(5489);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (int i = 0; i < 1 << 16; ++i) sum += mt.genrandInt32();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (1 << 16));
}
BENCHMARK(BM_MagpieMT19937Words);

void BM_StdMt19937Words(benchmark::State& state) {
    std::mt19937 mt(5489);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (int i = 0; i < 1 << 16; ++i) sum += static_cast<std::uint32_t>(mt());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (1 << 16));
}
BENCHMARK(BM_StdMt19937Words);

// An English chunk of 250-odd ids (the chunk limit is 256) through a small dictionary and map.
void BM_MagpieTokenizeEnglishChunk(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("magpie-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "english_phoneme_token2id.json")
        << R"({" ": 0, ",": 1, ".": 2, "DH": 3, "AH": 4, "K": 5, "W": 6, "IH": 7, "B": 8, "R": 9, "AW": 10, "N": 11,
              "F": 12, "AA": 13, "S": 14, "J": 15, "M": 16, "P": 17, "T": 18, "O": 19, "V": 20, "E": 21, "L": 22})";
    std::ofstream(dir / "english_phoneme_phoneme_dict.json")
        << R"({"THE": ["DH", "AH"], "QUICK": ["K", "W", "IH", "K"], "BROWN": ["B", "R", "AW", "N"],
              "FOX": ["F", "AA", "K", "S"], "JUMPS": ["J", "AH", "M", "P", "S"], "OVER": ["O", "V", "E", "R"]})";
    MagpieTokenizer tokenizer(dir, 2);
    const std::string text = "The quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog. "
                             "The quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog. "
                             "The quick brown fox jumps over the lazy dog, the quick brown fox jumps over it. "
                             "The quick brown fox jumps over the lazy dog.";
    const auto options = MagpieSynthesisOptions::defaults();
    int length = 0;
    for (auto _ : state) {
        const auto ids = tokenizer.tokenize(text, MagpieLanguage::english, options);
        length = ids.realLength;
        benchmark::DoNotOptimize(ids);
    }
    state.counters["ids"] = length;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MagpieTokenizeEnglishChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
