// The microphone's writer-queue path for one hour of 48 kHz mono input in 10 ms buffers:
// the scripted engine's audio thread hands each buffer to the session's tap, and the
// writer queue normalises, interleaves, appends to a CAF file on disk and measures the
// level of every buffer (stricter than the controllers' one per 0.08 s). Reports the
// real-time factor (audio seconds per wall second). The capture callback's side alone
// (the ring a tap copies into) is measured apart, counting its heap allocations: 0.

#include "KestovyAudioIO/AllocationCounter.hpp"

#include "Host/AudioDevice/FakeAudioCaptureEngine.hpp"
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"
#include "KestovyRecordingCapture/CaptureWriterQueue.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr double sampleRate = 48'000;
constexpr std::size_t framesPerBuffer = 480;
constexpr std::size_t buffersPerHour = 360'000;
constexpr std::size_t maximumInFlight = 800;  // checked every 100 buffers: inside the ring's 1024 slots

std::vector<float> tone() {
    std::vector<float> samples(framesPerBuffer);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * 3.141592653589793 * 440 * static_cast<double>(i) / sampleRate));
    }
    return samples;
}

void BM_MicrophoneWriterQueueHour(benchmark::State& state) {
    const std::vector<float> buffer = tone();
    for (auto _ : state) {
        state.PauseTiming();
        kestovy::test::TempDirectory folder;
        auto engines = std::make_shared<host::FakeAudioCaptureEngineFactory>();
        std::mutex mutex;
        std::condition_variable progressed;
        std::size_t processed = 0;
        kestovy::MicrophoneCaptureSessionConfiguration configuration;
        configuration.sessionID = "bench";
        configuration.url = folder / "mic.caf";
        configuration.relativePath = "mic.caf";
        configuration.tapBufferSize = framesPerBuffer;
        configuration.levelSampleIntervalSeconds = 0;
        configuration.levelHandler = [&](const kestovy::RecordingLevelSample& sample) {
            benchmark::DoNotOptimize(sample.rms);
            const std::lock_guard lock(mutex);
            ++processed;
            progressed.notify_one();
        };
        kestovy::AVAudioEngineMicrophoneCaptureSession session(configuration, {engines, nullptr, nullptr});
        session.start();
        state.ResumeTiming();

        for (std::size_t delivered = 0; delivered < buffersPerHour; ++delivered) {
            if (delivered % 100 == 0) {
                std::unique_lock lock(mutex);
                progressed.wait(lock, [&] { return delivered - processed < maximumInFlight; });
            }
            engines->deliver(buffer);
        }
        const auto result = session.stop();
        if (result.info.frameCount != static_cast<std::int64_t>(buffersPerHour * framesPerBuffer)) {
            state.SkipWithError(("frames were lost: " + std::to_string(result.info.frameCount)).c_str());
        }
    }
    state.counters["audio_s_per_wall_s"] = benchmark::Counter(
        static_cast<double>(buffersPerHour * framesPerBuffer) / sampleRate * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MicrophoneWriterQueueHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The tap's share: one copy into the preallocated ring per buffer, drained by a thread
// that does nothing else.
void BM_CaptureCallbackEnqueue(benchmark::State& state) {
    const std::vector<float> buffer = tone();
    const host::AudioBufferView view{{sampleRate, 1}, host::AudioSampleLayout::interleaved,
                                     static_cast<std::uint32_t>(framesPerBuffer), buffer.data()};
    std::atomic<std::size_t> drained{0};
    kestovy::CaptureWriterQueue queue("bench", [&](const host::AudioBufferView&) {
        drained.fetch_add(1, std::memory_order_relaxed);
    });
    std::size_t enqueued = 0;
    std::size_t dropped = 0;
    const std::uint64_t allocationsBefore = kestovy::bench::allocationCount();
    for (auto _ : state) {
        while (enqueued - drained.load(std::memory_order_relaxed) >= maximumInFlight) {
        }
        if (queue.enqueueBuffer(view)) ++enqueued; else ++dropped;
    }
    const std::uint64_t allocations = kestovy::bench::allocationCount() - allocationsBefore;
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_CaptureCallbackEnqueue)->Iterations(buffersPerHour);

}  // namespace

BENCHMARK_MAIN();
