#include "KestovyUI/Views/ReasonToolTip.hpp"

#include <QWidget>

namespace kestovy::ui {

QString wrappedToolTip(std::string_view text) {
    if (text.empty()) return {};
    const QString plain = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + plain.toHtmlEscaped() + QStringLiteral("</p>");
}

void setDisabledReason(QWidget& widget, std::string_view reason) {
    widget.setToolTip(wrappedToolTip(reason));
    widget.setAccessibleDescription(QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size())));
}

}  // namespace kestovy::ui
