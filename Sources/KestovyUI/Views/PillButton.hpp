#pragma once

#include "KestovyUI/Model/ViewColor.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QAbstractButton>
#include <QFont>

#include <optional>
#include <string>

namespace host {
class Clock;
}

namespace kestovy::ui {

// A button drawn as its label over a rounded fill: a symbol (or a spinner) and a
// title, centred across the full width. The whole label is the click target; Space
// and Enter act when it has focus, and focus draws an accent ring.
class PillButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        ColorSpec fill{ColorRole::recordBlue, 1.0};
        std::optional<ColorSpec> stroke{};
        ColorRole foreground = ColorRole::white;
        double disabledFillOpacity = 0.45;
        int verticalPadding = 10;
        int spacing = 8;
        int symbolSize = 14;
        double cornerRadius = 9;
        QFont font = textFont(TextStyle::callout, QFont::Bold);

        friend bool operator==(const Look&, const Look&) = default;
    };

    explicit PillButton(const host::Clock& clock, QWidget* parent = nullptr);

    void setLook(const Look& look);
    // The title doubles as the accessible name.
    void setContent(const std::string& title, const std::string& symbol, bool showsSpinner);

    const std::string& symbol() const { return symbol_; }
    bool showsSpinner() const { return showsSpinner_; }
    const Look& look() const { return look_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    const host::Clock& clock_;
    Look look_;
    std::string symbol_;
    bool showsSpinner_ = false;
};

}  // namespace kestovy::ui
