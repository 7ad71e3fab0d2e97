#include "KestovyUI/Model/RecordingFilePanelRequests.hpp"

#include "KestovyCore/RawValueEnum.hpp"

#include <algorithm>
#include <cctype>

namespace kestovy {
namespace {

bool isAudio(RecordingArtifactChannel channel) {
    return channel == RecordingArtifactChannel::mic || channel == RecordingArtifactChannel::speaker
           || channel == RecordingArtifactChannel::micClean || channel == RecordingArtifactChannel::playbackMix;
}

const FilePanelFileType m4a{"MPEG-4 Audio", {"m4a"}};
const FilePanelFileType wav{"WAVE Audio", {"wav"}};
const FilePanelFileType plainText{"Plain Text", {"txt", "text"}};
const FilePanelFileType json{"JSON", {"json"}};

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string defaultExportFileName(std::string_view sessionID, RecordingArtifactChannel channel) {
    return std::string(sessionID) + "-" + std::string(enumRawValue(channel)) + (isAudio(channel) ? ".m4a" : ".txt");
}

std::vector<FilePanelFileType> exportContentTypes(RecordingArtifactChannel channel) {
    if (channel == RecordingArtifactChannel::playbackMix) return {m4a};
    if (isAudio(channel)) return {m4a, wav};
    return {plainText};
}

FilePanelRequest importAudioPanelRequest() {
    return {FilePanelRequest::Kind::open, "音声を読み込む", "読み込む", std::nullopt, {wav}, false};
}

FilePanelRequest exportPanelRequest(std::string_view sessionID, RecordingArtifactChannel channel) {
    return {FilePanelRequest::Kind::save, "録音を書き出す", "書き出す", defaultExportFileName(sessionID, channel),
            exportContentTypes(channel), true};
}

FilePanelRequest exportProofreadingPanelRequest(std::string_view sessionID, ProofreadingExportFormat format) {
    return {FilePanelRequest::Kind::save, "AI校正を書き出す", "書き出す", defaultFileName(format, sessionID),
            {format == ProofreadingExportFormat::json ? json : plainText}, true};
}

SaveNameVerdict resolveSaveName(const std::filesystem::path& chosen, const std::vector<FilePanelFileType>& allowed) {
    if (allowed.empty() || allowed.front().extensions.empty()) return {chosen};
    const std::string name = chosen.filename().string();
    const std::string extension = chosen.extension().string();
    // ".profile" alone is a bare name with a leading dot, not an extension.
    if (extension.empty() || extension == name) {
        std::filesystem::path path = chosen;
        path += "." + allowed.front().extensions.front();
        return {path};
    }
    const std::string given = lowered(extension.substr(1));
    for (const FilePanelFileType& type : allowed) {
        for (const std::string& allowedExtension : type.extensions) {
            if (given == allowedExtension) return {chosen};
        }
    }
    return {std::nullopt};
}

std::string saveExtensionRefusedMessage(const std::vector<FilePanelFileType>& allowed) {
    std::string list;
    for (const FilePanelFileType& type : allowed) {
        for (const std::string& extension : type.extensions) {
            if (!list.empty()) list += "、";
            list += "." + extension;
        }
    }
    return "この形式では保存できません。拡張子は " + list + " にしてください。";
}

}  // namespace kestovy
