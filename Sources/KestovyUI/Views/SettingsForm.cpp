/*
 * Builds the parts of a grouped settings form. SettingsSection stacks an optional headline above a
 * RoundedCard and exposes the card's vertical layout, so rows go into rows() and not into the
 * section. SettingsSwitch is a checkable button that paints its whole row itself: the elided label
 * on the left, a pill track with a white knob on the right, and an accent ring while focused.
 * makeCaptionLine builds a wrapping caption label in secondary colour.
 */
#include "KestovyUI/Views/SettingsForm.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace kestovy::ui {
namespace {

constexpr int switchWidth = 32;
constexpr int switchHeight = 18;

}  // namespace

SettingsSection::SettingsSection(const std::string& header, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // An empty header adds no title widget, so the card is the section's only child.
    if (!header.empty()) {
        auto* title = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
        title->setPlainText(header);
        title->setContentsMargins(4, 0, 0, 0);
        layout->addWidget(title);
    }
    card_ = new RoundedCard(this);
    // The fill changes from the card's default to controlBackground. Stroke and radius are set to
    // the same values as the card's defaults.
    card_->setFill(ColorSpec{ColorRole::controlBackground, 1.0});
    card_->setStroke(ColorSpec{ColorRole::secondary, 0.12});
    card_->setCornerRadius(8);
    rows_ = new QVBoxLayout(card_);
    rows_->setContentsMargins(12, 10, 12, 10);
    rows_->setSpacing(8);
    layout->addWidget(card_);
}

SettingsSwitch::SettingsSwitch(const std::string& label, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setText(QString::fromStdString(label));
    setAccessibleName(text());
    setFocusPolicy(Qt::StrongFocus);
    setFont(textFont(TextStyle::body));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SettingsSwitch::sizeHint() const {
    const QFontMetrics metrics(font());
    // Width is the text, a 16-pixel gap and the 32-pixel switch; height is the taller of the text
    // and the switch, plus 6. For example, text 80 pixels wide and 16 high gives 128 by 24.
    return {metrics.horizontalAdvance(text()) + 16 + switchWidth, std::max(metrics.height(), switchHeight) + 6};
}

// Returning the full size hint keeps layouts from shrinking the row until the label runs under the
// switch.
QSize SettingsSwitch::minimumSizeHint() const { return sizeHint(); }

void SettingsSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    // A disabled switch dims the label and the track to 45% opacity; the knob stays white.
    const double dim = isEnabled() ? 1.0 : 0.45;

    painter.setPen(Palette::color(ColorSpec{ColorRole::primary, dim}, pal));
    painter.setFont(font());
    // The text stops 44 pixels before the right edge, which is the switch width plus a 12-pixel
    // gap.
    const QRect textArea = rect().adjusted(0, 0, -(switchWidth + 12), 0);
    painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textArea.width()));

    // The track sits 1 pixel in from the right edge and is centred vertically.
    const QRectF track(width() - switchWidth - 1, (height() - switchHeight) / 2.0, switchWidth, switchHeight);
    const QColor trackColor = isChecked() ? Palette::color(ColorSpec{ColorRole::accent, dim}, pal)
                                          : Palette::color(ColorSpec{ColorRole::secondary, 0.3 * dim}, pal);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, switchHeight / 2.0, switchHeight / 2.0);
    const double knob = switchHeight - 4;
    // The knob is 14 pixels, 2 pixels inside the track. With width W, the track runs from W-33 to
    // W-1, so the knob sits at W-31 when off and at W-17 when on.
    const double knobX = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(QRectF(knobX, track.top() + 2, knob, knob));

    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Palette::color(ColorSpec{ColorRole::accent, 0.6}, pal), 2));
        // The focus ring sits 2 pixels outside the track, with its radius grown to match.
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), switchHeight / 2.0 + 2, switchHeight / 2.0 + 2);
    }
}

StyledLabel* makeCaptionLine(QWidget* parent) {
    auto* label = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, parent);
    label->setSingleLine(false);
    return label;
}

}  // namespace kestovy::ui
