#pragma once

#include "KestovyUI/Model/ViewColor.hpp"

#include <QFrame>

#include <optional>

class QPainter;

namespace kestovy::ui {

// A container drawn as a rounded rectangle with a fill and an optional 1-pixel
// outline, both by colour role so it follows the palette.
class RoundedCard : public QFrame {
    Q_OBJECT
public:
    explicit RoundedCard(QWidget* parent = nullptr);

    void setFill(std::optional<ColorSpec> fill);
    void setStroke(std::optional<ColorSpec> stroke);
    void setCornerRadius(double radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<ColorSpec> fill_{ColorSpec{ColorRole::textBackground, 1.0}};
    std::optional<ColorSpec> stroke_{ColorSpec{ColorRole::secondary, 0.12}};
    double radius_ = 8;
};

// Draws a rounded rectangle inset by half a pixel so a 1-pixel outline stays sharp.
void paintRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                      const QColor& stroke);

}  // namespace kestovy::ui
