/*
 * Owns the single library window and builds its view lazily. The window can exist before its view:
 * at launch on a real display it is shown bare and the view is made after the first paint, and
 * otherwise at once. Making the view wires actions, file panels, the detail pane and sheets, then
 * two ChangeBridges turn model and live-level notifications into Qt signals that reapply inputs or
 * levels to the view. The window keeps its frame in the user defaults as base64 and restores it
 * when made. Permission requests run through a LibraryPermissionRequestFlow that calls
 * bringForward, and Qt's application-active state is forwarded to it.
 */
#include "KestovyUI/Views/RecordingLibraryWindowPresenter.hpp"

#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/AudioPlaybackControlsModel.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"
#include "KestovyUI/Views/AcknowledgmentsView.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/ConversationDetailSection.hpp"
#include "KestovyUI/Views/LibraryDetailPane.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/TranscriptionDictionaryManagementView.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace kestovy::ui {

namespace {

// Off-screen and minimal platforms draw into memory: no server sets a window up.
bool hasDisplayServer() {
    // Platform names other than these two are taken as a real display server.
    const QString platform = QGuiApplication::platformName();
    return platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal");
}

// Runs `then` one turn after the watched window's first paint.
class AfterFirstPaint final : public QObject {
public:
    // Parented to the window, so it is deleted with the window if no paint ever arrives.
    AfterFirstPaint(QWidget& window, std::function<void()> then) : QObject(&window), then_(std::move(then)) {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter is removed at the first paint, so later paints are never seen and then_ is
        // scheduled at most once.
        if (event->type() == QEvent::Paint && then_) {
            watched->removeEventFilter(this);
            // A zero-delay timer runs after the current paint has finished. Using this as the
            // context cancels the call if the helper is deleted first.
            QTimer::singleShot(0, this, [this] {
                // then_ is moved into a local first; deleteLater only takes effect when control
                // returns to the event loop, so calling then() here is unaffected.
                const auto then = std::move(then_);
                deleteLater();
                then();
            });
        }
        // Returning false lets the paint reach the window unchanged.
        return false;
    }

private:
    std::function<void()> then_;
};

// The conversation section's edits go to the session shown when they are made.
ConversationActions conversationActions(AppModel& model, const RecordingDetailActions& pane) {
    ConversationActions actions;
    actions.applyDictionarySuggestion = [&model](const std::string& segmentID, const std::string& matched,
                                                 const std::string& replacement) {
        model.applyTranscriptDictionarySuggestion(segmentID, matched, replacement);
    };
    actions.speakers.rename = [&model](const std::string& speakerID, const std::string& name) {
        // The session is read when the edit is made; with no selection the edit is ignored. The
        // model is held by reference and must outlive the pane.
        if (const auto& sessionID = model.selectedSessionID()) model.renameSpeaker(*sessionID, speakerID, name);
    };
    actions.speakers.markAsSelf = [&model](const std::string& speakerID) {
        if (const auto& sessionID = model.selectedSessionID()) model.markSpeakerAsSelf(*sessionID, speakerID);
    };
    actions.speakers.merge = [&model](const std::string& source, const std::string& target) {
        if (const auto& sessionID = model.selectedSessionID()) model.mergeSpeakers(*sessionID, source, target);
    };
    // Export and re-proofread reuse the pane's actions, which act on the view's selected
    // recording.
    actions.exportProofreading = pane.exportProofreading;
    actions.reproofread = pane.proofread;
    return actions;
}

}  // namespace

RecordingLibraryWindow::RecordingLibraryWindow(host::UserDefaults& defaults) : QMainWindow(nullptr), defaults_(defaults) {
    setWindowTitle(QStringLiteral("録音一覧"));
    // Closing only hides the window; the presenter's unique_ptr keeps it alive for the run.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(980, 620);
    resize(1180, 760);
    // Centred on the primary screen's available area; with no primary screen Qt's default position
    // stays.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // A frame kept from an earlier run replaces the centred one; restoreGeometry moves
    // it back onto a screen that is present now.
    if (const auto kept = defaults_.stringValue(frameKey)) {
        // restoreGeometry returns false on bytes it cannot read and leaves the centred frame as it
        // was.
        restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*kept)));
    }
}

