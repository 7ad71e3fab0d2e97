#pragma once

#include "KestovyUI/Model/ViewColor.hpp"

#include <QWidget>

#include <string>

namespace kestovy::ui {

// A symbol of the icon table drawn in a colour role, centred in a fixed frame.
// Decorative: it carries no accessible name, and the structure dump leaves it out.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(int frameSize, int symbolSize, QWidget* parent = nullptr);

    void setSymbol(const std::string& symbol, ColorSpec color);
    const std::string& symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int symbolSize_;
    std::string symbol_;
    ColorSpec color_{};
};

}  // namespace kestovy::ui
