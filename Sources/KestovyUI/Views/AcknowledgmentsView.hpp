#pragma once

#include <QDialog>

#include <string>

class QPushButton;
class QScrollArea;

namespace kestovy::ui {

// The licence notices: one card per component, each with its licence's name and its
// notice as selectable plain text, in a fixed 560 by 620 sheet that scrolls. 閉じる
// and Escape close it, leaving whatever it was shown over as it was.
class AcknowledgmentsView final : public QDialog {
public:
    // hubBaseURL: the model hub's address from the bundle's settings (see
    // acknowledgmentEntries).
    explicit AcknowledgmentsView(const std::string& hubBaseURL, QWidget* parent = nullptr);

    QPushButton* closeButton() const { return close_; }
    QScrollArea* scrollArea() const { return scroll_; }

private:
    QPushButton* close_;
    QScrollArea* scroll_;
};

// Shows the notices window-modal over the window of `over`; they delete themselves
// once closed.
AcknowledgmentsView* showAcknowledgments(QWidget* over, const std::string& hubBaseURL);

}  // namespace kestovy::ui
