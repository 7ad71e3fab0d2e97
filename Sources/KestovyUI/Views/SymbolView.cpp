/*
 * A fixed-size widget that paints one symbol of the icon table centred in its frame and lets mouse
 * events pass through. setSymbol stores the name and colour and repaints only when either differs.
 * paintEvent draws nothing for an empty name.
 */
#include "KestovyUI/Views/SymbolView.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"

#include <QPainter>

namespace kestovy::ui {

SymbolView::SymbolView(int frameSize, int symbolSize, QWidget* parent) : QWidget(parent), symbolSize_(symbolSize) {
    setFixedSize(frameSize, frameSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setProperty("decorative", true);
}

void SymbolView::setSymbol(const std::string& symbol, ColorSpec color) {
    if (symbol_ == symbol && color_ == color) return;
    symbol_ = symbol;
    color_ = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    if (symbol_.empty()) return;
    QPainter painter(this);
    const QPixmap image =
        SymbolIcons::pixmap(symbol_, symbolSize_, Palette::color(color_, palette()), devicePixelRatioF());
    // Centring example: a 34 frame with a 26 symbol puts the image at (4, 4).
    const QPointF origin((width() - symbolSize_) / 2.0, (height() - symbolSize_) / 2.0);
    painter.drawPixmap(origin, image);
}

}  // namespace kestovy::ui
