// Export of a recording's tracks, mix, transcript and summary, and of its proofread text.
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyRecordingImport/RecordingImportExportService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

namespace kestovy {

// A recording is exportable only when nothing is capturing, it is not the active session, and none
// of the five listed operations is busy on its session ID. After that, the channel decides. For
// playbackMix this is true either when a speaker track exists together with a mic or clean-mic
// track, or when a prepared mix already exists. transcriptSpeakers shares the plain transcript
// check.
bool AppModel::canExport(const Recording& recording, RecordingArtifactChannel channel) const {
    const std::string& id = recording.sessionID;
    if (isCaptureActive() || activeSessionID_ == id) {
        return false;
    }
    // Proofreading and diarizing also block here. exportBlockedMessage has no case for them, so
    // they reach its final generic message.
    for (const RecordingOperationKind kind :
         {RecordingOperationKind::exporting, RecordingOperationKind::transcribing, RecordingOperationKind::summarizing,
          RecordingOperationKind::proofreading, RecordingOperationKind::diarizing}) {
        if (operations_.isBusy(kind, id)) {
            return false;
        }
    }
    const RecordingArtifacts& a = recording.artifacts;
    switch (channel) {
        case RecordingArtifactChannel::mic: return a.micAudioPath.has_value();
        case RecordingArtifactChannel::speaker: return a.speakerAudioPath.has_value();
        case RecordingArtifactChannel::micClean: return a.micCleanAudioPath.has_value();
        case RecordingArtifactChannel::playbackMix:
            return (a.speakerAudioPath && (a.micCleanAudioPath || a.micAudioPath)) || a.playbackMixAudioPath;
        case RecordingArtifactChannel::transcript:
        case RecordingArtifactChannel::transcriptSpeakers: return a.transcript.has_value();
        case RecordingArtifactChannel::summary: return a.summary.has_value();
    }
    // Reached only when channel holds a value outside the listed enumerators.
    return false;
}

// The checks run in a fixed order, so the first match wins. For example, a recording that is both
// transcribing and exporting gets the transcription message. Any blocker not tested here, or a
// missing artifact, falls through to the last line.
std::string AppModel::exportBlockedMessage(const Recording& recording, RecordingArtifactChannel) const {
    const std::string& id = recording.sessionID;
    if (isCaptureActive() || activeSessionID_ == id) {
        return "Stop recording before exporting";
    }
    if (operations_.isBusy(RecordingOperationKind::transcribing, id)) {
        return "Wait for transcription before exporting";
    }
    if (operations_.isBusy(RecordingOperationKind::summarizing, id)) {
        return "Wait for summary before exporting";
    }
    if (operations_.isBusy(RecordingOperationKind::exporting, id)) {
        return "Export already running";
    }
    return "Artifact is not available for export";
}

// An unknown session ID returns with no message. A blocked export sets a status message and leaves
// all state untouched. Otherwise the session is marked busy before any work is queued, and
// finishExport is the single place that clears that mark again.
void AppModel::exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                               const std::filesystem::path& destinationURL) {
    const Recording* found = findRecording(sessionID);
    if (found == nullptr) {
        return;
    }
    if (!canExport(*found, channel)) {
        setStatusMessage(exportBlockedMessage(*found, channel));
        return;
    }
    // Drops a failure notice left by an earlier export so it does not sit beside the new attempt.
    // A notice of another kind stays.
    clearOperationNotice(OperationNotice::Kind::exporting);
    // While this mark is set, canExport refuses a second export of the same session.
    operations_.insertBusy(RecordingOperationKind::exporting, sessionID);
    setStatusMessage("Exporting");
    // The status row and the status message both switch to the progress text. The earlier
    // "Exporting" message is overwritten at once.
    operations_.setStatus(sessionID, RecordingOperationKind::exporting, "テキストを書き出しています", std::nullopt,
                          std::nullopt, now());
    setStatusMessage("テキストを書き出しています");
    // Every channel except the mix already exists on disk, so it goes straight to writing.
    if (channel != RecordingArtifactChannel::playbackMix) {
        writeExportFile(sessionID, channel, destinationURL);
        return;
    }
    // Two stages: the mix is prepared (or confirmed) first, then the file is written.
    playbackMixURL(*found, [sessionID, channel, destinationURL](AppModel& self, Outcome<std::filesystem::path> mix) {
        // A failed mix preparation still passes through finishExport, with an empty output name.
        // This clears the busy mark and raises the failure notice.
        if (!mix.value) {
            self.finishExport(sessionID, mix.error, {}, destinationURL);
            return;
        }
        // Before writing, the progress text moves on to the second stage.
        self.operations_.setStatus(sessionID, RecordingOperationKind::exporting, "全体音声を書き出しています", std::nullopt,
                                   std::nullopt, self.now());
        self.setStatusMessage("全体音声を書き出しています");
        self.writeExportFile(sessionID, channel, destinationURL);
    });
}

// Runs on a worker through runTask. The worker captures a copy of the store's shared pointer, not
// the model. Only the written file's name reaches the completion. When the service throws,
// outcome.value is empty and the name passed on is "".
void AppModel::writeExportFile(const std::string& sessionID, RecordingArtifactChannel channel,
                               const std::filesystem::path& destinationURL) {
    runTask<std::filesystem::path>(
        [store = store_, sessionID, channel, destinationURL](std::stop_token stop) {
            return RecordingImportExportService(*store)
                .exportReadableArtifact(sessionID, channel, destinationURL, true, stop)
                .outputURL;
        },
        [sessionID, destinationURL](AppModel& self, Outcome<std::filesystem::path> outcome) {
            self.finishExport(sessionID, outcome.error, outcome.value ? outcome.value->filename().string() : "",
                              destinationURL);
        });
}

