#include "KestovyUI/Views/ReasonToolTip.hpp"

#include <QFontMetrics>
#include <QToolTip>
#include <QWidget>

namespace kestovy::ui {

namespace {

// Wider than this, a reason wraps; narrower, it stays on one line (Qt would break even a
// short rich text in two).
constexpr int oneLineWidth = 420;

}  // namespace

QString wrappedToolTip(std::string_view text) {
    if (text.empty()) return {};
    const QString plain = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const bool fits =
        !plain.contains(u'\n') && QFontMetrics(QToolTip::font()).horizontalAdvance(plain) <= oneLineWidth;
    const QString open = fits ? QStringLiteral("<p style=\"white-space:nowrap\">")
                              : QStringLiteral("<p style=\"white-space:pre-wrap\">");
    return open + plain.toHtmlEscaped() + QStringLiteral("</p>");
}

void setDisabledReason(QWidget& widget, std::string_view reason) {
    widget.setToolTip(wrappedToolTip(reason));
    widget.setAccessibleDescription(QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size())));
}

}  // namespace kestovy::ui
