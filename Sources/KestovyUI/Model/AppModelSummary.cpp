// Summary of a recording's transcript on the user's request, and the command line's
// summary runs as the windows show them.
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyUI/Model/OperationProgressRows.hpp"

#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

#include <atomic>

namespace kestovy {
namespace {

// Passes every run to `service` and tells the model of each run the service took up
// (its first event comes once the recording is held) and of its end.
class ShownSummaryService final : public RecordingSummaryServicing {
public:
    using Started = std::function<void(const std::string&, std::uint64_t, const OperationProgressRow&)>;
    using Ended = std::function<void(const std::string&, std::uint64_t, const RecordingSummaryRunStatus&)>;

    ShownSummaryService(std::shared_ptr<RecordingSummaryServicing> service, Started started, Ended ended)
        : service_(std::move(service)), started_(std::move(started)), ended_(std::move(ended)) {}

    using RecordingSummaryServicing::generateSummary;
    RecordingSummaryRunResult generateSummary(const std::string& sessionID, bool forceRegenerate, host::Date now,
                                              const RecordingSummaryEventHandler& eventHandler) override {
        const std::uint64_t serial = ++serials_;
        bool taken = false;
        const auto report = [&](const RecordingSummaryEvent& event) {
            taken = true;
            started_(sessionID, serial, summaryEventRow(event));
            if (eventHandler) eventHandler(event);
        };
        // A service that throws still ends the run shown, as a failed generation.
        struct EndOnExit {
            ShownSummaryService& owner;
            const std::string& sessionID;
            std::uint64_t serial;
            bool& taken;
            RecordingSummaryRunStatus status =
                RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed);
            ~EndOnExit() {
                if (taken) owner.ended_(sessionID, serial, status);
            }
        } end{*this, sessionID, serial, taken};
        RecordingSummaryRunResult result = service_->generateSummary(sessionID, forceRegenerate, now, report);
        end.status = result.status;
        return result;
    }

private:
    std::shared_ptr<RecordingSummaryServicing> service_;
    Started started_;
    Ended ended_;
    std::atomic<std::uint64_t> serials_{0};
};

}  // namespace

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
    if (summaryRunsElsewhere_.contains(sessionID)) {
        setStatusMessage(summaryStatusMessage(RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadySummarizing)));
        tellOperationNotice(OperationNotice::Kind::summarizing, summaryAlreadyRunningTitle,
                            std::string(summaryAlreadyRunningMessage));
        return;
    }
    if (!canSummarize(*recording)) {
        setStatusMessage("要約には文字起こしが必要です");
        return;
    }
    clearOperationNotice(OperationNotice::Kind::summarizing);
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
            // A service that breaks its promise and throws reads as a failed generation.
            const RecordingSummaryRunStatus status =
                outcome.value.value_or(RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
            if (status.skipReason() == RecordingSummarySkipReason::alreadySummarizing) {
                // Refused: the run that holds the recording goes on, and may be shown.
                self.tellOperationNotice(OperationNotice::Kind::summarizing, summaryAlreadyRunningTitle,
                                         std::string(summaryAlreadyRunningMessage));
                if (self.summaryRunsElsewhere_.contains(sessionID)) {
                    self.setStatusMessage(summaryStatusMessage(status));
                    return;
                }
            }
            self.applySummaryOutcome(sessionID, status);
        });
}

void AppModel::applySummaryOutcome(const std::string& sessionID, const RecordingSummaryRunStatus& status) {
    operations_.removeBusy(RecordingOperationKind::summarizing, sessionID);
    const std::string message = summaryStatusMessage(status);
    // A transcript too short to summarise is refused without a sign in the library
    // window unless its entry stays, as a failure's does.
    if (status.kind() == RecordingSummaryRunStatus::Kind::failed ||
        status.skipReason() == RecordingSummarySkipReason::transcriptTooShort) {
        operations_.setFailedStatus(sessionID, RecordingOperationKind::summarizing, message, now());
    } else {
        operations_.removeStatus(sessionID);
    }
    setStatusMessage(message);
    reloadRecordings();
}

void AppModel::applySummaryEvent(const RecordingSummaryEvent& event, const std::string& sessionID) {
    setOperationRow(sessionID, RecordingOperationKind::summarizing, summaryEventRow(event));
}

std::shared_ptr<RecordingSummaryServicing> AppModel::showingSummaryRuns(std::shared_ptr<RecordingSummaryServicing> service) {
    const Delivery deliver = delivery();
    return std::make_shared<ShownSummaryService>(
        std::move(service),
        [deliver](const std::string& sessionID, std::uint64_t serial, const OperationProgressRow& row) {
            deliver([sessionID, serial, row](AppModel& self) { self.showSummaryRunElsewhere(sessionID, serial, row); });
        },
        [deliver](const std::string& sessionID, std::uint64_t serial, const RecordingSummaryRunStatus& status) {
            deliver([sessionID, serial, status](AppModel& self) { self.endSummaryRunElsewhere(sessionID, serial, status); });
        });
}

void AppModel::showSummaryRunElsewhere(const std::string& sessionID, std::uint64_t serial,
                                       const OperationProgressRow& row) {
    // Runs of one service end in the order they began: a later serial is a later run.
    const auto [found, inserted] = summaryRunsElsewhere_.try_emplace(sessionID, serial);
    if (!inserted && found->second > serial) return;
    found->second = serial;
    operations_.insertBusy(RecordingOperationKind::summarizing, sessionID);
    setOperationRow(sessionID, RecordingOperationKind::summarizing, row);
}

void AppModel::endSummaryRunElsewhere(const std::string& sessionID, std::uint64_t serial,
                                      const RecordingSummaryRunStatus& status) {
    const auto found = summaryRunsElsewhere_.find(sessionID);
    if (found == summaryRunsElsewhere_.end() || found->second != serial) return;
    summaryRunsElsewhere_.erase(found);
    applySummaryOutcome(sessionID, status);
}

}  // namespace kestovy
