#pragma once

#include <QAbstractButton>
#include <QButtonGroup>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

namespace kestovy::ui {

// Exclusive segments in one rounded track. The control is one Tab stop named after
// its group (the accessible name); Left/Right move the choice and each segment is a
// checkable button named by its title. Assistive tools read the control as a group
// of radio buttons, one of which is on. A click only asks: the control emits
// segmentActivated and keeps showing the selection it was given, so a refused
// change never leaves the clicked segment lit.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    SegmentedControl(const std::string& groupName, const std::vector<std::string>& titles,
                     QWidget* parent = nullptr);

    void setSelectedIndex(int index);
    int selectedIndex() const { return selected_; }
    QAbstractButton* segment(int index) const;
    int count() const { return static_cast<int>(segments_.size()); }
    // Why the control is off, on the control and on every segment (the pointer rests on
    // a segment); empty clears it.
    void setDisabledReason(std::string_view reason);

    QSize sizeHint() const override;

Q_SIGNALS:
    void segmentActivated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void activate(int index);
    void layoutSegments();

    QButtonGroup group_;
    std::vector<QAbstractButton*> segments_;
    int selected_ = -1;
};

}  // namespace kestovy::ui