// The busy mark and status row are removed before success or failure is checked, so exporting
// unblocks in both cases. On failure the message goes to the status line and to a notice, and the
// recording list is reloaded.
void AppModel::finishExport(const std::string& sessionID, const std::exception_ptr& error, const std::string& outputName,
                            const std::filesystem::path& destinationURL) {
    operations_.removeBusy(RecordingOperationKind::exporting, sessionID);
    operations_.removeStatus(sessionID);
    if (!error) {
        setStatusMessage("Exported " + outputName);
        return;
    }
    setStatusMessage(RecordingOperationBookkeeping::failureDescription(error));
    tellOperationNotice(OperationNotice::Kind::exporting, exportFailureTitle, exportFailureMessage(destinationURL, error));
    reloadRecordings();
}

// Each notice takes a fresh sequence number from the pre-incremented counter. Two identical
// failures in a row therefore still differ, and the new notice replaces any previous one.
void AppModel::tellOperationNotice(OperationNotice::Kind kind, std::string_view title, std::string message) {
    assign(operationNotice_,
           std::optional<OperationNotice>({kind, ++operationNotices_, std::string(title), std::move(message)}));
}

// Only a notice of the same kind is cleared. A pending notice of another kind survives.
void AppModel::clearOperationNotice(OperationNotice::Kind kind) {
    if (operationNotice_ && operationNotice_->kind == kind) assign(operationNotice_, {});
}

}  // namespace kestovy

// MARK: Proofread text

namespace kestovy {

// This check is separate from canExport. It tests four kinds (no diarizing), tests only
// activeSessionID_ and not isCaptureActive, and reports every refusal as "Export already running".
// The busy and status bookkeeping otherwise mirrors exportRecording.
void AppModel::exportProofreadingText(const std::string& sessionID, const std::filesystem::path& destinationURL,
                                      ProofreadingExportFormat format) {
    const Recording* found = findRecording(sessionID);
    if (found == nullptr) {
        return;
    }
    for (const RecordingOperationKind kind : {RecordingOperationKind::exporting, RecordingOperationKind::transcribing,
                                              RecordingOperationKind::summarizing, RecordingOperationKind::proofreading}) {
        if (operations_.isBusy(kind, sessionID)) {
            setStatusMessage("Export already running");
            return;
        }
    }
    if (activeSessionID_ == sessionID) {
        setStatusMessage("Export already running");
        return;
    }
    clearOperationNotice(OperationNotice::Kind::exporting);
    operations_.insertBusy(RecordingOperationKind::exporting, sessionID);
    setStatusMessage("Exporting");
    operations_.setStatus(sessionID, RecordingOperationKind::exporting, "AI校正本文を書き出しています", std::nullopt,
                          std::nullopt, now());
    setStatusMessage("AI校正本文を書き出しています");

    // A missing revision or empty text is an ordinary result rather than an exception. These cases
    // therefore skip the failure path's reloadRecordings and raise only a notice.
    enum class Ending { success, noRevision, empty };
    runTask<std::pair<Ending, std::string>>(
        [store = store_, recording = *found, destinationURL, format](std::stop_token) -> std::pair<Ending, std::string> {
            // The scoped guard holds the store's exporting operation for the whole body, including
            // the write, and releases it on every return.
            const auto guard =
                store->beginScopedSessionOperation(recording.sessionID, RecordingStoreSessionOperation::exporting);
            const auto revision = ProofreadingArtifactStore::latestRevision(recording.sessionID, *store);
            if (!revision) {
                return {Ending::noRevision, {}};
            }
            const auto target = resolveProofreadingExportURL(destinationURL, recording.sessionID, format);
            const std::string data = proofreadingExportData(*revision, recording, *store, format);
            // When the text is empty, nothing is written, and the completion reports that there is
            // no proofread text.
            if (data.empty()) {
                return {Ending::empty, {}};
            }
            writeProofreadingExportData(data, target);
            return {Ending::success, target.filename().string()};
        },
        [sessionID, destinationURL](AppModel& self, Outcome<std::pair<Ending, std::string>> outcome) {
            // Cleared first, so the session unblocks whatever the ending.
            self.operations_.removeBusy(RecordingOperationKind::exporting, sessionID);
            self.operations_.removeStatus(sessionID);
            if (!outcome.value) {
                self.setStatusMessage(RecordingOperationBookkeeping::failureDescription(outcome.error));
                self.tellOperationNotice(OperationNotice::Kind::exporting, exportFailureTitle,
                                         exportFailureMessage(destinationURL, outcome.error));
                self.reloadRecordings();
                return;
            }
            // Every non-error ending that produces no file sets the status line and raises an
            // exporting notice. The notice copy ends with a full stop added.
            const auto nothing = [&](std::string_view message) {
                self.setStatusMessage(std::string(message));
                self.tellOperationNotice(OperationNotice::Kind::exporting, exportFailureTitle,
                                         std::string(message) + "。");
            };
            switch (outcome.value->first) {
                case Ending::success: self.setStatusMessage("Exported " + outcome.value->second); break;
                case Ending::noRevision: nothing("AI校正結果がありません"); break;
                case Ending::empty: nothing("AI校正本文がありません"); break;
            }
        });
}

}  // namespace kestovy
