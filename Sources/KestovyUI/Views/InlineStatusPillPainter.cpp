/*
 * Sizes and paints the status pill for a RecordingOperationStatus, and wraps that painter in a
 * widget. inlineStatusPillSize works out the pill's natural size from the mark, the spacing, the
 * measured text and the padding. paintInlineStatusPill can clamp that size to a given width, then
 * fills the rounded rect and draws the failure symbol or a clock-driven spinner, followed by the
 * elided text. ProcessingInlineStatus keeps one status and paints it vertically centred at its own
 * width. It runs a 33 ms timer only while it is visible and not failed, so the spinner keeps
 * turning.
 */
#include "KestovyUI/Views/InlineStatusPillPainter.hpp"

#include "KestovyUI/Model/ProcessingStatusViewState.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace kestovy::ui {
namespace {

constexpr int horizontalPadding = 7;
constexpr int verticalPadding = 4;
constexpr int spacing = 6;
// A small spinner (16) scaled to 0.72; the failure mark at the caption size.
constexpr int markSize = 12;
constexpr double cornerRadius = 6;

QFont pillFont() { return textFont(TextStyle::caption2, QFont::Medium); }

}  // namespace

QSize inlineStatusPillSize(const RecordingOperationStatus& status) {
    const QFontMetrics metrics(pillFont());
    // Rounded up, so the text the pill was sized for is never elided.
    const int textWidth =
        static_cast<int>(std::ceil(QFontMetricsF(pillFont()).horizontalAdvance(QString::fromStdString(inlineStatusText(status)))));
    // The pill is tall enough for the larger of the font's line and the 12-pixel mark. For
    // example, a 14-pixel line gives 14 + 2 * 4 = 22.
    const int height = std::max(metrics.height(), markSize);
    return {markSize + spacing + textWidth + 2 * horizontalPadding, height + 2 * verticalPadding};
}

QRectF paintInlineStatusPill(QPainter& painter, QPointF origin, const RecordingOperationStatus& status,
                             const QPalette& palette, const host::Clock& clock, std::optional<double> maxWidth) {
    const auto state = inlineStatusPillState(status);
    QSizeF size(inlineStatusPillSize(status));
    // The width is clamped into [0, maxWidth] and is never widened past the natural size. The clip
    // set below keeps the mark and the text inside the shrunken rect.
    if (maxWidth) size.setWidth(std::max(0.0, std::min(size.width(), *maxWidth)));
    const QRectF rect(origin, size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    paintRoundedRect(painter, rect, cornerRadius, Palette::color(state.fill, palette), QColor());
    painter.setClipRect(rect);

    const double left = rect.left() + horizontalPadding;
    const QRectF mark(left, rect.center().y() - markSize / 2.0, markSize, markSize);
    if (state.failed) {
        // The mark keeps the surrounding foreground; only the text turns red.
        const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
        painter.drawPixmap(mark.topLeft(), SymbolIcons::pixmap(state.failureSymbol, markSize,
                                                               Palette::color(ColorRole::primary, palette), ratio));
    } else {
        Spinner::paintSpinner(painter, mark, Palette::color(ColorRole::secondary, palette), clock);
    }

    const QFont font = pillFont();
    const QFontMetrics metrics(font);
    const double textLeft = left + markSize + spacing;
    // This is what remains after the left padding, the mark, the spacing and the right padding. It
    // is never negative, so a very narrow pill leaves no room for text.
    const double textWidth = std::max(0.0, rect.right() - horizontalPadding - textLeft);
    const QString text = metrics.elidedText(QString::fromStdString(state.text), Qt::ElideRight,
                                            static_cast<int>(std::ceil(textWidth)));
    painter.setFont(font);
    painter.setPen(Palette::color(state.textColor, palette));
    painter.drawText(QRectF(textLeft, rect.top(), textWidth + 1, rect.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter.restore();
    return rect;
}

ProcessingInlineStatus::ProcessingInlineStatus(const host::Clock& clock, QWidget* parent)
    : QWidget(parent), clock_(clock) {
    setProperty("uiKind", QStringLiteral("ProcessingInlineStatus"));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // A repaint every 33 ms turns the spinner at about 30 frames a second.
    spinnerTimer_.setInterval(33);
    QObject::connect(&spinnerTimer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    setAccessibleName(QString::fromStdString(inlineStatusText(status_)));
}

void ProcessingInlineStatus::setStatus(const RecordingOperationStatus& status) {
    // An unchanged status returns early, so repeated calls cause no relayout or repaint.
    if (status == status_) return;
    status_ = status;
    setAccessibleName(QString::fromStdString(inlineStatusText(status_)));
    updateTimer();
    updateGeometry();
    update();
}

QSize ProcessingInlineStatus::sizeHint() const { return inlineStatusPillSize(status_); }

QSize ProcessingInlineStatus::minimumSizeHint() const {
    // Two paddings plus the mark leave just enough width for the spinner or failure mark, with the
    // text fully elided.
    return {2 * 7 + markSize, sizeHint().height()};
}

void ProcessingInlineStatus::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The pill is centred vertically when the widget is taller than the hint. It is capped at the
    // widget's width, so the text elides instead of overflowing.
    paintInlineStatusPill(painter, QPointF(0, (height() - sizeHint().height()) / 2.0), status_, palette(), clock_,
                          static_cast<double>(width()));
}

void ProcessingInlineStatus::showEvent(QShowEvent*) { updateTimer(); }
void ProcessingInlineStatus::hideEvent(QHideEvent*) { spinnerTimer_.stop(); }

void ProcessingInlineStatus::updateTimer() {
    // A failed pill shows a static mark and needs no timer. A hidden widget stops the timer as
    // well.
    if (isVisible() && !isFailedOperation(status_)) {
        if (!spinnerTimer_.isActive()) spinnerTimer_.start();
    } else {
        spinnerTimer_.stop();
    }
}

}  // namespace kestovy::ui
