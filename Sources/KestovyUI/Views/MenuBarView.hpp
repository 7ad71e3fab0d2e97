#pragma once

#include "KestovyUI/Model/MenuBarViewState.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <span>

class QVBoxLayout;
class QGraphicsDropShadowEffect;

namespace host {
class Clock;
}

namespace kestovy::ui {

class CapabilityLimitationBanner;
class ChangeBridge;
class LevelStrip;
class PermissionSetupBanner;
class PillButton;
class ProgressLine;
class RoundedCard;
class SegmentedControl;
class Spinner;
class StyledLabel;
class SymbolView;

// The popover's content, 320 pixels wide: capture state and status line, levels or
// the current operation, the permission and transcription notices, the record/stop
// button, the source picker, the latest recording and the window/quit buttons.
// It shows a view state and forwards clicks to the host's actions; apply() touches
// only the parts whose state changed.
class MenuBarView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int popoverWidth = 320;

    MenuBarView(MenuBarActions& actions, const host::Clock& clock, QWidget* parent = nullptr);
    ~MenuBarView() override;

    void apply(const MenuBarViewState& state);
    // The latest published levels (oldest first); drawn while the strip shows.
    void setLevels(std::span<const float> levels);
    // Rebuilds from `compute` now and after every change the bridge reports.
    void bind(ChangeBridge& bridge, std::function<MenuBarViewState()> compute);

    const MenuBarViewState* state() const { return state_ ? &*state_ : nullptr; }
    // Where keyboard input starts when the popup opens: the record/stop button.
    void focusPrimaryButton();
    PillButton* primaryButton() const { return primary_; }
    SegmentedControl* sourcePicker() const { return picker_; }
    LevelStrip* levelStrip() const { return strip_; }
    Spinner* operationSpinner() const { return operationSpinner_; }
    SymbolView* operationFailureSymbol() const { return operationFailure_; }
    PermissionSetupBanner* permissionBanner() const { return permissionBanner_; }
    CapabilityLimitationBanner* capabilityBanner() const { return capabilityBanner_; }

private:
    void buildHeader(QVBoxLayout* root);
    void buildRecentSection(QVBoxLayout* root);
    void buildActionRow(QVBoxLayout* root);
    void applyHeader(const MenuBarViewState& state, bool force);
    void applyPrimary(const MenuPrimaryButtonState& button);
    void applyRecent(const std::optional<RecentRecordingCard>& card);
    void fitHeight();

    MenuBarActions& actions_;
    const host::Clock& clock_;
    std::optional<MenuBarViewState> state_;

    QWidget* header_ = nullptr;
    SymbolView* stateSymbol_ = nullptr;
    StyledLabel* stateTitle_ = nullptr;
    StyledLabel* detail_ = nullptr;
    LevelStrip* strip_ = nullptr;
    QWidget* operationRow_ = nullptr;
    Spinner* operationSpinner_ = nullptr;
    SymbolView* operationFailure_ = nullptr;
    StyledLabel* operationText_ = nullptr;
    ProgressLine* operationProgress_ = nullptr;

    PermissionSetupBanner* permissionBanner_ = nullptr;
    CapabilityLimitationBanner* capabilityBanner_ = nullptr;
    PillButton* primary_ = nullptr;
    // The primary button had the focus when a start or stop disabled it: it takes it
    // back once enabled again.
    bool primaryRegainsFocus_ = false;
    QGraphicsDropShadowEffect* primaryShadow_ = nullptr;
    SegmentedControl* picker_ = nullptr;

    RoundedCard* card_ = nullptr;
    StyledLabel* cardTitle_ = nullptr;
    SymbolView* cardStatusSymbol_ = nullptr;
    StyledLabel* cardStatus_ = nullptr;
    StyledLabel* cardDate_ = nullptr;
    StyledLabel* cardDuration_ = nullptr;
    StyledLabel* cardArtifacts_ = nullptr;
    StyledLabel* noRecordings_ = nullptr;

    PillButton* openLibrary_ = nullptr;
    PillButton* settings_ = nullptr;
    PillButton* quit_ = nullptr;
    QMetaObject::Connection binding_;
};

}  // namespace kestovy::ui
