/*
 * Builds the desktop application around the composition root and owns its windows, tray and quit
 * path. The constructor gives the root the shell's executor and defaults and a buildInterface
 * callback, in which the settings presenter, the shared commands and the tray controller are made
 * over the root's model. openLibrary, openSettings and requestPermissions each read that model.
 * Quitting goes through the delegate, whose default terminate action is windDownAndExit. Teardown
 * runs the other way: views first, the root last.
 */
#include "KestovyApp/KestovyAppShell.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyApp/KestovyAppCommands.hpp"
#include "KestovyApp/KestovyStatusItemController.hpp"
#include "KestovyApp/QtMainExecutor.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Views/AcknowledgmentsView.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/SettingsPanes.hpp"
#include "KestovyUI/Views/SettingsWindow.hpp"
#include "KestovyUpdater/FeedAppUpdater.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QWidget>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kestovy {

KestovyAppShell::KestovyAppShell(const host::Bundle& bundle, std::shared_ptr<host::UserDefaults> defaults,
                                 QtMainExecutor& executor, Options options)
    : executor_(executor),
      defaults_(std::move(defaults)),
      hubBaseURL_(bundle.string("KestovyModelHubURL").value_or("")),
      libraryWindow_(std::move(options.libraryWindow)) {
    // The tray connects to the session bus, waiting on the bus daemon: asked for first,
    // on a thread of its own, the connection is made while the model is built.
    const std::jthread sessionBusConnection([] { QDBusConnection::sessionBus(); });
    // The bus thread above is joined only when the constructor returns. Without a terminate action
    // in the options, termination ends in windDownAndExit.
    std::function<void()> terminate = options.terminate ? std::move(options.terminate) : [this] { windDownAndExit(); };
    delegate_ = std::make_unique<KestovyAppDelegate>(std::move(terminate));

    // Any executor or defaults the caller set in the overrides are replaced by the shell's own.
    KestovyAppCompositionRoot::Overrides overrides = std::move(options.overrides);
    overrides.application.executor = &executor_;
    overrides.application.defaults = defaults_;
    overrides.application.buildInterface = [this](KestovyAppCompositionRoot& root) { buildInterface(root); };
    // Set only when a library presenter was given; otherwise the caller's showLibraryWindow
    // override, if any, stays.
    if (libraryWindow_.show) overrides.application.showLibraryWindow = [this] { return openLibrary(); };
    // root_ is still null while this constructor runs, so openLibrary called from inside it
    // returns false.
    root_ = std::make_unique<KestovyAppCompositionRoot>(bundle, *defaults_, std::move(overrides));

    // Last: the delegate may now wait for a capture before quitting.
    delegate_->setModel(root_->model());
    executor_.onApplicationActivated([this] {
        if (const auto& model = root_->model()) model->applicationDidBecomeActive();
    });

    if (!KestovyStatusItemController::hasTrayHost()) {
        KestovyAppDelegate::logger().error("No system tray is available; opening the recording library window.");
        // Posted, so it runs on a later executor turn after construction. It falls back to the
        // popup as a window only when no library window opens and a tray controller exists.
        executor_.post([this] {
            if (!openLibrary() && statusItem_) statusItem_->showPopoverAsWindow();
        });
    }
}

KestovyAppShell::~KestovyAppShell() {
    // The views observe the model: they go before the root ends it.
    statusItem_.reset();
    settingsPresenter_.reset();
    filePanels_.reset();
    // The tray controller holds a reference to *commands_ and was reset above, so deleting the raw
    // pointer here leaves it no user.
    delete commands_;
    commands_ = nullptr;
    root_.reset();
}

void KestovyAppShell::buildInterface(KestovyAppCompositionRoot& root) {
    AppModel& model = *root.model();
    settingsPresenter_ = std::make_unique<ui::KestovySettingsWindowPresenter>(defaults_);
    // Made before the tray controller, which takes *commands_ by reference.
    commands_ = new KestovyAppCommands(model,
                                       {[this] { openLibrary(); }, [this] { requestPermissions(); },
                                        [this] { openSettings(); }, [this] { requestQuit(); }});
    statusItem_ = std::make_unique<KestovyStatusItemController>(
        model,
        AppModelMenuBarActions::HostActions{[this] { requestPermissions(); }, [this] { openLibrary(); },
                                            [this] { openSettings(); }, [this] { requestQuit(); }},
        host::SystemClock::shared(), *commands_);
    delegate_->setOpenLibraryAction([this] { openLibrary(); });
}

