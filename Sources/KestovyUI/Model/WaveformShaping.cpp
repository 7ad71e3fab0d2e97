/*
 * Turns raw level samples into bar heights and geometry for a waveform view. waveformDisplayValues
 * clamps samples to 0...1 and then stretches their contrast between two percentiles.
 * waveformBarMetrics sizes the bars and gaps to fit a width. waveformLayout places one bar per
 * value and marks the bars up to the playback position. waveformSeekFraction maps a click position
 * back to a fraction from 0 to 1.
 */
#include "KestovyUI/Model/WaveformShaping.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {

float waveformPercentile(const std::vector<float>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    // The rank is rounded to the nearest index. Example: fraction 0.12 over 10 values gives
    // round(1.08) = 1.
    const double index = std::round(fraction * static_cast<double>(sorted.size() - 1));
    const double last = static_cast<double>(sorted.size() - 1);
    // A NaN fraction falls back to the first element, and fractions outside 0...1 are clamped into
    // the vector's range.
    const double clamped = std::isfinite(index) ? std::clamp(index, 0.0, last) : 0.0;
    return sorted[static_cast<std::size_t>(clamped)];
}

std::vector<float> contrastEnhancedValues(const std::vector<float>& values) {
    if (values.empty()) return {};
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const float lo = waveformPercentile(sorted, 0.12);
    const float hi = waveformPercentile(sorted, 0.92);
    // The 0.001 floor keeps the division finite when every value is the same.
    const float range = std::max(hi - lo, 0.001f);
    std::vector<float> result;
    result.reserve(values.size());
    for (const float v : values) {
        // Values at or below lo become 0, and values at or above hi become 1.
        float t = (v - lo) / range;
        t = std::min(t, 1.0f);
        t = t >= 0 ? t : 0.0f;
        // The exponent 0.72 lifts low values, and the 0.035 floor keeps every bar visible.
        // Example: t = 0.5 becomes about 0.607.
        result.push_back(std::max(std::pow(t, 0.72f), 0.035f));
    }
    return result;
}

std::vector<float> waveformDisplayValues(const std::vector<float>& values) {
    std::vector<float> cleaned;
    cleaned.reserve(values.size());
    for (float x : values) {
        // NaN and both infinities become 0 before clamping, so +inf shows as 0, not 1.
        if (!std::isfinite(x)) x = 0;
        x = std::min(x, 1.0f);
        cleaned.push_back(x >= 0 ? x : 0.0f);
    }
    return contrastEnhancedValues(cleaned);
}

std::optional<WaveformBarMetrics> waveformBarMetrics(double width, double height, std::size_t count) {
    if (count == 0 || !(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
        return std::nullopt;
    }
    const double n = static_cast<double>(count);
    WaveformBarMetrics m;
    // The gap is 28% of each bar's share of the width, held between 1 and 3. Example: width 200
    // with 50 bars gives a share of 4, a gap of 1.12, and a barWidth of about 2.90.
    m.gap = (width / n) * 0.28;
    m.gap = m.gap < 3 ? std::max(m.gap, 1.0) : 3.0;
    // With the 1.4 floor, many bars in a narrow width can reach past the width.
    m.barWidth = std::max((width - m.gap * (n - 1)) / n, 1.4);
    m.step = m.gap + m.barWidth;
    m.cornerRadius = std::min(m.barWidth * 0.5, 2.5);
    return m;
}

WaveformLayout waveformLayout(const std::vector<float>& displayValues, double width, double height,
                              std::optional<double> progress) {
    WaveformLayout layout;
    const auto metrics = waveformBarMetrics(width, height, displayValues.size());
    if (!metrics) return layout;
    layout.metrics = *metrics;
    const std::size_t n = displayValues.size();
    std::optional<std::size_t> activeIndex;
    std::optional<double> p;
    if (progress) {
        p = std::isfinite(*progress) ? std::clamp(*progress, 0.0, 1.0) : 0.0;
        // Example: progress 0.5 with 50 bars gives index 25, so bars 0 to 25 are active; progress
        // 1 gives 50, which is clamped to 49.
        const double index = std::floor(*p * static_cast<double>(n));
        activeIndex = static_cast<std::size_t>(std::clamp(index, 0.0, static_cast<double>(n - 1)));
    }
    layout.bars.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each bar is 92% of the height scaled by its value, at least 3 high, and centred
        // vertically.
        const double h = std::max(height * static_cast<double>(displayValues[i]) * 0.92, 3.0);
        layout.bars.push_back({metrics->step * static_cast<double>(i), (height - h) * 0.5, metrics->barWidth, h,
                               activeIndex && i <= *activeIndex});
    }
    // The playhead is kept at least 1 from each edge of the width.
    if (p) layout.playheadX = std::min(std::max(width * *p, 1.0), width - 1);
    return layout;
}

std::optional<double> waveformSeekFraction(double x, double width) {
    if (!(width > 0) || !std::isfinite(width)) return std::nullopt;
    const double fraction = x / width;
    // An x outside the width is clamped to 0 or 1, and a NaN x gives 0.
    return std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
}

}  // namespace kestovy
