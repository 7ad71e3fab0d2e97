/*
 * Paints a QAbstractButton as a rounded fill, an optional focus ring and a centred block. The
 * block is either a spinner or a symbol, followed by the elided title. Colours come from the
 * Look's roles through Palette, so the button follows the palette. setLook and setContent return
 * early when nothing changed; otherwise they request a new layout and a repaint. The size hint
 * gives the natural width. The minimum width is 0, so a layout can squeeze the button, and
 * paintEvent then elides the title to fit.
 */
#include "KestovyUI/Views/PillButton.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>

namespace kestovy::ui {

PillButton::PillButton(const host::Clock& clock, QWidget* parent) : QAbstractButton(parent), clock_(clock) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void PillButton::setLook(const Look& look) {
    // Uses Look's defaulted operator==, which compares every field, including the font.
    if (look_ == look) return;
    look_ = look;
    updateGeometry();
    update();
}

void PillButton::setContent(const std::string& title, const std::string& symbol, bool showsSpinner) {
    const QString text = QString::fromStdString(title);
    if (this->text() == text && symbol_ == symbol && showsSpinner_ == showsSpinner) return;
    setText(text);
    setAccessibleName(text);
    symbol_ = symbol;
    showsSpinner_ = showsSpinner;
    updateGeometry();
    update();
}

// The width always counts the symbol size and spacing, even when paint reserves no lead, plus 24
// pixels of slack. For example, 14 + 8 + 100 of text + 24 = 146; the height is max(font height,
// 14) + 2 × 10 with the default look.
QSize PillButton::sizeHint() const {
    const QFontMetrics metrics(look_.font);
    const int contentHeight = std::max(metrics.height(), look_.symbolSize);
    const int width = look_.symbolSize + look_.spacing + metrics.horizontalAdvance(text()) + 24;
    return {width, contentHeight + 2 * look_.verticalPadding};
}

QSize PillButton::minimumSizeHint() const { return {0, sizeHint().height()}; }

void PillButton::keyPressEvent(QKeyEvent* event) {
    // Return and Enter act like Space (a plain button only knows Space).
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // The key is accepted even while disabled, so it does not propagate to the parent.
        if (isEnabled()) click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool enabled = isEnabled();

    QColor fill = Palette::color(look_.fill, pal);
    // A disabled button scales the fill alpha by disabledFillOpacity (0.45 by default); a pressed
    // one is darkened by 12%.
    if (!enabled) fill.setAlphaF(static_cast<float>(fill.alphaF() * look_.disabledFillOpacity));
    if (isDown()) fill = fill.darker(112);
    const QColor stroke = look_.stroke ? Palette::color(*look_.stroke, pal) : QColor();
    paintRoundedRect(painter, QRectF(rect()), look_.cornerRadius, fill, stroke);

    if (hasFocus()) {
        QColor ring = Palette::color(ColorRole::accent, pal);
        ring.setAlphaF(0.8f);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        // Inset by one pixel so the 2-pixel pen stays inside the widget's rectangle.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), look_.cornerRadius, look_.cornerRadius);
    }

    const QColor foreground = Palette::color(look_.foreground, pal);
    const QFontMetrics metrics(look_.font);
    const bool hasLead = showsSpinner_ || !symbol_.empty();
    const int lead = hasLead ? look_.symbolSize + look_.spacing : 0;
    // The text gets whatever room is left after the lead and a 16-pixel margin, never less than 0.
    // For example, a width of 120 with a lead of 22 and 100-pixel text gives min(100, 82) = 82.
    const int textWidth = std::min(metrics.horizontalAdvance(text()), std::max(0, width() - lead - 16));
    const int total = lead + textWidth;
    // The lead and text are centred together as one block, so the left edge can fall on a half
    // pixel.
    const double left = (width() - total) / 2.0;
    const double middle = height() / 2.0;

    if (showsSpinner_) {
        Spinner::paintSpinner(painter, QRectF(left, middle - look_.symbolSize / 2.0, look_.symbolSize, look_.symbolSize),
                              foreground, clock_);
    } else if (!symbol_.empty()) {
        const QPixmap image = SymbolIcons::pixmap(symbol_, look_.symbolSize, foreground, devicePixelRatioF());
        painter.drawPixmap(QPointF(left, middle - look_.symbolSize / 2.0), image);
    }
    painter.setFont(look_.font);
    painter.setPen(foreground);
    // The advance is rounded; a pixel more keeps a title that fits from being cut.
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, textWidth + 1);
    painter.drawText(QRectF(left + lead, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

}  // namespace kestovy::ui
