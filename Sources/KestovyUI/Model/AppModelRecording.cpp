/*
 * Starts and stops captures and keeps the model's recording flags in step with them.
 * startRecording takes a capture controller, either a fixed override or one newly built by a
 * factory, and races its start task against a timer on the executor; settleStart lets whichever
 * lands first decide. A start that completes after the timeout is stopped in the background, and
 * its controller stays in controllersWithLateStart_ until that stop ends. stopRecording runs the
 * controller's stop, an audio transcode and a library listing on a task, sending saving progress
 * back to the model, and finishStop clears the active-capture state. prepareForTermination polls
 * until any start settles and no capture is active, or a deadline passes.
 */
#include "Host/Log/Logger.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/AppModelLog.hpp"
#include "KestovyUI/Model/AppPermissionMessages.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Model/RecordingContentPreview.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace kestovy {
namespace {

class RecordingStartTimeoutError final : public std::exception {
public:
    // This text is what startFailed shows for a start that timed out.
    const char* what() const noexcept override { return "録音の開始がタイムアウトしました。"; }
};

struct Done {};

// What the popup says of a failed start: a silent output in the interface's language
// (the record keeps the capture's own text), anything else as the error says it.
std::string startFailureDescription(const std::exception_ptr& error) {
    try {
        // Rethrown only to look at its type. Any other error, including a capture error of another
        // case, falls through to the general description.
        std::rethrow_exception(error);
    } catch (const CaptureControllerError& captureError) {
        if (captureError.errorCase() == CaptureControllerError::Case::noSystemAudioFramesWithinWatchdog) {
            return std::string(systemAudioNeverArrivedStartFailure);
        }
    } catch (...) {
    }
    return RecordingOperationBookkeeping::failureDescription(error);
}

bool isSystemAudioPermissionDenied(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureControllerError& captureError) {
        return captureError.errorCase() == CaptureControllerError::Case::systemAudioPermissionDenied;
    } catch (...) {
        return false;
    }
}

void setLevelHandler(CaptureController& controller, RecordingLevelHandler handler) {
    // A controller without this interface gets no handler and reports nothing; that is not an
    // error.
    if (auto* levels = dynamic_cast<CaptureLevelReporting*>(&controller)) {
        levels->setLevelHandler(std::move(handler));
    }
}

void setCaptureEndHandler(CaptureController& controller, CaptureEndHandler handler) {
    if (auto* ends = dynamic_cast<CaptureEndReporting*>(&controller)) {
        ends->setCaptureEndHandler(std::move(handler));
    }
}

// What the popup's header says when a capture ended before the user stopped it: one
// short line, as the header shows no more; the recording's row below it says whether it
// was saved, and its record the details.
std::string_view captureEndedEarlyMessage(CaptureEndReason reason) {
    switch (reason) {
    case CaptureEndReason::soundServerLost:
        return "サウンドサーバー停止で途中終了しました";
    case CaptureEndReason::sourceLost:
        return "入力が使えなくなり途中終了しました";
    case CaptureEndReason::writeFailed:
        return "書き込めなくなり途中終了しました";
    }
    // Reached only by a value outside the listed cases.
    return "途中終了しました";
}

}  // namespace

// One press of record. The controller's answer and the time limit both land on the
// executor; whichever comes first settles the attempt, and the other finds it settled.
struct AppModel::StartAttempt {
    RecordingSource source;
    std::shared_ptr<CaptureController> controller;
    // Set by whichever of the timer and the start completion runs first; the other then leaves.
    bool settled = false;
    // Cancelled once the start settles, so only a start that never answers times out.
    host::TimerHandle timer;
};

struct AppModel::StopRun {
    // The active session when the stop began. When empty, no saving rows are shown.
    std::optional<std::string> sessionID;
    // The highest cleaning progress shown by this stop: a later, smaller report of the
    // same step never moves the bar back.
    std::optional<double> cleaningProgress;
};

struct AppModel::TerminationRun {
    // The end of the termination budget. Past it, the termination run stops waiting for the
    // capture.
    host::MainExecutor::TimePoint deadline;
    std::function<void()> done;
    // The stop is decided once, on the first step after any start has settled.
    bool stopChecked = false;
};

