#pragma once

#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Model/RecordingCommandsViewState.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"

#include <QObject>

#include <functional>

class QAction;
class QMenu;
class QWidget;

namespace kestovy {

class AppModel;

// The "録音" commands as actions shared by the tray menu and every window: "録音一覧を開く"
// (Ctrl+Shift+L), the recording command (Ctrl+Shift+R), "権限を確認", "設定..." (Ctrl+,)
// and "終了". Their titles and enabling follow the model. GUI thread only.
class KestovyAppCommands final : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void()> openLibrary;
        std::function<void()> requestPermissions;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    KestovyAppCommands(AppModel& model, Handlers handlers, QObject* parent = nullptr);

    // The model's inputs of the commands now.
    static RecordingCommandInputs inputs(const AppModel& model);

    // Adds the shortcut-carrying actions to a window, so they work while it is active.
    void attach(QWidget* window) const;
    // The tray's menu: the same actions, then "終了".
    void fill(QMenu& menu) const;

    QAction* openLibrary() const { return openLibrary_; }
    QAction* recording() const { return recording_; }
    QAction* requestPermissions() const { return requestPermissions_; }
    QAction* openSettings() const { return openSettings_; }
    QAction* quit() const { return quit_; }

private:
    void apply();

    AppModel& model_;
    Handlers handlers_;
    ui::ChangeBridge changes_;
    ModelChangeNotifier::Subscription subscription_;
    QAction* openLibrary_;
    QAction* recording_;
    QAction* requestPermissions_;
    QAction* openSettings_;
    QAction* quit_;
};

}  // namespace kestovy
