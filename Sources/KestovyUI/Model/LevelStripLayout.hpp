#pragma once

#include "KestovyUI/Model/ViewColor.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace kestovy {

// One bar of the live level strip, in the strip's canvas coordinates (inside the
// padding), as a rounded rectangle.
struct LevelBar {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double cornerRadius = 0;

    friend bool operator==(const LevelBar&, const LevelBar&) = default;
};

// The strip's box around the canvas.
inline constexpr double levelStripHorizontalPadding = 7;
inline constexpr double levelStripVerticalPadding = 5;
inline constexpr double levelStripCornerRadius = 8;
inline constexpr int levelStripEmptyBarCount = 42;
inline constexpr float levelStripEmptyLevel = 0.04f;

struct LevelStripStyle {
    ColorSpec barColor;
    std::string_view accessibleName;  // a static text

    friend bool operator==(const LevelStripStyle&, const LevelStripStyle&) = default;
};

// Live colours and "録音中の音声レベル" when active; grey and "音声レベル" otherwise.
LevelStripStyle levelStripStyle(bool isActive);

// Lays the bars of `values` (oldest first) out on a canvas of width × height; an
// empty list draws 42 bars of 0.04. A non-finite level counts as 0 before clamping
// to 0…1. Nothing is laid out when the canvas has no area. `bars` is reused: once
// its capacity is reached, a repeated layout allocates nothing.
void layoutLevelStrip(std::span<const float> values, double width, double height,
                      std::vector<LevelBar>& bars);

}  // namespace kestovy
