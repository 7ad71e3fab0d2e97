// The default diarizer over one hour of 48 kHz stereo ALAC with no-op model backends,
// against decoding and resampling the same file straight through FFmpeg (the Host
// media layer), in the same process. Reports the peak resident size of the process so
// far: run the diarizer case alone (--benchmark_filter=BM_SpeakerDiarizerNoOpModels)
// for its own peak.

#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioResampler.hpp"
#include "KestovySpeakerDiarization/ChunkedAudioReader.hpp"
#include "KestovySpeakerDiarization/SpeakerDiarizer.hpp"
#include "Support/DiarizerReferenceModels.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>

namespace {

const std::filesystem::path& hourOfALAC() {
    static const std::filesystem::path path = [] {
        const auto file = std::filesystem::path(KESTOVY_BENCH_WORK_DIR) / "diarizer-hour-48k-stereo.m4a";
        if (!std::filesystem::exists(file)) {
            std::filesystem::create_directories(file.parent_path());
            const std::string command =
                "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=3600' "
                "-f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:duration=3600:amplitude=0.2' "
                "-filter_complex '[0:a][1:a]join=inputs=2:channel_layout=stereo' -c:a alac '" +
                file.string() + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + file.string());
        }
        return file;
    }();
    return path;
}

double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FFmpegDecodeAndResample(benchmark::State& state) {
    const auto& file = hourOfALAC();
    for (auto _ : state) {
        host::AudioDecoder decoder(file);
        const auto channels = decoder.info().channelCount;
        host::AudioResampler resampler(decoder.info().sampleRate, channels, 16000, 1);
        std::vector<std::vector<float>> block(static_cast<std::size_t>(channels), std::vector<float>(8192));
        std::vector<float*> pointers;
        for (auto& channel : block) pointers.push_back(channel.data());
        std::vector<const float*> input(pointers.begin(), pointers.end());
        std::vector<float> out(static_cast<std::size_t>(resampler.maxOutputFrames(8192)));
        float* target = out.data();
        std::int64_t total = 0;
        while (const auto frames = decoder.read(pointers, 8192)) {
            total += resampler.convert(input, frames, std::span<float* const>(&target, 1));
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_FFmpegDecodeAndResample)->Unit(benchmark::kSecond)->Iterations(1);

// The reader alone, in the diarizer's 900 s chunks handed over block by block as the
// diarizer takes them: what the diarizer adds beyond it is the online diarizer's own work.
void BM_ChunkedAudioReader900sChunks(benchmark::State& state) {
    const auto& file = hourOfALAC();
    for (auto _ : state) {
        kestovy::ChunkedAudioReader reader(file.string());
        std::int64_t total = 0;
        float sum = 0;
        while (const auto count = reader.readChunk(900 * 16000, [&](std::span<const float> block) { sum += block[0]; })) {
            total += count;
        }
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ChunkedAudioReader900sChunks)->Unit(benchmark::kSecond)->Iterations(1);

void BM_SpeakerDiarizerNoOpModels(benchmark::State& state) {
    const auto& file = hourOfALAC();
    const auto models = std::filesystem::path(KESTOVY_BENCH_WORK_DIR) / "diarizer-noop-models";
    std::filesystem::create_directories(models);
    kestovy::test::DiarizerReferenceModels reference(models, /*noOp=*/true);
    kestovy::SpeakerDiarizer diarizer(models, "noop");
    state.counters["peakRSS_MB_before"] = peakResidentMegabytes();
    for (auto _ : state) {
        auto result = diarizer.diarize(file, [](double) {});
        benchmark::DoNotOptimize(result);
    }
    state.counters["peakRSS_MB"] = peakResidentMegabytes();
}
BENCHMARK(BM_SpeakerDiarizerNoOpModels)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
