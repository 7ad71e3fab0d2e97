/*
 * A QLabel that always shows plain text in a given text style. Its text colour is resolved from a
 * colour role against the parent's palette and is applied again whenever the parent or palette
 * changes. By default it is a single line that can shrink to any width and is elided when painted.
 * setSingleLine(false) switches it to word wrapping with a height for its width.
 */
#include "KestovyUI/Views/StyledLabel.hpp"

#include "KestovyUI/Views/Palette.hpp"

#include <QEvent>
#include <QPainter>

namespace kestovy::ui {

StyledLabel::StyledLabel(TextStyle style, QFont::Weight weight, ColorSpec color, QWidget* parent)
    : QLabel(parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setFont(textFont(style, weight));
    // The Ignored horizontal policy matches the single-line default: layouts may make the label
    // narrower than its text, and paintEvent elides the rest.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    applyColor();
}

void StyledLabel::setPlainText(const std::string& text) {
    const QString value = QString::fromStdString(text);
    // Skipping an unchanged text avoids a needless relayout and repaint.
    if (this->text() == value) return;
    setText(value);
    setAccessibleName(value);
}

void StyledLabel::setColor(ColorSpec color) {
    if (color_ == color) return;
    color_ = color;
    applyColor();
}

void StyledLabel::setSingleLine(bool singleLine) {
    singleLine_ = singleLine;
    QSizePolicy policy(singleLine ? QSizePolicy::Ignored : QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(!singleLine);
    setSizePolicy(policy);
    setWordWrap(!singleLine);
    updateGeometry();
}

QSize StyledLabel::minimumSizeHint() const {
    if (!singleLine_) return QLabel::minimumSizeHint();
    // A single-line label can be squeezed to zero width, but it keeps one line of height.
    return {0, fontMetrics().height()};
}

void StyledLabel::applyColor() {
    // setPalette below sends a PaletteChange event. The flag stops event() from calling applyColor
    // again inside it.
    applying_ = true;
    // The parent's palette is used because this label's own palette is overwritten here. A label
    // with no parent resolves against its current palette.
    const QColor color = Palette::color(color_, parentWidget() != nullptr ? parentWidget()->palette() : palette());
    // Only the text colour is our own; every other role keeps following the parent.
    QPalette pal;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::WindowText, color);
    }
    setPalette(pal);
    applying_ = false;
    update();
}

bool StyledLabel::event(QEvent* event) {
    if (!applying_ && (event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange)) {
        // The base handler runs first, so the new parent or palette is in place before the colour
        // is resolved again.
        const bool result = QLabel::event(event);
        applyColor();
        return result;
    }
    return QLabel::event(event);
}

void StyledLabel::paintEvent(QPaintEvent* event) {
    if (!singleLine_) {
        QLabel::paintEvent(event);
        return;
    }
    // One line, elided, like a line limit of one.
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    const QRect area = contentsRect();
    // The text is elided to the contents width, so a label narrower than its text ends in an
    // ellipsis instead of being clipped.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

}  // namespace kestovy::ui
