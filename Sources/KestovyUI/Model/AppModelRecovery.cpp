#include "KestovyUI/Model/AppModel.hpp"

#include "Host/Log/Logger.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyUI/Model/AppModelLog.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace kestovy {

void AppModel::logRecoveryFailures(const std::vector<RecordingRecoveryFailure>& failures) {
    for (const auto& failure : failures) {
        appModelLog().error("Recovery step failed for %{public}s: %{public}s",
                            {failure.sessionID.value_or("the library"), failure.message});
    }
}

void AppModel::finishRecoveredSessions(
    RecordingStore& store, const RecordingAudioRecoveryServiceResult& result,
    const std::function<void(RecordingStore&, const std::string&, host::Date)>& transcode, const host::Clock& clock) {
    logRecoveryFailures(result.failures);
    for (const auto& recording : result.repaired) {
        try {
            transcode(store, recording.sessionID, clock.now());
        } catch (const std::exception& error) {
            appModelLog().error("Audio transcode after recovery failed for %{public}s: %{public}s. Keeping source audio.",
                                {recording.sessionID, error.what()});
        }
    }
}

// A session skipped because it was held may have been let go before the skip reached
// the executor: each is tried once now, and again whenever an operation on it ends.
void AppModel::awaitRecovery(const std::vector<std::string>& sessionIDs) {
    for (const std::string& sessionID : sessionIDs) {
        sessionsAwaitingRecovery_.insert(sessionID);
        queueRecoveryRetry(sessionID);
    }
}

void AppModel::sessionOperationEnded(const std::string& sessionID) {
    if (sessionsAwaitingRecovery_.contains(sessionID)) queueRecoveryRetry(sessionID);
}

void AppModel::queueRecoveryRetry(const std::string& sessionID) {
    if (std::find(recoveryRetries_.begin(), recoveryRetries_.end(), sessionID) == recoveryRetries_.end()) {
        recoveryRetries_.push_back(sessionID);
    }
    runNextRecoveryRetry();
}

// One at a time: two recoveries never work on the same session's files at once.
void AppModel::runNextRecoveryRetry() {
    if (isRetryingRecovery_ || recoveryRetries_.empty()) return;
    isRetryingRecovery_ = true;
    std::string sessionID = std::move(recoveryRetries_.front());
    recoveryRetries_.pop_front();
    launchTask([deliver = delivery(), store = store_, recover = recoverInterruptedSession_,
                transcode = transcodeSessionAudioToALAC_, clock = &clock_, sessionID](std::stop_token) {
        Outcome<RecordingAudioRecoveryServiceResult> outcome;
        try {
            outcome.value = recover(*store, sessionID, clock->now());
            finishRecoveredSessions(*store, *outcome.value, transcode, *clock);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        deliver([sessionID, outcome = std::move(outcome)](AppModel& self) {
            self.finishRecoveryRetry(sessionID, outcome);
        });
    });
}

void AppModel::finishRecoveryRetry(const std::string& sessionID,
                                   const Outcome<RecordingAudioRecoveryServiceResult>& outcome) {
    isRetryingRecovery_ = false;
    if (!outcome.value) {
        // Left for the next launch, as the start-up's recovery leaves a session it failed on.
        appModelLog().error("Recovery step failed for %{public}s: %{public}s",
                            {sessionID, RecordingOperationBookkeeping::failureDescription(outcome.error)});
        sessionsAwaitingRecovery_.erase(sessionID);
    } else {
        const auto& skipped = outcome.value->skippedProtectedSessionIDs;
        // Still held (or a capture of this process owns it): the next end of an operation
        // on it tries again.
        if (std::find(skipped.begin(), skipped.end(), sessionID) == skipped.end()) {
            sessionsAwaitingRecovery_.erase(sessionID);
        }
        if (!outcome.value->recovered.empty()) {
            applyRecovery(outcome);
            reloadRecordings();
        }
    }
    runNextRecoveryRetry();
}

}  // namespace kestovy
