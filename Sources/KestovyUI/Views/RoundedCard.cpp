/*
 * Draws a bordered, rounded panel whose colours are given as palette roles rather than fixed
 * colours. RoundedCard keeps an optional fill, an optional stroke and a corner radius, and each
 * setter repaints only when the value really changes. paintEvent turns the roles into colours from
 * the widget's current palette on every paint and passes them to paintRoundedRect. An absent spec
 * becomes an invalid QColor, which paintRoundedRect draws as no brush or no pen.
 */
#include "KestovyUI/Views/RoundedCard.hpp"

#include "KestovyUI/Views/Palette.hpp"

#include <QPainter>

namespace kestovy::ui {

RoundedCard::RoundedCard(QWidget* parent) : QFrame(parent) { setFrameShape(QFrame::NoFrame); }

void RoundedCard::setFill(std::optional<ColorSpec> fill) {
    if (fill_ == fill) return;
    fill_ = fill;
    update();
}

void RoundedCard::setStroke(std::optional<ColorSpec> stroke) {
    if (stroke_ == stroke) return;
    stroke_ = stroke;
    update();
}

void RoundedCard::setCornerRadius(double radius) {
    if (radius_ == radius) return;
    radius_ = radius;
    update();
}

void paintRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                      const QColor& stroke) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    // A stroke that is invalid or fully transparent gets no pen at all, so no faint outline is
    // drawn.
    painter.setPen(stroke.isValid() && stroke.alpha() > 0 ? QPen(stroke, 1.0) : QPen(Qt::NoPen));
    painter.setBrush(fill.isValid() ? QBrush(fill) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(inner, radius, radius);
}

void RoundedCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& pal = palette();
    paintRoundedRect(painter, rect(), radius_, fill_ ? Palette::color(*fill_, pal) : QColor(),
                     stroke_ ? Palette::color(*stroke_, pal) : QColor());
}

}  // namespace kestovy::ui
