/*
 * Resolves colour roles against a QPalette and builds the two stock palettes. Most roles come from
 * the palette's window text, highlight, base, alternate base or window entries. The named system
 * colours switch between two fixed values depending on isDark. Translucent roles are made by
 * scaling an existing colour's alpha, so opacities compound. For example, with opaque
 * light-appearance text, secondary has alpha 0.5 and border has 0.5 × 0.12 = 0.06; a
 * ColorSpec{border, 0.5} halves that again to 0.03. light() and dark() share makePalette, so both
 * fill the same palette roles.
 */
#include "KestovyUI/Views/Palette.hpp"

namespace kestovy::ui {
namespace {

// Multiplies the colour's existing alpha instead of replacing it, so nested calls stack: an opaque
// colour at 0.5 and then 0.12 ends at alpha 0.06.
QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

}  // namespace

// QColor lightness runs from 0 to 255; a window lightness below 128 counts as dark, so exactly 128
// counts as light.
bool Palette::isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// Paired cases return identical colours: red and danger, textBackground and surface,
// controlBackground and mutedSurface.
QColor Palette::color(ColorRole role, const QPalette& palette) {
    const bool dark = isDark(palette);
    // Secondary is the window text made more transparent, keeping 0.55 of its alpha in dark
    // appearance and 0.5 in light.
    const QColor secondary = withOpacity(palette.color(QPalette::WindowText), dark ? 0.55 : 0.5);
    const QColor primary = palette.color(QPalette::WindowText);
    const QColor accent = palette.color(QPalette::Highlight);
    switch (role) {
        case ColorRole::primary: return primary;
        case ColorRole::secondary: return secondary;
        case ColorRole::red:
        case ColorRole::danger: return dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
        case ColorRole::orange: return dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xFF, 0x95, 0x00);
        case ColorRole::green: return dark ? QColor(0x32, 0xD7, 0x4B) : QColor(0x28, 0xCD, 0x41);
        case ColorRole::blue: return dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x7A, 0xFF);
        // recordBlue and white are the same in both appearances and ignore the palette.
        case ColorRole::recordBlue: return QColor::fromRgbF(0.16f, 0.36f, 0.84f);
        case ColorRole::white: return QColor(Qt::white);
        case ColorRole::textBackground:
        case ColorRole::surface: return palette.color(QPalette::Base);
        case ColorRole::controlBackground:
        case ColorRole::mutedSurface: return palette.color(QPalette::AlternateBase);
        case ColorRole::windowBackground: return palette.color(QPalette::Window);
        case ColorRole::accent: return accent;
        // Border, softBorder, selectedFill, selectedStroke, subtleFill and the waveform roles
        // inherit any alpha already present in their base colour.
        case ColorRole::border: return withOpacity(secondary, 0.12);
        case ColorRole::softBorder: return withOpacity(secondary, 0.08);
        case ColorRole::selectedFill: return withOpacity(accent, 0.10);
        case ColorRole::selectedStroke: return withOpacity(accent, 0.26);
        case ColorRole::subtleFill: return withOpacity(primary, 0.045);
        case ColorRole::waveformIdle: return withOpacity(primary, 0.28);
        case ColorRole::waveformActive: return withOpacity(accent, 0.82);
    }
    // Reached only for a value that matches no case above; it falls back to the primary text
    // colour.
    return primary;
}

QColor Palette::color(ColorSpec colorSpec, const QPalette& palette) {
    // The spec's opacity multiplies onto the role colour's alpha rather than setting it.
    return withOpacity(color(colorSpec.role, palette), colorSpec.opacity);
}

namespace {

// The bevel roles (Light, Midlight, Mid, Dark) are derived from the button colour with lighter()
// and darker(), so they follow whatever button colour is passed.
QPalette makePalette(QColor window, QColor text, QColor base, QColor alternateBase, QColor button,
                     QColor highlight, QColor placeholder) {
    QPalette palette;
    // Active and Inactive receive identical colours, so a window that loses focus keeps its look.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::AlternateBase, alternateBase);
        palette.setColor(group, QPalette::Button, button);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Highlight, highlight);
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::PlaceholderText, placeholder);
        palette.setColor(group, QPalette::ToolTipBase, base);
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::Light, button.lighter(120));
        palette.setColor(group, QPalette::Midlight, button.lighter(110));
        palette.setColor(group, QPalette::Mid, button.darker(130));
        palette.setColor(group, QPalette::Dark, button.darker(160));
        palette.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 90));
    }
    // The Disabled group gets only the background, button and highlight roles here plus the three
    // text roles below; its other roles keep QPalette's defaults.
    palette.setColor(QPalette::Disabled, QPalette::Window, window);
    palette.setColor(QPalette::Disabled, QPalette::Base, base);
    palette.setColor(QPalette::Disabled, QPalette::AlternateBase, alternateBase);
    palette.setColor(QPalette::Disabled, QPalette::Button, button);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, highlight);
    // Disabled text of every kind is drawn in the placeholder colour.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, placeholder);
    }
    return palette;
}

}  // namespace

QPalette Palette::light() {
    return makePalette(QColor(0xEF, 0xEF, 0xF1), QColor(0x1D, 0x1D, 0x1F), Qt::white, QColor(0xF6, 0xF6, 0xF7),
                       Qt::white, QColor(0x00, 0x7A, 0xFF), QColor(0x8A, 0x8A, 0x8E));
}

QPalette Palette::dark() {
    return makePalette(QColor(0x2A, 0x2A, 0x2C), QColor(0xEB, 0xEB, 0xF0), QColor(0x1E, 0x1E, 0x1E),
                       QColor(0x26, 0x26, 0x28), QColor(0x3A, 0x3A, 0x3C), QColor(0x0A, 0x84, 0xFF),
                       QColor(0x8E, 0x8E, 0x93));
}

}  // namespace kestovy::ui
