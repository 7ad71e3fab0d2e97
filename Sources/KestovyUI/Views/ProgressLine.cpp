/*
 * Draws a determinate bar as a thin rounded line: setFraction stores a fraction as an integer on
 * the 0…1000 range, and paintEvent reads that value back as a fraction to size a tinted fill over
 * a faint track.
 */
#include "KestovyUI/Views/ProgressLine.hpp"

#include "KestovyUI/Views/Palette.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kestovy::ui {

ProgressLine::ProgressLine(ColorSpec tint, QWidget* parent) : QProgressBar(parent), tint_(tint) {
    setRange(0, 1000);
    setTextVisible(false);
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressLine::setFraction(double fraction) {
    if (!std::isfinite(fraction)) fraction = 0;
    // Example: 0.4567 × 1000 = 456.7, rounded to 457; 1.5 clamps to 1 and stores 1000.
    setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
}

QSize ProgressLine::sizeHint() const { return {120, 6}; }
QSize ProgressLine::minimumSizeHint() const { return {0, 6}; }

void ProgressLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The 4-pixel track is centred vertically in the fixed 6-pixel height.
    const QRectF track(0, (height() - 4) / 2.0, width(), 4);
    painter.setBrush(Palette::color({ColorRole::primary, 0.08}, palette()));
    painter.drawRoundedRect(track, 2, 2);
    const double fraction = maximum() > minimum() ? double(value() - minimum()) / (maximum() - minimum()) : 0;
    // At zero only the track is drawn.
    if (fraction <= 0) return;
    painter.setBrush(Palette::color(tint_, palette()));
    painter.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * fraction, track.height()), 2, 2);
}

}  // namespace kestovy::ui