std::shared_ptr<CaptureController> AppModel::captureController(RecordingSource source) {
    // An override is returned as it is on every call. A factory builds a new controller each time,
    // given the microphone processing mode for microphone and system audio; with neither, the
    // result is null.
    switch (source) {
    case RecordingSource::microphone:
        if (microphoneCaptureControllerOverride_) {
            return microphoneCaptureControllerOverride_;
        }
        return microphoneCaptureControllerFactory_ ? microphoneCaptureControllerFactory_(settingsModel_->micProcessingMode())
                                                   : nullptr;
    case RecordingSource::systemAudioOnly:
        if (systemAudioOnlyCaptureControllerOverride_) {
            return systemAudioOnlyCaptureControllerOverride_;
        }
        return systemAudioOnlyCaptureControllerFactory_ ? systemAudioOnlyCaptureControllerFactory_() : nullptr;
    case RecordingSource::systemAudio:
        if (systemAudioCaptureControllerOverride_) {
            return systemAudioCaptureControllerOverride_;
        }
        return systemAudioCaptureControllerFactory_ ? systemAudioCaptureControllerFactory_(settingsModel_->micProcessingMode())
                                                    : nullptr;
    }
    return nullptr;
}

void AppModel::startRecording() {
    if (isRecording_ || isStartingRecording_ || isStoppingRecording_) {
        setStatusMessage("Already recording");
        return;
    }
    if (hasBlockingPermissionIssue()) {
        setStatusMessage(std::string(permissionBlockedMessage(selectedRecordingSource_, permissionSnapshot_)));
        return;
    }
    const RecordingSource source = selectedRecordingSource_;
    // Only an override can be reused, since a factory controller is new on each start; so only an
    // override can still be busy with a late start.
    const auto fixedController = source == RecordingSource::microphone        ? microphoneCaptureControllerOverride_
                                 : source == RecordingSource::systemAudioOnly ? systemAudioOnlyCaptureControllerOverride_
                                                                              : systemAudioCaptureControllerOverride_;
    // A fixed controller whose timed-out start may still complete is busy: starting it
    // again would meet that capture.
    if (fixedController && controllersWithLateStart_.contains(fixedController.get())) {
        setStatusMessage("Already recording");
        return;
    }

    assign(isStartingRecording_, true);
    setStatusMessage("Starting " + std::string(statusName(source)));
    liveWaveform_->reset();

    // Shared by the timer and the start's completion.
    auto attempt = std::make_shared<StartAttempt>();
    attempt->source = source;
    try {
        attempt->controller = captureController(source);
        if (!attempt->controller) {
            throw CaptureControllerError::captureStartFailed("no capture controller for " +
                                                             std::string(statusName(source)));
        }
    } catch (...) {
        // A controller that cannot be built is a failed start, not a stuck one.
        startFailed(std::current_exception());
        return;
    }
    // The timer holds the model weakly and does nothing once the model is gone.
    attempt->timer = executor_.postAfter(recordingStartTimeout, [weak = weak_from_this(), attempt] {
        const auto self = weak.lock();
        if (!self || attempt->settled) {
            return;
        }
        ModelChangeNotifier::Turn turn(self->changes_);
        attempt->settled = true;
        // The controller stays marked until its late start answers, so the same fixed controller
        // cannot be started again in the meantime.
        self->controllersWithLateStart_.insert(attempt->controller.get());
        appModelLog().error("Recording start timed out; any late completion will be stopped.");
        self->startFailed(std::make_exception_ptr(RecordingStartTimeoutError()));
    });
    runTask<Recording>(
        [controller = attempt->controller, store = store_, handler = levelBridge().handler(),
         deliver = delivery(), clock = &clock_](std::stop_token) {
            // Both handlers are set on the task before the start, so the capture's levels and an
            // early end reach the model from the start on.
            setLevelHandler(*controller, handler);
            setCaptureEndHandler(*controller, [deliver](const std::string& sessionID, CaptureEndReason reason) {
                deliver([sessionID, reason](AppModel& self) { self.captureEnded(sessionID, reason); });
            });
            return controller->start(*store, std::nullopt, clock->now());
        },
        [attempt](AppModel& self, Outcome<Recording> outcome) { self.settleStart(attempt, std::move(outcome)); });
}

