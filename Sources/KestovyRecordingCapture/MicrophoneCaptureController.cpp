/*
 * Runs a microphone-only recording through a shared capture slot. Start checks permission, creates
 * the store record, builds one capture session from a configuration and hands it to the slot to
 * start and activate. Stop takes the session back from the slot, stops it, writes the waveform and
 * folds the session's result into the stored record. The slot (active_) holds the state between
 * the two calls, so stop needs a start that succeeded before it. Once a record exists, errors are
 * written to it before they are thrown as captureStartFailed or captureStopFailed, so the record
 * and the caller see the same reason.
 */
#include "KestovyRecordingCapture/MicrophoneCaptureController.hpp"

#include "Host/Text/NumberText.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <exception>
#include <utility>

namespace kestovy {

namespace {

// Preferred frames per captured buffer handed to the session; at 48 kHz, 4096 frames are about 85
// ms of audio.
constexpr std::uint32_t tapBufferSize = 4096;
// Level samples go to the level handler every 80 ms, about 12.5 per second.
constexpr double levelSampleIntervalSeconds = 0.08;
// Seconds of audio per waveform bucket, passed to the waveform writer at stop.
constexpr double waveformBucketDurationSeconds = 0.05;

// There is no system audio to clean against: only Apple-style voice processing
// changes anything for a microphone-only recording.
const char* effectiveModeText(RecordingMicProcessingMode mode) {
    return mode == RecordingMicProcessingMode::appleVoiceProcessing ? "apple_voice_processing"
        : mode == RecordingMicProcessingMode::webRTCAEC3            ? "web_rtc_aec3"
                                                                    : "off";
}

}  // namespace

// An empty session factory falls back to the engine-backed session's make, and the date provider
// goes through dateProviderOrSystemClock, so neither member is left empty by a defaulted argument.
MicrophoneCaptureController::MicrophoneCaptureController(std::shared_ptr<MicrophonePermissionProviding> permissionProvider,
                                                         std::string relativeAudioPath,
                                                         RecordingMicProcessingMode micProcessingMode,
                                                         MicrophoneCaptureSessionFactory sessionFactory,
                                                         std::function<host::Date()> dateProvider)
    : permissionProvider_(std::move(permissionProvider)),
      sessionFactory_(sessionFactory ? std::move(sessionFactory) : &AVAudioEngineMicrophoneCaptureSession::make),
      relativeAudioPath_(std::move(relativeAudioPath)), micProcessingMode_(micProcessingMode),
      dateProvider_(dateProviderOrSystemClock(std::move(dateProvider))) {}

Recording MicrophoneCaptureController::start(RecordingStore& store, const std::optional<std::string>& sessionID,
                                             host::Date now) {
    // Claims the slot first, so a start while another capture is active is refused before any
    // permission prompt or store write. The returned pass carries this start's level handler and
    // the builder for its end handler.
    ActiveCaptureSlot::Start pass = active_.beginStart(store, now, captureAlreadyActiveWarning);

    MicrophonePermissionStatus permission = permissionProvider_->status();
    // Only an undetermined status leads to a prompt; any other status is used as it stands.
    if (permission == MicrophonePermissionStatus::undetermined) permission = permissionProvider_->request();
    if (permission != MicrophonePermissionStatus::granted) {
        // The refusal is recorded in the store before the throw, so a start that never ran still
        // leaves its reason behind.
        recordRefusedStart(store, sessionID, dateProvider_(), "Microphone permission denied.");
        throw CaptureControllerError::microphonePermissionDenied();
    }

    // Created under protection, outside the try, so a store failure here reaches the caller
    // unchanged and no failStart runs for a record that does not exist.
    const Recording created =
        store.create(sessionID, RecordingStatus::recording, RecordingStorageLocation::local, dateProvider_(),
                     RecordingStore::Protection::protect);
    // The created record's ID, not the requested one, names the session and its artifact paths
    // from here on.
    const std::string& id = created.sessionID;

    ActiveCaptureSlot::Sessions sessions;
    try {
        MicrophoneCaptureSessionConfiguration configuration;
        configuration.sessionID = id;
        configuration.url = store.artifactURL(id, relativeAudioPath_);
        configuration.relativePath = relativeAudioPath_;
        configuration.tapBufferSize = tapBufferSize;
        configuration.firstAudioWaitSeconds = firstAudioWaitSeconds;
        // Only appleVoiceProcessing turns on the session's voice processing; every other mode
        // records the input as delivered.
        configuration.voiceProcessingEnabled = micProcessingMode_ == RecordingMicProcessingMode::appleVoiceProcessing;
        // The level handler is moved out of the pass, so the pass must not be asked for it again.
        configuration.levelHandler = std::move(pass.levelHandler);
        configuration.levelSampleIntervalSeconds = levelSampleIntervalSeconds;
        configuration.endHandler = pass.trackEndHandler(id);
        // A throwing factory leaves the list empty and lands in the catch below, which marks the
        // record failed.
        sessions.push_back(sessionFactory_(configuration));
        // startAndActivate applies this edit to the stored record once the session runs; the
        // record it returns is what start returns.
        return active_.startAndActivate(store, id, sessions, dateProvider_, [&](Recording& recording) {
            recording.artifacts.micAudioPath = relativeAudioPath_;
            recording.audio.relativePath = relativeAudioPath_;
            recording.captureDiagnostics.notes.emplace_back("Microphone capture started.");
            recording.captureDiagnostics.notes.push_back(std::string("Mic processing mode: ") +
                                                         effectiveModeText(micProcessingMode_) + ".");
        });
    } catch (const std::exception& error) {
        // failStart never returns, so every path through the try either returns the activated
        // recording or throws.
        failStart(store, id, error);
    }
}

// Marks the record failed with the plain reason, then throws that same reason as
// captureStartFailed.
void MicrophoneCaptureController::failStart(RecordingStore& store, const std::string& sessionID,
                                            const std::exception& error) {
    const std::string reason = captureErrorPlainDescription(error);
    markStartFailed(store, sessionID, dateProvider_(), reason);
    throw CaptureControllerError::captureStartFailed(reason);
}

Recording MicrophoneCaptureController::stop(RecordingStore& store, host::Date now,
                                            const CaptureStopEventHandler& eventHandler) {
    // A second stop while this one runs is refused rather than meeting a session this
    // one may already have released.
    const auto [sessionID, sessions, startedAt] = active_.beginStop();
    // Start pushes exactly one session, so the first entry is the whole capture.
    CaptureTrackSessioning* const session = sessions.front();

    // Declared outside the try so the error handlers can see what the session reported.
    std::optional<MicrophoneCaptureSessionResult> result;
    try {
        sendStopEvent(eventHandler, CaptureStopEvent::stoppingCapture());
        result = session->stop();

        sendStopEvent(eventHandler, CaptureStopEvent::writingWaveform());
        std::optional<RecordingWaveformArtifacts> waveform;
        std::optional<std::string> waveformWarning;
        // A waveform failure only becomes a warning: the audio is already written and the
        // recording can still end ready.
        try {
            const auto outputURL = store.artifactURL(sessionID, WaveformBucketsDocument::fileName);
            const WaveformArtifactWriterResult written = WaveformArtifactWriter::write(
                result->url, outputURL, WaveformBucketsDocument::fileName, waveformBucketDurationSeconds);
            waveform = RecordingWaveformArtifacts{written.relativePath, now,
                                                  static_cast<int>(written.document.buckets.size()),
                                                  written.document.bucketDurationSeconds};
        } catch (const std::exception& error) {
            waveformWarning = "Waveform generation failed: " + captureErrorPlainDescription(error);
        }

        sendStopEvent(eventHandler, CaptureStopEvent::updatingMetadata());
        const std::int64_t frames = result->info.frameCount;
        const double rate = result->info.sampleRate;
        // Silence the track wrote itself (after a device change) is no recording.
        const bool delivered = frames != 0 && result->sourceDelivered;
        Recording stopped = store.update(sessionID, now, [&](Recording& recording) {
            // The slot's start time wins, then the record's own, then now, which yields a duration
            // of 0.
            const host::Date start = startedAt.value_or(recording.startedAt.value_or(now));
            double duration = 0;
            // An undelivered track is marked failed, and its duration is the wall-clock time since
            // start rather than its frame count.
            if (!delivered) {
                recording.status = RecordingStatus::failed;
                duration = elapsedSecondsSince(start, now);
            } else {
                recording.status = RecordingStatus::ready;
                // A delivered track's duration comes from its frames: 96000 frames at 48000 Hz
                // give 2 s; a rate of 0 or less gives 0.
                duration = rate > 0 ? static_cast<double>(frames) / rate : 0;
            }
            recording.stoppedAt = now;
            recording.durationSeconds = duration;
            recording.artifacts.micAudioPath = result->relativePath;
            recording.audio.relativePath = result->relativePath;
            recording.audio.sampleRate = rate;
            recording.audio.channelCount = static_cast<int>(result->info.channelCount);
            recording.audio.framesWritten = frames;
            recording.audio.durationSeconds = duration;
            recording.captureDiagnostics.stoppedAt = now;
            recording.artifacts.waveform = waveform;
            // The summary is keyed by the track's relative path, so it replaces any earlier
            // summary under that path.
            if (result->levelSummary) {
                recording.artifacts.audioLevelSummaries[result->relativePath] = *result->levelSummary;
            }
            auto& diagnostics = recording.captureDiagnostics;
            if (delivered) {
                diagnostics.notes.emplace_back("Microphone capture stopped.");
                diagnostics.notes.push_back("Mic RMS " + host::Text::formatFixed(result->metrics.rms, 4) + ", peak " +
                                            host::Text::formatFixed(result->metrics.peak, 4) + ".");
            } else {
                diagnostics.failureMessage = "No audio frames were captured.";
                // The frame warning is added only when 0 frames were written; a track that wrote
                // only its own silence gets the failure message alone.
                if (frames == 0) diagnostics.warnings.emplace_back("Microphone audio was finalized with 0 frames.");
            }
            // The session's warnings follow the notes above, in the order the session reported
            // them.
            diagnostics.warnings.insert(diagnostics.warnings.end(), result->warnings.begin(), result->warnings.end());
            if (result->info.isTruncated) {
                diagnostics.warnings.push_back("Microphone WAV reached the RIFF size limit; " +
                                               std::to_string(result->info.droppedFrameCount) +
                                               " frame(s) were not written.");
            }
            if (waveformWarning) diagnostics.warnings.push_back(*waveformWarning);
        });

        // Runs only after the final record is saved, so a throw from here leaves that record in
        // the store.
        active_.finishStop(store, sessionID, delivered, eventHandler);
        return stopped;
    } catch (const CaptureControllerError& error) {
        // A no-frames error that matches the result comes from an outcome already written into the
        // record, so it passes through without abandoning the stop.
        if (error.errorCase() == CaptureControllerError::Case::noAudioFramesCaptured && result &&
            (result->info.frameCount == 0 || !result->sourceDelivered)) {
            throw;  // the record already says so and the events are sent
        }
        // Any other controller error abandons the stop with its message as both the plain and the
        // detailed text, then passes through unchanged.
        active_.abandonStop(store, sessionID, now, error.what(), error.what(), eventHandler);
        throw;
    } catch (const std::exception& error) {
        // Foreign errors are recorded with both their plain and raw descriptions, then reach the
        // caller wrapped as captureStopFailed.
        const std::string plain = captureErrorPlainDescription(error);
        active_.abandonStop(store, sessionID, now, plain, error.what(), eventHandler);
        throw CaptureControllerError::captureStopFailed(plain);
    }
}

}  // namespace kestovy
