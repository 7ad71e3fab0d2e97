#pragma once

#include "KestovyCore/RecordingList.hpp"
#include "KestovyPlatform/AppPermission.hpp"
#include "KestovyUI/Model/AudioImportFailure.hpp"
#include "KestovyUI/Model/LibraryDetailViewState.hpp"
#include "KestovyUI/Model/LibraryWindowState.hpp"
#include "KestovyUI/Model/OperationNotice.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

class AppModel;

// Everything the library window shows of the application model at one moment. The
// lists are shared values nobody changes, so a paint between a change of the model and
// its notification never reads a list that changed under it; the records are the
// model's own list, never copied.
struct LibraryWindowInputs {
    std::shared_ptr<const RecordingList> recordings = std::make_shared<const RecordingList>();
    // False until the model's first listing ends: no rows yet does not mean an empty library.
    bool isListed = true;
    std::size_t diagnosticsCount = 0;
    std::optional<std::string> selectedSessionID;
    std::shared_ptr<const std::map<std::string, RecordingOperationStatus>> operationStatuses =
        std::make_shared<const std::map<std::string, RecordingOperationStatus>>();
    CommandBarInputs commandBar;
    RecordingSource selectedSource = RecordingSource::microphone;
    bool hasBlockingPermissionIssue = false;
    AppPermissionSnapshot permissionSnapshot;
    bool isRequestingPermissions = false;
    std::optional<std::string> transcriptionUnavailableMessage;  // shown as a banner when present
    std::optional<AudioImportFailure> importFailure;             // shown until closed or the next import
    std::optional<OperationNotice> operationNotice;              // shown until closed or the same work again
    // The detail pane's inputs; `detail.recording` is the selected recording.
    LibraryDetailInputs detail;
};

// What the library window asks of the application model. Each call returns at once;
// outcomes come back through the model's published state.
class LibraryWindowActions {
public:
    virtual ~LibraryWindowActions() = default;

    virtual void reload() = 0;
    virtual void startRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void selectRecordingSource(RecordingSource source) = 0;
    virtual void selectRecording(const std::string& sessionID) = 0;
    virtual void deleteRecording(const std::string& sessionID) = 0;
    virtual void requestPermissions() = 0;

    virtual void transcribeRecording(const std::string& sessionID) = 0;
    virtual void summarizeRecording(const std::string& sessionID) = 0;
    virtual void proofreadRecording(const std::string& sessionID) = 0;
    virtual void diarizeRecording(const std::string& sessionID, bool micIsSelfOnly) = 0;
    virtual void setRecordingCustomTitle(const std::string& sessionID, const std::optional<std::string>& title) = 0;
    // `failed` runs on the main executor when nothing could be shown.
    virtual void revealRecording(const std::string& sessionID, std::function<void(const RevealFailure&)> failed) = 0;
    // The diarization model's state; `done` runs on the main executor.
    virtual void diarizationModelState(std::function<void(ModelAssetState)> done) = 0;
    virtual bool isLowMemoryMachine() const = 0;
    // Whether the diarization model could be downloaded at all.
    virtual bool isDiarizationModelSourceConfigured() const { return true; }
};

// Stand-ins for the application model's own transcription, summary, proofreading and
// diarization operations and tests and its memory test, for hosts and tests that script
// them. A member left absent is the model's own.
struct LibraryRecordingOperations {
    std::function<bool(const Recording&)> canTranscribe, canSummarize, canProofread, canDiarize;
    std::function<void(const std::string&)> transcribe, summarize, proofread;
    std::function<void(const std::string&, bool micIsSelfOnly)> diarize;
    std::function<void(std::function<void(ModelAssetState)>)> diarizationModelState;
    std::function<bool()> isLowMemoryMachine;
};

// The window's inputs read from the model's getters now.
LibraryWindowInputs libraryWindowInputs(const AppModel& model, const LibraryRecordingOperations& operations);

// The actions over the application model. The permission action is the host's (the
// presenter's delayed request); without one the model is asked directly.
class AppModelLibraryWindowActions final : public LibraryWindowActions {
public:
    AppModelLibraryWindowActions(AppModel& model, LibraryRecordingOperations operations,
                                 std::function<void()> requestPermissions = {});

    void reload() override;
    void startRecording() override;
    void stopRecording() override;
    void selectRecordingSource(RecordingSource source) override;
    void selectRecording(const std::string& sessionID) override;
    void deleteRecording(const std::string& sessionID) override;
    void requestPermissions() override;
    void transcribeRecording(const std::string& sessionID) override;
    void summarizeRecording(const std::string& sessionID) override;
    void proofreadRecording(const std::string& sessionID) override;
    void diarizeRecording(const std::string& sessionID, bool micIsSelfOnly) override;
    void setRecordingCustomTitle(const std::string& sessionID, const std::optional<std::string>& title) override;
    void revealRecording(const std::string& sessionID, std::function<void(const RevealFailure&)> failed) override;
    void diarizationModelState(std::function<void(ModelAssetState)> done) override;
    bool isLowMemoryMachine() const override;
    bool isDiarizationModelSourceConfigured() const override;

    const LibraryRecordingOperations& operations() const { return operations_; }

private:
    AppModel& model_;
    LibraryRecordingOperations operations_;
    std::function<void()> requestPermissions_;
};

}  // namespace kestovy
