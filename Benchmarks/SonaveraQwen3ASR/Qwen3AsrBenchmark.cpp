/*
 * Times the host side of the Qwen3 recogniser: the Whisper-style mel, reading one embedding row
 * from a half-precision table on disk, and a full greedy decode over a scripted decoder. The
 * embedding table is written as a full-size sparse file with only its first 4096 rows filled. Both
 * the row benchmark and the manager load that file. Counters give allocations per mel call, and
 * time and allocations per generated token.
 */
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Sonavera/ASR/Qwen3/WhisperMelSpectrogram.hpp"
#include "SonaveraOtherASRTests/BundleJson.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::ScriptedModelBackend;
using other_asr_test::feature;
using other_asr_test::writeBundle;

std::vector<float> noise(std::size_t count) {
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-0.5F, 0.5F);
    std::vector<float> samples(count);
    for (float& s : samples) s = uniform(generator);
    return samples;
}

// A full-size table whose first 4096 rows hold values; the rest is a hole in the file.
void writeTable(const std::filesystem::path& file) {
    // The mode is 0600. A failed open leaves fd at -1, so the writes below fail and the throw
    // reports it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The header holds the row count and the row width, written as the first 8 bytes.
    const std::int32_t header[2] = {151936, 1024};
    std::vector<std::uint16_t> rows(4096U * 1024U);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint16_t>(0x3000 + i % 0x0800);
    // The file is extended to 8 + 151,936 × 1,024 × 2 = 311,164,936 bytes. Rows past 4,095
    // therefore read back as zeros without taking disk space.
    const bool written = ::pwrite(fd, header, 8, 0) == 8 &&
                         ::pwrite(fd, rows.data(), rows.size() * 2, 8) == static_cast<ssize_t>(rows.size() * 2) &&
                         ::ftruncate(fd, 311164936) == 0;
    ::close(fd);
    // The descriptor is already closed, so a failed write does not leak it.
    if (!written) throw std::runtime_error("cannot write the table");
}

// 30 s through the mel; counts the heap allocations of one call (the result's 129 vectors).
void BM_WhisperMel30s(benchmark::State& state) {
    sonavera::WhisperMelSpectrogram mel;
    // 480,000 samples is 30 s at 16 kHz.
    const auto audio = noise(480000);
    std::uint64_t allocations = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        const auto before = kestovy::bench::allocationCount();
        benchmark::DoNotOptimize(mel.compute(audio));
        allocations += kestovy::bench::allocationCount() - before;
        ++calls;
    }
    state.counters["allocations/call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}
BENCHMARK(BM_WhisperMel30s)->Unit(benchmark::kMillisecond);

// One 1024-wide row widened from half precision.
void BM_EmbeddingRow(benchmark::State& state) {
    kestovy::test::TempDirectory dir;
    writeTable(dir / "table.bin");
    const sonavera::EmbeddingWeights weights(dir / "table.bin");
    std::vector<float> row(1024);
    std::int64_t id = 0;
    for (auto _ : state) {
        weights.embedding(id, row.data());
        benchmark::DoNotOptimize(row.data());
        // Stepping by 613 modulo 4096 keeps ids inside the filled rows. Since 613 is odd, it
        // visits all 4,096 rows before repeating, so reads do not stay on one row.
        id = (id + 613) % 4096;
    }
}
BENCHMARK(BM_EmbeddingRow);

// A transcription of an empty spectrogram (15 prompt tokens) that decodes 496 tokens over
// a no-op stateful decoder: the host cost per generated token, and its allocations.
void BM_DecodeStep(benchmark::State& state) {
    kestovy::test::TempDirectory dir;
    const auto folder = dir.path();
    const auto logits = MultiArray::make({1, 151936}, MultiArrayDataType::float32);
    // Token 1000 carries the only raised score, and the vocabulary below maps "a" to it.
    logits->data<float>()[1000] = 1.0F;
    ScriptedModelBackend backend("qwen3-bench", [&](host::ml::BackendPrediction& p) { p.outputs[0] = logits; });
    writeBundle(folder / "qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3-bench", {feature("mel_input", {1, 128, 100}, "float32")},
                {feature("audio_features", {13, 1024}, "float32")});
    // Written by hand rather than through writeBundle because the decoder also declares a state.
    // The extra lists give the allowed range of each input dimension.
    auto decoder = nlohmann::json{
        {"backend", "qwen3-bench"},
        {"inputs",
         {feature("hidden_states", {1, 1, 1024}, "float32", {{1, 1}, {1, 512}, {1024, 1024}}),
          feature("position_cos", {1, 1, 128}, "float32", {{1, 1}, {1, 512}, {128, 128}}),
          feature("position_sin", {1, 1, 128}, "float32", {{1, 1}, {1, 512}, {128, 128}}),
          feature("attention_mask", {1, 1, 1, 1}, "float32", {{1, 1}, {1, 1}, {1, 512}, {1, 512}})}},
        {"outputs", {feature("logits", {1, 151936}, "float32")}},
        {"states", {feature("cache", {1, 8}, "float32")}}};
    std::filesystem::create_directories(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    std::ofstream(folder / "qwen3_asr_decoder_stateful.mlmodelc/coremldata.bin") << decoder.dump();
    writeTable(folder / "qwen3_asr_embeddings.bin");
    std::ofstream(folder / "vocab.json") << R"({"a": 1000})";

    sonavera::Qwen3AsrManager manager;
    manager.loadModels(folder);
    // 128 empty rows: a spectrogram with no frames.
    const std::vector<std::vector<float>> empty(128);
    std::uint64_t allocations = 0;
    std::int64_t tokens = 0;
    for (auto _ : state) {
        const auto before = kestovy::bench::allocationCount();
        benchmark::DoNotOptimize(manager.transcribe(empty, std::nullopt, 512));
        allocations += kestovy::bench::allocationCount() - before;
        // Counts 497 per pass. With the 15 prompt tokens this makes 512, the limit passed to
        // transcribe.
        tokens += 497;
    }
    state.counters["ns/token"] = benchmark::Counter(static_cast<double>(tokens),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations/token"] = static_cast<double>(allocations) / static_cast<double>(tokens);
}
BENCHMARK(BM_DecodeStep)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
