/*
 * Builds the library window's inputs from the application model and implements the window's
 * actions over that same model. libraryWindowInputs reads every getter in one pass. The model's
 * selection decides which per-recording `can…` flags are set, and a function present in
 * LibraryRecordingOperations overrides the model's own answer. AppModelLibraryWindowActions
 * forwards each action to the model. For transcription, summary, proofreading, diarization, the
 * diarization model state and the memory test, a set operation is called instead of the model.
 * Titles, reveal, reload, recording, selection and deletion always go to the model.
 */
#include "KestovyUI/Model/LibraryWindowInputs.hpp"

#include "KestovyUI/Model/AppModel.hpp"

namespace kestovy {

LibraryWindowInputs libraryWindowInputs(const AppModel& model, const LibraryRecordingOperations& operations) {
    LibraryWindowInputs in;
    in.recordings = model.sharedRecordings();
    // A zero reload count means no listing has finished yet. An empty list then reads as not yet
    // listed rather than an empty library.
    in.isListed = model.libraryReloadCount() > 0;
    in.diagnosticsCount = model.diagnostics().size();
    in.selectedSessionID = model.selectedSessionID();
    // A new shared const map is built for each snapshot, so later status changes in the model
    // never reach an earlier snapshot.
    in.operationStatuses = std::make_shared<const std::map<std::string, RecordingOperationStatus>>(model.operationStatuses());
    // Positional aggregate initialisation: the values must follow the declaration order of
    // CommandBarInputs' members and of its nested permission part.
    in.commandBar = {model.isRecording(),      model.isStartingRecording(), model.isStoppingRecording(),
                     model.isImportingAudio(), model.canStartRecording(),   model.canImportAudio(),
                     {model.isRequestingPermissions(), model.selectedRecordingSource(), model.permissionSnapshot()}};
    // These permission values are read again for the top-level fields; both copies come from the
    // same moment because nothing runs between the reads.
    in.selectedSource = model.selectedRecordingSource();
    in.hasBlockingPermissionIssue = model.hasBlockingPermissionIssue();
    in.permissionSnapshot = model.permissionSnapshot();
    in.isRequestingPermissions = model.isRequestingPermissions();
    in.transcriptionUnavailableMessage = model.speechTranscriptionUnavailableMessage();
    in.importFailure = model.audioImportFailure();
    in.operationNotice = model.operationNotice();

    // libraryDetailInputs fills the pane first; the four capability flags below then replace its
    // values only when a recording is selected, and with no selection they stay as it set them.
    in.detail = libraryDetailInputs(model);
    if (const Recording* selected = model.selectedRecording()) {
        // An operation not given is the model's own; both see the whole record.
        const Recording& recording = *selected;
        in.detail.canTranscribe =
            operations.canTranscribe ? operations.canTranscribe(recording) : model.canTranscribe(recording);
        in.detail.canSummarize =
            operations.canSummarize ? operations.canSummarize(recording) : model.canSummarize(recording);
        in.detail.canProofread =
            operations.canProofread ? operations.canProofread(recording) : model.canProofread(recording);
        in.detail.canDiarize = operations.canDiarize ? operations.canDiarize(recording) : model.canDiarize(recording);
    }
    return in;
}

AppModelLibraryWindowActions::AppModelLibraryWindowActions(AppModel& model, LibraryRecordingOperations operations,
                                                           std::function<void()> requestPermissions)
    : model_(model), operations_(std::move(operations)), requestPermissions_(std::move(requestPermissions)) {}

void AppModelLibraryWindowActions::reload() { model_.reload(); }
void AppModelLibraryWindowActions::startRecording() { model_.startRecording(); }
void AppModelLibraryWindowActions::stopRecording() { model_.stopRecording(); }
void AppModelLibraryWindowActions::selectRecordingSource(RecordingSource source) { model_.selectRecordingSource(source); }
void AppModelLibraryWindowActions::selectRecording(const std::string& sessionID) { model_.selectRecording(sessionID); }
void AppModelLibraryWindowActions::deleteRecording(const std::string& sessionID) { model_.deleteRecording(sessionID); }

// With a host callback set, the request is left entirely to it (for instance a delayed,
// deduplicated flow); the model is asked only when none was given.
void AppModelLibraryWindowActions::requestPermissions() {
    if (requestPermissions_) {
        requestPermissions_();
    } else {
        model_.requestRequiredPermissions();
    }
}

void AppModelLibraryWindowActions::transcribeRecording(const std::string& sessionID) {
    if (operations_.transcribe) {
        operations_.transcribe(sessionID);
    } else {
        model_.transcribeRecording(sessionID);
    }
}
void AppModelLibraryWindowActions::summarizeRecording(const std::string& sessionID) {
    if (operations_.summarize) {
        operations_.summarize(sessionID);
    } else {
        model_.summarizeRecording(sessionID);
    }
}
void AppModelLibraryWindowActions::proofreadRecording(const std::string& sessionID) {
    if (operations_.proofread) {
        operations_.proofread(sessionID);
    } else {
        model_.proofreadRecording(sessionID);
    }
}
// The scripted operation takes the bare flag, while the model's path wraps it in
// DiarizationOptions.
void AppModelLibraryWindowActions::diarizeRecording(const std::string& sessionID, bool micIsSelfOnly) {
    if (operations_.diarize) {
        operations_.diarize(sessionID, micIsSelfOnly);
    } else {
        model_.diarizeRecording(sessionID, DiarizationOptions{micIsSelfOnly});
    }
}
void AppModelLibraryWindowActions::setRecordingCustomTitle(const std::string& sessionID,
                                                           const std::optional<std::string>& title) {
    // Custom titles and reveal have no member in LibraryRecordingOperations, so they always reach
    // the model.
    model_.setRecordingCustomTitle(sessionID, title);
}
void AppModelLibraryWindowActions::revealRecording(const std::string& sessionID,
                                                   std::function<void(const RevealFailure&)> failed) {
    model_.revealRecording(sessionID, std::move(failed));
}

void AppModelLibraryWindowActions::diarizationModelState(std::function<void(ModelAssetState)> done) {
    if (operations_.diarizationModelState) {
        operations_.diarizationModelState(std::move(done));
    } else {
        model_.diarizationModelState(std::move(done));
    }
}

// A scripted memory test replaces the model's, which lets tests choose the low-memory branch of
// the diarization UI.
bool AppModelLibraryWindowActions::isLowMemoryMachine() const {
    return operations_.isLowMemoryMachine ? operations_.isLowMemoryMachine() : model_.isLowMemoryMachine();
}

bool AppModelLibraryWindowActions::isDiarizationModelSourceConfigured() const {
    // Always the model's answer, overriding the interface's default of true.
    return model_.isDiarizationModelSourceConfigured();
}

}  // namespace kestovy