void AppModel::settleStart(const std::shared_ptr<StartAttempt>& attempt, Outcome<Recording> outcome) {
    if (attempt->settled) {
        // The attempt already timed out, so only a start that did succeed is left to clean up.
        lateStartCompleted(attempt, outcome.value.has_value());
        return;
    }
    attempt->settled = true;
    attempt->timer.cancel();
    if (outcome.value) {
        startSucceeded(*attempt, *outcome.value);
    } else {
        startFailed(outcome.error);
    }
}

void AppModel::startSucceeded(const StartAttempt& attempt, const Recording& recording) {
    assign(activeSessionID_, std::optional(recording.sessionID));
    activeRecordingSource_ = attempt.source;
    activeCaptureController_ = attempt.controller;
    // A capture that started with system audio proves the permission, both persisted and in
    // memory.
    if (usesSystemAudioCapture(attempt.source)) {
        settingsModel_->setSystemAudioCapturePermissionVerified(true);
        systemAudioCaptureVerified_ = true;
        // Refreshed without a retry, so no denial is cleared; verified() now turns undetermined
        // into ready.
        refreshPermissions(false);
    }
    assign(isStartingRecording_, false);
    setSelectedSessionID(recording.sessionID);
    liveWaveform_->start(recording.sessionID);
    assign(isRecording_, true);
    setStatusMessage("Recording " + std::string(statusName(attempt.source)));
    reloadRecordings();
    // A stop asked while the start ran is carried out now that there is a capture to stop,
    // as is the stop of a capture that ended while its start settled.
    if (isStoppingRecording_) {
        assign(isStoppingRecording_, false);
        stopRecording();
    } else if (captureEnd_ && captureEnd_->first == recording.sessionID) {
        stopRecording();
    }
}

void AppModel::captureEnded(const std::string& sessionID, CaptureEndReason reason) {
    // The first reported reason for a session is kept; a repeat for the same session does not
    // replace it.
    if (!captureEnd_ || captureEnd_->first != sessionID) captureEnd_.emplace(sessionID, reason);
    // A capture whose start has not settled yet is stopped when it does; one being
    // stopped already says at its end that it ended early.
    if (!isRecording_ || isStoppingRecording_ || activeSessionID_ != sessionID) return;
    appModelLog().error("The capture of %{public}s ended on its own; stopping it.", {sessionID});
    stopRecording();
}

void AppModel::startFailed(const std::exception_ptr& error) {
    if (isSystemAudioPermissionDenied(error)) {
        noteSystemAudioPermissionDenied();
    }
    // activeSessionID_ is left as it is; a failed start never set it.
    activeRecordingSource_.reset();
    activeCaptureController_.reset();
    assign(isStartingRecording_, false);
    assign(isStoppingRecording_, false);
    liveWaveform_->reset();
    setStatusMessage(startFailureDescription(error));
    reloadRecordings();
}

void AppModel::lateStartCompleted(const std::shared_ptr<StartAttempt>& attempt, bool started) {
    // A late start that failed leaves no capture behind, so its controller is free at once.
    if (!started) {
        controllersWithLateStart_.erase(attempt->controller.get());
        return;
    }
    appModelLog().error("Timed-out capture start completed later; stopping the orphaned capture.");
    runTask<Done>(
        [controller = attempt->controller, store = store_, clock = &clock_](std::stop_token) {
            try {
                controller->stop(*store, clock->now());
            } catch (...) {
                // The orphaned capture is gone either way; nothing of it is shown.
            }
            return Done{};
        },
        [attempt](AppModel& self, Outcome<Done>) { self.controllersWithLateStart_.erase(attempt->controller.get()); });
}

void AppModel::setSavingStatus(const std::string& sessionID, std::string detail, std::optional<double> progress,
                               std::optional<std::string> stepText) {
    // The detail becomes both the session's saving row and the status message.
    operations_.setStatus(sessionID, RecordingOperationKind::saving, detail, progress, std::move(stepText), now());
    setStatusMessage(std::move(detail));
}

