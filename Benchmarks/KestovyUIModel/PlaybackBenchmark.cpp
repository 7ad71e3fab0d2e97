// The playback engine over a long two-track ALAC mix (ten minutes; two hours with
// KESTOVY_LONG_BENCHMARKS=1; KESTOVY_PLAYBACK_BENCH_MINUTES sets any length), rendered
// by a sink that pulls as fast as it can:
// - the real-time factor of decoding, resampling and mixing both tracks to the end;
// - the render call: heap allocations made while it runs and its worst-case time;
// - a seek: the time until the first audible frame from the new position;
// - resident memory before and at its highest during the whole mix.

#include "KestovyAudioIO/AllocationCounter.hpp"

#include "Host/AudioDevice/FakeAudioPlaybackSink.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Media/AudioEncoder.hpp"
#include "KestovyUI/Model/PlaybackEngine.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string_view>
#include <vector>

namespace {

using namespace kestovy;
using Clock = std::chrono::steady_clock;

// The minutes come from KESTOVY_PLAYBACK_BENCH_MINUTES when it is set, with a floor of 0.1 (6 s),
// and atof of a non-number gives 0, which lands on that floor. Without it, KESTOVY_LONG_BENCHMARKS
// equal to exactly "1" gives 120 minutes, and anything else gives 10.
double benchMinutes() {
    const char* value = std::getenv("KESTOVY_PLAYBACK_BENCH_MINUTES");
    if (value) return std::max(std::atof(value), 0.1);
    const char* longRuns = std::getenv("KESTOVY_LONG_BENCHMARKS");
    return longRuns && std::string_view(longRuns) == "1" ? 120.0 : 10.0;
}

// The second field of /proc/self/statm is the resident page count, and multiplying it by the page
// size gives bytes. If the file can't be read, resident stays 0 and the result is 0.
double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The encoder is fed one-second blocks of 48,000 frames, with a shorter last block. For 6.5 s that
// is six full blocks, then 24,000 frames. Every channel gets the same sample, at amplitude 0.25.
void writeTone(const std::filesystem::path& path, int channels, double frequency, double seconds) {
    host::AudioEncoderSettings settings;
    settings.sampleRate = 48000;
    settings.channelCount = channels;
    auto encoder = host::makeM4AEncoder(path, settings);
    constexpr std::int64_t block = 48000;
    std::vector<float> samples(static_cast<std::size_t>(block * channels));
    const auto frames = static_cast<std::int64_t>(seconds * 48000);
    for (std::int64_t start = 0; start < frames; start += block) {
        const std::int64_t count = std::min(block, frames - start);
        for (std::int64_t i = 0; i < count; ++i) {
            // The phase comes from the absolute frame index start + i, so the sine runs on without
            // a break across block boundaries.
            const auto value = static_cast<float>(
                0.25 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(start + i) / 48000));
            for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(i * channels + c)] = value;
        }
        encoder->writeInterleaved(samples.data(), count);
    }
    encoder->finish();
}

// The two tracks differ in channel count (stereo speaker, mono mic) and in tone, so the engine
// must mix mismatched layouts. Both tracks have the same length.
struct Mix {
    test::TempDirectory directory;
    std::filesystem::path speaker = directory / "speaker.m4a";
    std::filesystem::path mic = directory / "mic.m4a";
    double seconds = benchMinutes() * 60;
    Mix() {
        writeTone(speaker, 2, 440, seconds);
        writeTone(mic, 1, 1000, seconds);
    }
};

// Being static, the ALAC files are encoded once per process and reused by both benchmarks.
Mix& mix() {
    static Mix shared;
    return shared;
}

// Members are built in declaration order, so the executor and the sink state already exist when
// the engine is given references to them. scratch holds 2 × 4096 floats, and keepsHeard is off so
// rendered audio is not kept.
struct Rig {
    host::ManualExecutor executor;
    std::shared_ptr<host::FakeAudioPlaybackSink::Shared> sink = [] {
        auto shared = std::make_shared<host::FakeAudioPlaybackSink::Shared>();
        shared->keepsHeard = false;
        shared->scratch.resize(2 * 4096);
        return shared;
    }();
    PlaybackEngine engine{executor, std::make_unique<host::FakeAudioPlaybackSink>(sink),
                          {mix().speaker, mix().mic}, PlaybackEngine::Events{}};
};

