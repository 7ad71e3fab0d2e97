/*
 * Signal helpers shared by the cleaning code: seconds-to-frames conversion, linear resampling to a
 * fixed length, lagged cross-correlation sums and RMS level.
 */
#include "KestovyRecordingCapture/MicCleanSignal.hpp"

#include "KestovyRecordingCapture/MicCleanArithmetic.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy::micclean {

// Offsets round down while counts round up: 0.0105 s at 1000 Hz is offset 10 but count 11.
std::int64_t frameOffset(double seconds, double sampleRate) noexcept {
    if (!isUsable(seconds) || !isUsable(sampleRate)) return 0;
    return clampedInt64(std::floor(seconds * sampleRate));
}

std::int64_t frameCount(double seconds, double sampleRate) noexcept {
    if (!isUsable(seconds) || !isUsable(sampleRate)) return 0;
    return clampedInt64(std::ceil(seconds * sampleRate));
}

std::vector<float> resample(std::span<const float> input, double sourceRate, double targetRate,
                            std::int64_t targetFrameCount) {
    if (input.empty() || targetFrameCount < 1) return {};
    const auto count = static_cast<std::int64_t>(input.size());
    // With equal rates and the exact length, the input is copied unchanged.
    if (sourceRate == targetRate && count == targetFrameCount) return {input.begin(), input.end()};
    // With an unusable rate, no resampling happens: the first min(count, target) samples are
    // copied, so the result can be shorter than targetFrameCount.
    if (!isUsable(sourceRate) || !isUsable(targetRate)) {
        const auto taken = static_cast<std::size_t>(std::min(count, targetFrameCount));
        return {input.begin(), input.begin() + static_cast<std::ptrdiff_t>(taken)};
    }
    std::vector<float> output(static_cast<std::size_t>(targetFrameCount), 0.0f);
    // Step is source samples per output sample; for 48000 to 16000 Hz it is 3, so output i reads
    // input 3i.
    const double step = sourceRate / targetRate;
    for (std::int64_t i = 0; i < targetFrameCount; ++i) {
        const double position = static_cast<double>(i) * step;
        const double whole = std::floor(position);
        // Outputs whose position falls past the input's end stay 0.
        if (whole >= static_cast<double>(count)) break;
        output[static_cast<std::size_t>(i)] =
            interpolate(input, static_cast<std::int64_t>(whole), static_cast<float>(position - whole));
    }
    return output;
}

double LagSums::correlation() const noexcept { return xy / std::sqrt(xx * yy); }

// Pairs x[j] with y[j - lag] for lag <= j < end; with lag 3 and end 10, x[3..9] meets y[0..6].
// Indices are not checked, so the caller must keep them inside both spans.
LagSums lagSums(std::span<const float> x, std::span<const float> y, std::int64_t lag, std::int64_t end) noexcept {
    LagSums sums;
    for (std::int64_t j = lag; j < end; ++j) {
        const double a = x[static_cast<std::size_t>(j)];
        const double b = y[static_cast<std::size_t>(j - lag)];
        sums.xy += a * b;
        sums.xx += a * a;
        sums.yy += b * b;
    }
    return sums;
}

double rootMeanSquare(std::span<const float> samples) noexcept {
    if (samples.empty()) return 0;
    double sum = 0;
    // Squares are summed in double to keep precision over long tracks.
    for (float sample : samples) sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace kestovy::micclean
