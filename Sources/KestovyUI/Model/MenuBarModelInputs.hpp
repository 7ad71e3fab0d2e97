#pragma once

#include "KestovyUI/Model/MenuBarViewState.hpp"

#include <functional>

namespace kestovy {

class AppModel;

// The popover's inputs read from the application model's getters at one moment.
// The recordings are the model's own list (valid until its next change).
MenuBarInputs menuBarInputs(const AppModel& model);

// The popover's actions over the application model; the windows and quitting are
// the host's (the library and settings presenters, the application's quit path).
// An absent permission action asks the model for the permissions itself.
class AppModelMenuBarActions final : public MenuBarActions {
public:
    struct HostActions {
        std::function<void()> requestPermissions;  // may be empty
        std::function<void()> openLibrary;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    AppModelMenuBarActions(AppModel& model, HostActions host);

    void startRecording() override;
    void stopRecording() override;
    void selectRecordingSource(RecordingSource source) override;
    void requestPermissions() override;
    void openLibrary() override;
    void openSettings() override;
    void quit() override;

private:
    AppModel& model_;
    HostActions host_;
};

}  // namespace kestovy
