/*
 * Looks up a command-line artifact name in a fixed alias table. It returns the canonical name
 * together with the file extensions that an exported file for that artifact may use.
 */
#include "KestovyCLIBridge/KestovyCLIExportChannel.hpp"

#include <array>
#include <utility>

namespace kestovy {

std::optional<KestovyCLIExportChannel> exportChannelFromCLIValue(std::string_view value) {
    struct Row {
        std::string_view name;
        std::string_view canonical;
    };
    // The array size must equal the row count. Canonical names point into static string literals,
    // so the returned string_view stays valid.
    static constexpr std::array<Row, 14> names{{
        {"mic", "mic"},
        {"speaker", "speaker"},
        {"mic-clean", "mic-clean"},
        {"mic_clean", "mic-clean"},
        {"playback-mix", "playback-mix"},
        {"playback_mix", "playback-mix"},
        {"mix", "playback-mix"},
        {"mixed", "playback-mix"},
        {"transcript", "transcript"},
        {"transcript-speakers", "transcript-speakers"},
        {"transcript_speakers", "transcript-speakers"},
        {"transcript-speaker-labels", "transcript-speakers"},
        {"transcript_speaker_labels", "transcript-speakers"},
        {"summary", "summary"},
    }};
    for (const Row& row : names) {
        if (row.name != value) continue;
        // The transcript, speaker-labelled transcript and summary are exported as json only. Every
        // other channel allows caf, m4a and wav.
        const bool document = row.canonical == "transcript" || row.canonical == "transcript-speakers" ||
                              row.canonical == "summary";
        return KestovyCLIExportChannel{row.canonical, document ? std::set<std::string>{"json"}
                                                               : std::set<std::string>{"caf", "m4a", "wav"}};
    }
    // Matching is exact and case-sensitive, so "Mic" or " mic" finds nothing.
    return std::nullopt;
}

}  // namespace kestovy
