#include "KestovyUI/Views/DialogSizing.hpp"

#include <QLabel>
#include <QMessageBox>

#include <algorithm>

namespace kestovy::ui {

namespace {

// About thirty Japanese characters: longer texts wrap.
constexpr int readableMeasure = 420;

}  // namespace

void fitMessageBoxToText(QMessageBox& box) {
    int widest = 0;
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* label = box.findChild<QLabel*>(QLatin1String(name));
        if (label == nullptr || label->text().isEmpty()) continue;
        const int width = std::min(label->fontMetrics().horizontalAdvance(label->text()) + 2, readableMeasure);
        label->setMinimumWidth(width);
        widest = std::max(widest, width);
    }
    // The title bar shows the window title whole when the box is at least as wide.
    const int title = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 120;
    box.setMinimumWidth(std::min(std::max(widest, title), readableMeasure + 120));
}

}  // namespace kestovy::ui
