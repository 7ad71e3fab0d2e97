// A one-hour AAC file, as phones record them: the probe against ffprobe reading the
// length from the container, and the whole-file passes against ffmpeg decoding it
// once (volumedetect). The references run as processes on the same file in the same
// run, so the ratios hold on any machine.

#include "KestovyAudioIO/RecordingAudioLevelSummaryBuilder.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

// Owns the one-hour AAC test file, a temporary folder with one path inside it, made by an ffmpeg
// process when first constructed.
class OneHourAAC {
public:
    // A function-local static, so the file is made once, by whichever benchmark asks first, and
    // shared until exit; if the constructor throws, the next call tries again.
    static const OneHourAAC& shared() {
        static const OneHourAAC file;
        return file;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    // The initializer reads folder_, which works only because folder_ is declared before path_ and
    // so is constructed first.
    OneHourAAC() : path_(folder_ / "one-hour.m4a") {
        // Two tones that change level, so the encoder works as on speech-like input.
        const std::string command =
            "ffmpeg -nostdin -v error -f lavfi -i 'aevalsrc=0.3*sin(2*PI*220*t)*(1+sin(t/7))/2|0.2*sin(2*PI*330*t):s=48000:d=3600'"
            " -c:a aac -b:a 96k '" + path_.string() + "'";
        // A nonzero exit status from ffmpeg throws out of the constructor, so no benchmark gets a
        // path to a missing file.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the one-hour AAC file");
    }

    kestovy::test::TempDirectory folder_;
    std::filesystem::path path_;
};

// Each iteration times a whole child process, start-up included; a nonzero exit marks the
// benchmark as failed and reports the command.
void runCommand(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    }
}

// Single quotes keep spaces in the temporary folder's path from splitting the shell command.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void BM_ProbeOneHourAAC(benchmark::State& state) {
    const auto& path = OneHourAAC::shared().path();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestovy::RecordingAudioProbe::inspectDescriptor(path));
    }
}

// ffprobe reports the stream length from the container without decoding; its output goes to
// /dev/null so only the run time is measured.
void BM_FFprobeDurationOneHourAAC(benchmark::State& state) {
    runCommand(state, "ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 "
                          + quoted(OneHourAAC::shared().path()) + " >/dev/null");
}

void BM_ProbeMetricsOneHourAAC(benchmark::State& state) {
    const auto& path = OneHourAAC::shared().path();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestovy::RecordingAudioProbe::inspectMetrics(path));
    }
}

void BM_LevelSummaryOneHourAAC(benchmark::State& state) {
    const auto& path = OneHourAAC::shared().path();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestovy::RecordingAudioLevelSummaryBuilder::makeSummary(path, std::nullopt));
    }
}

void BM_WaveformDocumentOneHourAAC(benchmark::State& state) {
    const auto& path = OneHourAAC::shared().path();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestovy::WaveformArtifactWriter::makeDocument(
            path, kestovy::WaveformBucketBuilder::defaultBucketDurationSeconds,
            kestovy::WaveformBucketBuilder::persistedDisplayBucketCount));
    }
}

// volumedetect decodes every sample, -f null drops the decoded audio, and stderr, where the filter
// reports, is discarded.
void BM_FFmpegVolumedetectOneHourAAC(benchmark::State& state) {
    runCommand(state, "ffmpeg -nostdin -v error -i " + quoted(OneHourAAC::shared().path())
                          + " -af volumedetect -f null - 2>/dev/null");
}

BENCHMARK(BM_ProbeOneHourAAC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FFprobeDurationOneHourAAC)->Unit(benchmark::kMillisecond)->UseRealTime();
// Whole-file passes take a long time, so these run a fixed two iterations; real time is used
// because the ffmpeg reference works in a child process whose CPU time the benchmark's own clock
// does not see.
BENCHMARK(BM_ProbeMetricsOneHourAAC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LevelSummaryOneHourAAC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WaveformDocumentOneHourAAC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegVolumedetectOneHourAAC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
