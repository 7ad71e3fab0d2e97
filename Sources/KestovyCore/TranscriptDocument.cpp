/*
 * Reads and writes the records of transcript.json through the JSON object reader and writer. Each
 * type's decode builds the struct from a reader's keys, and its encode writes the same keys back.
 * TranscriptDocument hands each nested record to that type's own decode and encode. Required
 * fields use required, and optional ones use optional. The diagnostic lists are the exception: a
 * missing list decodes as empty and is always written, so a file that is read and written again
 * gains all three keys.
 */
#include "KestovyCore/TranscriptDocument.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy {

namespace {

// A missing key becomes an empty list, so after decoding "absent" and "[]" cannot be told apart.
// In this file it is used only for the three diagnostics lists.
template <class T>
std::vector<T> optionalList(const ObjectReader& reader, std::string_view key) {
    return reader.optional<std::vector<T>>(key).value_or(std::vector<T>{});
}

}  // namespace

// The encoders of the parts a long transcript has by the thousand write their keys in
// byte order, where the writer puts them anyway, so it need not move them.

TranscriptTimedToken TranscriptTimedToken::decode(const ObjectReader& reader) {
    // Designated initialisers must name the fields in declaration order, so the reads follow that
    // order rather than the byte order that encode uses.
    return TranscriptTimedToken{
        .text = reader.required<std::string>("text"),
        .startTime = reader.required<double>("startTime"),
        .endTime = reader.required<double>("endTime"),
        .confidence = reader.optional<double>("confidence"),
    };
}

void TranscriptTimedToken::encode(ObjectWriter& writer) const {
    writer.optional("confidence", confidence);
    writer.required("endTime", endTime);
    writer.required("startTime", startTime);
    writer.required("text", text);
}

TranscriptSegment TranscriptSegment::decode(const ObjectReader& reader) {
    return TranscriptSegment{
        .id = reader.required<std::string>("id"),
        .channelID = reader.required<std::string>("channelID"),
        .speakerID = reader.optional<std::string>("speakerID"),
        .startTime = reader.required<double>("startTime"),
        .endTime = reader.required<double>("endTime"),
        .text = reader.required<std::string>("text"),
        .confidence = reader.optional<double>("confidence"),
        .timedTokens = reader.optional<std::vector<TranscriptTimedToken>>("timedTokens"),
    };
}

// The keys go out in byte order, not field order. "channelID" comes before "confidence" ('h'
// before 'o'), and "id" falls between "endTime" and "speakerID".
void TranscriptSegment::encode(ObjectWriter& writer) const {
    writer.required("channelID", channelID);
    writer.optional("confidence", confidence);
    writer.required("endTime", endTime);
    writer.required("id", id);
    writer.optional("speakerID", speakerID);
    writer.required("startTime", startTime);
    writer.required("text", text);
    writer.optional("timedTokens", timedTokens);
}

TranscriptChannelMetadata TranscriptChannelMetadata::decode(const ObjectReader& reader) {
    return TranscriptChannelMetadata{
        .label = reader.required<std::string>("label"),
        .audioPath = reader.optional<std::string>("audioPath"),
        .sampleRate = reader.optional<double>("sampleRate"),
        .channelCount = reader.optional<int>("channelCount"),
        .framesWritten = reader.optional<std::int64_t>("framesWritten"),
        .durationSeconds = reader.optional<double>("durationSeconds"),
        .rms = reader.optional<double>("rms"),
        .peak = reader.optional<double>("peak"),
        .errorMessage = reader.optional<std::string>("errorMessage"),
        .locale = reader.optional<std::string>("locale"),
    };
}

// Unlike the token and segment encoders, this one writes the keys in declaration order, with
// "label" first, and leaves their placing to the writer.
void TranscriptChannelMetadata::encode(ObjectWriter& writer) const {
    writer.required("label", label);
    writer.optional("audioPath", audioPath);
    writer.optional("sampleRate", sampleRate);
    writer.optional("channelCount", channelCount);
    writer.optional("framesWritten", framesWritten);
    writer.optional("durationSeconds", durationSeconds);
    writer.optional("rms", rms);
    writer.optional("peak", peak);
    writer.optional("errorMessage", errorMessage);
    writer.optional("locale", locale);
}

TranscriptDiagnostic TranscriptDiagnostic::decode(const ObjectReader& reader) {
    return TranscriptDiagnostic{
        .channelID = reader.optional<std::string>("channel_id"),
        .severity = reader.required<TranscriptDiagnosticSeverity>("severity"),
        .message = reader.required<std::string>("message"),
    };
}

void TranscriptDiagnostic::encode(ObjectWriter& writer) const {
    writer.optional("channel_id", channelID);
    writer.required("severity", severity);
    writer.required("message", message);
}

std::vector<TranscriptDiagnostic> TranscriptDiagnostics::allEntries() const {
    // A non-empty entries list wins outright: warnings and errors are then ignored, even if they
    // hold messages that entries lacks.
    if (!entries.empty()) {
        return entries;
    }
    // Example: warnings ["low level"] and errors ["no audio"] give two entries, with severity
    // warning and then error, and neither has a channel. If all three lists are empty, the result
    // is empty.
    std::vector<TranscriptDiagnostic> result;
    result.reserve(warnings.size() + errors.size());
    for (const std::string& warning : warnings) {
        result.push_back({std::nullopt, TranscriptDiagnosticSeverity::warning, warning});
    }
    for (const std::string& error : errors) {
        result.push_back({std::nullopt, TranscriptDiagnosticSeverity::error, error});
    }
    return result;
}

// An empty object {} decodes to three empty lists. The "diagnostics" key itself is still required
// by TranscriptDocument::decode.
TranscriptDiagnostics TranscriptDiagnostics::decode(const ObjectReader& reader) {
    return TranscriptDiagnostics{
        .warnings = optionalList<std::string>(reader, "warnings"),
        .errors = optionalList<std::string>(reader, "errors"),
        .entries = optionalList<TranscriptDiagnostic>(reader, "entries"),
    };
}

void TranscriptDiagnostics::encode(ObjectWriter& writer) const {
    writer.required("warnings", warnings);
    writer.required("errors", errors);
    writer.required("entries", entries);
}

// Only "durationSeconds" and "speakerNames" may be absent. Every other key is read with required,
// and "createdAt" is read through requiredDate.
TranscriptDocument TranscriptDocument::decode(const ObjectReader& reader) {
    return TranscriptDocument{
        .sessionID = reader.required<std::string>("sessionID"),
        .createdAt = reader.requiredDate("createdAt"),
        .durationSeconds = reader.optional<double>("durationSeconds"),
        .hasFullTimeline = reader.required<bool>("hasFullTimeline"),
        .channels = reader.required<std::map<std::string, TranscriptChannelMetadata>>("channels"),
        .segments = reader.required<std::vector<TranscriptSegment>>("segments"),
        .diagnostics = reader.required<TranscriptDiagnostics>("diagnostics"),
        .speakerNames = reader.optional<std::map<std::string, std::string>>("speakerNames"),
    };
}

// Byte order again: "segments" comes before "sessionID" ('g' before 's'), which comes before
// "speakerNames" ('e' before 'p').
void TranscriptDocument::encode(ObjectWriter& writer) const {
    writer.required("channels", channels);
    writer.required("createdAt", createdAt);
    writer.required("diagnostics", diagnostics);
    writer.optional("durationSeconds", durationSeconds);
    writer.required("hasFullTimeline", hasFullTimeline);
    writer.required("segments", segments);
    writer.required("sessionID", sessionID);
    writer.optional("speakerNames", speakerNames);
}

}  // namespace kestovy
