/*
 * Draws a rotating arc whose angle comes from the injected clock at paint time. While the widget
 * is shown, a 33 ms timer only triggers repaints. The static paintSpinner does the drawing, so
 * other widgets can draw the same arc into their own rectangles.
 */
#include "KestovyUI/Views/Spinner.hpp"

#include "Host/Time/Clock.hpp"

#include <QPainter>

#include <chrono>

namespace kestovy::ui {

Spinner::Spinner(const host::Clock& clock, int diameter, QWidget* parent)
    : QWidget(parent), clock_(clock), diameter_(diameter), color_(Qt::gray) {
    setFixedSize(diameter, diameter);
    // Clicks pass through to whatever lies beneath the spinner.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(33);
    connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void Spinner::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

QSize Spinner::sizeHint() const { return {diameter_, diameter_}; }

void Spinner::paintSpinner(QPainter& painter, const QRectF& rect, const QColor& color, const host::Clock& clock) {
    using namespace std::chrono;
    // One revolution per second. For example, 250 ms into a second gives 90°, so the start angle
    // is −90 × 16 = −1440 in Qt's sixteenths of a degree. The negative sign turns the arc
    // clockwise.
    const auto millis = duration_cast<milliseconds>(clock.monotonicNow().time_since_epoch()).count() % 1000;
    const int startAngle = -static_cast<int>(millis * 360 / 1000) * 16;
    // The pen is a seventh of the width, but at least 1.5. A 14 px spinner gets a width of 2.
    const double width = std::max(1.5, rect.width() / 7.0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor track = color;
    track.setAlphaF(color.alphaF() * 0.25f);
    // The rectangle is inset by half the pen width so the stroke stays inside it. The full circle
    // is the faint track under the 100° arc.
    const QRectF arc = rect.adjusted(width / 2, width / 2, -width / 2, -width / 2);
    painter.setPen(QPen(track, width));
    painter.drawEllipse(arc);
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(arc, startAngle, 100 * 16);
    painter.restore();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSpinner(painter, QRectF(rect()), color_, clock_);
}

void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

}  // namespace kestovy::ui
