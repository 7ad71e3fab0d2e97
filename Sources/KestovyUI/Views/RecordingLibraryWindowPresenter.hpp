#pragma once

#include "Host/AudioDevice/AudioPlaybackSink.hpp"
#include "KestovyUI/Model/LibraryPermissionRequestFlow.hpp"
#include "KestovyUI/Model/LibraryWindowInputs.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Views/RecordingLibraryWindowView.hpp"

#include <QMainWindow>

#include <chrono>
#include <memory>

class QObject;

namespace host {
class Clock;
class MainExecutor;
class UserDefaults;
}  // namespace host

namespace kestovy {
class AppModel;
class RecordingAudioPlayer;
}  // namespace kestovy

namespace kestovy::ui {

class ChangeBridge;
class FilePanels;
class FilePanelTarget;
class RecordingFilePanelPresenter;

// The library window: "録音一覧", 1180 × 760 at first, never smaller than 980 × 620,
// centred unless a frame was kept from an earlier run. Closing only hides it; its
// frame is kept in the user defaults when it hides.
class RecordingLibraryWindow final : public QMainWindow {
public:
    static constexpr const char* frameKey = "KestovyRecordingLibraryWindow";

    explicit RecordingLibraryWindow(host::UserDefaults& defaults);
    void saveFrame();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    host::UserDefaults& defaults_;
};

// Owns the one library window of the process: made by the first show() and kept for
// the run, with its view state (search text, filter). Also runs the permission
// requests started from the library or the popover, and brings the window back when
// they end. GUI thread only.
class RecordingLibraryWindowPresenter {
public:
    struct Dependencies {
        std::shared_ptr<host::UserDefaults> defaults;  // required
        host::MainExecutor* executor = nullptr;        // required: the permission flow's timers
        const host::Clock* clock = nullptr;            // the system clock when absent
        // The parts of the model joined from outside (transcription, summary,
        // proofreading, diarization, the memory test).
        LibraryRecordingOperations operations;
        // Hooks left empty get the library's own parts: LibraryDetailPane with its own
        // audio player playing through this sink (PulseAudio when absent), the
        // transcription dictionary's sheet, the licence notices.
        KestovyRecordingLibraryWindowView::Hooks hooks;
        host::AudioPlaybackSinkFactory playbackSinkFactory;
        // The panels; Qt's file dialogs when absent.
        std::shared_ptr<FilePanels> filePanels;
    };

    explicit RecordingLibraryWindowPresenter(Dependencies dependencies);
    ~RecordingLibraryWindowPresenter();
    RecordingLibraryWindowPresenter(const RecordingLibraryWindowPresenter&) = delete;
    RecordingLibraryWindowPresenter& operator=(const RecordingLibraryWindowPresenter&) = delete;

    // Shows the window (made over this model the first time; later calls keep the
    // first model), un-minimised, raised and active. Before the model's first listing
    // has ended, a new window on a display server is shown bare and its view made one
    // turn after its first paint (at the latest `viewLatestAfterShowing` later, or when
    // `view()` is asked).
    void show(const std::shared_ptr<AppModel>& model);
    static constexpr std::chrono::milliseconds viewLatestAfterShowing{200};
    // Shows the window, then asks the model for the permissions after 150 ms.
    void requestRequiredPermissions(const std::shared_ptr<AppModel>& model);
    // The application became active (also connected to Qt's application state).
    void applicationDidBecomeActive();

    RecordingLibraryWindow* window() const { return window_.get(); }
    KestovyRecordingLibraryWindowView* view();
    const LibraryPermissionRequestFlow& permissionFlow() const { return flow_; }

private:
    RecordingLibraryWindow& existingOrNewWindow(const std::shared_ptr<AppModel>& model);
    void makeView(AppModel& model);
    void bringForward();

    Dependencies dependencies_;
    LibraryPermissionRequestFlow flow_;
    std::weak_ptr<AppModel> model_;
    std::unique_ptr<AppModelLibraryWindowActions> actions_;
    std::unique_ptr<FilePanelTarget> panelTarget_;
    std::unique_ptr<RecordingFilePanelPresenter> panels_;
    std::unique_ptr<ChangeBridge> modelChanges_;
    std::unique_ptr<ChangeBridge> levelChanges_;
    ModelChangeNotifier::Subscription modelSubscription_;
    ModelChangeNotifier::Subscription levelSubscription_;
    std::unique_ptr<QObject> activationGuard_;
    std::shared_ptr<RecordingAudioPlayer> player_;
    std::unique_ptr<RecordingLibraryWindow> window_;
    KestovyRecordingLibraryWindowView* view_ = nullptr;
};

}  // namespace kestovy::ui
