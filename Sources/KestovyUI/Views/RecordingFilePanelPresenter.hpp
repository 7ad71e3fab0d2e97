#pragma once

#include "KestovyUI/Model/RecordingFilePanelRequests.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace kestovy {
class AppModel;
}

namespace kestovy::ui {

// Shows one open or save panel and reports the chosen location (none when cancelled)
// on the GUI thread, without blocking the caller. Tests script it.
class FilePanelRunner {
public:
    virtual ~FilePanelRunner() = default;
    using Completion = std::function<void(std::optional<std::filesystem::path>)>;
    virtual void run(const FilePanelRequest& request, Completion completion) = 0;
    // Says why a chosen name was refused before the panel is shown again.
    virtual void refuse(const std::string& message) = 0;
};

// The runner of the application: QFileDialog as its own window (not a sheet), with
// the request's title, button text, suggested name, filters and, for save panels, the
// first allowed extension as the default suffix and the overwrite confirmation.
class QtFilePanelRunner final : public FilePanelRunner {
public:
    explicit QtFilePanelRunner(QWidget* parent = nullptr) : parent_(parent) {}
    void run(const FilePanelRequest& request, Completion completion) override;
    void refuse(const std::string& message) override;

private:
    QWidget* parent_;
};

// What the panels hand their choice to.
class FilePanelTarget {
public:
    virtual ~FilePanelTarget() = default;
    virtual void importAudio(const std::filesystem::path& source, RecordingArtifactChannel channel) = 0;
    virtual void exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                                 const std::filesystem::path& destination) = 0;
    virtual void exportProofreadingText(const std::string& sessionID, const std::filesystem::path& destination,
                                        ProofreadingExportFormat format) = 0;
};

class AppModelFilePanelTarget final : public FilePanelTarget {
public:
    explicit AppModelFilePanelTarget(AppModel& model) : model_(model) {}
    void importAudio(const std::filesystem::path& source, RecordingArtifactChannel channel) override;
    void exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                         const std::filesystem::path& destination) override;
    void exportProofreadingText(const std::string& sessionID, const std::filesystem::path& destination,
                                ProofreadingExportFormat format) override;

private:
    AppModel& model_;
};

// The library window's panels: importing audio as a new recording (microphone
// channel), exporting one channel, exporting the proofread text. Each hands the
// location to the target on confirmation and does nothing on cancel. A save name
// whose extension the channel does not allow is refused and the panel shown again;
// a bare name gets the first allowed extension.
class RecordingFilePanelPresenter {
public:
    RecordingFilePanelPresenter(FilePanelRunner& runner, FilePanelTarget& target) : runner_(runner), target_(target) {}

    void presentImportAudio();
    void presentExport(const std::string& sessionID, RecordingArtifactChannel channel);
    void presentExportProofreading(const std::string& sessionID, ProofreadingExportFormat format);

private:
    void presentSave(FilePanelRequest request, std::function<void(const std::filesystem::path&)> confirm);

    FilePanelRunner& runner_;
    FilePanelTarget& target_;
};

}  // namespace kestovy::ui
