/*
 * Two timed cases for the audio front end, both fed the same fixed-seed noise so every run sees
 * identical input: a log-mel spectrogram of one second, recomputed into one reused result while
 * heap allocations are counted, and a whole-file conversion of an hour-long WAV that this code
 * writes first, with the process's peak memory reported afterwards.
 */
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/AudioMelSpectrogram.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <fstream>

namespace {

std::vector<float> noise(std::size_t n) {
    std::vector<float> x(n);
    std::uint32_t s = 1;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        // Keeps the top 24 bits of the state, maps them to [0, 1) and shifts the result to [-0.5,
        // 0.5).
        v = float(s >> 8) / float(1 << 24) - 0.5f;
    }
    return x;
}

// One second of audio per call, frame-major as the streaming diarizers ask for it.
void BM_MelSpectrogramFlatTransposed(benchmark::State& state) {
    sonavera::AudioMelSpectrogram mel;
    const auto audio = noise(16000);
    sonavera::AudioMelSpectrogram::FlatResult result;
    // The warm-up runs before the allocation baseline is taken, so buffers sized on the first call
    // do not count in allocs/call.
    mel.computeFlatTransposed(audio, 0, sonavera::AudioMelSpectrogram::PaddingMode::center, std::nullopt, result);
    const auto before = kestovy::bench::allocationCount();
    std::int64_t frames = 0;
    for (auto _ : state) {
        mel.computeFlatTransposed(audio, 0, sonavera::AudioMelSpectrogram::PaddingMode::center, std::nullopt, result);
        frames += result.melLength;
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["allocs/call"] = double(kestovy::bench::allocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_MelSpectrogramFlatTransposed)->Unit(benchmark::kMillisecond);

// An hour of 48 kHz stereo float WAV to 16 kHz mono; reports times real time and the
// process's peak resident size afterwards.
void BM_ResampleOneHourStereo48k(benchmark::State& state) {
    kestovy::test::TempDirectory dir;
    const auto path = dir / "hour.wav";
    // dataSize is 48000 × 3600 frames × 2 channels × 4 bytes = 1,382,400,000, which still fits the
    // 32-bit size fields.
    const std::uint32_t rate = 48000, frames = rate * 3600, dataSize = frames * 2 * 4;
    {
        std::ofstream out(path, std::ios::binary);
        auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out << "RIFF";
        u32(36 + dataSize);
        out << "WAVEfmt ";
        // fmt chunk: format 3 (IEEE float), 2 channels, 48000 Hz, 384000 bytes per second, 8-byte
        // blocks, 32-bit samples.
        u32(16); u16(3); u16(2); u32(rate); u32(rate * 8); u16(8); u16(32);
        out << "data";
        u32(dataSize);
        const auto second = noise(rate * 2);
        for (int s = 0; s < 3600; ++s) out.write(reinterpret_cast<const char*>(second.data()), std::streamsize(second.size() * 4));
    }
    sonavera::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(path);
        benchmark::DoNotOptimize(samples.data());
        state.counters["samples"] = double(samples.size());
    }
    // Each iteration converts 3600 s of audio, and kIsRate divides by elapsed time, so this
    // counter reads audio seconds per wall-clock second.
    state.counters["x realtime"] = benchmark::Counter(3600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Dividing ru_maxrss by 1024 gives MiB where the field is in KiB, as on Linux; it is the peak
    // for the whole process.
    state.counters["peak RSS MB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ResampleOneHourStereo48k)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
