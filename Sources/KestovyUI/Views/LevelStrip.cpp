#include "KestovyUI/Views/LevelStrip.hpp"

#include "KestovyUI/Views/Palette.hpp"

#include <QPainter>

namespace kestovy::ui {

LevelStrip::LevelStrip(bool isActive, int height, QWidget* parent) : QWidget(parent), isActive_(isActive) {
    // `height` is the drawing area's; the box adds its padding around it.
    setFixedHeight(height + 2 * static_cast<int>(levelStripVerticalPadding));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    levels_.reserve(levelStripEmptyBarCount);
    bars_.reserve(levelStripEmptyBarCount);
    updateName();
    relayout();
}

void LevelStrip::setLevels(std::span<const float> levels) {
    levels_.assign(levels.begin(), levels.end());
    relayout();
    update();
}

void LevelStrip::setActive(bool isActive) {
    if (isActive_ == isActive) return;
    isActive_ = isActive;
    updateName();
    update();
}

void LevelStrip::setAccessibleLabel(const QString& label) {
    hostLabel_ = label;
    updateName();
}

void LevelStrip::updateName() {
    const auto style = levelStripStyle(isActive_);
    const QString own = QString::fromUtf8(style.accessibleName.data(), static_cast<qsizetype>(style.accessibleName.size()));
    setAccessibleName(hostLabel_.isEmpty() ? own : hostLabel_);
}

QSize LevelStrip::sizeHint() const { return {288, height()}; }

void LevelStrip::resizeEvent(QResizeEvent*) { relayout(); }

void LevelStrip::relayout() {
    layoutLevelStrip(levels_, width() - 2 * levelStripHorizontalPadding, height() - 2 * levelStripVerticalPadding,
                     bars_);
}

void LevelStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color(ColorRole::controlBackground, pal));
    painter.drawRoundedRect(QRectF(rect()), levelStripCornerRadius, levelStripCornerRadius);

    painter.setBrush(Palette::color(levelStripStyle(isActive_).barColor, pal));
    painter.translate(levelStripHorizontalPadding, levelStripVerticalPadding);
    for (const auto& bar : bars_) {
        painter.drawRoundedRect(QRectF(bar.x, bar.y, bar.width, bar.height), bar.cornerRadius, bar.cornerRadius);
    }
}

}  // namespace kestovy::ui
