/*
 * Draws the level strip: a rounded box in the control background with one rounded bar per laid-out
 * level. setLevels copies the levels, then reruns layoutLevelStrip into bars_ over the inner area
 * left by the paddings. Resizes rerun the layout too. The brushes and the accessible name are
 * rebuilt only when the activity, the palette or the host label changes, so paintStrip only reads
 * cached state.
 */
#include "KestovyUI/Views/LevelStrip.hpp"

#include "KestovyUI/Views/Palette.hpp"

#include <QEvent>
#include <QPainter>

namespace kestovy::ui {

LevelStrip::LevelStrip(bool isActive, int height, QWidget* parent) : QWidget(parent), isActive_(isActive) {
    // `height` is the drawing area's; the box adds its padding around it.
    setFixedHeight(height + 2 * static_cast<int>(levelStripVerticalPadding));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Both buffers are reserved for the empty-strip bar count, so the first layouts need not grow
    // them.
    levels_.reserve(levelStripEmptyBarCount);
    bars_.reserve(levelStripEmptyBarCount);
    updateName();
    updateBrushes();
    relayout();
}

void LevelStrip::updateBrushes() {
    boxBrush_ = QBrush(Palette::color(ColorRole::controlBackground, palette()));
    barBrush_ = QBrush(Palette::color(levelStripStyle(isActive_).barColor, palette()));
}

void LevelStrip::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A theme switch changes the palette. Without this rebuild, the cached brushes would keep the
    // old colours.
    if (event->type() == QEvent::PaletteChange) updateBrushes();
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
    updateBrushes();
    update();
}

void LevelStrip::setAccessibleLabel(const QString& label) {
    hostLabel_ = label;
    updateName();
}

void LevelStrip::updateName() {
    const auto style = levelStripStyle(isActive_);
    const QString own = QString::fromUtf8(style.accessibleName.data(), static_cast<qsizetype>(style.accessibleName.size()));
    // A non-empty host label wins. Clearing it falls back to the style's name for the current
    // activity.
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
    paintStrip(painter);
}

void LevelStrip::paintStrip(QPainter& painter) const {
    // No save/restore: a saved painter state is a heap object, and this runs per frame.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(boxBrush_);
    painter.drawRoundedRect(QRectF(rect()), levelStripCornerRadius, levelStripCornerRadius);

    painter.setBrush(barBrush_);
    for (const auto& bar : bars_) {
        // Bar coordinates are relative to the inner area, so the paddings are added to place each
        // bar inside the box.
        painter.drawRoundedRect(QRectF(bar.x + levelStripHorizontalPadding, bar.y + levelStripVerticalPadding,
                                       bar.width, bar.height),
                                bar.cornerRadius, bar.cornerRadius);
    }
}

}  // namespace kestovy::ui
