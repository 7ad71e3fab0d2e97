/*
 * Turns recording records into the library's display pieces: filter titles and membership, channel
 * lists, an audio description, a duration and a truncated title. The channel and description
 * functions read only which artifact paths and the primary audio path are present; none of them
 * looks at file contents.
 */
#include "KestovyUI/Model/LibraryPresentation.hpp"

#include "KestovyUI/Model/RecentRecordingViewState.hpp"


namespace kestovy {

std::string_view title(RecordingLibraryFilter filter) {
    switch (filter) {
        case RecordingLibraryFilter::all: return "すべて";
        case RecordingLibraryFilter::ready: return "保存済み";
        case RecordingLibraryFilter::transcribed: return "文字起こし";
        case RecordingLibraryFilter::summarized: return "要約";
        case RecordingLibraryFilter::needsAttention: return "要確認";
    }
    // Reached only for a value outside the five enumerators.
    return "";
}

bool includes(RecordingLibraryFilter filter, const Recording& recording) {
    switch (filter) {
        case RecordingLibraryFilter::all: return true;
        case RecordingLibraryFilter::ready: return recording.status == RecordingStatus::ready;
        case RecordingLibraryFilter::transcribed:
            return recording.status == RecordingStatus::transcribed || recording.status == RecordingStatus::summarized;
        case RecordingLibraryFilter::summarized: return recording.status == RecordingStatus::summarized;
        // A recording with any other status still needs attention if capture left a failure
        // message or any warning.
        case RecordingLibraryFilter::needsAttention:
            return recording.status == RecordingStatus::failed
                   || recording.captureDiagnostics.failureMessage.has_value()
                   || !recording.captureDiagnostics.warnings.empty();
    }
    return false;
}

std::vector<RecordingArtifactChannel> exportChannels(const Recording& recording) {
    const auto& a = recording.artifacts;
    std::vector<RecordingArtifactChannel> channels;
    if (a.micAudioPath) channels.push_back(RecordingArtifactChannel::mic);
    if (a.speakerAudioPath) channels.push_back(RecordingArtifactChannel::speaker);
    if (a.micCleanAudioPath) channels.push_back(RecordingArtifactChannel::micClean);
    // The mix is listed when its own file exists or when system audio exists beside either
    // microphone file; for example, speaker plus mic gives {mic, speaker, playbackMix}.
    if (a.playbackMixAudioPath || (a.speakerAudioPath && (a.micCleanAudioPath || a.micAudioPath))) {
        channels.push_back(RecordingArtifactChannel::playbackMix);
    }
    if (a.transcript) {
        // A transcript always yields both the plain and the speaker-labelled channel.
        channels.push_back(RecordingArtifactChannel::transcript);
        channels.push_back(RecordingArtifactChannel::transcriptSpeakers);
    }
    if (a.summary) channels.push_back(RecordingArtifactChannel::summary);
    return channels;
}

std::vector<RecordingArtifactChannel> libraryPlaybackChannels(const Recording& recording) {
    const auto& a = recording.artifacts;
    const bool primary = recording.audio.relativePath.has_value();
    // With no audio path of any kind there are no chips at all, not even the mix.
    if (!a.speakerAudioPath && !a.micAudioPath && !a.micCleanAudioPath && !a.playbackMixAudioPath && !primary) {
        return {};
    }
    std::vector<RecordingArtifactChannel> channels{RecordingArtifactChannel::playbackMix};
    // The primary file alone counts as the microphone: a record with only `audio.relativePath`
    // gives {playbackMix, mic}. A primary file next to a speaker, cleaned-mic or mix file adds no
    // mic chip.
    if (a.micAudioPath || (primary && !a.speakerAudioPath && !a.micCleanAudioPath && !a.playbackMixAudioPath)) {
        channels.push_back(RecordingArtifactChannel::mic);
    }
    if (a.speakerAudioPath) channels.push_back(RecordingArtifactChannel::speaker);
    if (a.micCleanAudioPath) channels.push_back(RecordingArtifactChannel::micClean);
    return channels;
}

std::string audioDescriptor(const Recording& recording) {
    const auto& a = recording.artifacts;
    std::string text;
    const auto add = [&](const std::optional<std::string>& path, std::string_view part) {
        if (!path) return;
        if (!text.empty()) text += " + ";
        text += part;
    };
    add(a.speakerAudioPath, "PC音声");
    add(a.micAudioPath, "マイク");
    add(a.micCleanAudioPath, "エコー補正マイク");
    add(a.playbackMixAudioPath, "全体音声");
    // Parts appear in a fixed order regardless of the record; e.g. speaker and mic give "PC音声 +
    // マイク".
    if (!text.empty()) return text;
    return recording.audio.relativePath ? "音声" : "音声なし";
}

std::string durationText(std::optional<double> durationSeconds) {
    // The menu bar's card writes durations the same way.
    return menuDurationText(durationSeconds);
}

std::string durationText(const Recording& recording) { return durationText(recording.durationSeconds); }

std::string shownTitle(std::string_view title, std::size_t maxBytes) {
    if (title.size() <= maxBytes) return std::string(title);
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
    std::string head(title.substr(0, end));
    // The ellipsis adds three bytes, so a cut result can be up to maxBytes + 3 bytes long.
    head += "…";
    return head;
}

}  // namespace kestovy
