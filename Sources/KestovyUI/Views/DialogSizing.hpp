#pragma once

class QMessageBox;

namespace kestovy::ui {

// Keeps a message box's texts on as few lines as its width allows: Qt wraps a text
// without spaces (Japanese) at the label's small minimum, leaving a narrow box whose
// title the window manager cuts. Each text gets the width of its one line, up to a
// readable measure, and the box is sized to that. Call after the texts are set.
void fitMessageBoxToText(QMessageBox& box);

}  // namespace kestovy::ui
