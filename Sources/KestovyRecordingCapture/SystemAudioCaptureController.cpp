/*
 * Runs a recording made from system audio alone. start claims the single active slot, checks
 * readiness, creates the protected record, points its paths at the track, then builds one session
 * through the factory and activates it. Any failure after the record exists marks it failed and
 * discards the empty track. stop takes the session back from the slot and stops it, salvaging a
 * track that was finalised before a failed stop. It then writes the waveform and applies status,
 * duration, format and diagnostics in one store update. It sends the stopping, waveform and
 * metadata events in that order, then releases the slot through finishStop or abandonStop.
 */
#include "KestovyRecordingCapture/SystemAudioCaptureController.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/NumberText.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <exception>
#include <utility>

namespace kestovy {

namespace {

// How often the session reports levels to the slot's level handler.
constexpr double levelSampleIntervalSeconds = 0.08;
// Passed to beginStart for a start that is refused because the slot is already taken.
constexpr std::string_view rejectedStartWarning =
    "Start was rejected because another system audio capture session is already active.";

}  // namespace

// A missing factory falls back to SystemAudioCaptureSession::make, and a missing date provider
// goes through dateProviderOrSystemClock.
SystemAudioCaptureController::SystemAudioCaptureController(
    std::shared_ptr<SystemAudioCaptureReadinessProviding> readinessProvider, std::string relativeAudioPath,
    SystemAudioCaptureSessionFactory sessionFactory, std::function<host::Date()> dateProvider)
    : readinessProvider_(std::move(readinessProvider)),
      sessionFactory_(sessionFactory ? std::move(sessionFactory) : &SystemAudioCaptureSession::make),
      relativeAudioPath_(std::move(relativeAudioPath)),
      dateProvider_(dateProviderOrSystemClock(std::move(dateProvider))) {}

Recording SystemAudioCaptureController::start(RecordingStore& store, const std::optional<std::string>& sessionID,
                                              host::Date now) {
    // beginStart returns a pass carrying the level handler and the track-end handler that
    // startLocked hands to the session.
    ActiveCaptureSlot::Start pass = active_.beginStart(store, now, rejectedStartWarning);
    return startLocked(store, sessionID, pass);
}

Recording SystemAudioCaptureController::startLocked(RecordingStore& store, const std::optional<std::string>& sessionID,
                                                    const ActiveCaptureSlot::Start& pass) {
    // Readiness is checked before anything is created. A not-ready provider records a refused
    // start and throws, so no track or paths exist. Timestamps come from dateProvider_, not from
    // `now`.
    const SystemAudioCaptureReadiness readiness = readinessProvider_->readiness();
    const host::Date createdAt = dateProvider_();
    if (readiness != SystemAudioCaptureReadiness::ready) {
        const auto refusal = CaptureControllerError::systemAudioUsageDescriptionMissing();
        recordRefusedStart(store, sessionID, createdAt, refusal.what());
        throw refusal;
    }

    // From here on, every failure goes through the catch below, which marks this record failed.
    const Recording created =
        store.create(sessionID, RecordingStatus::recording, RecordingStorageLocation::local, createdAt,
                     RecordingStore::Protection::protect);
    const std::string id = created.sessionID;

    ActiveCaptureSlot::Sessions sessions;
    try {
        // The paths are written before the session exists, so a failure while the session is being
        // built or started still leaves paths for discardSilentTrack to check and clear.
        const auto url = store.artifactURL(id, relativeAudioPath_);
        store.update(id, createdAt, [&](Recording& recording) {
            recording.artifacts.speakerAudioPath = relativeAudioPath_;
            recording.audio.relativePath = relativeAudioPath_;
            recording.captureDiagnostics.notes.emplace_back("System audio capture may request permission while starting.");
        });
        // The track-end handler is bound to this recording's id.
        sessions.push_back(sessionFactory_(SystemAudioCaptureSessionConfiguration{
            id, url, relativeAudioPath_, sessionName, watchdogSeconds, true, pass.levelHandler,
            levelSampleIntervalSeconds, {}, pass.trackEndHandler(id)}));
        // The second update runs when the slot activates the session, and its returned record is
        // what start returns.
        return active_.startAndActivate(store, id, sessions, dateProvider_, [&](Recording& recording) {
            recording.artifacts.speakerAudioPath = relativeAudioPath_;
            recording.audio.relativePath = relativeAudioPath_;
            recording.captureDiagnostics.notes.emplace_back("System audio capture started.");
        });
    } catch (const std::exception& error) {
        // Marks the record failed with the error's text, then discards the track and rethrows the
        // original exception.
        markStartFailed(store, id, dateProvider_(), error.what());
        discardSilentTrack(store, id);
        throw;
    }
}

// A start that failed before any audio leaves no empty track in the recordings folder,
// nor a record pointing at one.
void SystemAudioCaptureController::discardSilentTrack(RecordingStore& store, const std::string& sessionID) noexcept {
    // A partial track that salvagePartialTrack accepts is kept. Otherwise the file is removed
    // without following links and both paths are cleared. Each step swallows its own errors
    // because this function is noexcept.
    if (salvagePartialTrack(store, sessionID, relativeAudioPath_)) return;
    try {
        host::removeItemNoFollow(store.artifactURL(sessionID, relativeAudioPath_));
    } catch (...) {
        // Never written, or already gone.
    }
    try {
        store.update(sessionID, dateProvider_(), [](Recording& recording) {
            recording.artifacts.speakerAudioPath.reset();
            recording.audio.relativePath.reset();
        });
    } catch (...) {
    }
}

Recording SystemAudioCaptureController::stop(RecordingStore& store, host::Date now,
                                             const CaptureStopEventHandler& eventHandler) {
    // beginStop hands back the id, the sessions start pushed and an optional start time. The first
    // session is the only one start adds.
    const auto [sessionID, sessions, startedAt] = active_.beginStop();
    CaptureTrackSessioning* const session = sessions.front();

    std::optional<SystemAudioCaptureSessionResult> result;
    try {
        sendStopEvent(eventHandler, CaptureStopEvent::stoppingCapture());
        std::optional<RecordingAudioProbeDescriptor> salvage;
        std::string stopFailure;
        try {
            // If stop throws and no partial track can be salvaged, the error reaches the outer
            // catch and the stop is abandoned. If a track is salvaged, its text becomes a warning.
            result = session->stop();
        } catch (const std::exception& error) {
            // A track finalised before its stop failed is still a recording.
            salvage = salvagePartialTrack(store, sessionID, relativeAudioPath_);
            if (!salvage) throw;
            stopFailure = error.what();
        }

        sendStopEvent(eventHandler, CaptureStopEvent::writingWaveform());
        // A salvaged track has no result URL, so the store's artifact URL is used instead.
        const auto trackURL = result ? result->url : store.artifactURL(sessionID, relativeAudioPath_);
        const SessionWaveformOutcome waveform = writeSessionWaveform(store, sessionID, {trackURL}, now);

        sendStopEvent(eventHandler, CaptureStopEvent::updatingMetadata());
        // A recording counts as delivered only with frames and, when a result exists, with
        // sourceDelivered set. For example, 48000 frames with sourceDelivered false gives failed,
        // while a salvaged track with frames gives ready.
        const std::int64_t frames = result ? result->info.frameCount : salvage->frameCount;
        // Silence the track wrote itself (an output that never played) is no recording.
        const bool delivered = frames > 0 && (!result || result->sourceDelivered);
        Recording stopped = store.update(sessionID, now, [&](Recording& recording) {
            // The start time is the slot's, else the record's, else `now`.
            const host::Date start = startedAt.value_or(recording.startedAt.value_or(now));
            auto& diagnostics = recording.captureDiagnostics;
            double duration = 0;
            if (delivered) {
                recording.status = RecordingStatus::ready;
                // For example, 96000 frames at 48000 Hz give 2 s, and a non-positive rate gives 0.
                // A salvaged track uses its own duration, and a failed one uses the wall time
                // since the start.
                duration = result ? (result->info.sampleRate > 0
                                         ? static_cast<double>(frames) / result->info.sampleRate
                                         : 0)
                                  : salvage->durationSeconds;
            } else {
                recording.status = RecordingStatus::failed;
                duration = elapsedSecondsSince(start, now);
            }
            recording.stoppedAt = now;
            recording.durationSeconds = duration;
            recording.artifacts.speakerAudioPath = result ? result->relativePath : relativeAudioPath_;
            // The audio path mirrors the speaker path set just above.
            recording.audio.relativePath = *recording.artifacts.speakerAudioPath;
            recording.audio.sampleRate = result ? result->info.sampleRate : salvage->sampleRate;
            recording.audio.channelCount =
                static_cast<int>(result ? static_cast<std::int64_t>(result->info.channelCount) : salvage->channelCount);
            recording.audio.framesWritten = frames;
            recording.audio.durationSeconds = duration;
            diagnostics.stoppedAt = now;
            recording.artifacts.waveform = waveform.waveform;
            // The level summary is stored under the result's relative path.
            if (result && result->levelSummary) {
                recording.artifacts.audioLevelSummaries[result->relativePath] = *result->levelSummary;
            }
            if (delivered) {
                diagnostics.notes.emplace_back("System audio capture stopped.");
                if (result) {
                    diagnostics.notes.push_back("Speaker RMS " + host::Text::formatFixed(result->metrics.rms, 4) +
                                                ", peak " + host::Text::formatFixed(result->metrics.peak, 4) + ".");
                }
            } else {
                diagnostics.failureMessage = "No system audio frames were captured.";
                // The zero-frame warning appears only when no frames were written, not when frames
                // exist but the source never delivered.
                if (frames == 0) diagnostics.warnings.emplace_back("System audio was finalized with 0 frames.");
            }
            if (result) diagnostics.warnings.insert(diagnostics.warnings.end(), result->warnings.begin(), result->warnings.end());
            if (salvage) {
                diagnostics.warnings.push_back("System audio stop failed; salvaged " +
                                               oneDecimal(salvage->durationSeconds) + "s of partial audio.");
                diagnostics.warnings.push_back("System audio stop failed: " + stopFailure);
            }
            // A truncated WAV reports how many frames were dropped at the size limit.
            if (result && result->info.isTruncated) {
                diagnostics.warnings.push_back("System audio WAV reached the RIFF size limit; " +
                                               std::to_string(result->info.droppedFrameCount) +
                                               " frame(s) were not written.");
            }
            if (waveform.warning) diagnostics.warnings.push_back(*waveform.warning);
        });

        // finishStop receives whether the track was delivered. An exception from the waveform or
        // the update skips it and reaches abandonStop instead.
        active_.finishStop(store, sessionID, delivered, eventHandler);
        return stopped;
    } catch (const std::exception& error) {
        // The error text is passed as both messages, and the exception is rethrown after the slot
        // is released.
        active_.abandonStop(store, sessionID, now, error.what(), error.what(), eventHandler);
        throw;
    }
}

}  // namespace kestovy
