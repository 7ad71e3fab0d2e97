#include "KestovyUI/Model/LibraryWindowInputs.hpp"

#include "KestovyUI/Model/AppModel.hpp"

#include <unistd.h>

namespace kestovy {

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

LibraryWindowInputs libraryWindowInputs(const AppModel& model, const LibraryRecordingOperations& operations) {
    LibraryWindowInputs in;
    in.recordings = std::make_shared<const std::vector<Recording>>(model.recordings());
    in.diagnosticsCount = model.diagnostics().size();
    in.selectedSessionID = model.selectedSessionID();
    in.operationStatuses = std::make_shared<const std::map<std::string, RecordingOperationStatus>>(model.operationStatuses());
    in.commandBar = {model.isRecording(),      model.isStartingRecording(), model.isStoppingRecording(),
                     model.isImportingAudio(), model.canStartRecording(),   model.canImportAudio()};
    in.selectedSource = model.selectedRecordingSource();
    in.hasBlockingPermissionIssue = model.hasBlockingPermissionIssue();
    in.permissionSnapshot = model.permissionSnapshot();
    in.isRequestingPermissions = model.isRequestingPermissions();
    in.transcriptionUnavailableMessage = model.speechTranscriptionUnavailableMessage();

    in.detail = libraryDetailInputs(model);
    if (const std::optional<Recording>& selected = in.detail.recording) {
        const auto test = [&](const std::function<bool(const Recording&)>& can) { return can && can(*selected); };
        in.detail.canTranscribe = test(operations.canTranscribe);
        in.detail.canSummarize = test(operations.canSummarize);
        in.detail.canProofread = test(operations.canProofread);
        in.detail.canDiarize = test(operations.canDiarize);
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

void AppModelLibraryWindowActions::requestPermissions() {
    if (requestPermissions_) {
        requestPermissions_();
    } else {
        model_.requestRequiredPermissions();
    }
}

void AppModelLibraryWindowActions::transcribeRecording(const std::string& sessionID) {
    if (operations_.transcribe) operations_.transcribe(sessionID);
}
void AppModelLibraryWindowActions::summarizeRecording(const std::string& sessionID) {
    if (operations_.summarize) operations_.summarize(sessionID);
}
void AppModelLibraryWindowActions::proofreadRecording(const std::string& sessionID) {
    if (operations_.proofread) operations_.proofread(sessionID);
}
void AppModelLibraryWindowActions::diarizeRecording(const std::string& sessionID, bool micIsSelfOnly) {
    if (operations_.diarize) operations_.diarize(sessionID, micIsSelfOnly);
}
void AppModelLibraryWindowActions::setRecordingCustomTitle(const std::string& sessionID,
                                                           const std::optional<std::string>& title) {
    model_.setRecordingCustomTitle(sessionID, title);
}
void AppModelLibraryWindowActions::revealRecording(const std::string& sessionID) { model_.revealRecording(sessionID); }

void AppModelLibraryWindowActions::diarizationModelState(std::function<void(ModelAssetState)> done) {
    if (operations_.diarizationModelState) {
        operations_.diarizationModelState(std::move(done));
    } else {
        done(ModelAssetNotInstalled{});
    }
}

bool AppModelLibraryWindowActions::isLowMemoryMachine() const {
    return operations_.isLowMemoryMachine ? operations_.isLowMemoryMachine() : isLowMemory(physicalMemoryBytes());
}

}  // namespace kestovy
