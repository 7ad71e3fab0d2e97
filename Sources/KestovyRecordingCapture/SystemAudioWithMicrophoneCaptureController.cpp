/*
 * Runs a two-track recording of system audio and microphone into one stored session. `start`
 * passes the active slot's guard, then checks system-audio readiness and microphone permission; if
 * either fails it records a refused start and throws. Otherwise it creates a protected record and
 * launches both track sessions on one shared `CaptureTimeline`, and a failure after the record
 * exists marks it start-failed and rethrows. `stop` takes the two sessions back from the slot and
 * stops each one, catching its error. It salvages any track without a result and applies one
 * record change. It then writes the waveform and may run the mic-clean job, each as its own
 * best-effort update, before finishing the slot; an exception escaping those steps abandons the
 * stop and rethrows.
 */
#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"

#include "Host/Text/NumberText.hpp"
#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureTimeline.hpp"
#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"
#include "KestovyRecordingCapture/MicCleanJobSupport.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureController.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureController.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace kestovy {

namespace {

using Controller = SystemAudioWithMicrophoneCaptureController;

// The microphone tap's buffer size in frames; only the microphone session receives it.
constexpr std::uint32_t tapBufferSize = 4096;
// Both tracks publish level samples every 0.08 s, about 12.5 per second.
constexpr double levelSampleIntervalSeconds = 0.08;
constexpr std::string_view rejectedStartWarning =
    "Start was rejected because another speaker and microphone capture session is already active.";

// Seconds from frames over rate: 96000 frames at 48000 Hz give 2.0. A rate of 0 or less yields 0
// instead of dividing by zero.
template <class Result>
double trackDuration(const Result& result) {
    return result.info.sampleRate > 0 ? static_cast<double>(result.info.frameCount) / result.info.sampleRate : 0;
}

// Makes one track's result the record's primary audio. The stop uses the speaker when it stopped
// cleanly, otherwise the microphone.
template <class Result>
void describePrimaryAudio(Recording& recording, const Result& result) {
    recording.audio.relativePath = result.relativePath;
    recording.audio.sampleRate = result.info.sampleRate;
    recording.audio.channelCount = static_cast<int>(result.info.channelCount);
    recording.audio.framesWritten = result.info.frameCount;
    recording.audio.durationSeconds = trackDuration(result);
}

// Same from a salvaged file's probe, used only when neither track stopped cleanly; the duration is
// the probe's, not frames over rate.
void describePrimaryAudio(Recording& recording, const std::string& path, const RecordingAudioProbeDescriptor& salvage) {
    recording.audio.relativePath = path;
    recording.audio.sampleRate = salvage.sampleRate;
    recording.audio.channelCount = static_cast<int>(salvage.channelCount);
    recording.audio.framesWritten = salvage.frameCount;
    recording.audio.durationSeconds = salvage.durationSeconds;
}

// Yields text such as "Speaker RMS 0.0123, peak 0.4500." with four decimals.
std::string levelNote(const char* label, const RecordingAudioProbeMetrics& metrics) {
    return std::string(label) + " RMS " + host::Text::formatFixed(metrics.rms, 4) + ", peak " +
        host::Text::formatFixed(metrics.peak, 4) + ".";
}

// Turns any exception from one track's stop into a failure message with an empty result, so the
// caller goes on to stop the other track and to salvage this one.
template <class Session>
auto stopTrack(Session& session) {
    CaptureTrackStop<decltype(session.stop())> stop;
    try {
        stop.result = session.stop();
    } catch (const std::exception& error) {
        stop.failureMessage = error.what();
    } catch (...) {
        stop.failureMessage = "unknown error";
    }
    return stop;
}

}  // namespace

// Empty factories get the output-monitor and default-input sessions, and an empty date provider
// gets the system clock, so later code calls them unchecked.
Controller::SystemAudioWithMicrophoneCaptureController(Configuration configuration)
    : configuration_(std::move(configuration)) {
    if (!configuration_.systemAudioSessionFactory) {
        configuration_.systemAudioSessionFactory = &SystemAudioCaptureSession::make;
    }
    if (!configuration_.microphoneSessionFactory) {
        configuration_.microphoneSessionFactory = &AVAudioEngineMicrophoneCaptureSession::make;
    }
    configuration_.dateProvider = dateProviderOrSystemClock(std::move(configuration_.dateProvider));
}

