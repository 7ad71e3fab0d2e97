#pragma once

#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"
#include "KestovyRecordingCapture/MicCleanProcessing.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureSessioning.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSessioning.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

class CaptureControllerError;
class MicrophonePermissionProviding;
class SystemAudioCaptureReadinessProviding;

// How one track's stop ended: its result, or the failure message of its error.
template <class Result>
struct CaptureTrackStop {
    std::optional<Result> result;
    std::string failureMessage;  // only when `result` is absent

    bool holdsAudio() const noexcept { return result && result->info.frameCount >= 1; }
};

// What a cleaning job returns to the stop that ran it.
struct MicCleanArtifactOutcome {
    std::optional<MicCleanProcessingResult> result;  // the cleaned (or passed-through) track
    std::optional<std::string> warning;
    std::optional<RecordingMicCleanProcessingMetadata> metadata;
};

// The cleaning step of a stop: given both tracks (each holding audio), reports its
// progress through the handler, changes the record as it goes, never throws, and
// returns nothing when no job ran.
using MicCleanStopJob = std::function<std::optional<MicCleanArtifactOutcome>(
    RecordingStore& store, const std::string& sessionID, const SystemAudioCaptureSessionResult& speaker,
    const MicrophoneCaptureSessionResult& microphone, const CaptureStopEventHandler& eventHandler)>;

// Everything the stop's record change reads.
struct SpeakerAndMicrophoneStopInputs {
    CaptureTrackStop<SystemAudioCaptureSessionResult> speaker;
    CaptureTrackStop<MicrophoneCaptureSessionResult> microphone;
    std::optional<RecordingAudioProbeDescriptor> speakerSalvage;
    std::optional<RecordingAudioProbeDescriptor> microphoneSalvage;
    std::optional<host::Date> startedAt;
    host::Date now;
    std::string speakerRelativeAudioPath;
    std::string micRelativeAudioPath;
};

// Records the system audio and the microphone side by side into two tracks of one
// session: both sessions start at once and the start returns when the microphone
// delivers audio (a silent output neither holds it up nor fails it), and at stop both tracks are finalised (a failed track salvaged from its partial file), the record updated, the
// waveform built from every track with audio, and the microphone track cleaned of
// the system audio's echo when the mode asks for it. One start and one stop at a
// time, as the system-audio controller.
class SystemAudioWithMicrophoneCaptureController final : public SingleCaptureController {
public:
    struct Configuration {
        std::shared_ptr<SystemAudioCaptureReadinessProviding> systemAudioReadinessProvider;
        std::shared_ptr<MicrophonePermissionProviding> microphonePermissionProvider;
        SystemAudioCaptureSessionFactory systemAudioSessionFactory;  // the output monitor when empty
        MicrophoneCaptureSessionFactory microphoneSessionFactory;    // the default input when empty
        RecordingMicProcessingMode micProcessingMode = RecordingMicProcessingMode::automatic;
        std::string speakerRelativeAudioPath;
        std::string micRelativeAudioPath;
        std::string micCleanRelativeAudioPath;
        // Runs only in automatic and WebRTC AEC3 modes, when both tracks hold audio;
        // without one the microphone track stays as recorded.
        MicCleanStopJob micCleanJob;
        std::function<host::Date()> dateProvider;  // the system clock when empty
    };

    explicit SystemAudioWithMicrophoneCaptureController(Configuration configuration);

    Recording start(RecordingStore& store, const std::optional<std::string>& sessionID, host::Date now) override;
    using SingleCaptureController::stop;
    Recording stop(RecordingStore& store, host::Date now, const CaptureStopEventHandler& eventHandler) override;

    // The one record change a stop makes from its two tracks.
    static void applyStopRecordChange(Recording& recording, const SpeakerAndMicrophoneStopInputs& inputs);

private:
    Recording refuse(RecordingStore& store, const std::optional<std::string>& sessionID, const std::string& message,
                     const CaptureControllerError& error);
    Recording startUnguarded(RecordingStore& store, const std::optional<std::string>& sessionID,
                             const ActiveCaptureSlot::Start& pass);

    Configuration configuration_;
};

}  // namespace kestovy
