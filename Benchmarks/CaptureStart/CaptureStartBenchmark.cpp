// How long a capture start takes on the real sound server (the microphone's until its
// first audio reaches the writer; the system audio's until its stream runs, since an
// idle output's first audio may come seconds later and the track opens with silence): the microphone (a sine played into a null sink of its own, remapped into
// an ordinary source), the system audio (the default sink's monitor) and both started
// side by side as the combined controller does, with 0 or 4 busy loops on the machine.
// Each iteration is one start and stop of fresh sessions; the reported time is the mean
// start, with the longest as `max_s`.
//
// A null sink renders ahead in blocks of its largest latency (2 s) while nothing asks
// for less, and a stream on its monitor gets its first audio only when the block it
// joined ends. The `_warm` cases
// keep a corked stream on the same source open beforehand (as a running recording or
// player would), which keeps the blocks short; for both sources only the microphone is
// kept warm, standing in for a device that takes a stream's latency at once (the sine's
// sink here plays a stream that asks for none, so it renders 2 s blocks).
// `BM_SystemAudioStart_suspended` starts each time from a default output that
// module-suspend-on-idle has suspended, as a desktop's server does after a few seconds
// of silence (a server without that module reports an error for it). On a server started
// from the system's default.pa, make a null sink of your own the default output first:
// module-always-sink unloads its own when the microphone's sink appears.

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"
#include "KestovyRecordingCapture/CaptureTimeline.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestovy;
using Seconds = std::chrono::duration<double>;