// The slot receives the warning text for a start rejected because another capture is active. The
// pass it returns carries the level handler and track-end handler used below.
Recording Controller::start(RecordingStore& store, const std::optional<std::string>& sessionID, host::Date now) {
    ActiveCaptureSlot::Start pass = active_.beginStart(store, now, rejectedStartWarning);
    return startUnguarded(store, sessionID, pass);
}

// Stores a refused-start entry stamped by the configured clock, then throws `error`. It never
// returns; the `Recording` type only lets callers write `return refuse(...)`.
Recording Controller::refuse(RecordingStore& store, const std::optional<std::string>& sessionID,
                             const std::string& message, const CaptureControllerError& error) {
    recordRefusedStart(store, sessionID, configuration_.dateProvider(), message);
    throw error;
}

Recording Controller::startUnguarded(RecordingStore& store, const std::optional<std::string>& sessionID,
                                     const ActiveCaptureSlot::Start& pass) {
    const RecordingLevelHandler& levelHandler = pass.levelHandler;
    // Both checks run before the record is created, so a refusal leaves no record in the recording
    // state.
    if (configuration_.systemAudioReadinessProvider->readiness() != SystemAudioCaptureReadiness::ready) {
        const auto error = CaptureControllerError::systemAudioUsageDescriptionMissing();
        return refuse(store, sessionID, error.what(), error);
    }
    // An undetermined permission is requested once, here. Only granted passes, so a request the
    // user declines is refused like a standing denial.
    MicrophonePermissionStatus permission = configuration_.microphonePermissionProvider->status();
    if (permission == MicrophonePermissionStatus::undetermined) {
        permission = configuration_.microphonePermissionProvider->request();
    }
    if (permission != MicrophonePermissionStatus::granted) {
        return refuse(store, sessionID, "Microphone permission denied.",
                      CaptureControllerError::microphonePermissionDenied());
    }

    // Creation time comes from the configured clock, not from the `now` given to `start`.
    const host::Date createdAt = configuration_.dateProvider();
    const Recording created =
        store.create(sessionID, RecordingStatus::recording, RecordingStorageLocation::local, createdAt,
                     RecordingStore::Protection::protect);
    // The store may assign the ID, so the returned record's ID is used from here on rather than
    // the requested one.
    const std::string id = created.sessionID;

    const std::string& speakerPath = configuration_.speakerRelativeAudioPath;
    const std::string& micPath = configuration_.micRelativeAudioPath;
    ActiveCaptureSlot::Sessions sessions;
    // From here there is a record to mark: the catch below marks it start-failed with the error
    // text and rethrows the original exception.
    try {
        const auto speakerURL = store.artifactURL(id, speakerPath);
        const auto micURL = store.artifactURL(id, micPath);
        // Names both artifacts before either session runs. The speaker path stands as primary
        // audio until the stop decides from the results.
        store.update(id, createdAt, [&](Recording& recording) {
            recording.artifacts.speakerAudioPath = speakerPath;
            recording.artifacts.micAudioPath = micPath;
            recording.audio.relativePath = speakerPath;
            auto& notes = recording.captureDiagnostics.notes;
            notes.emplace_back("System audio capture may request permission while starting.");
            notes.emplace_back("Microphone is captured into the same recording session.");
            notes.push_back("Mic processing mode: " + std::string(enumRawValue(configuration_.micProcessingMode)) + ".");
        });
        // Both tracks start where the first of them does, so the echo never leads its reference.
        const auto timeline = std::make_shared<CaptureTimeline>();
        // No watchdog: an output that delivers nothing (suspended, held by another
        // program) must not cost the microphone the user is recording. The system-audio
        // track is then silence and its result says that nothing arrived; an output that
        // wakes up later is recorded from then on.
        SystemAudioCaptureSessionConfiguration speakerConfiguration{
            id, speakerURL, speakerPath, SystemAudioCaptureController::sessionName,
            0, true, levelHandler, levelSampleIntervalSeconds, timeline};
        // The microphone keeps the microphone controller's first-audio wait, unlike the
        // system-audio track's watchdog of 0 above.
        MicrophoneCaptureSessionConfiguration micConfiguration;
        micConfiguration.sessionID = id;
        micConfiguration.url = micURL;
        micConfiguration.relativePath = micPath;
        micConfiguration.tapBufferSize = tapBufferSize;
        micConfiguration.firstAudioWaitSeconds = MicrophoneCaptureController::firstAudioWaitSeconds;
        // Voice processing is on only in the appleVoiceProcessing mode. The other modes record the
        // raw input and leave any cleaning to the stop's job.
        micConfiguration.voiceProcessingEnabled =
            configuration_.micProcessingMode == RecordingMicProcessingMode::appleVoiceProcessing;
        micConfiguration.levelHandler = levelHandler;
        micConfiguration.levelSampleIntervalSeconds = levelSampleIntervalSeconds;
        micConfiguration.timeline = timeline;
        // The recording is the microphone's: a system-audio track that ends early leaves
        // it recording, with a warning that says so.
        micConfiguration.endHandler = pass.trackEndHandler(id);
        // Order matters: `stop` reads index 0 as the system-audio session and index 1 as the
        // microphone.
        sessions.push_back(configuration_.systemAudioSessionFactory(speakerConfiguration));
        sessions.push_back(configuration_.microphoneSessionFactory(micConfiguration));
        // Hands both sessions to the slot, which `stop` takes back later; the closure adds the
        // started note to the record.
        return active_.startAndActivate(store, id, sessions, configuration_.dateProvider, [](Recording& recording) {
            recording.captureDiagnostics.notes.emplace_back("Speaker and microphone capture started.");
        });
    } catch (const std::exception& error) {
        markStartFailed(store, id, configuration_.dateProvider(), error.what());
        throw;
    }
}

