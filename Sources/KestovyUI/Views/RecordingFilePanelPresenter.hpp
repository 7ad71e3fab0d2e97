#pragma once

#include "KestovyUI/Model/RecordingFilePanelRequests.hpp"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {
class AppModel;
}

namespace kestovy::ui {

// Shows panels without blocking: the completion runs later on the GUI thread with the
// chosen file, or none when the user cancelled. An open panel picks one existing
// file; a save panel asks before replacing a file.
class FilePanels {
public:
    virtual ~FilePanels() = default;
    using Completion = std::function<void(std::optional<std::filesystem::path>)>;
    virtual void present(const FilePanelRequest& request, Completion completion) = 0;
    // Says why a chosen name was refused, before the panel is shown again.
    virtual void refuse(const std::string& message) { (void)message; }
};

// The panels as Qt file dialogs, each its own window (not attached to another).
class QtFilePanels final : public FilePanels {
public:
    // Where every panel opens: the user's Downloads folder, else the home folder.
    static QString startFolder();
    void present(const FilePanelRequest& request, Completion completion) override;
    void refuse(const std::string& message) override;
};

// What the library window's panels hand their choice to.
class FilePanelTarget {
public:
    virtual ~FilePanelTarget() = default;
    virtual void importAudio(const std::filesystem::path& source, RecordingArtifactChannel channel) = 0;
    virtual void exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                                 const std::filesystem::path& destination) = 0;
    virtual void exportProofreadingText(const std::string& sessionID, const std::filesystem::path& destination,
                                        ProofreadingExportFormat format) = 0;
};

// The application model's operations; a model gone by the confirmation is left alone.
class AppModelFilePanelTarget final : public FilePanelTarget {
public:
    explicit AppModelFilePanelTarget(AppModel& model);
    void importAudio(const std::filesystem::path& source, RecordingArtifactChannel channel) override;
    void exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                         const std::filesystem::path& destination) override;
    void exportProofreadingText(const std::string& sessionID, const std::filesystem::path& destination,
                                ProofreadingExportFormat format) override;

private:
    std::weak_ptr<AppModel> model_;
};

// The file panels of the library and the settings window. Each flow shows one panel
// and hands the confirmed file to one operation of the application model; cancelling
// does nothing, and the model reports every outcome in its status line. A model gone
// by the time the user confirms is left alone.
class RecordingFilePanelPresenter {
public:
    // `target` receives the library window's choices (none: those flows do nothing).
    explicit RecordingFilePanelPresenter(FilePanels& panels, FilePanelTarget* target = nullptr);

    static FilePanelRequest importTranscriptionDictionaryRequest();
    static FilePanelRequest exportTranscriptionDictionaryRequest();

    // Merges the chosen JSON file into the dictionary (the interface never replaces it).
    void presentImportTranscriptionDictionary(AppModel& model);
    void presentExportTranscriptionDictionary(AppModel& model);

    // The library window's flows. The audio import makes a new recording whose
    // microphone track is the chosen file. A save name whose extension the channel does
    // not allow is refused and the panel shown again; a bare name gets the first one.
    void presentImportAudio();
    void presentExport(const std::string& sessionID, RecordingArtifactChannel channel);
    void presentExportProofreading(const std::string& sessionID, ProofreadingExportFormat format);

private:
    void presentSave(FilePanelRequest request, std::function<void(const std::filesystem::path&)> confirm);

    FilePanels& panels_;
    FilePanelTarget* target_;
};

}  // namespace kestovy::ui
