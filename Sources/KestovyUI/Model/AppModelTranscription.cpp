// Transcription of a recording on the user's request.
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyUI/Model/OperationProgressRows.hpp"

#include "KestovyUI/Model/AppPermissionMessages.hpp"

namespace kestovy {
namespace {

// An empty result for runTask, since the task's outcome only has to tell success apart from a
// thrown error.
struct Done {};

// Any audio file named in the record; an empty path counts, and nothing is opened.
bool hasAudio(const Recording& recording) {
    const RecordingArtifacts& a = recording.artifacts;
    return a.micAudioPath || a.speakerAudioPath || a.micCleanAudioPath || a.playbackMixAudioPath ||
           recording.audio.relativePath;
}

}  // namespace

bool AppModel::canTranscribe(const Recording& recording) const {
    // Every condition here must hold: no capture running, a supported and available speech engine,
    // no other operation on this session, some audio, and authorized speech recognition.
    if (isCaptureActive() || speechTranscriptionUnavailableMessage() || !speechTranscriptionAvailability_.isSupported ||
        hasOtherOperation(recording.sessionID) ||
        !hasAudio(recording) || permissionSnapshot_.speechRecognition != SpeechRecognitionPermissionStatus::authorized) {
        return false;
    }
    // Recordings already transcribed or summarized may be transcribed again; any other status is
    // refused.
    return recording.status == RecordingStatus::ready || recording.status == RecordingStatus::transcribed ||
           recording.status == RecordingStatus::summarized;
}

std::string AppModel::transcriptionBlockedMessage(const Recording& recording) const {
    if (const std::optional<std::string> unavailable = speechTranscriptionUnavailableMessage()) return *unavailable;
    if (permissionSnapshot_.speechRecognition != SpeechRecognitionPermissionStatus::authorized) {
        return std::string(permissionBlockedMessage(selectedRecordingSource_, permissionSnapshot_));
    }
    // Causes that canTranscribe checks but these lines don't name (a running capture, another
    // operation, an unsupported engine, the status) all get the generic message; only missing
    // audio gets its own.
    return hasAudio(recording) ? "文字起こしできる状態ではありません" : "文字起こしできる音声がありません";
}

void AppModel::transcribeSelectedRecording() {
    if (selectedSessionID_) {
        transcribeRecording(*selectedSessionID_);
    }
}

void AppModel::transcribeRecording(const std::string& sessionID) {
    const Recording* recording = findRecording(sessionID);
    if (recording == nullptr) {
        return;
    }
    if (!canTranscribe(*recording)) {
        setStatusMessage(transcriptionBlockedMessage(*recording));
        return;
    }
    operations_.insertBusy(RecordingOperationKind::transcribing, sessionID);
    setStatusMessage("Transcribing");
    setOperationRow(sessionID, RecordingOperationKind::transcribing, transcriptionRequestRow());

    // The run number goes to both the event relay and endOperationRun, which ties the progress and
    // the end to this request.
    const std::uint64_t run = beginOperationRun(sessionID);
    const auto events = makeRelay<TranscribeEvent>(sessionID, run, [sessionID](AppModel& self, const TranscribeEvent& event) {
        self.applyTranscriptionEvent(event, sessionID);
    });
    runTask<Done>(
        [service = transcriptionService(), sessionID, locale = transcriptionLocale(), events](std::stop_token stop) {
            const LatestValueRelay<TranscribeEvent, AppModel>::CloseOnExit closeEvents(events);
            // The stop token lets the service end early when the task is cancelled.
            service->transcribeSession(
                sessionID, locale, std::nullopt, [events](const TranscribeEvent& event) { events->send(event); }, stop);
            return Done{};
        },
        [sessionID, run](AppModel& self, Outcome<Done> outcome) {
            self.endOperationRun(sessionID, run);
            // Success and failure both clear the busy mark and any status entry, so a failed
            // transcription leaves no entry in the library, only the status message.
            self.operations_.removeBusy(RecordingOperationKind::transcribing, sessionID);
            self.operations_.removeStatus(sessionID);
            self.setStatusMessage(outcome.value ? "Transcript saved"
                                                : RecordingOperationBookkeeping::failureDescription(outcome.error));
            self.reloadRecordings();
        });
}

void AppModel::applyTranscriptionEvent(const TranscribeEvent& event, const std::string& sessionID) {
    // Each progress event replaces the session's transcribing row rather than adding one.
    setOperationRow(sessionID, RecordingOperationKind::transcribing, transcriptionEventRow(event));
}

}  // namespace kestovy