void AppModel::stopRecording() {
    if (isStartingRecording_ && !isStoppingRecording_) {
        // The controller cannot stop a capture it is still starting: the stop is noted,
        // shown as saving, and carried out as soon as the start settles (a failed start
        // has nothing to stop).
        assign(isStoppingRecording_, true);
        setStatusMessage("Saving recording");
        return;
    }
    // Nothing is running or starting, so there is nothing to stop.
    if (!isRecording_ && !isStartingRecording_) {
        setStatusMessage("Ready");
        return;
    }
    // A stop already running is not started twice.
    if (isStoppingRecording_) {
        setStatusMessage("Saving recording");
        return;
    }
    assign(isStoppingRecording_, true);
    setStatusMessage("Saving recording");
    liveWaveform_->stop();

    auto run = std::make_shared<StopRun>();
    run->sessionID = activeSessionID_;
    if (run->sessionID) {
        // The first row is shown before the task begins; stop events later move it on from 0.12.
        setSavingStatus(*run->sessionID, "録音を停止しています", 0.08, "1/5");
    }
    // A start that never set a source falls back to the one selected.
    const RecordingSource source = activeRecordingSource_.value_or(selectedRecordingSource_);
    std::shared_ptr<CaptureController> controller = activeCaptureController_;
    if (!controller) {
        try {
            controller = captureController(source);
        } catch (...) {
            // A failed build is treated like having no controller at all.
            controller = nullptr;  // the stop then fails as having no capture to stop
        }
    }

    launchTask([deliver = delivery(), controller, store = store_, order = listingOrder_, transcode = transcodeSessionAudioToALAC_,
                clock = &clock_, run](std::stop_token) {
        const std::optional<std::string> sessionID = run->sessionID;  // fixed before the task started

        std::exception_ptr stopError;
        try {
            if (!controller) {
                throw CaptureControllerError::noActiveCapture();
            }
            auto* progress = dynamic_cast<CaptureStopProgressReporting*>(controller.get());
            // Stage events are requested only when a session is known to show them for.
            if (progress && sessionID) {
                progress->stop(*store, clock->now(), [&](const CaptureStopEvent& event) {
                    deliver([run, event](AppModel& self) { self.applyCaptureStopEvent(*run, event); });
                });
            } else {
                controller->stop(*store, clock->now());
            }
        } catch (...) {
            stopError = std::current_exception();
        }
        if (controller) {
            // The level handler is cleared even when the stop threw.
            setLevelHandler(*controller, {});
        }

        // The transcode runs only after a successful stop. Its failure is logged, the source audio
        // is kept, and the stop still counts as saved.
        if (!stopError && sessionID) {
            deliver([id = *sessionID](AppModel& self) { self.setSavingStatus(id, "音声を最適化しています", 0.9, "5/5"); });
            try {
                transcode(*store, *sessionID, clock->now());
            } catch (const std::exception& error) {
                appModelLog().error("Audio transcode step failed for %{public}s: %{public}s. Keeping source audio.",
                                    {*sessionID, error.what()});
            }
            deliver([id = *sessionID](AppModel& self) { self.setSavingStatus(id, "ライブラリを更新しています", 0.96, "5/5"); });
        }

        // The library is listed on the task's side, so finishStop applies a listing made after the
        // stop and transcode.
        deliver([run, stopError, library = listLibrary(*store, *order)](AppModel& self) {
            self.finishStop(*run, stopError, library);
        });
    });
}

