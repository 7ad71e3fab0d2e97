#pragma once

#include "KestovyUI/Model/DiarizationIntroViewState.hpp"

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QPushButton;

namespace kestovy::ui {

class SettingsSwitch;

// The window-modal sheet in front of the library window before speakers are
// separated. It never closes itself: the host closes it after either action.
class SpeakerDiarizationIntroSheet final : public QDialog {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(bool micIsSelfOnly)> confirm;
        std::function<void()> cancel;
        // Shows the licence notices over the sheet.
        std::function<void(QWidget* over)> showLicences;
    };

    // hubBaseURL: the model hub's address from the bundle's settings; without an https
    // one the repository name is shown as plain text.
    // modelSourceConfigured false: the download mode says no source is set and offers
    // only "閉じる" (confirmButton() is then null).
    SpeakerDiarizationIntroSheet(DiarizationIntroMode mode, bool isLowMemoryMachine, bool showsMicSelfOnlyOption,
                                 const std::string& hubBaseURL, Actions actions, QWidget* parent = nullptr,
                                 bool modelSourceConfigured = true);

    SettingsSwitch* micSwitch() const { return micSwitch_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* licencesButton() const { return licences_; }

    // Return confirms and Escape cancels; neither closes the sheet.
    void accept() override;
    void reject() override;

private:
    bool showsMicOption_;
    bool canConfirm_ = true;
    Actions actions_;
    SettingsSwitch* micSwitch_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_;
    QPushButton* licences_ = nullptr;
};

}  // namespace kestovy::ui