void KestovyAppShell::requestQuit() { delegate_->requestTermination(); }

void KestovyAppShell::reopen() {
    // Visibility is read once, so the log line and the delegate's decision agree.
    const bool visible = anyWindowVisible();
    KestovyAppDelegate::logger().info(visible ? "Another start handed over; a window is already open."
                                              : "Another start handed over; opening the recording library window.");
    delegate_->applicationShouldHandleReopen(visible);
}

bool KestovyAppShell::anyWindowVisible() const {
    if (libraryWindow_.isVisible && libraryWindow_.isVisible()) return true;
    if (settingsPresenter_ && settingsPresenter_->window() && settingsPresenter_->window()->isVisible()) return true;
    return false;
}

bool KestovyAppShell::openLibrary() {
    // False when root_, its model or the show presenter is missing.
    const auto& model = root_ ? root_->model() : nullptr;
    if (!libraryWindow_.show || !model) {
        KestovyAppDelegate::logger().error("Recording library window is unavailable.");
        return false;
    }
    libraryWindow_.show(model);
    return true;
}

void KestovyAppShell::openSettings() {
    // root_ is dereferenced unconditionally, so this must run only after construction.
    KestovyAppCompositionRoot& root = *root_;
    ui::SettingsPaneModels panes;
    panes.settings = root.settingsModel().get();
    panes.updater = root.appUpdater() ? &root.appUpdater()->model() : nullptr;
    panes.proofreading = root.proofreadingSettingsModel();
    // The lambda keeps its own shared pointer to the model, holding it alive as long as the pane
    // keeps this function.
    panes.proofreadingChanges = [model = root.model()](std::function<void()> observer) {
        return model->subscribe(std::move(observer));
    };
    panes.clock = &host::SystemClock::shared();
    panes.diarization = root.model().get();
    panes.appModel = root.model().get();
    // Made once, at the first opening, and reused. The Qt panels come first because the presenter
    // is built on them.
    if (!filePanels_) {
        qtFilePanels_ = std::make_unique<ui::QtFilePanels>();
        filePanels_ = std::make_unique<ui::RecordingFilePanelPresenter>(*qtFilePanels_);
    }
    panes.filePanels = filePanels_.get();
    panes.showLicences = [hub = hubBaseURL_](QWidget* over) { ui::showAcknowledgments(over, hub); };
    settingsPresenter_->show(ui::settingsPaneFactory(std::move(panes)));
    // Attached after show, since the presenter may have no window before it.
    if (commands_ && settingsPresenter_->window()) commands_->attach(settingsPresenter_->window());
}

void KestovyAppShell::requestPermissions() {
    const auto& model = root_->model();
    if (libraryWindow_.requestRequiredPermissions) {
        libraryWindow_.requestRequiredPermissions(model);
    } else {
        model->requestRequiredPermissions();
    }
}

void KestovyAppShell::windDownAndExit() {
    // The icon is hidden first, so it disappears even while the wait below runs.
    if (statusItem_) statusItem_->statusItem().hide();
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // Shared with the worker, so the flag stays valid if the wait gives up while the worker still
    // runs.
    auto done = std::make_shared<Done>();
    // The model is ended off the GUI thread so that a worker that will not stop cannot
    // hold the process: after the limit it ends regardless, its memory left in place.
    std::thread windDown([root = root_.get(), done] {
        root->windDown();
        {
            const std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->changed.notify_all();
    });
    {
        std::unique_lock lock(done->mutex);
        // The predicate form returns false only when the limit passes with done still false. With
        // the 5 s limit and a windDown taking 8 s, the error is logged at 5 s and the process
        // exits.
        if (!done->changed.wait_for(lock, taskJoinLimit, [&] { return done->done; })) {
            KestovyAppDelegate::logger().error("Background work did not end within the termination timeout.");
        }
    }
    // _exit skips the stream flushing that exit does, so every C stream is flushed here. The
    // windDown thread is never joined: the process ends first.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace kestovy
