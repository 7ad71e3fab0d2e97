#pragma once

// Parameters and results of the methods that change or process a recording.
// Several keys differ from the member names; each is noted beside its member.

#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"
#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy::cli {

// --- "recordings.delete" ------------------------------------------------------------

struct KestovyCLIRecordingsDeleteParams {
    std::string id{};  // "id"

    static KestovyCLIRecordingsDeleteParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingsDeleteParams&) const = default;
};

struct KestovyCLIRecordingsDeleteResult {
    std::string id{};  // "id"

    static KestovyCLIRecordingsDeleteResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingsDeleteResult&) const = default;
};

// --- "recordings.import" ------------------------------------------------------------

struct KestovyCLIRecordingImportParams {
    std::string path{};  // "path"

    static KestovyCLIRecordingImportParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingImportParams&) const = default;
};

struct KestovyCLIRecordingImportResult {
    std::string id{};      // "id"
    std::string status{};  // "status": the stored name of the session's status

    static KestovyCLIRecordingImportResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingImportResult&) const = default;
};

// --- "recordings.export" ------------------------------------------------------------

struct KestovyCLIRecordingExportParams {
    std::string sessionID{};          // "session_id"
    std::string channel{};            // "channel"
    std::string outPath{};            // "out_path"
    std::optional<bool> overwrite{};  // "overwrite"

    static KestovyCLIRecordingExportParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingExportParams&) const = default;
};

// The channel names "recordings.export" takes, as the application's parser accepts
// them (exactly, case-sensitively), so that the client can refuse a wrong one itself.
namespace KestovyCLIExportChannel {
// The canonical name of a channel typed in any accepted form ("mix" gives
// "playback-mix"), or none for a name the application does not take.
std::optional<std::string_view> canonicalName(std::string_view typed);
// The canonical names in the application's order, joined by ", ".
std::string_view canonicalNames();
}  // namespace KestovyCLIExportChannel

struct KestovyCLIRecordingExportResult {
    std::string sessionID{};        // "id" (not "session_id")
    std::string channel{};          // "channel": the canonical artifact name
    std::string outPath{};          // "out_path"
    std::int64_t bytesWritten = 0;  // "bytes_written"

    static KestovyCLIRecordingExportResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingExportResult&) const = default;
};

// --- "recordings.repair_mic_clean" --------------------------------------------------

struct KestovyCLIRecordingMicCleanRepairParams {
    std::string sessionID{};  // "session_id"

    static KestovyCLIRecordingMicCleanRepairParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingMicCleanRepairParams&) const = default;
};

struct KestovyCLIRecordingMicCleanRepairResult {
    std::string sessionID{};                                           // "session_id"
    std::string status{};                                              // "status"
    std::optional<std::string> micCleanAudioPath{};                    // "mic_clean_audio_path"
    std::optional<KestovyCLIMicCleanProcessingMetadata> processing{};  // "mic_clean_processing"

    static KestovyCLIRecordingMicCleanRepairResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingMicCleanRepairResult&) const = default;
};

// --- "recordings.transcribe" --------------------------------------------------------

struct KestovyCLIRecordingTranscribeParams {
    std::string sessionID{};              // "session_id"
    std::optional<std::string> locale{};  // "locale"

    static KestovyCLIRecordingTranscribeParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingTranscribeParams&) const = default;
};

struct KestovyCLIRecordingTranscribeResult {
    std::string sessionID{};                                   // "session_id"
    std::optional<KestovyCLITranscriptDocument> transcript{};  // "transcript"

    static KestovyCLIRecordingTranscribeResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingTranscribeResult&) const = default;
};

// --- "recordings.summarize" ---------------------------------------------------------

struct KestovyCLIRecordingSummarizeParams {
    std::string sessionID{};  // "session_id"
    bool force = false;       // "force": required, no default on the wire

    static KestovyCLIRecordingSummarizeParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingSummarizeParams&) const = default;
};

struct KestovyCLIRecordingSummarizeResult {
    std::string sessionID{};                     // "session_id"
    std::string status{};                        // "status": the summary run's English message
    std::optional<KestovyCLISummary> summary{};  // "summary"

    static KestovyCLIRecordingSummarizeResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingSummarizeResult&) const = default;
};

// --- "transcribe.ephemeral" ---------------------------------------------------------

struct KestovyCLITranscribeEphemeralParams {
    std::string path{};                    // "path"
    std::optional<std::string> outPath{};  // "out_path"

    static KestovyCLITranscribeEphemeralParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLITranscribeEphemeralParams&) const = default;
};

struct KestovyCLITranscribeEphemeralResult {
    std::string sourcePath{};                                  // "source_path"
    std::optional<double> durationSeconds{};                   // "duration"
    std::optional<KestovyCLITranscriptDocument> transcript{};  // "transcript"
    std::optional<std::string> outPath{};                      // "out_path"
    std::optional<std::int64_t> segmentCount{};                // "segments" (a count)
    std::optional<std::int64_t> diagnosticCount{};             // "diagnostics" (a count)

    static KestovyCLITranscribeEphemeralResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLITranscribeEphemeralResult&) const = default;
};

}  // namespace kestovy::cli
