#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {
class AppModel;
}

namespace kestovy::ui {

// One file type a panel offers: its name and file name extension ("JSON", "json").
struct FilePanelType {
    std::string name;
    std::string suffix;
    friend bool operator==(const FilePanelType&, const FilePanelType&) = default;
};

// What one open or save panel asks of the user.
struct FilePanelRequest {
    enum class Kind { open, save };
    Kind kind = Kind::open;
    std::string title;
    std::string prompt;         // the confirming button
    std::string suggestedName;  // save panels
    std::vector<FilePanelType> types;
    // The suffix a save panel adds to a name typed without one.
    std::string defaultSuffix;
    bool allowsFolderCreation = false;
    friend bool operator==(const FilePanelRequest&, const FilePanelRequest&) = default;
};

// Shows panels without blocking: the completion runs later on the GUI thread with the
// chosen file, or none when the user cancelled. An open panel picks one existing
// file; a save panel asks before replacing a file.
class FilePanels {
public:
    virtual ~FilePanels() = default;
    using Completion = std::function<void(std::optional<std::filesystem::path>)>;
    virtual void present(const FilePanelRequest& request, Completion completion) = 0;
};

// The panels as Qt file dialogs, each its own window (not attached to another).
class QtFilePanels final : public FilePanels {
public:
    void present(const FilePanelRequest& request, Completion completion) override;
};

// The file panels of the library and the settings window. Each flow shows one panel
// and hands the confirmed file to one operation of the application model; cancelling
// does nothing, and the model reports every outcome in its status line. A model gone
// by the time the user confirms is left alone.
class RecordingFilePanelPresenter {
public:
    explicit RecordingFilePanelPresenter(FilePanels& panels);

    static FilePanelRequest importTranscriptionDictionaryRequest();
    static FilePanelRequest exportTranscriptionDictionaryRequest();

    // Merges the chosen JSON file into the dictionary (the interface never replaces it).
    void presentImportTranscriptionDictionary(AppModel& model);
    void presentExportTranscriptionDictionary(AppModel& model);

private:
    FilePanels& panels_;
};

}  // namespace kestovy::ui
