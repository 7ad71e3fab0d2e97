#pragma once

#include "KestovyUI/Model/PermissionBannerViewState.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"

#include <functional>
#include <string>
#include <vector>

class QHBoxLayout;
class QToolButton;
class QVBoxLayout;

namespace host {
class Clock;
}

namespace kestovy::ui {

class PillButton;
class StyledLabel;
class SymbolView;

// The orange-tinted frame and header row both notices share: a symbol, a title and
// a wrapping message, padded by the style.
class BannerFrame : public RoundedCard {
    Q_OBJECT
public:
    BannerFrame(BannerStyle style, QWidget* parent = nullptr);

    void setHeader(const std::string& title, const std::string& message, const std::string& symbol);
    StyledLabel* titleLabel() const { return title_; }
    StyledLabel* messageLabel() const { return message_; }

protected:
    QVBoxLayout* body() const { return body_; }
    QHBoxLayout* headerRow() const { return header_; }

private:
    QVBoxLayout* body_;
    QHBoxLayout* header_;
    SymbolView* symbol_;
    StyledLabel* title_;
    StyledLabel* message_;
};

// Lists the state of each required permission and offers one button whose label
// tells what the host's action will lead to.
class PermissionSetupBanner final : public BannerFrame {
    Q_OBJECT
public:
    PermissionSetupBanner(const host::Clock& clock, BannerStyle style, QWidget* parent = nullptr);

    void setState(const PermissionBannerState& state);
    void setAction(std::function<void()> action);
    PillButton* button() const { return button_; }

private:
    void rebuildRows(const std::vector<PermissionSetupRow>& rows);

    QVBoxLayout* rowsLayout_;
    PillButton* button_;
    std::function<void()> action_;
    PermissionBannerState state_;
    bool hasState_ = false;
};

// Says that a capability is unavailable, with the host's title, message and symbol,
// shown as given.
class CapabilityLimitationBanner final : public BannerFrame {
    Q_OBJECT
public:
    CapabilityLimitationBanner(BannerStyle style, QWidget* parent = nullptr)
        : BannerFrame(style, parent) {}
};

// Tells of a failure with the host's title, message and symbol until the user closes
// it; closing runs the host's action.
class FailureNoticeBanner final : public BannerFrame {
    Q_OBJECT
public:
    FailureNoticeBanner(BannerStyle style, QWidget* parent = nullptr);

    void setCloseAction(std::function<void()> action) { closeAction_ = std::move(action); }
    QToolButton* closeButton() const { return close_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshCloseIcon();

    QToolButton* close_;
    std::function<void()> closeAction_;
};

}  // namespace kestovy::ui
