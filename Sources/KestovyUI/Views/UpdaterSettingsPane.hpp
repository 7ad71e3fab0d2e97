#pragma once

#include "Host/Time/TimeZone.hpp"
#include "KestovyUI/Model/UpdaterSettingsViewState.hpp"

#include <QWidget>

#include <cstdint>
#include <string>

class QPushButton;

namespace kestovy {
class AppUpdaterModel;
}

namespace kestovy::ui {

class SettingsSwitch;
class StyledLabel;

// The "アップデート" tab: version, the update service's state and last check, a check
// button and the two automatic-update switches, all from the updater model.
class UpdaterSettingsPane final : public QWidget {
    Q_OBJECT
public:
    // localeID "" is the user's locale.
    UpdaterSettingsPane(AppUpdaterModel& model, std::string localeID, host::TimeZone zone, QWidget* parent = nullptr);
    ~UpdaterSettingsPane() override;

    StyledLabel* versionLabel() const { return version_; }
    StyledLabel* statusTitleLabel() const { return statusTitle_; }
    StyledLabel* statusDetailLabel() const { return statusDetail_; }
    QWidget* lastCheckRow() const { return lastCheckRow_; }
    StyledLabel* lastCheckLabel() const { return lastCheck_; }
    QPushButton* checkButton() const { return check_; }
    SettingsSwitch* automaticChecksSwitch() const { return automaticChecks_; }
    SettingsSwitch* automaticDownloadsSwitch() const { return automaticDownloads_; }

private:
    void refresh();

    AppUpdaterModel& model_;
    std::string localeID_;
    host::TimeZone zone_;
    std::uint64_t observer_ = 0;
    StyledLabel* version_;
    StyledLabel* statusTitle_;
    StyledLabel* statusDetail_;
    QWidget* lastCheckRow_;
    StyledLabel* lastCheck_;
    QPushButton* check_;
    SettingsSwitch* automaticChecks_;
    SettingsSwitch* automaticDownloads_;
};

}  // namespace kestovy::ui
