#pragma once

#include "KestovyUI/Views/RoundedCard.hpp"

#include <QAbstractButton>

#include <string>

class QVBoxLayout;

namespace kestovy::ui {

class StyledLabel;

// A grouped-form section: an optional header above a rounded card whose rows are
// stacked in `rows()`.
class SettingsSection final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSection(const std::string& header = {}, QWidget* parent = nullptr);

    QVBoxLayout* rows() const { return rows_; }
    RoundedCard* card() const { return card_; }

private:
    RoundedCard* card_;
    QVBoxLayout* rows_;
};

// A form row that is one switch: the label on the leading side, the switch drawn on
// the trailing side. The whole row is the click target; Space flips it.
class SettingsSwitch final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSwitch(const std::string& label, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The help line under a control: caption font, secondary colour, wrapping to its
// natural height.
StyledLabel* makeCaptionLine(QWidget* parent);

}  // namespace kestovy::ui