void AppModel::applyCaptureStopEvent(StopRun& run, const CaptureStopEvent& event) {
    if (!run.sessionID) {
        return;
    }
    const std::string& id = *run.sessionID;
    switch (event.eventCase) {
    case CaptureStopEvent::Case::stoppingCapture:
        setSavingStatus(id, "録音を停止しています", 0.12, "1/5");
        return;
    case CaptureStopEvent::Case::updatingMetadata:
        setSavingStatus(id, "録音情報を保存しています", 0.34, "2/5");
        return;
    case CaptureStopEvent::Case::writingWaveform:
        setSavingStatus(id, "波形を作成しています", 0.56, "3/5");
        return;
    case CaptureStopEvent::Case::cleaningMicrophone: {
        double progress = 0.74;
        if (event.progress) {
            const double p = *event.progress;
            // The cleaning step fills 0.6 to 0.88. For example, p = 0.5 gives 0.6 + 0.28 * 0.5 =
            // 0.74, p = 2 gives 0.88, and a negative or NaN p gives 0.6.
            progress = p >= 0 ? 0.6 + 0.28 * std::min(p, 1.0) : 0.6;  // NaN fails p >= 0
        }
        progress = std::clamp(progress, 0.0, 1.0);
        // With 0.74 already shown, a later report of 0.2 would give 0.656, so 0.74 stays.
        progress = std::max(progress, run.cleaningProgress.value_or(0.0));
        run.cleaningProgress = progress;
        setSavingStatus(id, "エコー補正マイクを作成しています", progress, "4/5");
        return;
    }
    case CaptureStopEvent::Case::finalizing:
        setSavingStatus(id, "ファイルを確定しています", 0.9, "5/5");
        return;
    case CaptureStopEvent::Case::completed:
        setSavingStatus(id, "録音を保存しました", 1.0, "完了");
        return;
    case CaptureStopEvent::Case::failed:
        // A failed event shows its own message with no progress or step.
        setSavingStatus(id, event.message, std::nullopt, std::nullopt);
        return;
    }
}

void AppModel::finishStop(const StopRun& run, const std::exception_ptr& stopError,
                          const LibraryListing& library) {
    std::optional<std::string> finishedSessionID = run.sessionID;
    if (stopError) {
        if (isSystemAudioPermissionDenied(stopError)) {
            noteSystemAudioPermissionDenied();
        }
        // After a failed stop, the session still active at the finish is the one closed.
        finishedSessionID = activeSessionID_;
    }
    assign(activeSessionID_, std::optional<std::string>());
    activeRecordingSource_.reset();
    activeCaptureController_.reset();
    assign(isStartingRecording_, false);
    assign(isStoppingRecording_, false);
    assign(isRecording_, false);
    std::optional<CaptureEndReason> endedEarly;
    if (captureEnd_ && finishedSessionID && captureEnd_->first == *finishedSessionID) {
        endedEarly = captureEnd_->second;
        captureEnd_.reset();
    }
    if (stopError) {
        // The waveform is reset only after an error; a saved capture keeps its stopped waveform.
        liveWaveform_->reset();
    }
    // An early end takes precedence over an error, and either takes precedence over the saved
    // message.
    if (endedEarly) {
        setStatusMessage(std::string(captureEndedEarlyMessage(*endedEarly)));
    } else if (stopError) {
        setStatusMessage(RecordingOperationBookkeeping::failureDescription(stopError));
    } else {
        setStatusMessage("Saved");
    }
    applyLibrary(library);
    if (finishedSessionID) {
        // The saving row is removed once the stop has finished, whether it succeeded or failed.
        operations_.removeStatus(*finishedSessionID);
    }
}

void AppModel::prepareForTermination(std::function<void()> done) {
    auto run = std::make_shared<TerminationRun>();
    // The deadline is fixed once, so every later poll counts against the same budget.
    run->deadline = executor_.now() + terminationBudget;
    run->done = std::move(done);
    terminationStep(run);
}

void AppModel::terminationStep(const std::shared_ptr<TerminationRun>& run) {
    // The lambda is used only within this call, so capturing run by reference is enough. Each poll
    // posted through it holds run by value.
    const auto later = [this, &run] {
        executor_.postAfter(terminationPollInterval, [weak = weak_from_this(), run] {
            if (const auto self = weak.lock()) {
                ModelChangeNotifier::Turn turn(self->changes_);
                self->terminationStep(run);
            } else if (run->done) {
                run->done();
            }
        });
    };
    if (!run->stopChecked) {
        // A start still running is waited for, up to the deadline, before the stop is decided.
        if (isStartingRecording_ && executor_.now() < run->deadline) {
            later();
            return;
        }
        run->stopChecked = true;
        // A recording is stopped only if no stop is already running. Past the deadline a start
        // still in flight gets no stop here.
        if (isRecording_ && !isStoppingRecording_) {
            stopRecording();
        }
    }
    // Polls again until no capture is active or the deadline passes; done then runs once.
    if (isCaptureActive() && executor_.now() < run->deadline) {
        later();
        return;
    }
    if (run->done) {
        run->done();
    }
}

}  // namespace kestovy
