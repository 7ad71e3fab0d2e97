// Speaker diarization of a recording's transcript, with the model installed on first
// use, and the model's state and deletion for the settings panes.
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyUI/Model/OperationProgressRows.hpp"

#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"
#include "KestovyUI/Model/DiarizationModelAssets.hpp"

#include <cstdint>
#include <utility>

namespace kestovy {
namespace {

// Runs speaker diarization for one recording on a background task. installedModel first returns a
// verified model folder or installs one, and the diarization runner then gets that folder along
// with the store. Rows posted through postRow are applied only while the session's run number is
// still current. Download reports and diarization events reach the model through two relays keyed
// by session and run. The completion handler ends the run, clears the busy mark, and then either
// reloads recordings or records the failure. The settings functions read the model's state, delete
// it, or report its version.
struct Done {};

// Holds the latest received/total pair from the install callback; the downloads relay turns it
// into diarizationDownloadRow.
struct DownloadReport {
    std::int64_t received = 0;
    std::int64_t total = 0;
};

using RowPoster = std::function<void(OperationProgressRow)>;

// The installed model's folder: the verified installation, else a new one. An
// installation that fails verification is reported and replaced; that failure itself
// is not shown. Download reports stop at the install's end, whatever thread sends them.
std::filesystem::path installedModel(DiarizationModelAssets& assets, const RowPoster& postRow,
                                     const std::shared_ptr<LatestValueRelay<DownloadReport, AppModel>>& downloads,
                                     std::stop_token stop) {
    // The guard closes the relay on every exit path, including a throwing install, so it is closed
    // before diarization starts.
    const LatestValueRelay<DownloadReport, AppModel>::CloseOnExit closeDownloads(downloads);
    bool failedVerification = false;
    try {
        if (auto directory = assets.verifiedInstalledDirectory()) {
            return *directory;
        }
    } catch (...) {
        // Any exception from verification counts as a broken installation and is swallowed; the
        // code falls through to a fresh install.
        failedVerification = true;
    }
    if (failedVerification) {
        // The row is posted outside the try, so a throwing postRow is not swallowed as a
        // verification failure.
        postRow(diarizationReverificationRow());
    }
    postRow(diarizationDownloadStartRow());
    // Exceptions from install are not caught here and leave the task body; the stop token lets
    // cancellation reach the download.
    return assets.install(
        [downloads](std::int64_t received, std::int64_t total) { downloads->send({received, total}); }, stop);
}

}  // namespace

bool AppModel::recordingHasMicAndSpeaker(const Recording& recording) {
    const RecordingArtifacts& a = recording.artifacts;
    // Needs a speaker track plus either mic track, raw or cleaned: speaker and clean mic only
    // gives true, and mic alone gives false.
    return a.speakerAudioPath && (a.micAudioPath || a.micCleanAudioPath);
}

bool AppModel::isDiarizationModelSourceConfigured() const { return diarizationModelAssets()->isConfigured(); }

bool AppModel::canDiarize(const Recording& recording) const {
    // Refuses during capture, while another operation holds the session, or when there is no
    // transcript yet.
    if (isCaptureActive() || hasOtherOperation(recording.sessionID) || !recording.artifacts.transcript) {
        return false;
    }
    return recording.status == RecordingStatus::transcribed || recording.status == RecordingStatus::summarized;
}

void AppModel::diarizeRecording(const std::string& sessionID, DiarizationOptions options) {
    const Recording* recording = findRecording(sessionID);
    if (recording == nullptr) {
        return;
    }
    // The same transcript message is shown for every refusal, including capture or a concurrent
    // operation.
    if (!canDiarize(*recording)) {
        setStatusMessage("話者分離には文字起こしが必要です");
        return;
    }
    // Every outcome branch in the completion handler removes this busy mark.
    operations_.insertBusy(RecordingOperationKind::diarizing, sessionID);
    setStatusMessage("話者分離中");
    setOperationRow(sessionID, RecordingOperationKind::diarizing, diarizationRequestRow());

    const std::uint64_t run = beginOperationRun(sessionID);
    // Rows are delivered to the model as closures and dropped once this run is no longer current
    // for the session.
    RowPoster postRow = [deliver = delivery(), sessionID, run](OperationProgressRow row) {
        deliver([sessionID, run, row = std::move(row)](AppModel& self) {
            if (self.isCurrentOperationRun(sessionID, run)) {
                self.setOperationRow(sessionID, RecordingOperationKind::diarizing, row);
            }
        });
    };
    const auto downloads =
        makeRelay<DownloadReport>(sessionID, run, [sessionID](AppModel& self, const DownloadReport& report) {
            self.setOperationRow(sessionID, RecordingOperationKind::diarizing,
                                 diarizationDownloadRow(report.received, report.total));
        });
    const auto events = makeRelay<DiarizationEvent>(
        sessionID, run,
        [sessionID](AppModel& self, const DiarizationEvent& event) { self.applyDiarizationEvent(event, sessionID); });

    // An injected diarize_ runner takes precedence; otherwise each run builds a fresh
    // RecordingDiarizationService.
    DiarizationRunner diarize = diarize_;
    if (!diarize) {
        diarize = [](const std::shared_ptr<RecordingStore>& store, const std::filesystem::path& modelsDirectory,
                     const std::string& modelVersion, const std::string& id, const DiarizationOptions& runOptions,
                     const std::function<void(const DiarizationEvent&)>& handler) {
            return RecordingDiarizationService(store, modelsDirectory, modelVersion).diarizeSession(id, runOptions, handler);
        };
    }
    // The installation holds no store operation; the service takes "transcribing" for its run.
    runTask<Done>(
        [assets = diarizationModelAssets(), diarize = std::move(diarize), store = store_, sessionID, options,
         postRow = std::move(postRow), downloads, events](std::stop_token stop) {
            // Installation must finish before diarization, because diarize needs the folder and
            // its version; the stop token reaches only the install.
            const std::filesystem::path directory = installedModel(*assets, postRow, downloads, stop);
            const LatestValueRelay<DiarizationEvent, AppModel>::CloseOnExit closeEvents(events);
            diarize(store, directory, assets->version(), sessionID, options,
                    [events](const DiarizationEvent& event) { events->send(event); });
            return Done{};
        },
        [sessionID, run](AppModel& self, Outcome<Done> outcome) {
            // The run ends before the busy mark is cleared, so rows that arrive later for this run
            // are filtered by postRow.
            self.endOperationRun(sessionID, run);
            self.operations_.removeBusy(RecordingOperationKind::diarizing, sessionID);
            if (outcome.value) {
                self.operations_.removeStatus(sessionID);
                self.setStatusMessage("話者分離を保存しました");
                // The preview reloads only after the recording list has been refreshed.
                self.reloadRecordings([](AppModel& model) { model.loadSelectedContentPreview(); });
                return;
            }
            const std::string message = RecordingOperationBookkeeping::failureDescription(outcome.error);
            // The failure is stored with a timestamp and also shown as the status message.
            self.operations_.setFailedStatus(sessionID, RecordingOperationKind::diarizing, message, self.now());
            self.setStatusMessage(message);
            self.loadSelectedContentPreview();
        });
}

void AppModel::applyDiarizationEvent(const DiarizationEvent& event, const std::string& sessionID) {
    setOperationRow(sessionID, RecordingOperationKind::diarizing, diarizationEventRow(event));
}

// MARK: The model for the settings panes

void AppModel::diarizationModelState(std::function<void(ModelAssetState)> done) {
    // Reads the state off the model thread; any failure reaches done as ModelAssetNotInstalled.
    runTask<ModelAssetState>([assets = diarizationModelAssets()](std::stop_token) { return assets->state(); },
                             [done = std::move(done)](AppModel&, Outcome<ModelAssetState> outcome) {
                                 if (!done) {
                                     return;
                                 }
                                 if (outcome.value) {
                                     done(std::move(*outcome.value));
                                 } else {
                                     done(ModelAssetNotInstalled{});
                                 }
                             });
}

void AppModel::deleteDiarizationModel(std::function<void()> done) {
    runTask<Done>(
        [assets = diarizationModelAssets()](std::stop_token) {
            assets->deleteAsset();
            return Done{};
        },
        [done = std::move(done)](AppModel& self, Outcome<Done> outcome) {
            // A status message is shown for both success and failure, and done is called either
            // way.
            self.setStatusMessage(outcome.value ? "話者分離モデルを削除しました"
                                                : RecordingOperationBookkeeping::failureDescription(outcome.error));
            if (done) {
                done();
            }
        });
}

// This is the same version string each diarization run passes to the runner.
std::string AppModel::diarizationModelVersion() const { return diarizationModelAssets()->version(); }

}  // namespace kestovy
