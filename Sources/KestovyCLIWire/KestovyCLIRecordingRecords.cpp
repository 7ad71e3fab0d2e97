/*
 * Maps the records that the list and get methods return to and from JSON objects. A list result
 * holds metadata records. A get result nests one metadata record with optional mic-clean
 * processing details, a transcript and a summary. The transcript in turn holds segments, their
 * timed tokens and diagnostics. Each decode reads members by key through an ObjectReader, reading
 * nested records by their type, and each encode gives the same keys to an ObjectWriter. Keys often
 * drop a member's Seconds or ByteCount suffix, so both functions of a record must be edited
 * together.
 */
#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy::cli {

// These keys and their required or optional status must match metadataFields in the list response
// scanner. A new or renamed key, or a member moved between required and optional, makes
// printedResult reject every list line, and the caller then reads the line in full.
KestovyCLIRecordingMetadata KestovyCLIRecordingMetadata::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingMetadata{
        .id = reader.required<std::string>("id"),
        .title = reader.optional<std::string>("title"),
        .createdAt = reader.required<std::string>("created_at"),
        .updatedAt = reader.required<std::string>("updated_at"),
        .status = reader.required<std::string>("status"),
        .durationSeconds = reader.optional<double>("duration"),
    };
}

// The calls run id, title, created_at, updated_at, status, duration, yet the list scanner expects
// created_at, duration, id, status, title, updated_at. The printed order therefore comes from the
// encoder's byte-order sorting, not from this order.
void KestovyCLIRecordingMetadata::encode(ObjectWriter& writer) const {
    writer.required("id", id);
    writer.optional("title", title);
    writer.required("created_at", createdAt);
    writer.required("updated_at", updatedAt);
    writer.required("status", status);
    // duration is a double, and the list scanner accepts it only when its text equals what the
    // encoder prints for the value read. For example, 12.5 is accepted, while 12.50 reads as 12.5,
    // prints as "12.5" and is rejected on length.
    writer.optional("duration", durationSeconds);
}

KestovyCLIRecordingsListResult KestovyCLIRecordingsListResult::decode(const ObjectReader& reader) {
    // The array is required, so a list with no recordings is an empty array. printedResult accepts
    // {"recordings":[]} with nothing to scan.
    return KestovyCLIRecordingsListResult{
        .recordings = reader.required<std::vector<KestovyCLIRecordingMetadata>>("recordings"),
    };
}

void KestovyCLIRecordingsListResult::encode(ObjectWriter& writer) const { writer.required("recordings", recordings); }

KestovyCLIRecordingsGetParams KestovyCLIRecordingsGetParams::decode(const ObjectReader& reader) {
    return KestovyCLIRecordingsGetParams{.id = reader.required<std::string>("id")};
}

void KestovyCLIRecordingsGetParams::encode(ObjectWriter& writer) const { writer.required("id", id); }

KestovyCLIMicCleanProcessingMetadata KestovyCLIMicCleanProcessingMetadata::decode(const ObjectReader& reader) {
    // Of the fifteen members, only status, mode and started_at are required. Every path, timing
    // and memory figure is optional, and suffixes are dropped from the keys, so
    // processedDurationSeconds becomes "processed_duration".
    return KestovyCLIMicCleanProcessingMetadata{
        .status = reader.required<std::string>("status"),
        .mode = reader.required<std::string>("mode"),
        .backend = reader.optional<std::string>("backend"),
        .startedAt = reader.required<std::string>("started_at"),
        .completedAt = reader.optional<std::string>("completed_at"),
        .sourceMicAudioPath = reader.optional<std::string>("source_mic_audio_path"),
        .sourceSpeakerAudioPath = reader.optional<std::string>("source_speaker_audio_path"),
        .outputAudioPath = reader.optional<std::string>("output_audio_path"),
        .reasonCode = reader.optional<std::string>("reason_code"),
        .warningMessage = reader.optional<std::string>("warning_message"),
        .processedDurationSeconds = reader.optional<double>("processed_duration"),
        .estimatedPeakMemoryByteCount = reader.optional<std::int64_t>("estimated_peak_memory_bytes"),
        .observedPeakResidentMemoryByteCount = reader.optional<std::int64_t>("observed_peak_resident_memory_bytes"),
        .observedPeakResidentMemoryDeltaByteCount =
            reader.optional<std::int64_t>("observed_peak_resident_memory_delta_bytes"),
        .processingWallClockDurationSeconds = reader.optional<double>("processing_wall_clock_duration"),
    };
}

void KestovyCLIMicCleanProcessingMetadata::encode(ObjectWriter& writer) const {
    writer.required("status", status);
    writer.required("mode", mode);
    writer.optional("backend", backend);
    writer.required("started_at", startedAt);
    writer.optional("completed_at", completedAt);
    writer.optional("source_mic_audio_path", sourceMicAudioPath);
    writer.optional("source_speaker_audio_path", sourceSpeakerAudioPath);
    writer.optional("output_audio_path", outputAudioPath);
    writer.optional("reason_code", reasonCode);
    writer.optional("warning_message", warningMessage);
    writer.optional("processed_duration", processedDurationSeconds);
    writer.optional("estimated_peak_memory_bytes", estimatedPeakMemoryByteCount);
    writer.optional("observed_peak_resident_memory_bytes", observedPeakResidentMemoryByteCount);
    // The delta figure is a signed int64, so a fall in resident memory is representable as a
    // negative value.
    writer.optional("observed_peak_resident_memory_delta_bytes", observedPeakResidentMemoryDeltaByteCount);
    writer.optional("processing_wall_clock_duration", processingWallClockDurationSeconds);
}

