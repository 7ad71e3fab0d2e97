// System-audio capture and its speaker-and-microphone stop:
// - the read callback's share (stamping the first frame, one copy into the writer
//   queue's ring and a wake-up) for an hour of 48 kHz stereo in 10 ms buffers, with its
//   heap allocations after warm-up and its 99.9th-percentile time;
// - the stop of a two-hour combined recording, cleaning aside: finalising both tracks,
//   the record changes and the waveform from both tracks (real-time factor);
// - a cleaning job's own cost on an hour, the processor aside (it links a prepared
//   output into place): estimate, running record, hidden folder, residual check,
//   commit by rename and the final record.

#include "KestovyAudioIO/AllocationCounter.hpp"

#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/CaptureTimeline.hpp"
#include "KestovyRecordingCapture/CaptureWriterQueue.hpp"
#include "KestovyRecordingCapture/MicCleanArtifactJob.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
#include "Host/AudioDevice/FakeAudioCaptureEngine.hpp"
#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace kestovy;

// A buffer of 480 frames at 48,000 Hz lasts 10 ms, so 360,000 buffers make 3,600 s of audio. The
// in-flight cap of 800 buffers lets the consumer fall up to 8 s behind before the producer waits.
constexpr double sampleRate = 48'000;
constexpr std::size_t framesPerBuffer = 480;
constexpr std::size_t buffersPerHour = 360'000;
constexpr std::size_t maximumInFlight = 800;

// Returns frames × channels interleaved samples with the same value on every channel. Each sample
// is a sine of amplitude 0.3 whose phase starts at zero on each call, so 480 frames and 2 channels
// give 960 floats.
std::vector<float> tone(std::size_t frames, std::size_t channels, double frequency) {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = 0.3f * static_cast<float>(std::sin(2 * 3.141592653589793 * frequency *
                                                               static_cast<double>(i) / sampleRate));
        for (std::size_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
    }
    return samples;
}

// Each iteration times only the callback's share: the first-frame stamp and one enqueue. The drain
// callback only counts, so the queue thread does no file work and writing is not part of the
// figure.
void BM_SystemAudioReadCallback(benchmark::State& state) {
    const std::vector<float> buffer = tone(framesPerBuffer, 2, 440);
    const host::AudioBufferView view{{sampleRate, 2}, host::AudioSampleLayout::interleaved,
                                     static_cast<std::uint32_t>(framesPerBuffer), buffer.data()};
    // Incremented on the queue's thread and read here only as a count, so relaxed ordering is
    // enough.
    std::atomic<std::size_t> drained{0};
    CaptureWriterQueue queue("bench", [&](const host::AudioBufferView&) {
        drained.fetch_add(1, std::memory_order_relaxed);
    });
    CaptureFirstFrameStamp stamp;
    std::vector<double> nanoseconds;
    // Reserved for every iteration up front, so recording a time never allocates inside the
    // counted section.
    nanoseconds.reserve(buffersPerHour);
    std::size_t enqueued = 0;
    std::size_t dropped = 0;
    // Warm-up: the ring's pages and the queue thread's first wake-ups.
    for (int i = 0; i < 1000; ++i) {
        // Spins until fewer than 800 accepted buffers are still undrained. enqueued counts only
        // accepted buffers, so the difference is the backlog. The spin comes before begin, so it
        // is never part of a sample.
        while (enqueued - drained.load(std::memory_order_relaxed) >= maximumInFlight) {
        }
        if (queue.enqueueBuffer(view)) ++enqueued;
    }
    // Taken after warm-up, so the ring's first page touches and the queue thread's start-up
    // allocations are not counted.
    const std::uint64_t allocationsBefore = bench::allocationCount();
    for (auto _ : state) {
        while (enqueued - drained.load(std::memory_order_relaxed) >= maximumInFlight) {
        }
        const auto begin = std::chrono::steady_clock::now();
        stamp.noteBuffer(view, begin);
        const bool accepted = queue.enqueueBuffer(view);
        const auto end = std::chrono::steady_clock::now();
        nanoseconds.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()));
        // A refused buffer counts as dropped and not as enqueued, so it never enters the backlog
        // computed above.
        if (accepted) ++enqueued; else ++dropped;
    }
    const std::uint64_t allocations = bench::allocationCount() - allocationsBefore;
    std::sort(nanoseconds.begin(), nanoseconds.end());
    // Picks the sample at floor(p × size), clamped to the last one, and converts it to
    // microseconds. With 360,000 samples, p = 0.999 reads index 359,640. An empty run gives 0.
    const auto percentile = [&](double p) {
        return nanoseconds.empty() ? 0.0
                                   : nanoseconds[std::min(nanoseconds.size() - 1,
                                                          static_cast<std::size_t>(p * static_cast<double>(nanoseconds.size())))] /
                1000.0;
    };
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["p50_us"] = percentile(0.5);
    state.counters["p99_9_us"] = percentile(0.999);
    state.counters["max_us"] = nanoseconds.empty() ? 0.0 : nanoseconds.back() / 1000.0;
}
// The fixed count matches the reserve above and makes the loop exactly one hour of buffers.
BENCHMARK(BM_SystemAudioReadCallback)->Iterations(buffersPerHour);

