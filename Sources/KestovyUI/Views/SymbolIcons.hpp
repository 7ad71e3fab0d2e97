#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

#include <string_view>
#include <vector>

namespace kestovy::ui {

// The one table from the symbol names view states use ("record.circle", "gearshape")
// to images: an Adwaita symbolic icon read by its file path, so no icon theme needs
// to be set, or an SVG of ours where Adwaita has no fitting image. Symbolic images
// are single-coloured, so each is drawn in the colour its view asks for.
class SymbolIcons {
public:
    // Whether the symbol has an image that loads here.
    static bool resolves(std::string_view symbol);
    // The symbol drawn `size` logical pixels square in `color`, at the device pixel
    // ratio given; a null pixmap for a symbol the table does not know.
    static QPixmap pixmap(std::string_view symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);
    // Every symbol the table knows.
    static std::vector<std::string_view> symbols();
    // Where the symbol's image comes from: an Adwaita file path, or "builtin:<name>".
    static QString source(std::string_view symbol);
};

}  // namespace kestovy::ui
