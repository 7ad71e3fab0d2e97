/*
 * Maps the parameters and results of the methods that change or process a recording to and from
 * JSON objects, with one decode and one encode per record. Each decode builds its record from an
 * ObjectReader by key. It uses required for members that must be present and optional for those
 * that may be absent. Each encode gives the same keys to an ObjectWriter, so both functions of a
 * record must name the same keys for it to survive a round trip. Nested transcripts, summaries and
 * processing details are read and written by their type. A table of accepted channel names lets
 * the client check an export channel before sending it.
 */
#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy::cli {

KestovyCLIRecordingsDeleteParams KestovyCLIRecordingsDeleteParams::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingsDeleteParams{.id = reader.required<std::string>("id")};
}

void KestovyCLIRecordingsDeleteParams::encode(ObjectWriter& writer) const { writer.required("id", id); }

KestovyCLIRecordingsDeleteResult KestovyCLIRecordingsDeleteResult::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingsDeleteResult{.id = reader.required<std::string>("id")};
}

void KestovyCLIRecordingsDeleteResult::encode(ObjectWriter& writer) const { writer.required("id", id); }

KestovyCLIRecordingImportParams KestovyCLIRecordingImportParams::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingImportParams{.path = reader.required<std::string>("path")};
}

void KestovyCLIRecordingImportParams::encode(ObjectWriter& writer) const { writer.required("path", path); }

KestovyCLIRecordingImportResult KestovyCLIRecordingImportResult::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingImportResult{
        .id = reader.required<std::string>("id"),
        .status = reader.required<std::string>("status"),
    };
}

void KestovyCLIRecordingImportResult::encode(ObjectWriter& writer) const {
    writer.required("id", id);
    writer.required("status", status);
}

KestovyCLIRecordingExportParams KestovyCLIRecordingExportParams::decode(const ObjectReader& reader) {
    // The member sessionID is read from "session_id" here, while the export result reads its
    // sessionID from "id", so the two records do not share keys.
    return KestovyCLIRecordingExportParams{
        .sessionID = reader.required<std::string>("session_id"),
        .channel = reader.required<std::string>("channel"),
        .outPath = reader.required<std::string>("out_path"),
        .overwrite = reader.optional<bool>("overwrite"),
    };
}

void KestovyCLIRecordingExportParams::encode(ObjectWriter& writer) const {
    writer.required("session_id", sessionID);
    writer.required("channel", channel);
    writer.required("out_path", outPath);
    // overwrite is an optional written through optional, so a request that leaves it unset carries
    // no "overwrite" key at all, which differs on the wire from an explicit false.
    writer.optional("overwrite", overwrite);
}

namespace KestovyCLIExportChannel {

namespace {

// Pairs one accepted spelling with the name it stands for. Canonical names also map to themselves,
// so a single lookup covers both kinds of input.
struct AcceptedName {
    std::string_view typed;
    std::string_view canonical;
};

// Searched from the top and compared exactly, so "Mix" or "MIC" match nothing. The canonical
// values here must stay in step with the string that canonicalNames returns.
constexpr AcceptedName acceptedNames[] = {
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
};

}  // namespace

// Scans the fourteen entries in turn. For "mixed" it passes the first seven and returns
// "playback-mix" from the eighth. An empty or unknown name falls through to nullopt.
std::optional<std::string_view> canonicalName(std::string_view typed) {
    for (const AcceptedName& name : acceptedNames) {
        // The view returned points at a string literal in the static table, so it stays valid for
        // the life of the program.
        if (name.typed == typed) return name.canonical;
    }
    return std::nullopt;
}

std::string_view canonicalNames() {
    // Written out by hand rather than built from acceptedNames. A channel added to the table needs
    // the same name here, in the order in which canonical names first appear above.
    return "mic, speaker, mic-clean, playback-mix, transcript, transcript-speakers, summary";
}

}  // namespace KestovyCLIExportChannel

KestovyCLIRecordingExportResult KestovyCLIRecordingExportResult::decode(const ObjectReader& reader) {
    // Reads "id" into sessionID, and encode writes the same key back, so the round trip holds
    // despite the member's name.
    return KestovyCLIRecordingExportResult{
        .sessionID = reader.required<std::string>("id"),
        .channel = reader.required<std::string>("channel"),
        .outPath = reader.required<std::string>("out_path"),
        .bytesWritten = reader.required<std::int64_t>("bytes_written"),
    };
}

void KestovyCLIRecordingExportResult::encode(ObjectWriter& writer) const {
    writer.required("id", sessionID);
    writer.required("channel", channel);
    writer.required("out_path", outPath);
    // bytesWritten is a plain int64 with no optional wrapper, so this record has no way to report
    // an unknown count.
    writer.required("bytes_written", bytesWritten);
}

KestovyCLIRecordingMicCleanRepairParams KestovyCLIRecordingMicCleanRepairParams::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingMicCleanRepairParams{.sessionID = reader.required<std::string>("session_id")};
}

