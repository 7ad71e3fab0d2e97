#pragma once

#include "KestovyUI/Views/ProofreadingSettingsPane.hpp"
#include "KestovyUI/Views/SettingsWindow.hpp"

#include <functional>
#include <memory>

namespace host {
class Clock;
}

namespace kestovy {
class AppModel;
class AppSettingsModel;
class AppUpdaterModel;
class DiarizationModelControl;
class ProofreadingSettingsModel;
}  // namespace kestovy

namespace kestovy::ui {

class RecordingFilePanelPresenter;

// The models the settings window's panes are built over.
struct SettingsPaneModels {
    AppSettingsModel* settings = nullptr;
    DiarizationModelControl* diarization = nullptr;
    AppUpdaterModel* updater = nullptr;
    std::shared_ptr<ProofreadingSettingsModel> proofreading;  // absent: the tab stays empty
    ProofreadingSettingsPane::Subscribe proofreadingChanges;
    const host::Clock* clock = nullptr;
    std::function<void(QWidget*)> showLicences;
    // The dictionary tab; both absent: the tab stays empty.
    AppModel* appModel = nullptr;
    RecordingFilePanelPresenter* filePanels = nullptr;
};

// The panes of every tab.
SettingsPaneFactory settingsPaneFactory(SettingsPaneModels models);

}  // namespace kestovy::ui
