// Whole-file passes over a two-hour stereo CAF: the level-summary builder, the probe's
// metrics and the waveform document. Each reports its time and the process's peak
// resident memory during the pass (VmHWM, reset before each run), which should stay at
// the size of the chunk buffers whatever the file's length.

#include "KestovyAudioIO/RecordingAudioLevelSummaryBuilder.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Sample rate of the test file in frames per second; the blocks below are handed to the writer as
// interleaved 32-bit floats.
constexpr double sampleRate = 48000;
constexpr std::int64_t channelCount = 2;
// Two hours at 48 kHz is 2 × 3600 × 48000 = 345,600,000 frames. That is exactly 21,600 of the
// 16,000-frame blocks the file is written in, and frames_per_s is computed from it.
constexpr std::int64_t frameCount = 2 * 3600 * 48000;

// Peak resident memory of this process, in kB.
long peakResidentKilobytes() {
    // Reads the kernel's per-process status text line by line. After the six-character "VmHWM:"
    // label come spaces, a number and "kB", so std::stol skips the spaces and stops at the unit.
    // Returns -1 when no such line exists.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Current resident size, read the same way from the VmRSS line; -1 when that line is absent.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Lets the next VmHWM reading start from the current resident size.
void resetPeakResident() {
    // On Linux, writing 5 to clear_refs resets the peak resident size to the current one. Each
    // pass's VmHWM then reflects that pass alone, not an earlier pass or the file writer.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The two-hour file, written once per run with the capture's CAF writer.
class TwoHourCAF {
public:
    // The file is built on the first call, which comes before the first benchmark's timed loop,
    // and all three benchmarks share it until exit.
    static const TwoHourCAF& shared() {
        static const TwoHourCAF file;
        return file;
    }

    const std::filesystem::path& path() const { return path_; }

private:
    // path_ is built from folder_, so folder_ must stay declared before path_ to be initialized
    // first.
    TwoHourCAF() : path_(folder_ / "two-hours.caf") {
        kestovy::StreamingCAFWriter writer(path_, sampleRate, channelCount);
        // One minute of varied signal, repeated.
        const std::int64_t blockFrames = 16000;
        std::vector<std::vector<float>> blocks;
        for (int b = 0; b < 180; ++b) {
            std::vector<float> block(static_cast<std::size_t>(blockFrames * channelCount));
            const double level = 0.05 + 0.4 * std::fabs(std::sin(b * 0.37));
            for (std::int64_t i = 0; i < blockFrames; ++i) {
                // t keeps running across blocks, so each minute is one continuous tone. Sixty
                // seconds holds whole cycles of both 220 Hz (13,200) and 330 Hz (19,800), so the
                // repeat joins without a jump in phase.
                const double t = static_cast<double>(b * blockFrames + i) / sampleRate;
                // Even slots hold the left channel, 220 Hz at the block's level; odd slots hold
                // the right, 330 Hz at half that level.
                block[static_cast<std::size_t>(i * 2)] =
                    static_cast<float>(level * std::sin(2 * std::numbers::pi * 220 * t));
                block[static_cast<std::size_t>(i * 2 + 1)] =
                    static_cast<float>(level * 0.5 * std::sin(2 * std::numbers::pi * 330 * t));
            }
            blocks.push_back(std::move(block));
        }
        // The appends cycle through the blocks by index (written / 16000) % 180; for example, the
        // append at frame 2,880,000 reuses block 0.
        for (std::int64_t written = 0; written < frameCount; written += blockFrames) {
            writer.appendInterleavedFloat32(blocks[static_cast<std::size_t>((written / blockFrames) % 180)]);
        }
        writer.finalize();
    }

    kestovy::test::TempDirectory folder_;
    std::filesystem::path path_;
};

// Times one whole-file pass per iteration and keeps the largest memory growth any pass causes. The
// /proc reads and the reset run with timing paused, so they stay out of the reported time.
template <class Pass>
void runWholeFilePass(benchmark::State& state, Pass pass) {
    const TwoHourCAF& file = TwoHourCAF::shared();
    long peakAbove = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeakResident();
        const long before = residentKilobytes();
        state.ResumeTiming();
        pass(file.path());
        state.PauseTiming();
        // VmHWM since the reset minus VmRSS just before the pass is what the pass itself added;
        // for example, a 412,000 kB peak over 400,000 kB gives 12,000 kB.
        peakAbove = std::max(peakAbove, peakResidentKilobytes() - before);
        state.ResumeTiming();
    }
    // peak_rss_MB is the absolute peak since the last reset, so it includes everything resident
    // before the last pass. The growth counter is the one that should stay flat as files get
    // longer.
    state.counters["peak_rss_MB"] = static_cast<double>(peakResidentKilobytes()) / 1024.0;
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peakAbove) / 1024.0;
    // kIsRate divides total frames by elapsed time, which is wall time here because each benchmark
    // sets UseRealTime.
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(frameCount) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LevelSummaryBuilderTwoHourStereoCAF(benchmark::State& state) {
    runWholeFilePass(state, [](const std::filesystem::path& path) {
        benchmark::DoNotOptimize(kestovy::RecordingAudioLevelSummaryBuilder::makeSummary(path, std::nullopt));
    });
}

void BM_ProbeMetricsTwoHourStereoCAF(benchmark::State& state) {
    runWholeFilePass(state, [](const std::filesystem::path& path) {
        benchmark::DoNotOptimize(kestovy::RecordingAudioProbe::inspectMetrics(path));
    });
}

void BM_WaveformDocumentTwoHourStereoCAF(benchmark::State& state) {
    runWholeFilePass(state, [](const std::filesystem::path& path) {
        benchmark::DoNotOptimize(kestovy::WaveformArtifactWriter::makeDocument(
            path, kestovy::WaveformBucketBuilder::defaultBucketDurationSeconds,
            kestovy::WaveformBucketBuilder::persistedDisplayBucketCount));
    });
}

// Two iterations each, since every pass reads the whole two-hour file.
BENCHMARK(BM_LevelSummaryBuilderTwoHourStereoCAF)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ProbeMetricsTwoHourStereoCAF)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WaveformDocumentTwoHourStereoCAF)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
