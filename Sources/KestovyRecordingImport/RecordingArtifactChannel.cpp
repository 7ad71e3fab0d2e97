/*
 * Maps a command-line spelling to a channel by linear search over a fixed table of fourteen
 * spellings. Several spellings map to the same channel. Any text not in the table, including other
 * casing or padding, gives nullopt.
 */
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"

namespace kestovy {

std::optional<RecordingArtifactChannel> recordingArtifactChannelFromCLIValue(std::string_view value) {
    using enum RecordingArtifactChannel;
    static constexpr std::array<std::pair<std::string_view, RecordingArtifactChannel>, 14> accepted{{
        {"mic", mic},
        {"speaker", speaker},
        {"mic-clean", micClean},
        {"mic_clean", micClean},
        {"playback-mix", playbackMix},
        {"playback_mix", playbackMix},
        {"mix", playbackMix},
        {"mixed", playbackMix},
        {"transcript", transcript},
        {"transcript-speakers", transcriptSpeakers},
        {"transcript_speakers", transcriptSpeakers},
        {"transcript-speaker-labels", transcriptSpeakers},
        {"transcript_speaker_labels", transcriptSpeakers},
        {"summary", summary},
    }};
    // The first exact match wins; each spelling appears once, so table order does not change the
    // result.
    for (const auto& [text, channel] : accepted) {
        if (text == value) return channel;
    }
    return std::nullopt;
}

}  // namespace kestovy