// CPU time of every thread in the process, as seconds plus the nanosecond part; tv_sec 2 and
// tv_nsec 500,000,000 give 2.5.
double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An hour of 48 kHz stereo through a real session on the scripted engine: callback,
// writer queue, CAF file and a "speaker" level for every buffer (stricter than the
// controllers' one per 0.08 s). Reports the whole process's CPU time (the scripted
// engine's delivering thread included) as a share of one core over the audio's duration.
void BM_SystemAudioSessionHourCPU(benchmark::State& state) {
    const std::vector<float> buffer = tone(framesPerBuffer, 2, 440);
    double cpuSeconds = 0;
    for (auto _ : state) {
        // Folder, engine factory and session setup are untimed; only delivery and stop go into the
        // CPU figure.
        state.PauseTiming();
        test::TempDirectory folder;
        auto engines =
            std::make_shared<host::FakeAudioCaptureEngineFactory>(host::FakeAudioEngineScript::running({sampleRate, 2}));
        std::mutex mutex;
        std::condition_variable progressed;
        std::size_t levels = 0;
        SystemAudioCaptureSessionConfiguration configuration{
            "bench", folder / "speaker.caf", "speaker.caf", "Kestovy System Audio", 0, true,
            [&](const RecordingLevelSample&) {
                const std::lock_guard lock(mutex);
                ++levels;
                progressed.notify_one();
            },
            0, {}};
        SystemAudioCaptureSession session(configuration, {engines, nullptr});
        session.start();
        state.ResumeTiming();
        const double before = processCPUSeconds();
        // Every 100 buffers, waits until the level callbacks trail delivery by fewer than 800.
        // This keeps the session's backlog bounded while most deliveries take no lock.
        for (std::size_t delivered = 0; delivered < buffersPerHour; ++delivered) {
            if (delivered % 100 == 0) {
                std::unique_lock lock(mutex);
                progressed.wait(lock, [&] { return delivered - levels < maximumInFlight; });
            }
            engines->deliver(buffer);
        }
        // The stop lies inside the CPU window, so finishing the file is counted.
        const auto result = session.stop();
        cpuSeconds += processCPUSeconds() - before;
        // A complete run holds 360,000 × 480 = 172,800,000 frames; any other count means buffers
        // did not reach the file.
        if (result.info.frameCount != static_cast<std::int64_t>(buffersPerHour * framesPerBuffer)) {
            state.SkipWithError(("frames were lost: " + std::to_string(result.info.frameCount)).c_str());
        }
    }
    // CPU seconds divided by 3,600 s of audio per iteration, as a percentage of one core; 36 CPU
    // seconds in one iteration give 1%. The max keeps the divisor non-zero when no iteration ran.
    state.counters["cpu_percent_of_one_core"] =
        100 * cpuSeconds / (3600 * static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}
BENCHMARK(BM_SystemAudioSessionHourCPU)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A track whose audio was all written while "recording" (in start, untimed); its stop
// does what a real session's does: finalise and measure the file.
template <class Interface, class Result>
class PrewrittenTrack final : public Interface {
public:
    PrewrittenTrack(std::filesystem::path url, std::string relativePath, std::size_t channels, double seconds)
        : url_(std::move(url)), relativePath_(std::move(relativePath)), channels_(channels), seconds_(seconds) {}

    // Writes the whole track now, one second at a time, so stop only finalises and measures. The
    // tone is 220 Hz times the channel count, so stereo gets 440 Hz and mono 220 Hz. A seconds
    // value of 7,200 writes 7,200 one-second blocks.
    void start() override {
        writer_ = StreamingAudioFileWriter::make(url_, sampleRate, static_cast<std::int64_t>(channels_));
        const std::vector<float> second = tone(static_cast<std::size_t>(sampleRate), channels_, 220 * channels_);
        for (double written = 0; written < seconds_; written += 1) writer_->appendInterleavedFloat32(second);
    }
    // Finalises first, then asks for the level summary with the finished file's size. The metrics
    // are derived from that summary and the file's bits per sample.
    Result stop() override {
        const WAVAudioInfo info = writer_->finalize();
        RecordingAudioLevelSummary summary =
            writer_->levelSummary(static_cast<std::int64_t>(std::filesystem::file_size(url_)));
        return Result{relativePath_, url_, info, RecordingAudioProbeMetrics::fromLevelSummary(summary, info.bitsPerSample),
                      std::move(summary)};
    }

private:
    std::filesystem::path url_;
    std::string relativePath_;
    std::size_t channels_;
    double seconds_;
    // Created by start and read by stop, so start must come first.
    std::unique_ptr<StreamingAudioWriting> writer_;
};

using PrewrittenSpeaker = PrewrittenTrack<SystemAudioCaptureSessioning, SystemAudioCaptureSessionResult>;
using PrewrittenMicrophone = PrewrittenTrack<MicrophoneCaptureSessioning, MicrophoneCaptureSessionResult>;

constexpr double twoHours = 2 * 3600;

// The controller is built once. Each iteration starts it untimed, which makes both factories'
// tracks write two hours of audio, and then times only the stop. Cleaning is off, so the stop runs
// no cleaning job.
void BM_CombinedStopTwoHours(benchmark::State& state) {
    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    SystemAudioWithMicrophoneCaptureController::Configuration c;
    c.systemAudioReadinessProvider =
        std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready);
    c.microphonePermissionProvider = std::make_shared<test::FakeMicrophonePermissionProvider>(
        MicrophonePermissionStatus::granted, MicrophonePermissionStatus::granted);
    c.systemAudioSessionFactory = [](const SystemAudioCaptureSessionConfiguration& configuration) {
        return std::make_unique<PrewrittenSpeaker>(configuration.url, configuration.relativePath, 2, twoHours);
    };
    c.microphoneSessionFactory = [](const MicrophoneCaptureSessionConfiguration& configuration) {
        return std::make_unique<PrewrittenMicrophone>(configuration.url, configuration.relativePath, 1, twoHours);
    };
    c.micProcessingMode = RecordingMicProcessingMode::off;
    c.speakerRelativeAudioPath = "speaker.caf";
    c.micRelativeAudioPath = "mic.caf";
    c.micCleanRelativeAudioPath = "mic-clean.wav";
    SystemAudioWithMicrophoneCaptureController controller(std::move(c));
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed, because the prewritten tracks write all their audio during start.
        controller.start(store, std::nullopt, host::Date::now());
        state.ResumeTiming();
        const Recording stopped = controller.stop(store, host::Date::now(), [](const CaptureStopEvent&) {});
        if (stopped.status != RecordingStatus::ready) state.SkipWithError("the stop did not end ready");
    }
    // A rate counter is divided by elapsed time, so this is audio seconds per second of stopping;
    // a 2 s stop of 7,200 s gives 3,600.
    state.counters["x_real_time"] = benchmark::Counter(twoHours * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CombinedStopTwoHours)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Links a cleaned track prepared beforehand into the output place: no processing time.
