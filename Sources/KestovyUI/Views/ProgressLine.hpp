#pragma once

#include "KestovyUI/Model/ViewColor.hpp"

#include <QProgressBar>

namespace kestovy::ui {

// A small determinate progress bar (0…1 as 0…1000), drawn as a thin rounded line
// in a colour role.
class ProgressLine : public QProgressBar {
    Q_OBJECT
public:
    explicit ProgressLine(ColorSpec tint, QWidget* parent = nullptr);

    void setFraction(double fraction);  // clamped to 0…1; a non-finite value reads 0

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorSpec tint_;
};

}  // namespace kestovy::ui