KestovyCLITranscriptTimedToken KestovyCLITranscriptTimedToken::decode(const ObjectReader& reader) {
    // Unlike the duration keys elsewhere, these timing keys keep their unit: startSeconds is read
    // from "start_seconds".
    return KestovyCLITranscriptTimedToken{
        .text = reader.required<std::string>("text"),
        .startSeconds = reader.required<double>("start_seconds"),
        .endSeconds = reader.required<double>("end_seconds"),
        .confidence = reader.optional<double>("confidence"),
    };
}

void KestovyCLITranscriptTimedToken::encode(ObjectWriter& writer) const {
    writer.required("text", text);
    writer.required("start_seconds", startSeconds);
    writer.required("end_seconds", endSeconds);
    writer.optional("confidence", confidence);
}

KestovyCLITranscriptSegment KestovyCLITranscriptSegment::decode(const ObjectReader& reader) {
    // timed_tokens is optional, so a segment may carry no token list at all. That is distinct from
    // a present but empty list, which encode still writes as an array.
    return KestovyCLITranscriptSegment{
        .channel = reader.required<std::string>("channel"),
        .speaker = reader.optional<std::string>("speaker"),
        .text = reader.required<std::string>("text"),
        .startSeconds = reader.required<double>("start_seconds"),
        .endSeconds = reader.required<double>("end_seconds"),
        .confidence = reader.optional<double>("confidence"),
        .timedTokens = reader.optional<std::vector<KestovyCLITranscriptTimedToken>>("timed_tokens"),
    };
}

void KestovyCLITranscriptSegment::encode(ObjectWriter& writer) const {
    writer.required("channel", channel);
    writer.optional("speaker", speaker);
    writer.required("text", text);
    writer.required("start_seconds", startSeconds);
    writer.required("end_seconds", endSeconds);
    writer.optional("confidence", confidence);
    writer.optional("timed_tokens", timedTokens);
}

KestovyCLITranscriptDiagnostic KestovyCLITranscriptDiagnostic::decode(const ObjectReader& reader) {
    // channel is optional here, unlike in a segment, so a diagnostic need not name a channel.
    return KestovyCLITranscriptDiagnostic{
        .channel = reader.optional<std::string>("channel"),
        .severity = reader.required<std::string>("severity"),
        .message = reader.required<std::string>("message"),
    };
}

void KestovyCLITranscriptDiagnostic::encode(ObjectWriter& writer) const {
    writer.optional("channel", channel);
    writer.required("severity", severity);
    writer.required("message", message);
}

KestovyCLITranscriptDocument KestovyCLITranscriptDocument::decode(const ObjectReader& reader) {
    // segments and diagnostics are both required arrays, so an empty transcript still carries two
    // empty lists. Only limited may be left out.
    return KestovyCLITranscriptDocument{
        .limited = reader.optional<std::string>("limited"),
        .segments = reader.required<std::vector<KestovyCLITranscriptSegment>>("segments"),
        .diagnostics = reader.required<std::vector<KestovyCLITranscriptDiagnostic>>("diagnostics"),
    };
}

void KestovyCLITranscriptDocument::encode(ObjectWriter& writer) const {
    writer.optional("limited", limited);
    writer.required("segments", segments);
    writer.required("diagnostics", diagnostics);
}

KestovyCLISummary KestovyCLISummary::decode(const ObjectReader& reader) {
    return KestovyCLISummary{.markdown = reader.required<std::string>("markdown")};
}

void KestovyCLISummary::encode(ObjectWriter& writer) const { writer.required("markdown", markdown); }

KestovyCLIRecordingsGetResult KestovyCLIRecordingsGetResult::decode(const ObjectReader& reader) {
    // limited appears both here and inside the transcript document, and each is read separately,
    // so a get result may carry one without the other.
    return KestovyCLIRecordingsGetResult{
        .limited = reader.optional<std::string>("limited"),
        .metadata = reader.required<KestovyCLIRecordingMetadata>("metadata"),
        .micCleanProcessing = reader.optional<KestovyCLIMicCleanProcessingMetadata>("mic_clean_processing"),
        .transcript = reader.optional<KestovyCLITranscriptDocument>("transcript"),
        .summary = reader.optional<KestovyCLISummary>("summary"),
    };
}

// Only metadata is required, so the smallest get result encodes as an object whose single member
// is "metadata".
void KestovyCLIRecordingsGetResult::encode(ObjectWriter& writer) const {
    writer.optional("limited", limited);
    writer.required("metadata", metadata);
    writer.optional("mic_clean_processing", micCleanProcessing);
    writer.optional("transcript", transcript);
    writer.optional("summary", summary);
}

}  // namespace kestovy::cli
