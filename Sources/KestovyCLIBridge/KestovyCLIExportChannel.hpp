#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestovy {

// An exportable artifact as the command line names it: the canonical name the
// export reports, and the file extensions an output file may have.
struct KestovyCLIExportChannel {
    std::string_view canonicalName;
    std::set<std::string> allowedFileExtensions;
};

// The artifact for exactly one of the accepted names (case-sensitive): "mic";
// "speaker"; "mic-clean", "mic_clean"; "playback-mix", "playback_mix", "mix",
// "mixed"; "transcript"; "transcript-speakers", "transcript_speakers",
// "transcript-speaker-labels", "transcript_speaker_labels"; "summary".
std::optional<KestovyCLIExportChannel> exportChannelFromCLIValue(std::string_view value);

}  // namespace kestovy
