#pragma once

#include "KestovyUI/Model/ViewColor.hpp"

#include <QColor>
#include <QPalette>

namespace kestovy::ui {

// Resolves view-state colour roles on a QPalette, so the same view state draws in
// light and dark appearance. The system's named colours (red, orange, green) take
// their light or dark variant from the palette's window lightness.
class Palette {
public:
    static QColor color(ColorRole role, const QPalette& palette);
    static QColor color(ColorSpec colorSpec, const QPalette& palette);

    static bool isDark(const QPalette& palette);

    // The two appearances the views are drawn and tested in.
    static QPalette light();
    static QPalette dark();
};

}  // namespace kestovy::ui
