#pragma once

#include "KestovyUI/Model/ViewColor.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QLabel>

#include <string>

namespace kestovy::ui {

// A label in a text style and a colour role. Its text is always plain: data texts
// (titles, messages) must never be read as markup. The colour is resolved from the
// parent's palette, so the label follows a change of appearance.
class StyledLabel : public QLabel {
    Q_OBJECT
public:
    StyledLabel(TextStyle style, QFont::Weight weight, ColorSpec color, QWidget* parent = nullptr);

    // Sets the text only when it differs; the accessible name follows it.
    void setPlainText(const std::string& text);
    void setColor(ColorSpec color);
    // One line, elided at the end, or wrapping to its natural height.
    void setSingleLine(bool singleLine);

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyColor();

    ColorSpec color_;
    bool singleLine_ = true;
    bool applying_ = false;
};

}  // namespace kestovy::ui
