#pragma once

namespace kestovy {

// Colours as view states name them: a role the Qt palette resolves for the current
// appearance (light or dark), never a literal colour. The first group are the
// system's named colours; the second, the library window's palette.
enum class ColorRole {
    primary,            // label text
    secondary,          // secondary label text
    red,
    orange,
    green,
    blue,
    recordBlue,         // the record button's fill: sRGB 0.16, 0.36, 0.84
    white,
    textBackground,
    controlBackground,
    windowBackground,
    // library palette
    accent,
    danger,
    surface,
    mutedSurface,
    border,
    softBorder,
    selectedFill,
    selectedStroke,
    subtleFill,
    waveformIdle,
    waveformActive,
};

// A role with an opacity over it (1 = the role as it is).
struct ColorSpec {
    ColorRole role = ColorRole::primary;
    double opacity = 1.0;

    friend bool operator==(const ColorSpec&, const ColorSpec&) = default;
};

}  // namespace kestovy
