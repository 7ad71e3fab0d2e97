// ALAC: converting one hour of 48 kHz stereo against FFmpeg's own command line on the
// same input in the same run, and streaming-writer appends of 480-frame buffers.

#include "AllocationCounter.hpp"

#include "KestovyAudioIO/SourceAudioTranscoder.hpp"
#include "KestovyAudioIO/StreamingALACWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

namespace {

constexpr double sampleRate = 48'000;
constexpr std::int64_t channelCount = 2;

// Speech-like material for the encoder: two tones and a little noise, so the predictor
// has real work (pure tones would compress to almost nothing).
std::vector<float> material(std::int64_t firstFrame, std::int64_t frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channelCount));
    std::uint32_t noise = static_cast<std::uint32_t>(firstFrame) * 2654435761u + 1;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(firstFrame + i) / sampleRate;
        noise = noise * 1664525u + 1013904223u;
        const float hiss = (static_cast<float>(noise >> 8) / 16777216.0F - 0.5F) * 0.06F;
        samples[static_cast<std::size_t>(2 * i)] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) * std::sin(2 * std::numbers::pi * 0.5 * t)) + hiss;
        samples[static_cast<std::size_t>(2 * i + 1)] =
            static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 330 * t)) + 0.5F * hiss;
    }
    return samples;
}

// One hour of 16-bit stereo WAV, made once per run and removed at exit.
const kestovy::test::TempDirectory& hourFolder() {
    static const kestovy::test::TempDirectory folder;
    static const bool made = [] {
        kestovy::StreamingWAVWriter writer(folder / "hour.wav", sampleRate, channelCount);
        const auto second = static_cast<std::int64_t>(sampleRate);
        for (std::int64_t s = 0; s < 3'600; ++s) {
            writer.appendInterleavedFloat32(material(s * second, second));
        }
        writer.finalize();
        return true;
    }();
    benchmark::DoNotOptimize(made);
    return folder;
}

double secondsOf(auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each side runs twice, alternating, and keeps its faster run, so neither gains from
// going second on a warmed page cache.
void BM_ALACTranscodeOneHourVsFFmpeg(benchmark::State& state) {
    const auto& folder = hourFolder();
    const auto source = folder / "hour.wav";
    const auto ours = folder / "ours.m4a";
    const auto theirs = folder / "ffmpeg.m4a";
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + source.string() + "' -c:a alac '" + theirs.string() + "'";
    for (auto _ : state) {
        double oursBest = 1e300;
        double ffmpegBest = 1e300;
        for (int round = 0; round < 2; ++round) {
            ffmpegBest = std::min(ffmpegBest, secondsOf([&] {
                                      if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed");
                                  }));
            oursBest = std::min(oursBest, secondsOf([&] { kestovy::SourceAudioTranscoder::transcodeToALAC(source, ours); }));
        }
        state.SetIterationTime(oursBest);
        state.counters["ours_s"] = oursBest;
        state.counters["ffmpeg_s"] = ffmpegBest;
        state.counters["ratio_to_ffmpeg"] = oursBest / ffmpegBest;
    }
}
BENCHMARK(BM_ALACTranscodeOneHourVsFFmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr std::int64_t framesPerAppend = 480;
constexpr std::int64_t timedAppends = 20'000;  // 200 s of audio
constexpr std::int64_t warmUpAppends = 100;

void runALACAppends(benchmark::State& state, bool perChannel) {
    kestovy::test::TempDirectory folder;
    kestovy::StreamingALACWriter writer(folder / "track.m4a", sampleRate, channelCount);
    std::vector<std::vector<float>> interleaved;
    std::vector<std::array<std::vector<float>, 2>> split;
    for (int b = 0; b < 8; ++b) {
        interleaved.push_back(material(b * framesPerAppend, framesPerAppend));
        std::array<std::vector<float>, 2> channels;
        for (std::size_t i = 0; i < interleaved.back().size(); i += 2) {
            channels[0].push_back(interleaved.back()[i]);
            channels[1].push_back(interleaved.back()[i + 1]);
        }
        split.push_back(std::move(channels));
    }
    std::vector<std::array<std::span<const float>, 2>> views;
    for (const auto& channels : split) views.push_back({channels[0], channels[1]});

    std::size_t next = 0;
    auto append = [&] {
        if (perChannel) {
            writer.appendNonInterleavedFloat32(views[next]);
        } else {
            writer.appendInterleavedFloat32(interleaved[next]);
        }
        next = (next + 1) % interleaved.size();
    };
    for (std::int64_t i = 0; i < warmUpAppends; ++i) append();

    // The level profile gains one bucket per second of audio and its array grows by
    // doubling; every other allocation during an append is counted as unexpected.
    // (FFmpeg's own buffers come from malloc and are not seen here.)
    const std::uint64_t before = kestovy::bench::allocationCount();
    std::uint64_t unexpected = 0;
    for (auto _ : state) {
        const std::uint64_t count = kestovy::bench::allocationCount();
        const std::int64_t secondBefore = writer.framesWritten() / static_cast<std::int64_t>(sampleRate);
        append();
        if (writer.framesWritten() / static_cast<std::int64_t>(sampleRate) == secondBefore) {
            unexpected += kestovy::bench::allocationCount() - count;
        }
    }
    const std::uint64_t allocations = kestovy::bench::allocationCount() - before;
    writer.finalize();

    const auto frames = static_cast<double>(state.iterations() * framesPerAppend);
    state.SetItemsProcessed(state.iterations() * framesPerAppend);
    state.counters["time_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["allocs_outside_profile"] = static_cast<double>(unexpected);
}

void BM_ALACWriterAppendInterleaved(benchmark::State& state) { runALACAppends(state, false); }
void BM_ALACWriterAppendPerChannel(benchmark::State& state) { runALACAppends(state, true); }
BENCHMARK(BM_ALACWriterAppendInterleaved)->Iterations(timedAppends);
BENCHMARK(BM_ALACWriterAppendPerChannel)->Iterations(timedAppends);

}  // namespace
