/*
 * Picks the level strip's colour and accessible name by recording state, and lays its bars out as
 * centred rounded rectangles. Bars are spread across the canvas width and scaled by their clamped
 * level. An empty list gets a flat row of placeholder bars.
 */
#include "KestovyUI/Model/LevelStripLayout.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {

LevelStripStyle levelStripStyle(bool isActive) {
    if (isActive) return {{ColorRole::red, 0.72}, "録音中の音声レベル"};
    return {{ColorRole::secondary, 0.32}, "音声レベル"};
}

void layoutLevelStrip(std::span<const float> values, double width, double height,
                      std::vector<LevelBar>& bars) {
    bars.clear();
    const bool empty = values.empty();
    const int n = empty ? levelStripEmptyBarCount : static_cast<int>(values.size());
    if (!(width > 0) || !(height > 0)) return;

    double gap = 0;
    if (n > 1) {
        // Space left after n one-unit bars, shared between the n−1 gaps and kept within 0…2. At
        // width 100 with 42 bars, gap ≈ 1.41 and bars are 1.0 wide. At width 200, gap is capped at
        // 2 and bars are (200−82)/42 ≈ 2.81.
        gap = (width - n) / (n - 1);
        gap = gap < 0 ? 0 : std::min(gap, 2.0);
    }
    const double barWidth = std::max((width - gap * (n - 1)) / n, 0.0);
    // Roomy means a height of at least 8. Then bars scale to height−4, otherwise only to 4. For
    // example, height 30 and level 0.5 give 13, and a placeholder level of 0.04 gives 1.04, raised
    // to the 3-unit minimum below.
    const bool roomy = height - 4 >= 4;

    bars.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        float level = empty ? levelStripEmptyLevel : values[static_cast<std::size_t>(i)];
        if (!std::isfinite(level)) level = 0;
        const double v = std::clamp(static_cast<double>(level), 0.0, 1.0);
        const double scaled = roomy ? v * (height - 4) : v * 4;
        const double barHeight = std::min(std::max(scaled, 3.0), height);
        // Vertically centred, with the radius at half the smaller side, so each bar ends round.
        bars.push_back({i * (barWidth + gap), (height - barHeight) / 2, barWidth, barHeight,
                        std::min(barHeight / 2, barWidth / 2)});
    }
}

}  // namespace kestovy