class PreparedProcessor final : public MicCleanProcessing, public MicCleanProcessingMemoryEstimating {
public:
    PreparedProcessor(std::filesystem::path prepared, MicCleanProcessingResult result)
        : prepared_(std::move(prepared)), result_(std::move(result)) {}
    MicCleanProcessingResult process(const MicCleanProcessingRequest& request) const override {
        // A hard link gives the output path the prepared file's data without copying bytes. This
        // overload throws if the link cannot be made, for example when the output path already
        // exists.
        std::filesystem::create_hard_link(prepared_, request.outputURL);
        // The prepared result is returned unchanged except for the request's relative path.
        MicCleanProcessingResult result = result_;
        result.relativePath = request.relativePath;
        return result;
    }
    // A fixed estimate of 100,000,000 bytes, whatever the two inputs are.
    std::int64_t estimatedPeakMemoryByteCount(const WAVAudioInfo&, const WAVAudioInfo&) const override {
        return 100'000'000;
    }

private:
    std::filesystem::path prepared_;
    MicCleanProcessingResult result_;
};

// Setup is untimed and creates three things: a recording in processing status, one hour of both
// tracks written into its artifact paths, and a prepared cleaned file. The loop then times the job
// alone, five times.
void BM_MicCleanJobOverheadHour(benchmark::State& state) {
    constexpr double seconds = 3600;
    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    const std::string id =
        store.create(std::nullopt, RecordingStatus::processing, RecordingStorageLocation::local, host::Date::now())
            .sessionID;
    PrewrittenSpeaker speakerTrack(store.artifactURL(id, "speaker.caf"), "speaker.caf", 2, seconds);
    PrewrittenMicrophone micTrack(store.artifactURL(id, "mic.caf"), "mic.caf", 1, seconds);
    speakerTrack.start();
    micTrack.start();
    const SystemAudioCaptureSessionResult speaker = speakerTrack.stop();
    const MicrophoneCaptureSessionResult mic = micTrack.stop();

    // The "cleaned" track: a quiet copy of the microphone, so the residual check passes.
    const auto prepared = folder / "prepared.wav";
    auto writer = StreamingAudioFileWriter::make(prepared, sampleRate, 1);
    const std::vector<float> second = tone(static_cast<std::size_t>(sampleRate), 1, 220);
    std::vector<float> quiet(second.size());
    // Scales the microphone track's own 220 Hz mono tone by 0.01, so the prepared track matches it
    // at a much lower level.
    std::transform(second.begin(), second.end(), quiet.begin(), [](float v) { return v * 0.01f; });
    for (double written = 0; written < seconds; written += 1) writer->appendInterleavedFloat32(quiet);
    MicCleanProcessingResult result;
    result.audioInfo = writer->finalize();
    result.levelSummary = writer->levelSummary(static_cast<std::int64_t>(std::filesystem::file_size(prepared)));
    result.metrics = RecordingAudioProbeMetrics::fromLevelSummary(*result.levelSummary, result.audioInfo.bitsPerSample);
    // Fixed values that the processor hands back for every request.
    result.estimatedDelayMilliseconds = 40;
    result.referenceGain = 1;
    result.backend = MicCleanProcessingBackend::webRTCAEC3;

    const MicCleanStopJob job = makeMicCleanArtifactJob(
        {RecordingMicProcessingMode::webRTCAEC3, "mic-clean.wav", std::make_shared<PreparedProcessor>(prepared, result),
         std::make_shared<MicCleanEchoDetector>(MicCleanEchoDetectionPolicy::standard()), {}});
    for (auto _ : state) {
        // Fails the benchmark on a missing outcome, missing metadata, or any status other than
        // completed. The message quotes the outcome's warning when there is one.
        const auto outcome = job(store, id, speaker, mic, [](const CaptureStopEvent&) {});
        if (!outcome || !outcome->metadata ||
            outcome->metadata->status != RecordingMicCleanProcessingStatus::completed) {
            state.SkipWithError(("the job did not complete: " +
                                 (outcome && outcome->warning ? *outcome->warning : std::string("no outcome")))
                                    .c_str());
        }
    }
}
BENCHMARK(BM_MicCleanJobOverheadHour)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
