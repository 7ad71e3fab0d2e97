#pragma once

#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyUI/Model/ProofreadingExport.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// A file type a panel allows: its name and its extensions, first one preferred.
struct FilePanelFileType {
    std::string name;
    std::vector<std::string> extensions;
    friend bool operator==(const FilePanelFileType&, const FilePanelFileType&) = default;
};

// One open or save panel, as the flows configure it.
struct FilePanelRequest {
    enum class Kind { open, save };
    Kind kind = Kind::open;
    std::string title;
    std::string prompt;
    std::optional<std::string> suggestedName;  // save panels
    std::vector<FilePanelFileType> allowedTypes;
    bool canCreateDirectories = false;
    friend bool operator==(const FilePanelRequest&, const FilePanelRequest&) = default;
};

// "<session>-<channel>.m4a" for audio channels, ".txt" for text channels.
std::string defaultExportFileName(std::string_view sessionID, RecordingArtifactChannel channel);
// m4a then wav for the three tracks, m4a for the mix, plain text for the rest.
std::vector<FilePanelFileType> exportContentTypes(RecordingArtifactChannel channel);

FilePanelRequest importAudioPanelRequest();
FilePanelRequest exportPanelRequest(std::string_view sessionID, RecordingArtifactChannel channel);
FilePanelRequest exportProofreadingPanelRequest(std::string_view sessionID, ProofreadingExportFormat format);

// What becomes of a name chosen in a save panel, so a file's name never disagrees with
// its content: a bare name gets the first allowed extension; an allowed one (letter
// case ignored) stays; any other is refused and the panel asked again.
struct SaveNameVerdict {
    std::optional<std::filesystem::path> path;  // none: ask again
    friend bool operator==(const SaveNameVerdict&, const SaveNameVerdict&) = default;
};
SaveNameVerdict resolveSaveName(const std::filesystem::path& chosen, const std::vector<FilePanelFileType>& allowed);

// The message shown before asking again.
std::string saveExtensionRefusedMessage(const std::vector<FilePanelFileType>& allowed);

}  // namespace kestovy
