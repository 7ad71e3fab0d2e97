/*
 * Measures and paints a status badge: a rounded fill holding a symbol and the status text, with
 * the style looked up from statusBadgeStyle. statusBadgeSize and paintStatusBadge share the same
 * font and padding constants, so what is painted always matches what was measured. StatusBadge is
 * a fixed-size widget that wraps both for one status.
 */
#include "KestovyUI/Views/StatusBadgePainter.hpp"

#include "KestovyUI/Model/ProcessingStatusViewState.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QFontMetrics>
#include <QPainter>

namespace kestovy::ui {
namespace {

constexpr int horizontalPadding = 7;
constexpr int verticalPadding = 4;
constexpr int symbolSize = 12;
constexpr int symbolSpacing = 4;
constexpr double cornerRadius = 6;

QFont badgeFont() { return textFont(TextStyle::caption, QFont::DemiBold); }

QString badgeText(RecordingStatus status) {
    const auto text = statusBadgeStyle(status).text;
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Width is 12 for the symbol, plus 4 of spacing, plus the text advance, plus 7 on each side.
// Height is the larger of the font height and 12, plus 4 above and below.
QSize statusBadgeSize(RecordingStatus status) {
    const QFontMetrics metrics(badgeFont());
    const int width = symbolSize + symbolSpacing + metrics.horizontalAdvance(badgeText(status));
    const int height = std::max(metrics.height(), symbolSize);
    return {width + 2 * horizontalPadding, height + 2 * verticalPadding};
}

QRectF paintStatusBadge(QPainter& painter, QPointF origin, RecordingStatus status, const QPalette& palette) {
    const auto style = statusBadgeStyle(status);
    const QRectF rect(origin, QSizeF(statusBadgeSize(status)));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    paintRoundedRect(painter, rect, cornerRadius, Palette::color(style.background, palette), QColor());
    const QColor foreground = Palette::color(style.foreground, palette);
    const double middle = rect.center().y();
    const double left = rect.left() + horizontalPadding;
    // The pixmap is rendered at the target device's pixel ratio so the icon stays sharp. A painter
    // with no device falls back to 1.0.
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    painter.drawPixmap(QPointF(left, middle - symbolSize / 2.0),
                       SymbolIcons::pixmap(style.symbol, symbolSize, foreground, ratio));
    painter.setFont(badgeFont());
    painter.setPen(foreground);
    const QRectF textRect(left + symbolSize + symbolSpacing, rect.top(),
                          rect.right() - horizontalPadding - (left + symbolSize + symbolSpacing), rect.height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, badgeText(status));
    painter.restore();
    return rect;
}

StatusBadge::StatusBadge(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setProperty("uiKind", QStringLiteral("StatusBadge"));
    // Set here for the default status, because setStatus returns early when it is given the status
    // the badge already has.
    setAccessibleName(badgeText(status_));
}

void StatusBadge::setStatus(RecordingStatus status) {
    if (status == status_) return;
    status_ = status;
    setAccessibleName(badgeText(status));
    // The width depends on the text, so layouts must ask for the size again.
    updateGeometry();
    update();
}

QSize StatusBadge::sizeHint() const { return statusBadgeSize(status_); }

void StatusBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // When the widget is taller than the badge, the badge is centred vertically. For example, a
    // height of 30 with a hint of 24 starts it at y = 3.
    paintStatusBadge(painter, QPointF(0, (height() - sizeHint().height()) / 2.0), status_, palette());
}

}  // namespace kestovy::ui
