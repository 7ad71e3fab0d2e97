// Summary of a recording's transcript on the user's request.
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyUI/Model/OperationProgressRows.hpp"

#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

namespace kestovy {

bool AppModel::canSummarize(const Recording& recording) const {
    return canDiarize(recording) && !summaryUnavailableMessage();
}

void AppModel::summarizeSelectedRecording() {
    if (selectedSessionID_) {
        summarizeRecording(*selectedSessionID_);
    }
}

void AppModel::summarizeRecording(const std::string& sessionID) {
    const Recording* recording = findRecording(sessionID);
    if (recording == nullptr) {
        return;
    }
    if (const std::optional<std::string> unavailable = summaryUnavailableMessage()) {
        setStatusMessage(*unavailable);
        return;
    }
    if (!canSummarize(*recording)) {
        setStatusMessage("要約には文字起こしが必要です");
        return;
    }
    operations_.insertBusy(RecordingOperationKind::summarizing, sessionID);
    setStatusMessage("要約中");
    setOperationRow(sessionID, RecordingOperationKind::summarizing, summaryRequestRow());

    const std::uint64_t run = beginOperationRun(sessionID);
    const auto events = makeRelay<RecordingSummaryEvent>(
        sessionID, run,
        [sessionID](AppModel& self, const RecordingSummaryEvent& event) { self.applySummaryEvent(event, sessionID); });
    // Every request from the windows asks for a new summary; the service may still keep
    // the current one. The service reports every outcome as a status.
    runTask<RecordingSummaryRunStatus>(
        [service = summaryService(), sessionID, now = now(), events](std::stop_token) {
            const LatestValueRelay<RecordingSummaryEvent, AppModel>::CloseOnExit closeEvents(events);
            return service
                ->generateSummary(sessionID, true, now,
                                  [events](const RecordingSummaryEvent& event) { events->send(event); })
                .status;
        },
        [sessionID, run](AppModel& self, Outcome<RecordingSummaryRunStatus> outcome) {
            self.endOperationRun(sessionID, run);
            self.operations_.removeBusy(RecordingOperationKind::summarizing, sessionID);
            // A service that breaks its promise and throws reads as a failed generation.
            const RecordingSummaryRunStatus status =
                outcome.value.value_or(RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
            const std::string message = summaryStatusMessage(status);
            // A transcript too short to summarise is refused without a sign in the
            // library window unless its entry stays, as a failure's does.
            if (status.kind() == RecordingSummaryRunStatus::Kind::failed ||
                status.skipReason() == RecordingSummarySkipReason::transcriptTooShort) {
                self.operations_.setFailedStatus(sessionID, RecordingOperationKind::summarizing, message, self.now());
            } else {
                self.operations_.removeStatus(sessionID);
            }
            self.setStatusMessage(message);
            self.reloadRecordings();
        });
}

void AppModel::applySummaryEvent(const RecordingSummaryEvent& event, const std::string& sessionID) {
    setOperationRow(sessionID, RecordingOperationKind::summarizing, summaryEventRow(event));
}

}  // namespace kestovy