void KestovyCLIRecordingMicCleanRepairParams::encode(ObjectWriter& writer) const {
    writer.required("session_id", sessionID);
}

KestovyCLIRecordingMicCleanRepairResult KestovyCLIRecordingMicCleanRepairResult::decode(const ObjectReader& reader) {
    // The nested processing details are read by type under "mic_clean_processing", the same key
    // the get result uses for the same record.
    return KestovyCLIRecordingMicCleanRepairResult{
        .sessionID = reader.required<std::string>("session_id"),
        .status = reader.required<std::string>("status"),
        .micCleanAudioPath = reader.optional<std::string>("mic_clean_audio_path"),
        .processing = reader.optional<KestovyCLIMicCleanProcessingMetadata>("mic_clean_processing"),
    };
}

void KestovyCLIRecordingMicCleanRepairResult::encode(ObjectWriter& writer) const {
    writer.required("session_id", sessionID);
    writer.required("status", status);
    writer.optional("mic_clean_audio_path", micCleanAudioPath);
    writer.optional("mic_clean_processing", processing);
}

KestovyCLIRecordingTranscribeParams KestovyCLIRecordingTranscribeParams::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingTranscribeParams{
        .sessionID = reader.required<std::string>("session_id"),
        .locale = reader.optional<std::string>("locale"),
    };
}

void KestovyCLIRecordingTranscribeParams::encode(ObjectWriter& writer) const {
    writer.required("session_id", sessionID);
    writer.optional("locale", locale);
}

KestovyCLIRecordingTranscribeResult KestovyCLIRecordingTranscribeResult::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingTranscribeResult{
        .sessionID = reader.required<std::string>("session_id"),
        .transcript = reader.optional<KestovyCLITranscriptDocument>("transcript"),
    };
}

void KestovyCLIRecordingTranscribeResult::encode(ObjectWriter& writer) const {
    writer.required("session_id", sessionID);
    writer.optional("transcript", transcript);
}

KestovyCLIRecordingSummarizeParams KestovyCLIRecordingSummarizeParams::decode(const ObjectReader& reader) {
    // force goes through required, unlike overwrite on export, so the wire form has no absent
    // state for it. The member's false default only matters for records built in code.
    return KestovyCLIRecordingSummarizeParams{
        .sessionID = reader.required<std::string>("session_id"),
        .force = reader.required<bool>("force"),
    };
}

void KestovyCLIRecordingSummarizeParams::encode(ObjectWriter& writer) const {
    writer.required("session_id", sessionID);
    writer.required("force", force);
}

KestovyCLIRecordingSummarizeResult KestovyCLIRecordingSummarizeResult::decode(const ObjectReader& reader) {
    // status is required while summary is optional, so a result can report a run's status without
    // carrying any summary.
    return KestovyCLIRecordingSummarizeResult{
        .sessionID = reader.required<std::string>("session_id"),
        .status = reader.required<std::string>("status"),
        .summary = reader.optional<KestovyCLISummary>("summary"),
    };
}

void KestovyCLIRecordingSummarizeResult::encode(ObjectWriter& writer) const {
    writer.required("session_id", sessionID);
    writer.required("status", status);
    writer.optional("summary", summary);
}

KestovyCLITranscribeEphemeralParams KestovyCLITranscribeEphemeralParams::decode(const ObjectReader& reader) {
    return KestovyCLITranscribeEphemeralParams{
        .path = reader.required<std::string>("path"),
        .outPath = reader.optional<std::string>("out_path"),
    };
}

void KestovyCLITranscribeEphemeralParams::encode(ObjectWriter& writer) const {
    writer.required("path", path);
    writer.optional("out_path", outPath);
}

KestovyCLITranscribeEphemeralResult KestovyCLITranscribeEphemeralResult::decode(const ObjectReader& reader) {
    // Here "segments" and "diagnostics" are int64 counts at the top level, while the transcript
    // document uses the same keys for its arrays. The type depends on where the key sits.
    return KestovyCLITranscribeEphemeralResult{
        .sourcePath = reader.required<std::string>("source_path"),
        .durationSeconds = reader.optional<double>("duration"),
        .transcript = reader.optional<KestovyCLITranscriptDocument>("transcript"),
        .outPath = reader.optional<std::string>("out_path"),
        .segmentCount = reader.optional<std::int64_t>("segments"),
        .diagnosticCount = reader.optional<std::int64_t>("diagnostics"),
    };
}

void KestovyCLITranscribeEphemeralResult::encode(ObjectWriter& writer) const {
    writer.required("source_path", sourcePath);
    // Each optional member is written only when set, so a result holding only sourcePath encodes
    // as an object with a single key.
    writer.optional("duration", durationSeconds);
    writer.optional("transcript", transcript);
    writer.optional("out_path", outPath);
    writer.optional("segments", segmentCount);
    writer.optional("diagnostics", diagnosticCount);
}

}  // namespace kestovy::cli
