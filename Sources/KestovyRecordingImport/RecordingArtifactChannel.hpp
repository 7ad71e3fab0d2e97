#pragma once

#include "KestovyCore/RawValueEnum.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace kestovy {

// One artifact of a session that import and export address. Stored (JSON, export
// menus, file names) by its raw value; allCases is enumAllCases<RecordingArtifactChannel>(),
// init(rawValue:) is enumFromRawValue. Only mic, speaker and micClean can be imported.
enum class RecordingArtifactChannel { mic, speaker, micClean, playbackMix, transcript, transcriptSpeakers, summary };

template <>
struct EnumRawValues<RecordingArtifactChannel> {
    static constexpr std::string_view typeName = "RecordingArtifactChannel";
    static constexpr std::array<std::pair<RecordingArtifactChannel, std::string_view>, 7> table{{
        {RecordingArtifactChannel::mic, "mic"},
        {RecordingArtifactChannel::speaker, "speaker"},
        {RecordingArtifactChannel::micClean, "mic-clean"},
        {RecordingArtifactChannel::playbackMix, "playback-mix"},
        {RecordingArtifactChannel::transcript, "transcript"},
        {RecordingArtifactChannel::transcriptSpeakers, "transcript-speakers"},
        {RecordingArtifactChannel::summary, "summary"},
    }};
};

// The channel a command-line value names: the raw values plus their underscore
// spellings and "mix", "mixed", "transcript-speaker-labels" and
// "transcript_speaker_labels". Exact and case-sensitive; nothing is trimmed.
std::optional<RecordingArtifactChannel> recordingArtifactChannelFromCLIValue(std::string_view value);

}  // namespace kestovy