// Geometry bytes are base64-encoded so they fit a string value in the defaults.
void RecordingLibraryWindow::saveFrame() { defaults_.setString(frameKey, saveGeometry().toBase64().toStdString()); }

void RecordingLibraryWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // A failing store must not interrupt hiding, so the exception is swallowed.
    try {
        saveFrame();
    } catch (const std::exception&) {
        // The frame is a convenience: the store keeps it in memory and writes it with
        // its next change.
    }
}

RecordingLibraryWindowPresenter::RecordingLibraryWindowPresenter(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), flow_(*dependencies_.executor, [this] { bringForward(); }) {
    if (dependencies_.clock == nullptr) dependencies_.clock = &host::SystemClock::shared();
    if (!dependencies_.filePanels) dependencies_.filePanels = std::make_shared<QtFilePanels>();
    // activationGuard_ is the connection's context object; resetting it disconnects the slot
    // before this presenter is gone.
    activationGuard_ = std::make_unique<QObject>();
    // In a process without a QGuiApplication the cast fails and activation is never forwarded
    // automatically.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::applicationStateChanged, activationGuard_.get(),
                         [this](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive) applicationDidBecomeActive();
                         });
    }
}

RecordingLibraryWindowPresenter::~RecordingLibraryWindowPresenter() {
    // Cut off app-state and model notifications explicitly before the window, view and bridges are
    // destroyed in member order.
    activationGuard_.reset();
    modelSubscription_ = {};
    levelSubscription_ = {};
}

RecordingLibraryWindow& RecordingLibraryWindowPresenter::existingOrNewWindow(const std::shared_ptr<AppModel>& model) {
    // An existing window keeps its first model; the argument is ignored and view() only completes
    // a view still deferred.
    if (window_) {
        view();
        return *window_;
    }
    model_ = model;
    window_ = std::make_unique<RecordingLibraryWindow>(*dependencies_.defaults);
    makeView(*model);
    return *window_;
}

void RecordingLibraryWindowPresenter::makeView(AppModel& appModel) {
    const std::weak_ptr<AppModel> weakModel = appModel.weak_from_this();
    // The actions' permission request comes back through the presenter so the window is shown
    // first.
    actions_ = std::make_unique<AppModelLibraryWindowActions>(appModel, dependencies_.operations, [this, weakModel] {
        if (const auto model = weakModel.lock()) requestRequiredPermissions(model);
    });
    panelTarget_ = std::make_unique<AppModelFilePanelTarget>(appModel);
    // panels_ borrows panelTarget_'s raw pointer; both are owned here and made together.
    panels_ = std::make_unique<RecordingFilePanelPresenter>(*dependencies_.filePanels, panelTarget_.get());

    // Hooks are copied so defaults are filled into this view's copy only.
    KestovyRecordingLibraryWindowView::Hooks hooks = dependencies_.hooks;
    if (!hooks.detailPane.make) {
        hooks.detailPane.make = [this, &appModel](QWidget* parent, const RecordingDetailActions& actions) -> QWidget* {
            host::AudioPlaybackSinkFactory sinks = dependencies_.playbackSinkFactory;
            // With no sink factory given, playback goes to a PulseAudio sink.
            if (!sinks) sinks = [] { return host::makePulseAudioPlaybackSink(); };
            // player_ is kept on the presenter and replaced each time a default pane is made.
            player_ = RecordingAudioPlayer::make(*dependencies_.executor, std::move(sinks));
            auto* pane =
                new LibraryDetailPane(*dependencies_.clock, player_, AudioPlaybackControlsModel::actions(appModel), parent);
            pane->setActions(actions);
            pane->setLiveWaveform(&appModel.liveWaveform());
            installConversationSection(*pane, *dependencies_.clock, *dependencies_.executor,
                                       conversationActions(appModel, actions));
            return pane;
        };
        // Set only together with the default make, so the cast always sees a LibraryDetailPane.
        hooks.detailPane.update = [](QWidget* pane, const LibraryDetailInputs& inputs) {
            static_cast<LibraryDetailPane*>(pane)->setInputs(inputs);
        };
    }
    if (!hooks.makeDictionarySheet) {
        hooks.makeDictionarySheet = [this, &appModel](QWidget* parent) -> QDialog* {
            return new TranscriptionDictionarySheet(appModel, *panels_, parent);
        };
    }
    if (!hooks.showLicences) {
        hooks.showLicences = [hub = hooks.hubBaseURL](QWidget* over) { showAcknowledgments(over, hub); };
    }
    // The view is a child of the window; setCentralWidget makes the window own it.
    view_ = new KestovyRecordingLibraryWindowView(*actions_, *panels_, *dependencies_.clock, std::move(hooks),
                                                  window_.get());
    window_->setCentralWidget(view_);

    modelChanges_ = std::make_unique<ChangeBridge>();
    levelChanges_ = std::make_unique<ChangeBridge>();
    // Each change rebuilds the view's entire input from the model; nothing happens if the model is
    // gone.
    const auto rebuild = [this, weakModel] {
        if (const auto model = weakModel.lock()) view_->apply(libraryWindowInputs(*model, dependencies_.operations));
    };
    // The first apply comes before subscribing, so the view is filled even if no change ever
    // arrives.
    rebuild();
    // view_ as context drops the connection when the view is deleted.
    QObject::connect(modelChanges_.get(), &ChangeBridge::changed, view_, rebuild);
    modelSubscription_ = appModel.subscribe(modelChanges_->notifier());
    auto& levels = appModel.liveWaveform();
    QObject::connect(levelChanges_.get(), &ChangeBridge::changed, view_,
                     [this, &levels] { view_->setLevels(levels.snapshot().values); });
    levelSubscription_ = levels.subscribe(levelChanges_->notifier());
}

