#pragma once

#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"

#include <QAbstractButton>
#include <QFrame>

#include <string>

namespace kestovy::ui {

class StyledLabel;
class SymbolView;

// The popup a help button opens: a headline and a wrapping explanation in a column
// of fixed width, so a long text grows it in height only.
class SettingsHelpPopover final : public QFrame {
    Q_OBJECT
public:
    SettingsHelpPopover(const std::string& title, const std::string& message, QWidget* parent);

    StyledLabel* titleLabel() const { return title_; }
    StyledLabel* messageLabel() const { return message_; }
    // Takes the height its texts need at the fixed width.
    void fitToContent();

Q_SIGNALS:
    void dismissed();

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    StyledLabel* title_;
    StyledLabel* message_;
};

// A question-mark button that opens the help popover beside it. Pressing it only
// ever opens; the popover closes the usual ways (a click outside, Escape).
class SettingsHelpButton final : public QAbstractButton {
    Q_OBJECT
public:
    SettingsHelpButton(std::string title, std::string message, QWidget* parent = nullptr);

    bool isPresented() const { return presented_; }
    // Made on the first press and reused afterwards; null before.
    SettingsHelpPopover* popover() const { return popover_; }
    const std::string& title() const { return title_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void present();

    std::string title_;
    std::string message_;
    SettingsHelpPopover* popover_ = nullptr;
    bool presented_ = false;
};

// A row label: the title, then the help button for it.
class SettingsLabelWithHelp final : public QWidget {
    Q_OBJECT
public:
    SettingsLabelWithHelp(const std::string& title, const std::string& helpTitle, const std::string& helpMessage,
                          QWidget* parent = nullptr);

    StyledLabel* label() const { return label_; }
    SettingsHelpButton* helpButton() const { return button_; }

private:
    StyledLabel* label_;
    SettingsHelpButton* button_;
};

// One notice of the proofreading settings, tinted by its kind; it spans the row's
// width and has no action of its own.
class ProofreadingSettingsNoticeBanner final : public RoundedCard {
    Q_OBJECT
public:
    explicit ProofreadingSettingsNoticeBanner(QWidget* parent = nullptr);

    void setNotice(const ProofreadingSettingsNotice& notice);
    StyledLabel* titleLabel() const { return title_; }
    StyledLabel* messageLabel() const { return message_; }
    SymbolView* symbol() const { return symbol_; }

private:
    SymbolView* symbol_;
    StyledLabel* title_;
    StyledLabel* message_;
};

}  // namespace kestovy::ui
