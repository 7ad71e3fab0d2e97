#include "KestovyRecordingCapture/MicCleanSignal.hpp"

#include "KestovyRecordingCapture/MicCleanArithmetic.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy::micclean {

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
    if (sourceRate == targetRate && count == targetFrameCount) return {input.begin(), input.end()};
    if (!isUsable(sourceRate) || !isUsable(targetRate)) {
        const auto taken = static_cast<std::size_t>(std::min(count, targetFrameCount));
        return {input.begin(), input.begin() + static_cast<std::ptrdiff_t>(taken)};
    }
    std::vector<float> output(static_cast<std::size_t>(targetFrameCount), 0.0f);
    const double step = sourceRate / targetRate;
    for (std::int64_t i = 0; i < targetFrameCount; ++i) {
        const double position = static_cast<double>(i) * step;
        const double whole = std::floor(position);
        if (whole >= static_cast<double>(count)) break;
        const auto m = static_cast<std::int64_t>(whole);
        const auto fraction = static_cast<float>(position - whole);
        const float next = input[static_cast<std::size_t>(std::min(m + 1, count - 1))];
        output[static_cast<std::size_t>(i)] = (1.0f - fraction) * input[static_cast<std::size_t>(m)] + fraction * next;
    }
    return output;
}

double rootMeanSquare(std::span<const float> samples) noexcept {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float sample : samples) sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace kestovy::micclean