void Controller::applyStopRecordChange(Recording& recording, const SpeakerAndMicrophoneStopInputs& in) {
    const auto& speaker = in.speaker.result;
    const auto& mic = in.microphone.result;
    // The start time falls back from the slot's start time, to the record's, to `now`.
    const host::Date start = in.startedAt.value_or(recording.startedAt.value_or(in.now));
    const double speakerDuration = speaker ? trackDuration(*speaker) : (in.speakerSalvage ? in.speakerSalvage->durationSeconds : 0);
    const double micDuration = mic ? trackDuration(*mic) : (in.microphoneSalvage ? in.microphoneSalvage->durationSeconds : 0);
    // The longest of the two track durations and the wall-clock time: tracks of 59.8 s and 60.1 s
    // after 60.3 s elapsed give 60.3.
    const double duration = std::max({speakerDuration, micDuration, elapsedSecondsSince(start, in.now)});
    // Silence the tracks wrote themselves (an opening offset, a bridged gap) is no
    // recording: one source at least must have handed over audio.
    const auto delivered = [](const auto& track) { return track && track->info.frameCount > 0 && track->sourceDelivered; };
    // A clean track counts only with frames and audio from its source, while a salvage counts
    // whenever it was probed. A speaker of pure bridged silence beside a working microphone is
    // still ready.
    const bool ready = delivered(speaker) || delivered(mic) || in.speakerSalvage || in.microphoneSalvage;

    auto& diagnostics = recording.captureDiagnostics;
    auto& artifacts = recording.artifacts;
    recording.status = ready ? RecordingStatus::ready : RecordingStatus::failed;
    recording.stoppedAt = in.now;
    diagnostics.stoppedAt = in.now;
    recording.durationSeconds = duration;

    // A clean speaker result is primary audio, and its level summary is keyed by its relative
    // path.
    if (speaker) {
        artifacts.speakerAudioPath = speaker->relativePath;
        describePrimaryAudio(recording, *speaker);
        if (speaker->levelSummary) artifacts.audioLevelSummaries[speaker->relativePath] = *speaker->levelSummary;
        diagnostics.notes.push_back(levelNote("Speaker", speaker->metrics));
        if (speaker->info.isTruncated) {
            diagnostics.warnings.push_back("System audio WAV reached the RIFF size limit; " +
                                           std::to_string(speaker->info.droppedFrameCount) +
                                           " frame(s) were not written.");
        }
    } else if (in.speakerSalvage) {
        // A salvaged track keeps the configured path, since no result supplies one.
        artifacts.speakerAudioPath = in.speakerRelativeAudioPath;
        diagnostics.warnings.push_back("System audio stop failed; salvaged " +
                                       oneDecimal(in.speakerSalvage->durationSeconds) + "s of partial audio.");
    } else {
        // With neither a result nor a salvage, the path set at start is cleared.
        artifacts.speakerAudioPath.reset();
    }

    if (mic) {
        artifacts.micAudioPath = mic->relativePath;
        // The microphone is primary only when the speaker gave no result, including when the
        // speaker was only salvaged.
        if (!speaker) describePrimaryAudio(recording, *mic);
        if (mic->levelSummary) artifacts.audioLevelSummaries[mic->relativePath] = *mic->levelSummary;
        diagnostics.notes.push_back(levelNote("Mic", mic->metrics));
        if (mic->info.isTruncated) {
            diagnostics.warnings.push_back("Microphone WAV reached the RIFF size limit; " +
                                           std::to_string(mic->info.droppedFrameCount) + " frame(s) were not written.");
        }
    } else if (in.microphoneSalvage) {
        artifacts.micAudioPath = in.micRelativeAudioPath;
        diagnostics.warnings.push_back("Microphone stop failed; salvaged " +
                                       oneDecimal(in.microphoneSalvage->durationSeconds) + "s of partial audio.");
    } else {
        artifacts.micAudioPath.reset();
    }

    // A salvage becomes primary only when neither track stopped cleanly, and the speaker's is
    // preferred.
    if (!speaker && !mic) {
        if (in.speakerSalvage) {
            describePrimaryAudio(recording, in.speakerRelativeAudioPath, *in.speakerSalvage);
        } else if (in.microphoneSalvage) {
            describePrimaryAudio(recording, in.micRelativeAudioPath, *in.microphoneSalvage);
        }
    }
    // A clean stop with 0 frames still gets a warning, even though the artifact path is kept.
    if (speaker && speaker->info.frameCount == 0) diagnostics.warnings.emplace_back("System audio was finalized with 0 frames.");
    if (mic && mic->info.frameCount == 0) diagnostics.warnings.emplace_back("Microphone audio was finalized with 0 frames.");
    // Track-reported warnings follow the controller's own, the speaker's before the microphone's.
    if (speaker) diagnostics.warnings.insert(diagnostics.warnings.end(), speaker->warnings.begin(), speaker->warnings.end());
    if (mic) diagnostics.warnings.insert(diagnostics.warnings.end(), mic->warnings.begin(), mic->warnings.end());
    // `failureMessage` is filled exactly when `result` is absent, as `stopTrack` sets it.
    if (!speaker) diagnostics.warnings.push_back("System audio stop failed: " + in.speaker.failureMessage);
    if (!mic) diagnostics.warnings.push_back("Microphone stop failed: " + in.microphone.failureMessage);

    if (ready) {
        diagnostics.notes.emplace_back("Speaker and microphone capture stopped.");
    } else {
        // Only a record with no delivering track and no salvage gets this failure message.
        diagnostics.failureMessage = "No speaker or microphone audio frames were captured.";
    }
}

