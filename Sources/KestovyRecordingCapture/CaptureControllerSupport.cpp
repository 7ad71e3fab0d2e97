/*
 * Keeps the shared bookkeeping of a single capture. A start gate refuses overlapping starts, and
 * ActiveCaptureSlot moves one capture through beginStart, startAndActivate, beginStop and then
 * finishStop or abandonStop, both of which call endStop. The slot's mutex guards the session ID,
 * the track sessions, the start time, the handlers and the stopping flag, while store writes and
 * session starts run outside it. The free functions write a record's refusal, start failure and
 * stop failure, and build the waveform and partial-track results of a stop. Several of them
 * swallow store errors so that the caller's own error is the one that surfaces.
 */
#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"

#include "Host/Text/NumberText.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureTrackSessioning.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace kestovy {

CaptureStartGate::Pass CaptureStartGate::enter() {
    // exchange returns the old flag, so of two concurrent starts only the one that saw false goes
    // ahead; the Pass clears the flag when it is destroyed.
    if (starting_.exchange(true, std::memory_order_acq_rel)) {
        throw CaptureControllerError::captureStartFailed("A capture start is already in progress.");
    }
    return Pass(&starting_);
}

namespace {

// Each source takes its own time to deliver its first audio; waiting for them one after
// the other would add those times up.
void startSideBySide(const ActiveCaptureSlot::Sessions& sessions, std::vector<char>& started) {
    // Each slot is written only by the thread that starts that session, so no lock is needed.
    // started is a vector<char> so each thread writes its own byte, where packed bools could share
    // storage between threads.
    std::vector<std::exception_ptr> failures(sessions.size());
    const auto startOne = [&](std::size_t index) {
        try {
            sessions[index]->start();
            started[index] = 1;
        } catch (...) {
            failures[index] = std::current_exception();
        }
    };
    {
        // Every session after the first starts on its own thread while the first runs on this one.
        // Leaving the block joins every jthread, so all starts have finished before failures are
        // read.
        std::vector<std::jthread> others;
        for (std::size_t index = 1; index < sessions.size(); ++index) others.emplace_back(startOne, index);
        if (!sessions.empty()) startOne(0);
    }
    // The first session's failure is the one reported, as when they started in order.
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace

ActiveCaptureSlot::ActiveCaptureSlot() = default;
ActiveCaptureSlot::~ActiveCaptureSlot() = default;

void ActiveCaptureSlot::setLevelHandler(RecordingLevelHandler handler) {
    const std::lock_guard lock(mutex_);
    levelHandler_ = std::move(handler);
}

void ActiveCaptureSlot::setEndHandler(CaptureEndHandler handler) {
    const std::lock_guard lock(mutex_);
    endHandler_ = std::move(handler);
}

CaptureTrackEndHandler ActiveCaptureSlot::Start::trackEndHandler(const std::string& sessionID) const {
    if (!endHandler) return {};
    return [handler = endHandler, sessionID](CaptureEndReason reason) { handler(sessionID, reason); };
}

ActiveCaptureSlot::Start ActiveCaptureSlot::beginStart(RecordingStore& store, host::Date now,
                                                       std::string_view rejectedWarning) {
    std::optional<std::string> active;
    {
        const std::lock_guard lock(mutex_);
        active = sessionID_;
        // The gate is entered under the lock, so no other start can slip in between the idle check
        // and the gate. The handlers are copied, so a later set call does not change this start.
        if (!active) return Start{startGate_.enter(), levelHandler_, endHandler_};
    }
    // The warning and the throw happen after the lock is released, so the store is never written
    // while this slot's mutex is held.
    appendRejectedStartWarning(store, *active, now, rejectedWarning);
    throw CaptureControllerError::captureAlreadyActive(*active);
}

Recording ActiveCaptureSlot::startAndActivate(RecordingStore& store, const std::string& sessionID,
                                             Sessions& sessions, const std::function<host::Date()>& now,
                                             const std::function<void(Recording&)>& change) {
    std::vector<char> started(sessions.size(), 0);
    try {
        startSideBySide(sessions, started);
        const host::Date startedAt = now();
        // The record is written before the slot takes the sessions, so a store failure leaves the
        // slot idle and unwinds into the catch below.
        Recording started = store.update(sessionID, startedAt, [&](Recording& recording) {
            recording.startedAt = startedAt;
            recording.captureDiagnostics.startedAt = startedAt;
            change(recording);
        });
        const std::lock_guard lock(mutex_);
        sessionID_ = sessionID;
        sessions_ = std::move(sessions);
        startedAt_ = startedAt;
        return started;
    } catch (...) {
        // Sessions that never started are left alone. Each stop swallows its own failure, so the
        // original exception is the one rethrown.
        for (std::size_t index = 0; index < sessions.size(); ++index) {
            if (started[index]) stopQuietly(*sessions[index]);
        }
        throw;
    }
}

ActiveCaptureSlot::Stop ActiveCaptureSlot::beginStop() {
    const std::lock_guard lock(mutex_);
    // stopping_ makes a second concurrent stop fail with noActiveCapture instead of stopping the
    // same sessions twice.
    if (!sessionID_ || sessions_.empty() || stopping_) throw CaptureControllerError::noActiveCapture();
    stopping_ = true;
    Stop stop{*sessionID_, {}, startedAt_};
    // The raw pointers stay valid because sessions_ keeps ownership until endStop.
    for (const auto& session : sessions_) stop.sessions.push_back(session.get());
    return stop;
}

void ActiveCaptureSlot::endStop() {
    // Declared before the lock, so it is destroyed after the lock: the sessions are torn down
    // without holding the mutex.
    Sessions released;
    const std::lock_guard lock(mutex_);
    if (!stopping_) return;
    sessionID_.reset();
    released = std::move(sessions_);
    sessions_.clear();
    startedAt_.reset();
    stopping_ = false;
}

std::function<host::Date()> dateProviderOrSystemClock(std::function<host::Date()> provider) {
    if (provider) return provider;
    return [] { return host::Date::now(); };
}

void stopQuietly(CaptureTrackSessioning& session) noexcept {
    try {
        session.stop();
    } catch (...) {
    }
}

void ActiveCaptureSlot::finishStop(RecordingStore& store, const std::string& sessionID, bool heldAudio,
                                   const CaptureStopEventHandler& eventHandler) {
    sendStopEvent(eventHandler, CaptureStopEvent::finalizing());
    // This store call is not wrapped, so its failure reaches the caller before the capture is
    // forgotten.
    store.endRecoveryProtection(sessionID);
    endStop();
    if (heldAudio) {
        sendStopEvent(eventHandler, CaptureStopEvent::completed());
        return;
    }
    // With no audio held, the stop reports failed with the error's user text and then throws that
    // same error.
    const auto noFrames = CaptureControllerError::noAudioFramesCaptured();
    sendStopEvent(eventHandler, CaptureStopEvent::failed(noFrames.what()));
    throw noFrames;
}

void ActiveCaptureSlot::abandonStop(RecordingStore& store, const std::string& sessionID, host::Date now,
                                    const std::string& recordMessage, const std::string& eventMessage,
                                    const CaptureStopEventHandler& eventHandler) {
    markStopFailed(store, sessionID, now, recordMessage);
    endRecoveryProtectionQuietly(store, sessionID);
    endStop();
    sendStopEvent(eventHandler, CaptureStopEvent::failed(eventMessage));
}

Recording recordRefusedStart(RecordingStore& store, const std::optional<std::string>& sessionID, host::Date at,
                             const std::string& message) {
    // The update targets the ID the store returned, because the sessionID argument may be absent.
    // The start, the stop and both diagnostic instants are all the single instant at.
    const Recording created = store.create(sessionID, RecordingStatus::failed, RecordingStorageLocation::local, at);
    return store.update(created.sessionID, at, [&](Recording& recording) {
        recording.startedAt = at;
        recording.stoppedAt = at;
        recording.captureDiagnostics.startedAt = at;
        recording.captureDiagnostics.stoppedAt = at;
        recording.captureDiagnostics.failureMessage = message;
    });
}

void markStartFailed(RecordingStore& store, const std::string& sessionID, host::Date failedAt,
                     const std::string& message) noexcept {
    // Protection ends before the record update, so it ends even if that update fails.
    endRecoveryProtectionQuietly(store, sessionID);
    try {
        store.update(sessionID, failedAt, [&](Recording& recording) {
            recording.status = RecordingStatus::failed;
            recording.stoppedAt = failedAt;
            recording.captureDiagnostics.stoppedAt = failedAt;
            recording.captureDiagnostics.failureMessage = message;
        });
    } catch (...) {
    }
}

void appendRejectedStartWarning(RecordingStore& store, const std::string& activeSessionID, host::Date now,
                                std::string_view warning) noexcept {
    try {
        store.update(activeSessionID, now, [&](Recording& recording) {
            recording.captureDiagnostics.warnings.emplace_back(warning);
        });
    } catch (...) {
    }
}

double elapsedSecondsSince(host::Date start, host::Date now) noexcept {
    // A clock that stepped backwards gives 0: a start at 10 s and now at 9 s yields 0, not -1.
    return std::max(0.0, now.timeIntervalSince(start));
}

void markStopFailed(RecordingStore& store, const std::string& sessionID, host::Date now,
                    const std::string& message) noexcept {
    try {
        store.update(sessionID, now, [&](Recording& recording) {
            // A record the stop already moved past recording keeps its own status and message.
            if (recording.status != RecordingStatus::recording) return;
            recording.status = RecordingStatus::failed;
            recording.stoppedAt = now;
            recording.captureDiagnostics.stoppedAt = now;
            recording.captureDiagnostics.failureMessage = message;
        });
    } catch (...) {
    }
}

void endRecoveryProtectionQuietly(RecordingStore& store, const std::string& sessionID) noexcept {
    try {
        store.endRecoveryProtection(sessionID);
    } catch (...) {
    }
}

SessionWaveformOutcome writeSessionWaveform(RecordingStore& store, const std::string& sessionID,
                                            const std::vector<std::filesystem::path>& tracks, host::Date now) {
    // At 0.05 s per bucket, 60 s of audio gives 1200 buckets.
    constexpr double bucketDurationSeconds = 0.05;
    SessionWaveformOutcome outcome;
    try {
        const auto outputURL = store.artifactURL(sessionID, WaveformBucketsDocument::fileName);
        const WaveformArtifactWriterResult written = WaveformArtifactWriter::write(
            tracks, outputURL, WaveformBucketsDocument::fileName, bucketDurationSeconds);
        outcome.waveform = RecordingWaveformArtifacts{written.relativePath, now,
                                                      static_cast<int>(written.document.buckets.size()),
                                                      written.document.bucketDurationSeconds};
    } catch (const std::exception& error) {
        // Only std::exception failures become the warning; the plain form keeps capture error
        // cases distinguishable in the record.
        outcome.warning = "Waveform generation failed: " + captureErrorPlainDescription(error);
    }
    return outcome;
}

std::optional<RecordingAudioProbeDescriptor> salvagePartialTrack(RecordingStore& store, const std::string& sessionID,
                                                                 const std::string& relativePath) noexcept {
    try {
        const RecordingAudioProbeDescriptor descriptor =
            RecordingAudioProbe::inspectDescriptor(store.artifactURL(sessionID, relativePath));
        // A file that opens but holds zero frames counts as nothing to salvage, the same as a file
        // that cannot be inspected.
        if (descriptor.frameCount >= 1) return descriptor;
    } catch (...) {
    }
    return std::nullopt;
}

// For example, 12.34 becomes "12.3".
std::string oneDecimal(double value) { return host::Text::formatFixed(value, 1); }

}  // namespace kestovy
