// Streaming writer appends as capture makes them: 480-frame stereo buffers (10 ms at
// 48 kHz) into a real file. Reports the time per frame and the heap allocations made by
// the appends after a warm-up: all of them ("allocations") and those not explained by
// the level profile's growth ("allocs_outside_profile", expected 0).

#include "AllocationCounter.hpp"

#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <type_traits>
#include <vector>

namespace {

constexpr double sampleRate = 48'000;
constexpr std::int64_t channelCount = 2;
constexpr std::int64_t framesPerAppend = 480;
// 20,000 appends are 200 s of audio, 38 MB on disk per run.
constexpr std::int64_t timedAppends = 20'000;
constexpr std::int64_t warmUpAppends = 100;

enum class Layout { interleaved, perChannel };

// Files that take the bytes and keep nothing: the writer's own cost without the kernel's.
class DiscardingFileManager final : public kestovy::AudioFileManager {
public:
    void createDirectories(const std::filesystem::path&) override {}
    std::unique_ptr<kestovy::AudioOutputFile> createFile(const std::filesystem::path&) override {
        return std::make_unique<DiscardingFile>();
    }

private:
    class DiscardingFile final : public kestovy::AudioOutputFile {
    public:
        void append(std::span<const std::uint8_t> bytes) override { benchmark::DoNotOptimize(bytes.data()); }
        void writeAt(std::uint64_t, std::span<const std::uint8_t>) override {}
        void truncate(std::uint64_t) override {}
        void close() override {}
    };
};

template <class Writer>
void runAppends(benchmark::State& state, Layout layout, bool toDisk = true) {
    kestovy::test::TempDirectory folder;
    DiscardingFileManager discarding;
    kestovy::AudioFileManager& files = toDisk ? kestovy::AudioFileManager::standard() : discarding;
    std::unique_ptr<Writer> writerObject;
    if constexpr (std::is_same_v<Writer, kestovy::StreamingWAVWriter>) {
        writerObject = std::make_unique<Writer>(folder / "track", sampleRate, channelCount,
                                                kestovy::WAVUtilities::maximumDataByteCount, files);
    } else {
        writerObject = std::make_unique<Writer>(folder / "track", sampleRate, channelCount, 16,
                                                kestovy::StreamingCAFWriter::defaultBufferFrameCapacity, files);
    }
    Writer& writer = *writerObject;

    // A few distinct buffers so the level measurement sees changing audio.
    std::vector<std::vector<float>> interleaved;
    std::vector<std::array<std::vector<float>, 2>> channels;
    for (int b = 0; b < 8; ++b) {
        std::vector<float> samples;
        std::array<std::vector<float>, 2> split;
        for (std::int64_t i = 0; i < framesPerAppend; ++i) {
            const double t = static_cast<double>(b * framesPerAppend + i) / sampleRate;
            const auto left = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
            const auto right = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 550 * t));
            samples.push_back(left);
            samples.push_back(right);
            split[0].push_back(left);
            split[1].push_back(right);
        }
        interleaved.push_back(std::move(samples));
        channels.push_back(std::move(split));
    }
    std::vector<std::array<std::span<const float>, 2>> channelViews;
    for (const auto& split : channels) {
        channelViews.push_back({split[0], split[1]});
    }

    std::size_t next = 0;
    auto append = [&] {
        if (layout == Layout::interleaved) {
            writer.appendInterleavedFloat32(interleaved[next]);
        } else {
            writer.appendNonInterleavedFloat32(channelViews[next]);
        }
        next = (next + 1) % interleaved.size();
    };
    for (std::int64_t i = 0; i < warmUpAppends; ++i) {
        append();
    }

    // The level profile gains one bucket per second of audio and its array grows by
    // doubling; every other allocation during an append is counted as unexpected.
    const std::uint64_t before = kestovy::bench::allocationCount();
    std::uint64_t unexpected = 0;
    for (auto _ : state) {
        const std::uint64_t count = kestovy::bench::allocationCount();
        const std::int64_t secondBefore = writer.framesWritten() / static_cast<std::int64_t>(sampleRate);
        append();
        const bool closedBucket = writer.framesWritten() / static_cast<std::int64_t>(sampleRate) != secondBefore;
        if (!closedBucket) {
            unexpected += kestovy::bench::allocationCount() - count;
        }
    }
    const std::uint64_t allocations = kestovy::bench::allocationCount() - before;
    writer.finalize();

    const auto frames = static_cast<double>(state.iterations() * framesPerAppend);
    state.SetItemsProcessed(state.iterations() * framesPerAppend);
    // Seconds per frame; shown with an SI prefix ("n" = ns per frame).
    state.counters["time_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["allocs_outside_profile"] = static_cast<double>(unexpected);
}

void BM_WAVWriterAppendInterleaved(benchmark::State& state) {
    runAppends<kestovy::StreamingWAVWriter>(state, Layout::interleaved);
}
void BM_WAVWriterAppendPerChannel(benchmark::State& state) {
    runAppends<kestovy::StreamingWAVWriter>(state, Layout::perChannel);
}
void BM_CAFWriterAppendInterleaved(benchmark::State& state) {
    runAppends<kestovy::StreamingCAFWriter>(state, Layout::interleaved);
}
void BM_CAFWriterAppendPerChannel(benchmark::State& state) {
    runAppends<kestovy::StreamingCAFWriter>(state, Layout::perChannel);
}

// The same without the file system: conversion and level measurement only.
void BM_WAVWriterAppendInterleavedNoDisk(benchmark::State& state) {
    runAppends<kestovy::StreamingWAVWriter>(state, Layout::interleaved, false);
}
void BM_CAFWriterAppendInterleavedNoDisk(benchmark::State& state) {
    runAppends<kestovy::StreamingCAFWriter>(state, Layout::interleaved, false);
}

BENCHMARK(BM_WAVWriterAppendInterleaved)->Iterations(timedAppends);
BENCHMARK(BM_WAVWriterAppendPerChannel)->Iterations(timedAppends);
BENCHMARK(BM_CAFWriterAppendInterleaved)->Iterations(timedAppends);
BENCHMARK(BM_CAFWriterAppendPerChannel)->Iterations(timedAppends);
BENCHMARK(BM_WAVWriterAppendInterleavedNoDisk)->Iterations(timedAppends);
BENCHMARK(BM_CAFWriterAppendInterleavedNoDisk)->Iterations(timedAppends);

}  // namespace
