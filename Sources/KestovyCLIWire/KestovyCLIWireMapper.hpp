#pragma once

// How the command line sees the library's records: which title is shown, dates
// as "2025-01-02T03:04:05Z" (UTC, whole seconds), enumerations by their stored
// names, transcript segments in start order, diagnostics flattened, and a
// summary as Markdown. Pure functions; any thread may call them.

#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"

#include <optional>

namespace kestovy {
struct Recording;
struct RecordingMicCleanProcessingMetadata;
struct TranscriptDocument;
struct RecordingSummaryDocument;
}  // namespace kestovy

namespace kestovy::cli {

struct KestovyCLIWireMapper {
    KestovyCLIWireMapper() = delete;

    // The title is always filled: the effective title, else the default display
    // title in the current time zone. The duration falls back to the primary
    // audio's.
    static KestovyCLIRecordingMetadata recordingMetadata(const Recording& recording);

    // Absent in, absent out; the job's identifier and echo analysis stay behind.
    static std::optional<KestovyCLIMicCleanProcessingMetadata> micCleanProcessing(
        const std::optional<RecordingMicCleanProcessingMetadata>& metadata);

    // Segments by start time, then identifier, else document order; "limited" is
    // "partial" when the transcript does not cover the whole timeline.
    static KestovyCLITranscriptDocument transcriptDocument(const TranscriptDocument& document);

    // The final Markdown when it is not blank, else one rebuilt from the title,
    // the sections and the diagnostics.
    static KestovyCLISummary summary(const RecordingSummaryDocument& document);
};

}  // namespace kestovy::cli
