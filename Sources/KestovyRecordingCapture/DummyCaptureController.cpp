/*
 * Records a capture's start and stop in the store without touching audio. `start` rejects a second
 * capture while one is active, creates a protected `recording` record and stamps its start times.
 * `stop` marks the record ready with the elapsed time and zero frames, ends recovery protection,
 * and clears the active state on success and on failure alike. The mutex guards only the two
 * active fields; every store call runs outside it.
 */
#include "KestovyRecordingCapture/DummyCaptureController.hpp"

#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

namespace kestovy {

Recording DummyCaptureController::start(RecordingStore& store, const std::optional<std::string>& sessionID,
                                        host::Date now) {
    std::optional<std::string> active;
    {
        const std::lock_guard lock(mutex_);
        // The ID is copied out so that the warning and the throw below run without holding the
        // mutex.
        active = activeSessionID_;
    }
    if (active) {
        appendRejectedStartWarning(store, *active, now, captureAlreadyActiveWarning);
        throw CaptureControllerError::captureAlreadyActive(*active);
    }
    const Recording created =
        store.create(sessionID, RecordingStatus::recording, RecordingStorageLocation::local, now,
                     RecordingStore::Protection::protect);
    Recording started;
    try {
        // If this update throws, the record exists but no capture is marked active, so protection
        // is ended and the error is rethrown.
        started = store.update(created.sessionID, now, [&](Recording& recording) {
            recording.startedAt = now;
            recording.captureDiagnostics.startedAt = now;
            recording.captureDiagnostics.notes.emplace_back("Dummy capture started.");
        });
    } catch (...) {
        endRecoveryProtectionQuietly(store, created.sessionID);  // no capture runs: the next launch recovers it
        throw;
    }
    const std::lock_guard lock(mutex_);
    // The controller becomes active only after the store has accepted the start times.
    activeSessionID_ = started.sessionID;
    activeStartedAt_ = now;
    return started;
}

Recording DummyCaptureController::stop(RecordingStore& store, host::Date now) {
    std::string sessionID;
    std::optional<host::Date> startedAt;
    {
        const std::lock_guard lock(mutex_);
        if (!activeSessionID_) throw CaptureControllerError::noActiveCapture();
        sessionID = *activeSessionID_;
        startedAt = activeStartedAt_;
    }
    const auto clear = [&] {
        const std::lock_guard lock(mutex_);
        activeSessionID_.reset();
        activeStartedAt_.reset();
    };
    try {
        Recording stopped = store.update(sessionID, now, [&](Recording& recording) {
            // Prefers the controller's own start time, then the record's `startedAt`, and finally
            // `now`, which yields an elapsed time of 0.
            const host::Date start = startedAt.value_or(recording.startedAt.value_or(now));
            const double elapsed = elapsedSecondsSince(start, now);
            recording.status = RecordingStatus::ready;
            recording.stoppedAt = now;
            recording.durationSeconds = elapsed;
            recording.audio.framesWritten = 0;
            recording.audio.durationSeconds = elapsed;
            recording.captureDiagnostics.stoppedAt = now;
            recording.captureDiagnostics.notes.emplace_back("Dummy capture stopped without writing audio samples.");
        });
        store.endRecoveryProtection(sessionID);
        // Cleared on both paths, so a store failure never leaves the controller stuck with an
        // active capture that `start` would reject.
        clear();
        return stopped;
    } catch (...) {
        try {
            // A failure here is swallowed so that the update's original error is the one that
            // reaches the caller.
            store.endRecoveryProtection(sessionID);
        } catch (...) {
        }
        clear();
        throw;
    }
}

}  // namespace kestovy