Recording Controller::stop(RecordingStore& store, host::Date now, const CaptureStopEventHandler& eventHandler) {
    const auto [sessionID, sessions, startedAt] = active_.beginStop();
    // Index 0 is the system-audio session and 1 the microphone, in the order `start` pushed them.
    CaptureTrackSessioning* const systemAudio = sessions.at(0);
    CaptureTrackSessioning* const microphone = sessions.at(1);
    SpeakerAndMicrophoneStopInputs inputs;
    inputs.startedAt = startedAt;
    inputs.now = now;
    inputs.speakerRelativeAudioPath = configuration_.speakerRelativeAudioPath;
    inputs.micRelativeAudioPath = configuration_.micRelativeAudioPath;

    try {
        sendStopEvent(eventHandler, CaptureStopEvent::stoppingCapture());
        // System audio stops first; since `stopTrack` catches every exception, a failure of the
        // first does not skip the second.
        inputs.speaker = stopTrack(*systemAudio);
        inputs.microphone = stopTrack(*microphone);
        // Salvage is tried only for a track whose stop produced no result.
        if (!inputs.speaker.result) {
            inputs.speakerSalvage = salvagePartialTrack(store, sessionID, inputs.speakerRelativeAudioPath);
        }
        if (!inputs.microphone.result) {
            inputs.microphoneSalvage = salvagePartialTrack(store, sessionID, inputs.micRelativeAudioPath);
        }

        sendStopEvent(eventHandler, CaptureStopEvent::updatingMetadata());
        // The returned record is kept because its status later decides whether `finishStop`
        // reports success.
        const Recording metadata =
            store.update(sessionID, now, [&](Recording& recording) { applyStopRecordChange(recording, inputs); });

        sendStopEvent(eventHandler, CaptureStopEvent::writingWaveform());
        std::vector<std::filesystem::path> tracks;
        // The waveform reads every track with at least one frame, whether or not that audio came
        // from its source.
        if (inputs.speaker.holdsAudio()) tracks.push_back(inputs.speaker.result->url);
        if (inputs.microphone.holdsAudio()) tracks.push_back(inputs.microphone.result->url);
        if (!tracks.empty()) {
            const SessionWaveformOutcome waveform = writeSessionWaveform(store, sessionID, tracks, now);
            // A failed waveform update is swallowed; the waveform is optional, and the stop
            // continues to cleaning and finishing.
            try {
                store.update(sessionID, now, [&](Recording& recording) {
                    recording.artifacts.waveform = waveform.waveform;
                    if (waveform.warning) recording.captureDiagnostics.warnings.push_back(*waveform.warning);
                });
            } catch (...) {
            }
        }

        // The cleaning event is sent even when no job runs.
        sendStopEvent(eventHandler, CaptureStopEvent::cleaningMicrophone(std::nullopt));
        const auto mode = configuration_.micProcessingMode;
        // Cleaning needs the automatic or WebRTC AEC3 mode, a configured job and both tracks
        // holding frames.
        const bool cleans = (mode == RecordingMicProcessingMode::automatic ||
                             mode == RecordingMicProcessingMode::webRTCAEC3) &&
            configuration_.micCleanJob && inputs.speaker.holdsAudio() && inputs.microphone.holdsAudio();
        if (cleans) {
            const std::optional<MicCleanArtifactOutcome> outcome = configuration_.micCleanJob(
                store, sessionID, *inputs.speaker.result, *inputs.microphone.result, eventHandler);
            // An empty outcome means no job ran, and the record is left unchanged.
            if (outcome) {
                // As with the waveform, a failed update here does not fail the stop.
                try {
                    store.update(sessionID, now, [&](Recording& recording) {
                        auto& diagnostics = recording.captureDiagnostics;
                        if (outcome->metadata) recording.artifacts.micCleanProcessing = outcome->metadata;
                        if (const auto& result = outcome->result) {
                            recording.artifacts.micCleanAudioPath = result->relativePath;
                            if (result->levelSummary) {
                                recording.artifacts.audioLevelSummaries[result->relativePath] = *result->levelSummary;
                            }
                            diagnostics.notes.push_back(micCleanDiagnosticSummary(*result, MicCleanJobOwner::stop));
                            if (result->audioInfo.isTruncated) {
                                diagnostics.warnings.push_back("Mic-clean work WAV reached the RIFF size limit; " +
                                                               std::to_string(result->audioInfo.droppedFrameCount) +
                                                               " frame(s) were not written.");
                            }
                        }
                        if (outcome->warning) diagnostics.warnings.push_back(*outcome->warning);
                    });
                } catch (...) {
                }
            }
        }

        // Success means the record is not failed. The record is reloaded so the waveform and
        // cleaning updates are included.
        active_.finishStop(store, sessionID, metadata.status != RecordingStatus::failed, eventHandler);
        return store.load(sessionID);
    } catch (const std::exception& error) {
        // The error text serves as both messages given to the slot, and the exception is rethrown
        // unchanged.
        active_.abandonStop(store, sessionID, now, error.what(), error.what(), eventHandler);
        throw;
    }
}

}  // namespace kestovy
