#pragma once

#include "KestovyApp/KestovyAppCompositionRoot.hpp"
#include "KestovyApp/KestovyAppDelegate.hpp"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

namespace host {
class Bundle;
class UserDefaults;
}  // namespace host

namespace kestovy {

class AppModel;
class KestovyAppCommands;
class KestovyStatusItemController;
class QtMainExecutor;

namespace ui {
class KestovySettingsWindowPresenter;
class QtFilePanels;
class RecordingFilePanelPresenter;
}

// The desktop application around the composition root: the delegate, the settings
// window, the library window, the shared commands and the tray, wired in the root's
// order, and the one quit path. Where no tray host exists the library window opens at
// launch (the popup's content as a window while there is no library window), so the
// application is never out of reach. GUI thread only.
class KestovyAppShell final : public QObject {
    Q_OBJECT
public:
    // The library window's presenter, plugged in here; until then there is none, and
    // opening it only logs (the command line hears that it is unavailable).
    struct LibraryWindow {
        std::function<void(const std::shared_ptr<AppModel>&)> show;
        std::function<void(const std::shared_ptr<AppModel>&)> requestRequiredPermissions;  // absent: the model asks itself
        std::function<bool()> isVisible;
    };

    struct Options {
        KestovyAppCompositionRoot::Overrides overrides;  // its executor and defaults are the shell's
        LibraryWindow libraryWindow;
        // Ends the process once termination may proceed; absent: windDownAndExit().
        std::function<void()> terminate;
    };

    // How long termination waits for the model's tasks before the process ends anyway.
    static constexpr std::chrono::seconds taskJoinLimit{5};

    KestovyAppShell(const host::Bundle& bundle, std::shared_ptr<host::UserDefaults> defaults,
                    QtMainExecutor& executor, Options options);
    ~KestovyAppShell() override;

    // The one quit path (popup, tray menu, signals, session end).
    void requestQuit();
    // Another start of the application handed over to this one: the library window
    // when no window is visible.
    void reopen();
    // Brings up the library window; false when there is none.
    bool openLibrary();
    void openSettings();
    void requestPermissions();

    KestovyAppCompositionRoot& root() { return *root_; }
    KestovyAppDelegate& delegate() { return *delegate_; }
    KestovyStatusItemController* statusItem() const { return statusItem_.get(); }
    KestovyAppCommands* commands() const { return commands_; }
    ui::KestovySettingsWindowPresenter* settingsWindowPresenter() const { return settingsPresenter_.get(); }

    // Stops the command line, lets the model's tasks end for at most taskJoinLimit,
    // flushes the log and ends the process with status 0 without running destructors
    // that a worker may still need.
    [[noreturn]] void windDownAndExit();

private:
    void buildInterface(KestovyAppCompositionRoot& root);
    bool anyWindowVisible() const;

    QtMainExecutor& executor_;
    std::shared_ptr<host::UserDefaults> defaults_;
    std::string hubBaseURL_;  // the licence notices' model link
    LibraryWindow libraryWindow_;
    std::unique_ptr<KestovyAppDelegate> delegate_;
    std::unique_ptr<ui::KestovySettingsWindowPresenter> settingsPresenter_;
    // The dictionary tab's import and export panels.
    std::unique_ptr<ui::QtFilePanels> qtFilePanels_;
    std::unique_ptr<ui::RecordingFilePanelPresenter> filePanels_;
    KestovyAppCommands* commands_ = nullptr;
    std::unique_ptr<KestovyStatusItemController> statusItem_;
    std::unique_ptr<KestovyAppCompositionRoot> root_;
};

}  // namespace kestovy
