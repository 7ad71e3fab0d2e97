/*
 * Builds the open and save panel requests of the library window and checks what the user types in
 * a save panel. A channel decides the suggested name and the allowed types. `savePanel` makes the
 * first allowed type the default suffix, and `resolveSaveName` also falls back to that first type.
 * So a bare name typed into a panel and a bare name resolved here both end with the same
 * extension. A refused name gets its message from `saveExtensionRefusedMessage`.
 */
#include "KestovyUI/Model/RecordingFilePanelRequests.hpp"

#include "KestovyCore/RawValueEnum.hpp"

#include <algorithm>
#include <cctype>

namespace kestovy {
namespace {

// These four channels count as audio; every other channel is exported as text.
bool isAudio(RecordingArtifactChannel channel) {
    return channel == RecordingArtifactChannel::mic || channel == RecordingArtifactChannel::speaker
           || channel == RecordingArtifactChannel::micClean || channel == RecordingArtifactChannel::playbackMix;
}

const FilePanelType m4a{"MPEG-4 Audio", "m4a"};
const FilePanelType wav{"WAVE Audio", "wav"};
const FilePanelType plainText{"Plain Text", "txt"};
const FilePanelType json{"JSON", "json"};

std::string lowered(std::string text) {
    // The cast to unsigned char keeps bytes above 127 within the range std::tolower accepts.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

FilePanelRequest savePanel(std::string title, std::string suggestedName, std::vector<FilePanelType> types) {
    FilePanelRequest request;
    request.kind = FilePanelRequest::Kind::save;
    request.title = std::move(title);
    request.prompt = "書き出す";
    request.suggestedName = std::move(suggestedName);
    // The suffix is read before `types` is moved into the request. It is the first type's suffix,
    // which matches the extension `resolveSaveName` adds to a bare name.
    request.defaultSuffix = types.front().suffix;
    request.types = std::move(types);
    request.allowsFolderCreation = true;
    return request;
}

}  // namespace

std::string defaultExportFileName(std::string_view sessionID, RecordingArtifactChannel channel) {
    // For session "abc" and an audio channel this gives "abc-", then the channel's raw value, then
    // ".m4a". Text channels end in ".txt" instead.
    return std::string(sessionID) + "-" + std::string(enumRawValue(channel)) + (isAudio(channel) ? ".m4a" : ".txt");
}

std::vector<FilePanelType> exportContentTypes(RecordingArtifactChannel channel) {
    // The mix offers only m4a; the other audio channels also offer wav, and m4a stays first, so
    // m4a is the default suffix.
    if (channel == RecordingArtifactChannel::playbackMix) return {m4a};
    if (isAudio(channel)) return {m4a, wav};
    return {plainText};
}

FilePanelRequest importAudioPanelRequest() {
    FilePanelRequest request;
    request.kind = FilePanelRequest::Kind::open;
    request.title = "音声を読み込む";
    request.prompt = "読み込む";
    request.types = {wav};
    return request;
}

FilePanelRequest exportPanelRequest(std::string_view sessionID, RecordingArtifactChannel channel) {
    return savePanel("録音を書き出す", defaultExportFileName(sessionID, channel), exportContentTypes(channel));
}

FilePanelRequest exportProofreadingPanelRequest(std::string_view sessionID, ProofreadingExportFormat format) {
    return savePanel("AI校正を書き出す", defaultFileName(format, sessionID),
                     {format == ProofreadingExportFormat::json ? json : plainText});
}

std::optional<std::filesystem::path> resolveSaveName(const std::filesystem::path& chosen,
                                                     const std::vector<FilePanelType>& allowed) {
    // With no allowed types, any name is kept as chosen.
    if (allowed.empty()) return chosen;
    const std::string name = chosen.filename().string();
    const std::string extension = chosen.extension().string();
    // ".profile" alone is a bare name with a leading dot, not an extension.
    if (extension.empty() || extension == name) {
        std::filesystem::path path = chosen;
        path += "." + allowed.front().suffix;
        return path;
    }
    // The dot is dropped and letter case folded before comparing, so "Talk.M4A" with {m4a, wav}
    // matches "m4a" and is returned unchanged, keeping its case. "notes" with {txt} becomes
    // "notes.txt". "a.mp3" gives nullopt.
    const std::string given = lowered(extension.substr(1));
    for (const FilePanelType& type : allowed) {
        if (given == type.suffix) return chosen;
    }
    return std::nullopt;
}

std::string saveExtensionRefusedMessage(const std::vector<FilePanelType>& allowed) {
    std::string list;
    for (const FilePanelType& type : allowed) {
        // Suffixes are joined with "、", so {m4a, wav} lists ".m4a、.wav".
        if (!list.empty()) list += "、";
        list += "." + type.suffix;
    }
    return "この形式では保存できません。拡張子は " + list + " にしてください。";
}

}  // namespace kestovy
