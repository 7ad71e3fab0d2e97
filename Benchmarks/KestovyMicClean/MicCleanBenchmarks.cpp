// Microphone cleaning at length. Each benchmark reports the real-time factor (seconds
// of audio per second of wall time); whole cleaning runs also report the growth of the
// process's peak resident memory over the run (VmHWM, reset before each run), which
// must not depend on the recording's length.

#include "Host/Process/Process.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/ReferenceSubtractionMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3HelperLocator.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3Protocol.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kestovy;

constexpr double rate = 48000;

// Scans /proc/self/status for the line that starts with key and parses the number after it.
// std::stol skips the padding and stops at the unit, so "VmHWM:   204800 kB" gives 204800
// kilobytes. Returns -1 when no line matches.
long statusKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

void resetPeakResident() {
    // Writing 5 to clear_refs resets the kernel's peak resident size (VmHWM) to the current
    // resident size, so a later VmHWM read covers only what happened since.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// One minute of two voices as enveloped noise: the far voice (speaker) talks in the
// first part of every 20 s, the near voice later; the microphone hears the speaker
// 60 ms late at half strength plus the near voice.
struct MinutePattern {
    // Left and right carry the same far-voice sample.
    std::vector<float> speaker;     // interleaved stereo
    std::vector<float> microphone;  // mono

    // Builds one minute of 2,880,000 frames at 48 kHz, which Recording then appends once per
    // minute of the recording.
    MinutePattern() {
        const std::size_t frames = 60 * 48000;
        std::vector<float> far(frames);
        std::vector<float> near(frames);
        std::uint32_t state = 1;
        // A fixed-seed linear congruential generator: the top 24 bits of the state are scaled to
        // [-1, 1), so every MinutePattern holds the same samples.
        auto next = [&] {
            state = state * 1664525u + 1013904223u;
            return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
        };
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            const double phase = std::fmod(t, 20.0);
            // An envelope between 0 and 1 that rises and falls four times a second.
            const double syllable = 0.5 + 0.5 * std::sin(2 * 3.14159265 * 4 * t);
            // The far voice sounds only in seconds 0–9 of each 20 s and the near voice only in
            // seconds 11–18, so the two voices never overlap.
            far[i] = phase < 9 ? static_cast<float>(0.3 * syllable) * next() : 0.0f;
            near[i] = phase >= 11 && phase < 18 ? static_cast<float>(0.2 * syllable) * next() : 0.0f;
        }
        speaker.resize(2 * frames);
        microphone.resize(frames);
        // 2,880 frames, which is 60 ms at 48,000 frames per second.
        const std::size_t delay = 48 * 60;
        for (std::size_t i = 0; i < frames; ++i) {
            speaker[2 * i] = speaker[2 * i + 1] = far[i];
            // The index wraps modulo frames, so the first 60 ms hear the end of the minute. That
            // end (seconds 59.94–60) lies in the far voice's silent part, so the wrap adds nothing
            // and each copy joins cleanly to the next.
            microphone[i] = near[i] + 0.5f * far[(i + frames - delay) % frames];
        }
    }
};

// A session's two tracks, as CAF files of the given length, written once per process.
class Recording {
public:
    // A cache keyed by minutes: the first call for a length writes the files, and later calls
    // return the same object, which stays at one address for the rest of the process.
    static const Recording& ofMinutes(int minutes) {
        static std::map<int, std::unique_ptr<Recording>> recordings;
        auto& recording = recordings[minutes];
        if (!recording) recording.reset(new Recording(minutes));
        return *recording;
    }

    std::filesystem::path speaker() const { return folder_ / "speaker.caf"; }
    std::filesystem::path microphone() const { return folder_ / "mic.caf"; }
    const RecordingAudioLevelSummary& speakerSummary() const { return speakerSummary_; }
    double seconds() const { return minutes_ * 60.0; }
    // Names the two written tracks and an output file mic-clean.wav in the same folder, so every
    // run on one recording writes to the same output path.
    MicCleanProcessingRequest request() const {
        return {speaker(), microphone(), folder_ / "mic-clean.wav", "mic-clean.wav"};
    }

private:
    // folder_ is declared before speakerSummary_ and is constructed before this body runs, so
    // speaker() and microphone() already name paths inside it. The pattern is built once and
    // shared by all lengths.
    explicit Recording(int minutes) : minutes_(minutes) {
        static const MinutePattern pattern;
        auto speakerWriter = StreamingAudioFileWriter::make(speaker(), rate, 2);
        auto microphoneWriter = StreamingAudioFileWriter::make(microphone(), rate, 1);
        for (int minute = 0; minute < minutes; ++minute) {
            speakerWriter->appendInterleavedFloat32(pattern.speaker);
            microphoneWriter->appendInterleavedFloat32(pattern.microphone);
        }
        // Both files are finalized before the level summary is taken from the speaker writer.
        speakerWriter->finalize();
        microphoneWriter->finalize();
        speakerSummary_ = speakerWriter->levelSummary(std::nullopt);
    }

