/*
 * Decodes and encodes the two transcription notification records field by field, with request_id
 * tying each notification to the request it reports on. Keys read with required fail decoding when
 * missing, so a notification without phase, severity or message is rejected. A missing percent or
 * channel only leaves the field empty.
 */
#include "KestovyCLIWire/KestovyCLITranscribeNotificationRecords.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy::cli {

// The phase is taken as any text and the percent as any 64-bit integer. Nothing here checks them
// against the phase constants or a 0 to 100 range.
KestovyCLITranscribeProgressParams KestovyCLITranscribeProgressParams::decode(const ObjectReader& reader) {
    return KestovyCLITranscribeProgressParams{
        .requestID = reader.required<std::int64_t>("request_id"),
        .phase = reader.required<std::string>("phase"),
        .percent = reader.optional<std::int64_t>("percent"),
        .channel = reader.optional<std::string>("channel"),
    };
}

void KestovyCLITranscribeProgressParams::encode(ObjectWriter& writer) const {
    writer.required("request_id", requestID);
    writer.required("phase", phase);
    writer.optional("percent", percent);
    writer.optional("channel", channel);
}

KestovyCLITranscribeDiagnosticParams KestovyCLITranscribeDiagnosticParams::decode(const ObjectReader& reader) {
    return KestovyCLITranscribeDiagnosticParams{
        .requestID = reader.required<std::int64_t>("request_id"),
        .severity = reader.required<std::string>("severity"),
        .message = reader.required<std::string>("message"),
    };
}

void KestovyCLITranscribeDiagnosticParams::encode(ObjectWriter& writer) const {
    writer.required("request_id", requestID);
    writer.required("severity", severity);
    writer.required("message", message);
}

}  // namespace kestovy::cli
