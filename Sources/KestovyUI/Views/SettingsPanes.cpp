/*
 * Turns the settings models into one pane-building function for the settings window. The models
 * are moved into the lambda once. Each call builds the pane for one tab over them, or returns
 * nullptr when a model that tab needs is absent. The settings view then shows an empty widget in
 * that tab.
 */
#include "KestovyUI/Views/SettingsPanes.hpp"

#include "Host/Time/TimeZone.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Views/GeneralSettingsPane.hpp"
#include "KestovyUI/Views/RecordingSettingsPane.hpp"
#include "KestovyUI/Views/TranscriptionDictionaryManagementView.hpp"
#include "KestovyUI/Views/UpdaterSettingsPane.hpp"

namespace kestovy::ui {

SettingsPaneFactory settingsPaneFactory(SettingsPaneModels models) {
    return [models = std::move(models)](SettingsTab tab, QWidget* parent) -> QWidget* {
        switch (tab) {
            case SettingsTab::general:
                return models.settings ? new GeneralSettingsPane(*models.settings, parent) : nullptr;
            case SettingsTab::recording:
                // Recording needs both the settings and the diarization models. The locale list is
                // optional and becomes nullopt when appModel is absent.
                if (!models.settings || !models.diarization) return nullptr;
                return new RecordingSettingsPane(
                    *models.settings, *models.diarization, models.showLicences, parent,
                    models.appModel ? models.appModel->transcribableLocales() : std::nullopt);
            case SettingsTab::dictionary:
                if (!models.appModel || !models.filePanels) return nullptr;
                return new TranscriptionDictionaryManagementView(*models.appModel, *models.filePanels, {}, parent);
            case SettingsTab::proofreading:
                if (!models.proofreading || !models.clock) return nullptr;
                return new ProofreadingSettingsPane(*models.proofreading, models.proofreadingChanges, *models.clock,
                                                    QLocale(), parent);
            case SettingsTab::updater:
                // The updater pane takes the time zone that is current when the pane is built.
                return models.updater ? new UpdaterSettingsPane(*models.updater, "", host::TimeZone::current(), parent)
                                      : nullptr;
        }
        // Reached only for a value outside the listed tabs, such as an integer cast to
        // SettingsTab.
        return nullptr;
    };
}

}  // namespace kestovy::ui