void RecordingLibraryWindowPresenter::show(const std::shared_ptr<AppModel>& model) {
    // Deferring is used only for the first window, before the model has reloaded its library once,
    // and on a real display.
    if (!window_ && model->libraryReloadCount() == 0 && hasDisplayServer()) {
        // At launch the window's first frame goes out before its view is made: the
        // display server sets the window up (its backing pixmap is the size of the
        // window) while the view is made and the first listing read, instead of after.
        model_ = model;
        window_ = std::make_unique<RecordingLibraryWindow>(*dependencies_.defaults);
        // The helper belongs to the window; its callback makes the view one turn after the first
        // paint.
        new AfterFirstPaint(*window_, [this] { view(); });
        // A window hidden before it is drawn still gets its view.
        QTimer::singleShot(viewLatestAfterShowing, window_.get(), [this] { view(); });
        // Showing the window is what produces the first paint.
        bringForward();
        return;
    }
    existingOrNewWindow(model);
    bringForward();
}

KestovyRecordingLibraryWindowView* RecordingLibraryWindowPresenter::view() {
    // With no window nothing is made; with a model already gone the view stays null.
    if (window_ && !view_) {
        if (const auto model = model_.lock()) makeView(*model);
    }
    return view_;
}

void RecordingLibraryWindowPresenter::bringForward() {
    // The permission flow may call this before any window exists; it is made over the remembered
    // model if that is still alive.
    if (!window_) {
        const auto model = model_.lock();
        if (!model) return;
        existingOrNewWindow(model);
    }
    RecordingLibraryWindow& window = *window_;
    // Only the minimised bit is cleared, so a maximised or full-screen state is kept.
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

void RecordingLibraryWindowPresenter::requestRequiredPermissions(const std::shared_ptr<AppModel>& model) {
    // The window, with its view, exists before the permission request starts.
    existingOrNewWindow(model);
    const std::weak_ptr<AppModel> weak = model;
    // The flow gets three callbacks: whether the model is still alive, whether it is still asking
    // for permissions, and how to start the request.
    flow_.requestPermissions({[weak] { return !weak.expired(); },
                              [weak] {
                                  const auto model = weak.lock();
                                  return model && model->isRequestingPermissions();
                              },
                              [weak](std::function<void(bool)> done) {
                                  const auto model = weak.lock();
                                  if (!model) return;
                                  model->requestRequiredPermissions(
                                      [done = std::move(done)](const AppPermissionSnapshot&, bool opened) {
                                          done(opened);
                                      });
                              }});
}

void RecordingLibraryWindowPresenter::applicationDidBecomeActive() { flow_.applicationDidBecomeActive(); }

}  // namespace kestovy::ui