std::string pactl(const std::string& arguments) {
    std::string output;
    FILE* pipe = popen(("/usr/bin/pactl " + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// A microphone on the server, and the default source while it lives.
class ServerMicrophone {
public:
    ServerMicrophone() {
        previous_ = pactl("get-default-source");
        load("module-null-sink sink_name=kestovy_bench_mic_sink rate=48000 channels=1");
        load("module-sine sink=kestovy_bench_mic_sink frequency=440");
        load("module-remap-source master=kestovy_bench_mic_sink.monitor source_name=kestovy_bench_mic");
        pactl("set-default-source kestovy_bench_mic");
    }
    ~ServerMicrophone() {
        for (auto index = modules_.rbegin(); index != modules_.rend(); ++index) pactl("unload-module " + *index);
        if (!previous_.empty()) pactl("set-default-source " + previous_);
    }

private:
    void load(const std::string& arguments) { modules_.push_back(pactl("load-module " + arguments)); }
    std::vector<std::string> modules_;
    std::string previous_;
};

// Busy loops on other threads for as long as it lives.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                volatile std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
    }
    ~BusyLoops() { stop_ = true; }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::jthread> threads_;
};

// A stream held open but corked, as another recording or a paused player would.
class CorkedListener {
public:
    explicit CorkedListener(host::AudioCaptureSource source) {
        engine_ = host::makePulseAudioCaptureEngineFactory()->makeEngine(source);
        engine_->installTap(480, [](const host::AudioBufferView&) {});
        engine_->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }

private:
    std::unique_ptr<host::AudioCaptureEngine> engine_;
};

MicrophoneCaptureSessionConfiguration microphoneConfiguration(const std::filesystem::path& folder,
                                                              std::shared_ptr<CaptureTimeline> timeline) {
    MicrophoneCaptureSessionConfiguration configuration;
    configuration.sessionID = "bench";
    configuration.url = folder / "mic.caf";
    configuration.relativePath = "mic.caf";
    configuration.tapBufferSize = 4096;
    configuration.firstAudioWaitSeconds = 30;
    configuration.timeline = std::move(timeline);
    return configuration;
}

SystemAudioCaptureSessionConfiguration speakerConfiguration(const std::filesystem::path& folder,
                                                            std::shared_ptr<CaptureTimeline> timeline) {
    return {"bench", folder / "speaker.caf", "speaker.caf", "Kestovy Bench", 30, false, {}, 0, std::move(timeline)};
}

enum class Sources { microphone, systemAudio, both };

// Waits until the server has suspended the default output; false when it never does.
bool waitForSuspendedOutput() {
    const std::string sink = pactl("get-default-sink");
    for (int attempt = 0; attempt < 150; ++attempt) {
        std::istringstream lines(pactl("list sinks short"));
        std::string line;
        while (std::getline(lines, line)) {
            // index, name, driver, format, state
            std::istringstream fields(line);
            std::vector<std::string> field(5);
            for (std::string& value : field) std::getline(fields, value, '\t');
            if (field[1] == sink && field[4] == "SUSPENDED") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void measureStarts(benchmark::State& state, Sources sources, bool warm, bool suspended = false) {
    if (!std::getenv("KESTOVY_TEST_PULSE")) {
        state.SkipWithError("no private PulseAudio (source scripts/services first)");
        return;
    }
    const ServerMicrophone microphone;
    std::unique_ptr<CorkedListener> listener;
    if (warm) {
        listener = std::make_unique<CorkedListener>(sources == Sources::systemAudio
                                                        ? host::AudioCaptureSource::defaultOutputMonitor
                                                        : host::AudioCaptureSource::defaultInput);
    }
    const BusyLoops busy(static_cast<int>(state.range(0)));
    double longest = 0;
    for (auto _ : state) {
        if (suspended && !waitForSuspendedOutput()) {
            state.SkipWithError("the default output is never suspended (no module-suspend-on-idle)");
            break;
        }
        test::TempDirectory folder;
        const auto timeline = std::make_shared<CaptureTimeline>();
        std::unique_ptr<CaptureTrackSessioning> mic;
        std::unique_ptr<CaptureTrackSessioning> speaker;
        if (sources != Sources::systemAudio) mic = AVAudioEngineMicrophoneCaptureSession::make(microphoneConfiguration(folder.path(), timeline));
        if (sources != Sources::microphone) speaker = SystemAudioCaptureSession::make(speakerConfiguration(folder.path(), timeline));
        const auto began = std::chrono::steady_clock::now();
        {
            std::jthread side;
            if (speaker) side = std::jthread([&] { speaker->start(); });
            if (mic) mic->start();
        }
        const double seconds = Seconds(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(seconds);
        longest = std::max(longest, seconds);
        if (mic) mic->stop();
        if (speaker) speaker->stop();
        // A new start joins the sinks at another point of their blocks.
        std::this_thread::sleep_for(std::chrono::milliseconds(250 + 370 * (state.iterations() % 5)));
    }
    state.counters["max_s"] = longest;
}

void BM_MicrophoneStart(benchmark::State& state) { measureStarts(state, Sources::microphone, false); }
void BM_SystemAudioStart(benchmark::State& state) { measureStarts(state, Sources::systemAudio, false); }
void BM_BothSourcesStart(benchmark::State& state) { measureStarts(state, Sources::both, false); }
void BM_MicrophoneStart_warm(benchmark::State& state) { measureStarts(state, Sources::microphone, true); }
void BM_SystemAudioStart_warm(benchmark::State& state) { measureStarts(state, Sources::systemAudio, true); }
void BM_BothSourcesStart_warmMicrophone(benchmark::State& state) { measureStarts(state, Sources::both, true); }
void BM_SystemAudioStart_suspended(benchmark::State& state) { measureStarts(state, Sources::systemAudio, false, true); }

#define START_CASE(name) BENCHMARK(name)->Arg(0)->Arg(4)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond)
START_CASE(BM_MicrophoneStart);
START_CASE(BM_SystemAudioStart);
START_CASE(BM_BothSourcesStart);
START_CASE(BM_MicrophoneStart_warm);
START_CASE(BM_SystemAudioStart_warm);
START_CASE(BM_BothSourcesStart_warmMicrophone);
START_CASE(BM_SystemAudioStart_suspended);

}  // namespace

BENCHMARK_MAIN();