    int minutes_;
    test::TempDirectory folder_;
    RecordingAudioLevelSummary speakerSummary_;
};

// Runs `pass` once per iteration, timed, and reports the largest growth of peak
// resident memory over a pass.
template <class Pass>
void measurePeakGrowth(benchmark::State& state, Pass pass) {
    // The largest growth, in kilobytes, seen over all iterations.
    long growth = 0;
    for (auto _ : state) {
        // The reset and the /proc reads run with timing paused, so only pass is timed.
        state.PauseTiming();
        resetPeakResident();
        // Right after the reset the peak equals the current resident size, so VmHWM minus this
        // baseline is how far the pass raised the peak.
        const long before = statusKilobytes("VmRSS:");
        state.ResumeTiming();
        pass();
        state.PauseTiming();
        growth = std::max(growth, statusKilobytes("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.counters["peak_rss_growth_MB"] = static_cast<double>(growth) / 1024.0;
}

void reportRealTime(benchmark::State& state, double audioSeconds) {
    // kIsRate divides the total audio seconds by the measured time. With UseRealTime that is wall
    // time, so 3,600 s of audio processed in 36 s reports 100.
    state.counters["x_real_time"] = benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

// The program alone: a stream of the given length, generated on the fly.
void BM_HelperProgramAlone(benchmark::State& state) {
    const auto minutes = static_cast<std::size_t>(state.range(0));
    const std::optional<std::filesystem::path> helper = WebRTCAEC3HelperLocator::defaultHelperURL();
    if (!helper) {
        state.SkipWithError("webrtc-aec3-helper is not built beside this benchmark");
        return;
    }
    // Built once per process on first use, before the timing loop, and reused by every iteration.
    static const MinutePattern pattern;
    // 480 frames are 10 ms at 48 kHz, so one minute is 6,000 packets. The total of minutes × 6,000
    // is therefore always a multiple of the 100 packets per chunk.
    const std::size_t frame = 480;
    // Each packet holds the header plus two blocks of 480 16-bit samples: the speaker's left
    // channel first, then the microphone.
    const std::size_t packetBytes = webrtcaec3::inputHeaderByteCount + 4 * frame;
    const std::size_t totalPackets = minutes * 60 * 100;
    // One chunk holds 100 packets, one second of audio, sent with a single write.
    std::vector<std::byte> chunk(100 * packetBytes);
    for (auto _ : state) {
        std::atomic<std::size_t> received{0};
        // The output handler only counts the bytes the program writes back. The count is read only
        // after the handlers are stopped.
        host::ChildProcess process(*helper, {"--stream-v2", "48000", "1", "60"},
                                   [&](std::span<const std::byte> data) { received += data.size(); }, {});
        const auto handshake = webrtcaec3::encodeHandshake({48000, 1, 480});
        process.writeInput(handshake);
        for (std::size_t sequence = 0; sequence < totalPackets;) {
            for (std::size_t p = 0; p < 100; ++p, ++sequence) {
                std::byte* packet = chunk.data() + p * packetBytes;
                // The last packet carries 1 in the final header field; every other packet carries
                // 0.
                webrtcaec3::encodeInputPacketHeader(
                    {sequence, static_cast<std::int64_t>(sequence * frame), 480,
                     static_cast<std::uint16_t>(sequence + 1 == totalPackets ? 1 : 0)},
                    packet);
                // Wraps into the one-minute pattern every 6,000 packets: sequence 6000 reads from
                // frame 0 again.
                const std::size_t at = (sequence % 6000) * frame;
                for (std::size_t i = 0; i < frame; ++i) {
                    webrtcaec3::storeLittleEndian<std::int16_t>(
                        packet + webrtcaec3::inputHeaderByteCount + 2 * i,
                        webrtcaec3::sampleFromFloat(pattern.speaker[2 * (at + i)]));
                    webrtcaec3::storeLittleEndian<std::int16_t>(
                        packet + webrtcaec3::inputHeaderByteCount + 2 * (frame + i),
                        webrtcaec3::sampleFromFloat(pattern.microphone[at + i]));
                }
            }
            process.writeInput(chunk);
        }
        // Close the input, wait for exit, then stop the output handlers, in that order, so all
        // output has been counted before received is read.
        process.closeInput();
        if (process.waitForExit() != 0) state.SkipWithError("the program failed");
        process.stopOutputHandlers();
        benchmark::DoNotOptimize(received.load());
    }
    reportRealTime(state, static_cast<double>(minutes) * 60);
}

// A whole cleaning run through the processor, with the real program or the echo stub.
void runProcessor(benchmark::State& state, bool realProgram) {
    const Recording& recording = Recording::ofMinutes(static_cast<int>(state.range(0)));
    test::TempDirectory links;
    std::optional<std::filesystem::path> helper;
    if (realProgram) {
        helper = WebRTCAEC3HelperLocator::defaultHelperURL();
    } else {
        // Benchmarks live in <build>/benchmarks, the stub in <build>/tests.
        const std::filesystem::path stub =
            std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "webrtc-aec3-stub";
        // The stub is reached through a symlink named echo inside links. links lasts until the
        // function returns, so it outlasts every run.
        if (std::filesystem::exists(stub)) {
            helper = links / "echo";
            std::filesystem::create_symlink(stub, *helper);
        }
    }
    // With no program or stub found, the benchmark is skipped instead of timed.
    if (!helper) {
        state.SkipWithError("the program or stub is not built beside this benchmark");
        return;
    }
    // The locator lambda keeps its own copy of the path.
    const WebRTCAEC3MicCleanProcessor processor(WebRTCAEC3ProcessingPolicy::standard(), [helper] { return helper; });
    // How often a run tells how far it got: what keeps a long stop from looking stuck.
    std::size_t progressReports = 0;
    MicCleanProcessingRequest request = recording.request();
    // The callback counts calls across every iteration; with Iterations(1) that is the count for
    // one run.
    request.progress = [&progressReports](double) { ++progressReports; };
    measurePeakGrowth(state, [&] { benchmark::DoNotOptimize(processor.process(request)); });
    state.counters["progress_reports"] = static_cast<double>(progressReports);
    reportRealTime(state, recording.seconds());
}

void BM_ProcessCAFWithProgram(benchmark::State& state) { runProcessor(state, true); }
void BM_ProcessCAFWithEchoStub(benchmark::State& state) { runProcessor(state, false); }

void BM_EchoDetectionThreeHours(benchmark::State& state) {
    // Argument 1 passes the speaker summary taken when the recording was written, and 0 passes
    // none, so the two results compare the detector with and without it.
    const bool withProfile = state.range(0) != 0;
    // The 180-minute recording is written on first use, before the timing loop, so writing it is
    // never timed.
    const Recording& recording = Recording::ofMinutes(180);
    const MicCleanEchoDetector detector(MicCleanEchoDetectionPolicy::standard());
    const std::optional<RecordingAudioLevelSummary> summary =
        withProfile ? std::optional(recording.speakerSummary()) : std::nullopt;
    for (auto _ : state) {
        benchmark::DoNotOptimize(detector.analyze(recording.speaker(), recording.microphone(), summary));
    }
    reportRealTime(state, recording.seconds());
}

void BM_ReferenceSubtractionTenMinutes(benchmark::State& state) {
    const Recording& recording = Recording::ofMinutes(10);
    const ReferenceSubtractionMicCleanProcessor processor(MicCleanProcessingPolicy::standard());
    // Writes to the same mic-clean.wav as the ten-minute processor runs.
    measurePeakGrowth(state, [&] { benchmark::DoNotOptimize(processor.process(recording.request())); });
    reportRealTime(state, recording.seconds());
}

// Each whole run is done once and timed in wall time. The 10- and 60-minute arguments of the
// cleaning runs let their peak growth be compared across lengths.
BENCHMARK(BM_HelperProgramAlone)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ProcessCAFWithEchoStub)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ProcessCAFWithProgram)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EchoDetectionThreeHours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReferenceSubtractionTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
