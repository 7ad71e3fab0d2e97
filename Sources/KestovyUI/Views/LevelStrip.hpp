#pragma once

#include "KestovyUI/Model/LevelStripLayout.hpp"

#include <QBrush>
#include <QWidget>

class QPainter;

#include <span>
#include <vector>

namespace kestovy::ui {

// The live level strip: bars of the latest published levels in a rounded box. The
// host calls setLevels once per published snapshot (at most 15 times a second);
// levels and bar geometry live in buffers kept between frames, so a repaint after
// the first allocates nothing.
class LevelStrip : public QWidget {
    Q_OBJECT
public:
    // `height` is the bars' drawing height; the widget is 10 pixels taller.
    LevelStrip(bool isActive, int height, QWidget* parent = nullptr);

    void setLevels(std::span<const float> levels);
    void setActive(bool isActive);
    // A host's own name for the strip ("録音レベル" in the popover header); empty
    // gives the strip's own ("録音中の音声レベル" or "音声レベル").
    void setAccessibleLabel(const QString& label);

    const std::vector<LevelBar>& bars() const { return bars_; }
    // Draws the box and bars at the painter's origin; what paintEvent does.
    void paintStrip(QPainter& painter) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();
    void updateName();
    void updateBrushes();

    bool isActive_;
    std::vector<float> levels_;
    std::vector<LevelBar> bars_;
    QString hostLabel_;
    // Made once per palette or activity change: a brush from a colour allocates.
    QBrush boxBrush_;
    QBrush barBrush_;
};

}  // namespace kestovy::ui
