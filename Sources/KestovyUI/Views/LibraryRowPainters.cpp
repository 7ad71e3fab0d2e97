/*
 * Paints a recording's status badge and its one-line operation status straight onto a QPainter, so
 * a list can draw them without a widget per row. statusBadgeSize measures the capsule from the
 * caption2 demibold font, and paintStatusBadge calls it again, so the rect it draws matches the
 * size a caller laid out. paintInlineStatus tints, labels and elides into whatever rect it is
 * given, and inlineStatusHeight is the height a caller can reserve for that line. Colours come
 * from Palette resolved against the passed QPalette, and symbols are rendered at the painter
 * device's pixel ratio.
 */
#include "KestovyUI/Views/LibraryRowPainters.hpp"

#include "KestovyUI/Model/RecentRecordingViewState.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QFontMetricsF>
#include <QPainter>

namespace kestovy::ui {
namespace {

// Badge geometry in points: a 10-point symbol, 4 between symbol and label, and 7 horizontal and 3
// vertical padding on each side.
constexpr qreal badgeSymbol = 10;
constexpr qreal badgeSpacing = 4;
constexpr qreal badgePaddingX = 7;
constexpr qreal badgePaddingY = 3;

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Failed only when a step text is present and equals "失敗"; an operation with no step text is never
// treated as failed.
bool isFailed(const RecordingOperationStatus& status) { return status.stepText && *status.stepText == "失敗"; }

}  // namespace

// Width is 2·7 + 10 + 4 plus the label's advance, and height is the font's line height plus 2·3.
// For example, a 30-point label with a 14-point line gives 58 × 20.
QSizeF statusBadgeSize(RecordingStatus status) {
    const QFontMetricsF metrics(textFont(TextStyle::caption2, QFont::DemiBold));
    const qreal text = metrics.horizontalAdvance(qtext(recordingStatusLabel(status).text));
    return {badgePaddingX * 2 + badgeSymbol + badgeSpacing + text, metrics.height() + badgePaddingY * 2};
}

void paintStatusBadge(QPainter& painter, const QPointF& topLeft, RecordingStatus status, const QPalette& palette) {
    const StatusLabel label = recordingStatusLabel(status);
    const QSizeF size = statusBadgeSize(status);
    const QRectF rect(topLeft, size);
    const QColor color = Palette::color(label.color, palette);
    QColor fill = color;
    fill.setAlphaF(0.12f);
    QColor stroke = color;
    stroke.setAlphaF(0.22f);
    // A radius of half the height rounds the ends fully into a capsule.
    paintRoundedRect(painter, rect, size.height() / 2, fill, stroke);
    // With no paint device the pixel ratio falls back to 1.0.
    const QPixmap symbol = SymbolIcons::pixmap(label.symbol, static_cast<int>(badgeSymbol), color,
                                               painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    painter.drawPixmap(QPointF(rect.left() + badgePaddingX, rect.center().y() - badgeSymbol / 2), symbol);
    painter.setFont(textFont(TextStyle::caption2, QFont::DemiBold));
    painter.setPen(color);
    // The label starts 21 points in (padding 7, symbol 10, spacing 4) and is centred vertically in
    // the capsule.
    painter.drawText(rect.adjusted(badgePaddingX + badgeSymbol + badgeSpacing, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     qtext(label.text));
}

// A caption line plus 3 points above and below.
qreal inlineStatusHeight() { return QFontMetricsF(textFont(TextStyle::caption)).height() + 6; }

void paintInlineStatus(QPainter& painter, const QRectF& rect, const RecordingOperationStatus& status,
                       const QPalette& palette) {
    const bool failed = isFailed(status);
    const QColor color = Palette::color(failed ? ColorRole::red : ColorRole::accent, palette);
    QColor fill = color;
    fill.setAlphaF(0.08f);
    paintRoundedRect(painter, rect, 6, fill, QColor());
    const qreal symbol = 11;
    const QPixmap image = SymbolIcons::pixmap(systemImage(status.kind), static_cast<int>(symbol), color,
                                              painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    painter.drawPixmap(QPointF(rect.left() + 6, rect.center().y() - symbol / 2), image);
    // The step text joins the title only while not failed, and the detail follows after two
    // spaces. A failed operation shows its title and detail in red.
    std::string text(title(status.kind));
    if (status.stepText && !failed) text += " " + *status.stepText;
    if (!status.detail.empty()) text += "  " + status.detail;
    const QFont font = textFont(TextStyle::caption);
    painter.setFont(font);
    painter.setPen(failed ? color : Palette::color(ColorRole::secondary, palette));
    // Leaves 6 + 11 + 5 = 22 points on the left for the symbol and 6 on the right. The joined text
    // is elided to that width.
    const QRectF textRect = rect.adjusted(6 + symbol + 5, 0, -6, 0);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(qtext(text), Qt::ElideRight, textRect.width()));
}

}  // namespace kestovy::ui
