#pragma once

#include "KestovyUI/Views/ProofreadingSettingsPane.hpp"
#include "KestovyUI/Views/SettingsWindow.hpp"

#include <functional>
#include <memory>

namespace host {
class Clock;
}

namespace kestovy {
class AppSettingsModel;
class AppUpdaterModel;
class DiarizationModelControl;
class ProofreadingSettingsModel;
}  // namespace kestovy

namespace kestovy::ui {

// The models the settings window's panes are built over.
struct SettingsPaneModels {
    AppSettingsModel* settings = nullptr;
    DiarizationModelControl* diarization = nullptr;
    AppUpdaterModel* updater = nullptr;
    std::shared_ptr<ProofreadingSettingsModel> proofreading;  // absent: the tab stays empty
    ProofreadingSettingsPane::Subscribe proofreadingChanges;
    const host::Clock* clock = nullptr;
    std::function<void(QWidget*)> showLicences;
};

// The panes of every tab; the dictionary tab holds an empty page for now.
SettingsPaneFactory settingsPaneFactory(SettingsPaneModels models);

}  // namespace kestovy::ui
