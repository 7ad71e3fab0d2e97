#pragma once

#include <optional>
#include <vector>

namespace kestovy {

// The stored levels of a recording shaped into bar heights, and the bars laid out as
// data, so the drawing code only fills rectangles. Levels are 32-bit as stored.

// The element of ascending `sorted` at fraction × (count − 1) rounded half away from
// zero and clamped to the list; 0 for an empty list.
float waveformPercentile(const std::vector<float>& sorted, double fraction);
// Spreads the span between the 12th and 92nd percentile over 0...1, bent by the
// exponent 0.72 and kept at 0.035 or more, in the input's order. 32-bit steps.
std::vector<float> contrastEnhancedValues(const std::vector<float>& values);
// Non-finite levels read 0 (+∞ too), then clamped to 0...1, then enhanced.
std::vector<float> waveformDisplayValues(const std::vector<float>& values);

struct WaveformBarMetrics {
    double gap = 0;           // (W / n) × 0.28 within 1...3
    double barWidth = 0;      // max((W − gap × (n − 1)) / n, 1.4)
    double cornerRadius = 0;  // min(barWidth / 2, 2.5)
    double step = 0;          // gap + barWidth
};
// None when there is nothing to draw (no bars, or a width or height not above 0).
std::optional<WaveformBarMetrics> waveformBarMetrics(double width, double height, std::size_t count);

struct WaveformBarRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool active = false;  // at or before the played bar
};
struct WaveformLayout {
    WaveformBarMetrics metrics;
    std::vector<WaveformBarRect> bars;
    std::optional<double> playheadX;  // with a progress: W × p within 1...W − 1
};
// The bars of `displayValues` in a canvas of width × height: each max(H × d × 0.92, 3)
// high, centred vertically; with a progress (non-finite reads 0, clamped to 0...1) the
// bars up to floor(p × n) are active and the playhead stands at W × p. Empty when
// nothing is drawn.
WaveformLayout waveformLayout(const std::vector<float>& displayValues, double width, double height,
                              std::optional<double> progress);

// The seek fraction of a pointer at x over a canvas `width` wide, clamped to 0...1;
// none when the width is not above 0.
std::optional<double> waveformSeekFraction(double x, double width);

}  // namespace kestovy
