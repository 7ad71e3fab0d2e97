// The log-mel front end against libtorch doing the same work the usual way: a centred
// short-time transform (torch::stft), the power, a dense product with the same
// filterbank and the log. Both run on one thread, in alternating pairs, on 1 s chunks
// and on one 10-minute call; each pair's ratio is ours / libtorch per frame, and the
// median ratio is reported beside each side's median microseconds per frame. Times are
// the thread's own CPU time, so a busy machine slows both sides alike.

#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Sonavera/Shared/AudioMelSpectrogram.hpp"

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <vector>

namespace {

std::vector<float> noise(std::size_t n) {
    std::vector<float> x(n);
    std::uint32_t s = 1;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        v = float(s >> 8) / float(1 << 24) - 0.5f;
    }
    return x;
}

double threadMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class TorchMel {
public:
    explicit TorchMel(const sonavera::AudioMelSpectrogram& mel)
        : window_(torch::hann_window(mel.winLength, /*periodic=*/false)),
          nFFT_(mel.nFFT),
          hop_(mel.hopLength),
          floor_(mel.logFloor) {
        const auto& bank = mel.getFilterbank();
        const auto rows = static_cast<std::int64_t>(bank.size());
        const auto bins = static_cast<std::int64_t>(bank.front().size());
        filterbank_ = torch::empty({bins, rows});
        auto access = filterbank_.accessor<float, 2>();
        for (std::int64_t b = 0; b < rows; ++b)
            for (std::int64_t k = 0; k < bins; ++k) access[k][b] = bank[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)];
    }

    // Frame-major log-mel, frames x bands.
    torch::Tensor operator()(const std::vector<float>& audio) const {
        const torch::Tensor signal =
            torch::from_blob(const_cast<float*>(audio.data()), {static_cast<std::int64_t>(audio.size())});
        const torch::Tensor spectrum = torch::stft(signal, nFFT_, hop_, window_.size(0), window_, /*center=*/true,
                                                   "reflect", /*normalized=*/false, /*onesided=*/true,
                                                   /*return_complex=*/true);
        const torch::Tensor power = torch::view_as_real(spectrum).pow(2).sum(-1);  // bins x frames
        return torch::matmul(power.transpose(0, 1), filterbank_).add_(floor_).log_();
    }

private:
    torch::Tensor window_;
    torch::Tensor filterbank_;
    std::int64_t nFFT_;
    std::int64_t hop_;
    float floor_;
};

void compare(benchmark::State& state, std::size_t samplesPerCall, std::size_t calls) {
    at::set_num_threads(1);
    sonavera::AudioMelSpectrogram mel;
    const TorchMel reference(mel);
    const auto audio = noise(samplesPerCall);
    sonavera::AudioMelSpectrogram::FlatResult result;
    const auto center = sonavera::AudioMelSpectrogram::PaddingMode::center;
    mel.computeFlatTransposed(audio, 0, center, std::nullopt, result);  // warm-up
    benchmark::DoNotOptimize(reference(audio).data_ptr());

    std::vector<double> ours, theirs, ratios;
    std::uint64_t allocations = 0;
    std::int64_t ourCalls = 0;
    for (auto _ : state) {
        std::int64_t frames = 0;
        const std::uint64_t before = kestovy::bench::allocationCount();
        const double a = threadMicroseconds();
        for (std::size_t i = 0; i < calls; ++i) {
            mel.computeFlatTransposed(audio, 0, center, std::nullopt, result);
            frames += result.melLength;
            benchmark::DoNotOptimize(result.mel.data());
        }
        const double b = threadMicroseconds();
        allocations += kestovy::bench::allocationCount() - before;
        ourCalls += static_cast<std::int64_t>(calls);
        std::int64_t referenceFrames = 0;
        for (std::size_t i = 0; i < calls; ++i) {
            const torch::Tensor out = reference(audio);
            referenceFrames += out.size(0);
            benchmark::DoNotOptimize(out.data_ptr());
        }
        const double c = threadMicroseconds();
        const double oursPerFrame = (b - a) / double(frames);
        const double theirsPerFrame = (c - b) / double(referenceFrames);
        ours.push_back(oursPerFrame);
        theirs.push_back(theirsPerFrame);
        ratios.push_back(oursPerFrame / theirsPerFrame);
    }
    state.counters["ours_us_per_frame"] = median(ours);
    state.counters["torch_us_per_frame"] = median(theirs);
    state.counters["ratio"] = median(ratios);
    state.counters["allocs_per_call"] = double(allocations) / double(ourCalls);
}

void BM_MelOneSecondChunks(benchmark::State& state) { compare(state, 16000, 100); }
void BM_MelTenMinutesInOneCall(benchmark::State& state) { compare(state, 16000 * 600, 1); }

BENCHMARK(BM_MelOneSecondChunks)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MelTenMinutesInOneCall)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
