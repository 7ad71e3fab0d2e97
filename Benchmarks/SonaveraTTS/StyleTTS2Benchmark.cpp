#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using namespace sonavera;

std::vector<float> values(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (float& v : out) v = dist(gen);
    return out;
}

// The glue of a full bucket: 256 tokens over 1,500 frames, 512 channels each for the
// duration features and the text features: alignment, two products written shifted, in
// storage kept across syntheses, as the chain runs them.
void BM_StyleTTS2GlueFullBucket(benchmark::State& state) {
    constexpr std::int64_t tokens = 256, channels = 512;
    std::vector<std::int32_t> durations(tokens, 5);
    for (std::size_t i = 0; i < 220; ++i) durations[i] = 6;  // 1,500 frames
    const auto en = values(tokens * channels, 1);
    const auto asr = values(tokens * channels, 2);
    std::vector<float> alignment, expandedEn, expandedAsr;
    for (auto _ : state) {
        const std::int64_t frames = StyleTTS2GlueOps::buildAlignmentMatrix(durations, alignment);
        StyleTTS2GlueOps::matmulAlignedShifted(en, channels, tokens, alignment, frames, expandedEn);
        StyleTTS2GlueOps::matmulAlignedShifted(asr, channels, tokens, alignment, frames, expandedAsr);
        benchmark::DoNotOptimize(expandedEn.data());
        benchmark::DoNotOptimize(expandedAsr.data());
    }
}
BENCHMARK(BM_StyleTTS2GlueFullBucket)->Unit(benchmark::kMillisecond);

// The two BLAS products alone, the floor of the glue above.
void BM_TwoSgemm512x256x1500(benchmark::State& state) {
    constexpr std::size_t tokens = 256, channels = 512, frames = 1500;
    const auto a = values(channels * tokens, 1);
    const auto b = values(tokens * frames, 2);
    std::vector<float> c(channels * frames);
    for (auto _ : state) {
        host::dsp::matrixMultiply(a.data(), b.data(), c.data(), channels, frames, tokens);
        host::dsp::matrixMultiply(a.data(), b.data(), c.data(), channels, frames, tokens);
        benchmark::DoNotOptimize(c.data());
    }
}
BENCHMARK(BM_TwoSgemm512x256x1500)->Unit(benchmark::kMillisecond);

// Ten seconds of reference audio to its mel (801 frames).
void BM_StyleTTS2ReferenceMel10s(benchmark::State& state) {
    const StyleTTS2MelExtractor extractor;
    const auto audio = values(240000, 3);
    for (auto _ : state) benchmark::DoNotOptimize(extractor.compute(audio));
}
BENCHMARK(BM_StyleTTS2ReferenceMel10s)->Unit(benchmark::kMillisecond);

// One synthesis' noise, and the standard library's normal draws as the reference.
void BM_StyleTTS2Noise1280(benchmark::State& state) {
    std::uint64_t seed = 1;
    for (auto _ : state) {
        StyleTTS2NoiseSource source(seed++);
        benchmark::DoNotOptimize(source.nextGaussianArray(1280));
    }
}
BENCHMARK(BM_StyleTTS2Noise1280)->Unit(benchmark::kMicrosecond);

void BM_StdNormal1280(benchmark::State& state) {
    std::mt19937_64 generator(1);
    std::normal_distribution<float> normal;
    for (auto _ : state) {
        std::vector<float> out(1280);
        for (float& v : out) v = normal(generator);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StdNormal1280)->Unit(benchmark::kMicrosecond);

}  // namespace
