// Proofreading of a recording's transcript through the provider chosen in the
// proofreading settings.
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyUI/Model/OperationProgressRows.hpp"

#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyProofreading/RecordingProofreadingService.hpp"

namespace kestovy {
namespace {

// Empty result: the proofreading service stores its own output, and the completion only needs to
// know whether it succeeded.
struct Done {};

}  // namespace

bool AppModel::canProofread(const Recording& recording) const {
    // A missing settings model counts as not configured.
    const bool configured = proofreadingSettingsModel_ && proofreadingSettingsModel_->isProofreadingConfigured();
    if (isCaptureActive() || hasOtherOperation(recording.sessionID) || !configured ||
        !recording.artifacts.transcript) {
        return false;
    }
    // Only a transcribed or summarized recording has a transcript to proofread in this state.
    return recording.status == RecordingStatus::transcribed || recording.status == RecordingStatus::summarized;
}

void AppModel::proofreadSelectedRecording() {
    if (selectedSessionID_) {
        proofreadRecording(*selectedSessionID_);
    }
}

void AppModel::proofreadRecording(const std::string& sessionID) {
    const Recording* recording = findRecording(sessionID);
    if (recording == nullptr) {
        return;
    }
    if (!canProofread(*recording)) {
        const bool configured = proofreadingSettingsModel_ && proofreadingSettingsModel_->isProofreadingConfigured();
        setStatusMessage(configured ? "文字起こしが必要です" : "AI校正の設定が未完了です");
        return;
    }
    // The session is marked busy and given its request row before the task starts, so another
    // operation finds it taken.
    operations_.insertBusy(RecordingOperationKind::proofreading, sessionID);
    setStatusMessage("AI校正中");
    setOperationRow(sessionID, RecordingOperationKind::proofreading, proofreadingRequestRow());

    // The run number goes to both the event relay and endOperationRun, tying this run's events and
    // its end together.
    const std::uint64_t run = beginOperationRun(sessionID);
    const auto events = makeRelay<ProofreadingEvent>(
        sessionID, run,
        [sessionID](AppModel& self, const ProofreadingEvent& event) { self.applyProofreadingEvent(event, sessionID); });
    // No profile identifier: the service uses the one selected in the settings.
    runTask<Done>(
        [service = proofreadingService(), sessionID, events](std::stop_token stop) {
            // The relay is closed whenever the task leaves, whether by return or by throw.
            const LatestValueRelay<ProofreadingEvent, AppModel>::CloseOnExit closeEvents(events);
            service->proofreadSession(
                sessionID, std::nullopt, [events](const ProofreadingEvent& event) { events->send(event); }, stop);
            return Done{};
        },
        [sessionID, run](AppModel& self, Outcome<Done> outcome) {
            // The run ends before the busy mark is removed, success or failure alike.
            self.endOperationRun(sessionID, run);
            self.operations_.removeBusy(RecordingOperationKind::proofreading, sessionID);
            if (outcome.value) {
                self.operations_.removeStatus(sessionID);
                self.setStatusMessage("AI校正を保存しました");
            } else {
                const std::string message = RecordingOperationBookkeeping::failureDescription(outcome.error);
                self.operations_.setFailedStatus(sessionID, RecordingOperationKind::proofreading, message, self.now());
                self.setStatusMessage(message);
            }
            // The preview is reloaded in either case, so it shows what the store now holds.
            self.loadSelectedContentPreview();
        });
}

void AppModel::applyProofreadingEvent(const ProofreadingEvent& event, const std::string& sessionID) {
    setOperationRow(sessionID, RecordingOperationKind::proofreading, proofreadingEventRow(event));
}

}  // namespace kestovy
