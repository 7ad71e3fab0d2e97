/*
 * Declares the value records that mirror the JSON objects a recording is described with on the
 * wire. Each struct pairs a static decode from an ObjectReader with an encode into an
 * ObjectWriter, and its JSON key is noted beside each field. Fields held in std::optional are keys
 * that may be absent, while plain fields are always present in the record, empty or zero if unset.
 * The defaulted equality compares every field, including whether each optional is set.
 * KestovyCLIRecordingsGetResult nests the metadata, mic-cleaning, transcript and summary records,
 * while the list result carries metadata only.
 */
#pragma once

// The views through which the command line sees recordings: the one-line
// metadata, the list and get records, and the microphone-cleaning, transcript
// and summary views that get and several operation results carry. Points in
// time are already text ("2025-01-02T03:04:05Z"); durations are seconds.

#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestovy::cli {

// One row of a list and the head of a get result. The id, both timestamps and the status are plain
// strings, so every record has them, and only the title and the duration can be missing.
struct KestovyCLIRecordingMetadata {
    std::string id{};                         // "id"
    std::optional<std::string> title{};       // "title"
    std::string createdAt{};                  // "created_at"
    std::string updatedAt{};                  // "updated_at"
    std::string status{};                     // "status"
    // The key is "duration", not "duration_seconds", although the value is in seconds.
    std::optional<double> durationSeconds{};  // "duration"

    static KestovyCLIRecordingMetadata decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingMetadata&) const = default;
};

// Holds the recordings in the vector's order, and an empty vector stands for no recordings at all.
struct KestovyCLIRecordingsListResult {
    std::vector<KestovyCLIRecordingMetadata> recordings{};  // "recordings"

    static KestovyCLIRecordingsListResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingsListResult&) const = default;
};

// The codec's makeRecordingsGetRequest fills this id from its sessionID argument, so it is the
// recording's id and not the JSON-RPC envelope id.
struct KestovyCLIRecordingsGetParams {
    std::string id{};  // "id"

    static KestovyCLIRecordingsGetParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingsGetParams&) const = default;
};

// Only status, mode and startedAt are required. Paths, reason, warning and measurements may each
// be absent independently. Byte counts are signed 64-bit integers and durations are seconds held
// as double.
struct KestovyCLIMicCleanProcessingMetadata {
    std::string status{};                                                    // "status"
    std::string mode{};                                                      // "mode"
    std::optional<std::string> backend{};                                    // "backend"
    std::string startedAt{};                                                 // "started_at"
    std::optional<std::string> completedAt{};                                // "completed_at"
    std::optional<std::string> sourceMicAudioPath{};                         // "source_mic_audio_path"
    std::optional<std::string> sourceSpeakerAudioPath{};                     // "source_speaker_audio_path"
    std::optional<std::string> outputAudioPath{};                            // "output_audio_path"
    std::optional<std::string> reasonCode{};                                 // "reason_code"
    std::optional<std::string> warningMessage{};                             // "warning_message"
    std::optional<double> processedDurationSeconds{};                        // "processed_duration"
    std::optional<std::int64_t> estimatedPeakMemoryByteCount{};              // "estimated_peak_memory_bytes"
    std::optional<std::int64_t> observedPeakResidentMemoryByteCount{};       // "observed_peak_resident_memory_bytes"
    // "observed_peak_resident_memory_delta_bytes"
    std::optional<std::int64_t> observedPeakResidentMemoryDeltaByteCount{};
    // Wall-clock time the processing took, in seconds, kept apart from processedDurationSeconds,
    // which is the audio length covered.
    std::optional<double> processingWallClockDurationSeconds{};              // "processing_wall_clock_duration"

    static KestovyCLIMicCleanProcessingMetadata decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIMicCleanProcessingMetadata&) const = default;
};

// Both times default to 0, so a default-constructed token spans zero seconds at the start of the
// audio.
struct KestovyCLITranscriptTimedToken {
    std::string text{};                  // "text"
    double startSeconds = 0;             // "start_seconds"
    double endSeconds = 0;               // "end_seconds"
    std::optional<double> confidence{};  // "confidence"

    static KestovyCLITranscriptTimedToken decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLITranscriptTimedToken&) const = default;
};

// channel is required, speaker is optional, and the times are seconds as double.
struct KestovyCLITranscriptSegment {
    std::string channel{};                 // "channel"
    std::optional<std::string> speaker{};  // "speaker"
    std::string text{};                    // "text"
    double startSeconds = 0;               // "start_seconds"
    double endSeconds = 0;                 // "end_seconds"
    std::optional<double> confidence{};    // "confidence"
    // "timed_tokens": absent and empty are different values.
    std::optional<std::vector<KestovyCLITranscriptTimedToken>> timedTokens{};

    static KestovyCLITranscriptSegment decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLITranscriptSegment&) const = default;
};

struct KestovyCLITranscriptDiagnostic {
    std::optional<std::string> channel{};  // "channel"; absent for the whole transcript
    std::string severity{};                // "severity": "info", "warning" or "error"
    std::string message{};                 // "message"

    static KestovyCLITranscriptDiagnostic decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLITranscriptDiagnostic&) const = default;
};

// The mapper sets limited to "partial" only when the source transcript lacks a full timeline. It
// also orders segments by start time, then by segment id.
struct KestovyCLITranscriptDocument {
    std::optional<std::string> limited{};                       // "limited": "partial" or absent
    std::vector<KestovyCLITranscriptSegment> segments{};        // "segments"
    std::vector<KestovyCLITranscriptDiagnostic> diagnostics{};  // "diagnostics"

    static KestovyCLITranscriptDocument decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLITranscriptDocument&) const = default;
};

// A single markdown string. The mapper trims it, and it can be empty when the source summary has
// no content.
struct KestovyCLISummary {
    std::string markdown{};  // "markdown"

    static KestovyCLISummary decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLISummary&) const = default;
};

// Only metadata is required, so a result holding just the metadata decodes and compares equal to
// one built with the other three fields unset.
struct KestovyCLIRecordingsGetResult {
    std::optional<std::string> limited{};                                      // "limited"; never sent by the server
    KestovyCLIRecordingMetadata metadata{};                                    // "metadata"
    std::optional<KestovyCLIMicCleanProcessingMetadata> micCleanProcessing{};  // "mic_clean_processing"
    std::optional<KestovyCLITranscriptDocument> transcript{};                  // "transcript"
    std::optional<KestovyCLISummary> summary{};                                // "summary"

    static KestovyCLIRecordingsGetResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIRecordingsGetResult&) const = default;
};

}  // namespace kestovy::cli
