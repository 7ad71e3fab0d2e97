/*
 * Builds the five application actions once, wires the four plain ones to the caller's handlers and
 * the recording one to the model, and keeps their titles and enabling in step with the model. Each
 * model change reaches apply() through the change bridge, and the constructor calls apply() once
 * so the actions start correct. attach() and fill() only place these same action objects, so a
 * window's shortcut and the tray's item always share one state.
 */
#include "KestovyApp/KestovyAppCommands.hpp"

#include "KestovyUI/Model/AppModel.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QWidget>

namespace kestovy {

KestovyAppCommands::KestovyAppCommands(AppModel& model, Handlers handlers, QObject* parent)
    : QObject(parent),
      model_(model),
      handlers_(std::move(handlers)),
      openLibrary_(new QAction(this)),
      recording_(new QAction(this)),
      requestPermissions_(new QAction(this)),
      openSettings_(new QAction(this)),
      quit_(new QAction(QString::fromUtf8("終了"), this)) {
    openLibrary_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    recording_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    openSettings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    openSettings_->setMenuRole(QAction::PreferencesRole);
    quit_->setMenuRole(QAction::QuitRole);

    // Each connection keeps a reference to the member in handlers_, so the handler is read at the
    // click; an empty handler makes the click do nothing.
    const auto run = [](const std::function<void()>& handler) {
        return [&handler] {
            if (handler) handler();
        };
    };
    connect(openLibrary_, &QAction::triggered, this, run(handlers_.openLibrary));
    connect(requestPermissions_, &QAction::triggered, this, run(handlers_.requestPermissions));
    connect(openSettings_, &QAction::triggered, this, run(handlers_.openSettings));
    connect(quit_, &QAction::triggered, this, run(handlers_.quit));
    // What runs is decided at the click: a capture running or starting then is stopped.
    connect(recording_, &QAction::triggered, this, [this] {
        if (model_.isRecording() || model_.isStartingRecording()) {
            model_.stopRecording();
        } else {
            model_.startRecording();
        }
    });

    // Connected before the subscription exists, so a change reported as soon as the model is
    // subscribed still reaches apply().
    connect(&changes_, &ui::ChangeBridge::changed, this, [this] { apply(); });
    subscription_ = model_.subscribe(changes_.notifier());
    apply();
}

RecordingCommandInputs KestovyAppCommands::inputs(const AppModel& model) {
    return {model.isStartingRecording(), model.isRecording(), model.isStoppingRecording(), model.canStartRecording(),
            model.isRequestingPermissions()};
}

// Only the four actions with model-dependent state are updated; "終了" keeps the title set in the
// constructor and is never disabled here.
void KestovyAppCommands::apply() {
    const RecordingCommandsViewState state = recordingCommandsViewState(inputs(model_));
    const auto show = [](QAction* action, const RecordingCommandState& command) {
        action->setText(QString::fromStdString(command.title));
        action->setEnabled(command.enabled);
    };
    show(openLibrary_, state.openLibrary);
    show(recording_, state.recording);
    show(requestPermissions_, state.requestPermissions);
    show(openSettings_, state.openSettings);
}

void KestovyAppCommands::attach(QWidget* window) const {
    // requestPermissions_ has no shortcut and is left out; window must not be null.
    window->addActions({openLibrary_, recording_, openSettings_});
}

void KestovyAppCommands::fill(QMenu& menu) const {
    menu.addAction(recording_);
    menu.addAction(openLibrary_);
    menu.addAction(requestPermissions_);
    menu.addAction(openSettings_);
    menu.addSeparator();
    menu.addAction(quit_);
}

}  // namespace kestovy
