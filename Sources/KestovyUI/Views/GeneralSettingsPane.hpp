#pragma once

#include "KestovyUI/Model/GeneralSettingsViewState.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include <QWidget>

namespace kestovy {
class AppSettingsModel;
}

namespace kestovy::ui {

class ChangeBridge;
class SettingsSwitch;
class StyledLabel;

// The "一般" tab: whether the application starts at login. The switch always ends in
// the state the settings model reads back, whatever the click asked for.
class GeneralSettingsPane final : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettingsPane(AppSettingsModel& model, QWidget* parent = nullptr);

    SettingsSwitch* launchSwitch() const { return switch_; }
    StyledLabel* captionLabel() const { return caption_; }

private:
    void apply(const GeneralSettingsViewState& state);

    AppSettingsModel& model_;
    ChangeBridge* bridge_;
    ModelChangeNotifier::Subscription subscription_;
    SettingsSwitch* switch_;
    StyledLabel* caption_;
};

}  // namespace kestovy::ui