void BM_TwoTrackMixToTheEnd(benchmark::State& state) {
    Mix& files = mix();
    for (auto _ : state) {
        const double residentBefore = residentMegabytes();
        // A fresh Rig is made on each pass, and residentBefore is taken before it, so the engine's
        // own memory shows in the peak.
        Rig rig;
        rig.engine.startFrom(0);
        rig.engine.setPaused(false);
        constexpr std::size_t block = 1024;
        std::int64_t worst = 0;
        std::uint64_t calls = 0;
        std::uint64_t callsThatAllocated = 0;
        std::uint64_t callsOverOneMillisecond = 0;  // on a loaded machine, mostly preemption
        // Call times by power of two of nanoseconds, for the 99.9th percentile; the same
        // timing around nothing, interleaved, shows how much of the tail is the scheduler's.
        std::array<std::uint64_t, 64> histogram{};
        std::int64_t emptyWorst = 0;
        double residentPeak = residentBefore;
        const auto start = Clock::now();
        while (!rig.engine.hasEnded()) {
            // Allocations are counted only around the render call, so a change in the count means
            // that call hit the heap.
            const auto allocationsBefore = bench::allocationCount();
            const auto callStart = Clock::now();
            host::FakeAudioPlaybackSink::play(*rig.sink, block);
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - callStart).count();
            if (bench::allocationCount() != allocationsBefore) ++callsThatAllocated;
            worst = std::max<std::int64_t>(worst, took);
            if (took > 1'000'000) ++callsOverOneMillisecond;
            // Each call lands in bucket bit_width(ns). For example, 1,500 ns has bit_width 11 and
            // falls in bucket 11, which holds 1,024 to 2,047 ns. The max with 1 puts 0 ns into
            // bucket 1.
            ++histogram[static_cast<std::size_t>(std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(took, 1))))];
            // Timing nothing, right after each call, measures how much of the tail comes from the
            // clock and the scheduler alone.
            const auto emptyStart = Clock::now();
            const auto emptyTook =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - emptyStart).count();
            emptyWorst = std::max<std::int64_t>(emptyWorst, emptyTook);
            // Resident memory is sampled every 4,096 calls, about 87 s of 48 kHz audio at 1,024
            // frames per call, so that reading /proc does not weigh on the render timings.
            if (++calls % 4096 == 0) residentPeak = std::max(residentPeak, residentMegabytes());
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["mixSeconds"] = files.seconds;
        // The real-time factor is mix length over wall time; a 600 s mix rendered in 6 s gives
        // 100.
        state.counters["realTimeFactor"] = files.seconds / elapsed;
        state.counters["renderCalls"] = static_cast<double>(calls);
        state.counters["renderCallsThatAllocated"] = static_cast<double>(callsThatAllocated);
        state.counters["renderCallsOver1ms"] = static_cast<double>(callsOverOneMillisecond);
        std::uint64_t seen = 0;
        std::size_t bucket = 0;
        while (bucket < histogram.size() && seen + histogram[bucket] < calls - calls / 1000) seen += histogram[bucket++];
        state.counters["renderP999BelowMicroseconds"] = std::ldexp(1.0, static_cast<int>(bucket)) / 1000.0;
        state.counters["emptyTimingWorstMicroseconds"] = static_cast<double>(emptyWorst) / 1000.0;
        // One 1,024-frame block at 48 kHz lasts about 21,333 µs, which is the budget a render call
        // has to stay under.
        state.counters["blockMicroseconds"] = 1024.0 / 48000.0 * 1e6;
        state.counters["renderWorstMicroseconds"] = static_cast<double>(worst) / 1000.0;
        state.counters["residentBeforeMB"] = residentBefore;
        state.counters["residentPeakMB"] = residentPeak;
    }
}
// A single iteration is enough, since one pass renders the whole mix and records everything.
BENCHMARK(BM_TwoTrackMixToTheEnd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From startFrom() to the first rendered block that carries sound, pulled in 5 ms blocks.
void BM_SeekUntilAudible(benchmark::State& state) {
    // One Rig is kept for all 40 seeks, so each seek starts from wherever the previous one left
    // the engine.
    Rig rig;
    rig.engine.setPaused(false);
    std::vector<double> milliseconds;
    std::uint64_t position = 7;
    for (auto _ : state) {
        // A 64-bit linear congruential step seeded with 7 wraps modulo 2^64, so every run seeks to
        // the same sequence of targets.
        position = position * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 give a value in [0, 1). Scaling it by seconds − 1 keeps
        // every target at least one second before the end.
        const double target = static_cast<double>(position >> 11) / 9007199254740992.0 * (mix().seconds - 1);
        const auto start = Clock::now();
        rig.engine.startFrom(target);
        for (;;) {
            // Each pull asks for 240 frames, 5 ms at 48 kHz. Playback counts as audible once any
            // of the first 480 scratch values is louder than 1e-3.
            host::FakeAudioPlaybackSink::play(*rig.sink, 240);
            const auto& heard = rig.sink->scratch;
            if (std::any_of(heard.begin(), heard.begin() + 480, [](float v) { return std::abs(v) > 1e-3f; })) break;
        }
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    // With 40 samples, index 20 is taken, which is the upper of the two middle values.
    state.counters["medianMs"] = milliseconds[milliseconds.size() / 2];
    state.counters["worstMs"] = milliseconds.back();
}
BENCHMARK(BM_SeekUntilAudible)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
