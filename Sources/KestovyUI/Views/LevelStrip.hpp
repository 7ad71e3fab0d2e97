#pragma once

#include "KestovyUI/Model/LevelStripLayout.hpp"

#include <QWidget>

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
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();
    void updateName();

    bool isActive_;
    std::vector<float> levels_;
    std::vector<LevelBar> bars_;
    QString hostLabel_;
};

}  // namespace kestovy::ui
