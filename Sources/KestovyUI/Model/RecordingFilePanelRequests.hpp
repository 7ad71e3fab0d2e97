#pragma once

#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyUI/Model/ProofreadingExport.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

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

// "<session>-<channel>.m4a" for audio channels, ".txt" for text channels.
std::string defaultExportFileName(std::string_view sessionID, RecordingArtifactChannel channel);
// m4a then wav for the three tracks, m4a for the mix, plain text for the rest.
std::vector<FilePanelType> exportContentTypes(RecordingArtifactChannel channel);

// The library window's panels: an audio file to import, a channel's export, the
// proofread text's export.
FilePanelRequest importAudioPanelRequest();
FilePanelRequest exportPanelRequest(std::string_view sessionID, RecordingArtifactChannel channel);
FilePanelRequest exportProofreadingPanelRequest(std::string_view sessionID, ProofreadingExportFormat format);

// What becomes of a name chosen in a save panel, so a file's name never disagrees with
// its content: a bare name gets the first allowed extension; an allowed one (letter
// case ignored) stays; any other gives none, and the panel is shown again.
std::optional<std::filesystem::path> resolveSaveName(const std::filesystem::path& chosen,
                                                     const std::vector<FilePanelType>& allowed);

// Said before the panel is shown again.
std::string saveExtensionRefusedMessage(const std::vector<FilePanelType>& allowed);

}  // namespace kestovy
