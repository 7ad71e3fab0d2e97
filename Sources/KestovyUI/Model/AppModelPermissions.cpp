/*
 * Keeps the model's permission snapshot current and runs the permission request flow.
 * refreshPermissions asks the provider for a snapshot, passing the remembered system-audio denial,
 * and runs it through verified(), which turns an undetermined system-audio status into ready once
 * a capture has been seen to work. requestRequiredPermissions runs the provider's request on a
 * task and, while system audio is still undetermined and a sound system exists, a trial capture as
 * well. finishPermissionRequest then applies the trial's answer to the verified and denied flags
 * and the settings model, stores the snapshot, sets the status message and may open system
 * settings. isRequestingPermissions_ keeps a second request from starting while one runs.
 */
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyRecordingCapture/SystemAudioCapturePermissionRequester.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/AppPermissionMessages.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"

namespace kestovy {

AppPermissionSnapshot AppModel::verified(AppPermissionSnapshot snapshot) const {
    // Only a capture seen to work makes system audio ready; a refusal, a missing usage
    // description or no monitor source stay as reported.
    if (snapshot.systemAudioCapture == SystemAudioCapturePermissionStatus::undetermined && systemAudioCaptureVerified_) {
        snapshot.systemAudioCapture = SystemAudioCapturePermissionStatus::ready;
    }
    return snapshot;
}

void AppModel::setPermissionSnapshot(const AppPermissionSnapshot& snapshot) { assign(permissionSnapshot_, snapshot); }

// Tested against the current permission requirements. A running request tests instead against the
// requirements it captured when it began.
bool AppModel::hasBlockingPermissionIssue() const {
    return permissionSnapshot_.hasBlockingIssue(permissionRequirements());
}

void AppModel::refreshPermissions(bool allowSystemAudioRetry) {
    // Only a retry clears the remembered denial, so the provider reports system audio afresh;
    // without one, the denial is passed on and stays in the snapshot.
    if (allowSystemAudioRetry) {
        systemAudioCaptureDenied_ = false;
    }
    setPermissionSnapshot(verified(permissionProvider_->snapshot(systemAudioCaptureDenied_, permissionRequirements())));
}

void AppModel::applicationDidBecomeActive() {
    // Posted, so the refresh runs in a turn of its own. It allows a retry, so a permission granted
    // while the app was in the background is seen again.
    post([](AppModel& self) { self.refreshPermissions(true); });
}

void AppModel::noteSystemAudioPermissionDenied() {
    systemAudioCaptureDenied_ = true;
    // Both the persisted and the in-memory confirmation are dropped, so verified() stops turning
    // undetermined into ready.
    settingsModel_->setSystemAudioCapturePermissionVerified(false);
    systemAudioCaptureVerified_ = false;
    // Refreshed without a retry, so the denial just recorded is kept.
    refreshPermissions(false);
}

void AppModel::requestRequiredPermissions(PermissionCompletion completion) {
    // An overlapping call starts nothing: its completion gets the current snapshot and false for
    // opened, at once.
    if (isRequestingPermissions_) {
        if (completion) {
            completion(permissionSnapshot_, false);
        }
        return;
    }
    assign(isRequestingPermissions_, true);
    setStatusMessage(std::string(permissionRequestCheckingMessage));
    // Captured now and used at the finish, so the outcome is judged by the requirements in force
    // when the request began.
    const AppPermissionRequirements blocking = permissionRequirements();

    struct Result {
        AppPermissionSnapshot snapshot;
        std::optional<SystemAudioCapturePermissionStatus> trial;
    };
    runTask<Result>(
        [provider = permissionProvider_, requester = systemAudioPermissionRequester_,
         denied = systemAudioCaptureDenied_, deliver = delivery()](std::stop_token) {
            // The provider is asked for the recording-setup requirements; the blocking set
            // captured above only decides the outcome at the finish.
            Result result{provider->requestPermissions(denied, recordingSetupPermissionRequirements), std::nullopt};
            // Without a sound system the trial capture fails whatever the permission is:
            // its answer would throw away a confirmation a working capture gave.
            if (result.snapshot.systemAudioCapture == SystemAudioCapturePermissionStatus::undetermined &&
                !result.snapshot.soundSystemUnavailable) {
                // Sent through deliver, so the message is set on the model's side while the trial
                // runs.
                deliver([](AppModel& self) { self.setStatusMessage(std::string(permissionRequestSystemAudioMessage)); });
                result.trial = requester->requestSystemAudioCapturePermission();
            }
            return result;
        },
        [blocking, completion = std::move(completion)](AppModel& self, Outcome<Result> outcome) {
            // Neither the provider nor the requester reports errors; should one throw
            // anyway, the request ends with the snapshot as last known.
            Result result = outcome.value.value_or(Result{self.permissionSnapshot_, std::nullopt});
            self.finishPermissionRequest(result.snapshot, result.trial, blocking, completion);
        });
}

void AppModel::finishPermissionRequest(AppPermissionSnapshot snapshot,
                                       std::optional<SystemAudioCapturePermissionStatus> trial,
                                       AppPermissionRequirements blockingRequirements,
                                       const PermissionCompletion& completion) {
    // A trial's answer replaces the snapshot's system-audio status. Ready sets the confirmation,
    // denied sets the denial, and any other answer clears both.
    if (trial) {
        const bool ready = *trial == SystemAudioCapturePermissionStatus::ready;
        settingsModel_->setSystemAudioCapturePermissionVerified(ready);
        systemAudioCaptureVerified_ = ready;
        systemAudioCaptureDenied_ = *trial == SystemAudioCapturePermissionStatus::denied;
        snapshot.systemAudioCapture = *trial;
    } else {
        // With no trial, a confirmation from an earlier working capture can still turn
        // undetermined into ready.
        snapshot = verified(snapshot);
    }
    setPermissionSnapshot(snapshot);
    // Cleared before the completion runs, so the completion may start another request.
    assign(isRequestingPermissions_, false);

    bool opened = false;
    if (snapshot.hasBlockingIssue(blockingRequirements)) {
        // permissionSnapshot_ already holds this snapshot, stored just above.
        setStatusMessage(std::string(permissionBlockedMessage(selectedRecordingSource_, permissionSnapshot_)));
        if (snapshot.shouldOpenSystemSettings(blockingRequirements)) {
            permissionProvider_->openPermissionSettings(snapshot, blockingRequirements);
            // Linux desktops share no privacy pane: only an opener the composition root
            // supplied shows one.
            opened = permissionSettingsOpenerSupplied_;
        }
    } else {
        setStatusMessage("Ready");
    }
    if (completion) {
        // The completion gets the final snapshot and whether a settings pane was shown.
        completion(snapshot, opened);
    }
}

}  // namespace kestovy
