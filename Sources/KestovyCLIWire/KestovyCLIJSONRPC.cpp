/*
 * Defines the JSON mapping of the JSON-RPC envelopes and their error records, and the JSONCoding
 * of the empty parameter record. The envelope templates are defined only here and explicitly
 * instantiated at the end. A record used in an envelope without its own instantiation line has no
 * decode or encode at link time. Each envelope passes its params or result to the reader or
 * writer, which reaches the record's own decode or encode.
 */
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"

#include "KestovyCLIWire/KestovyCLIHandshakeRecords.hpp"
#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"
#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"
#include "KestovyCLIWire/KestovyCLITranscribeNotificationRecords.hpp"
#include "KestovyCore/JSON.hpp"

namespace kestovy {

// Ignores both the value and its path, so a nested "params" of any JSON type, such as an array or
// a number, reads as KestovyCLINoParams without error.
cli::KestovyCLINoParams JSONCoding<cli::KestovyCLINoParams>::decode(JSONView, const CodingPathNode&) {
    return {};
}

// Replaces whatever out held with an empty object, so a NoParams that is present is written as {}.
void JSONCoding<cli::KestovyCLINoParams>::encode(const cli::KestovyCLINoParams&, JSON& out, const CodingPathNode&) {
    out = JSON::object();
}

}  // namespace kestovy

namespace kestovy::cli {

// A data object with neither key reads as a record with both fields empty, which is not the same
// as data being absent from the error.
KestovyCLIJSONRPCErrorData KestovyCLIJSONRPCErrorData::decode(const ObjectReader& reader) {
    return KestovyCLIJSONRPCErrorData{
        .reason = reader.optional<std::string>("reason"),
        .upgradeURL = reader.optional<std::string>("upgrade_url"),
    };
}

void KestovyCLIJSONRPCErrorData::encode(ObjectWriter& writer) const {
    writer.optional("reason", reason);
    writer.optional("upgrade_url", upgradeURL);
}

// Both code and message are required, so an error object lacking either does not decode.
KestovyCLIJSONRPCError KestovyCLIJSONRPCError::decode(const ObjectReader& reader) {
    return KestovyCLIJSONRPCError{
        .code = reader.required<std::int64_t>("code"),
        .message = reader.required<std::string>("message"),
        .data = reader.optional<KestovyCLIJSONRPCErrorData>("data"),
    };
}

void KestovyCLIJSONRPCError::encode(ObjectWriter& writer) const {
    writer.required("code", code);
    writer.required("message", message);
    writer.optional("data", data);
}

template <class Params>
KestovyCLIJSONRPCRequest<Params> KestovyCLIJSONRPCRequest<Params>::decode(const ObjectReader& reader) {
    // A request whose "params" is missing or null decodes with params empty, so decoding alone
    // does not show that a method got the parameters it needs.
    return KestovyCLIJSONRPCRequest{
        .jsonrpc = reader.required<std::string>("jsonrpc"),
        .id = reader.required<std::int64_t>("id"),
        .method = reader.required<std::string>("method"),
        .params = reader.optional<Params>("params"),
    };
}

template <class Params>
void KestovyCLIJSONRPCRequest<Params>::encode(ObjectWriter& writer) const {
    writer.required("jsonrpc", jsonrpc);
    writer.required("id", id);
    writer.required("method", method);
    writer.optional("params", params);
}

template <class Params>
KestovyCLIJSONRPCNotification<Params> KestovyCLIJSONRPCNotification<Params>::decode(const ObjectReader& reader) {
    // No id is read, so an "id" key on a notification is ignored like any unknown key.
    return KestovyCLIJSONRPCNotification{
        .jsonrpc = reader.required<std::string>("jsonrpc"),
        .method = reader.required<std::string>("method"),
        .params = reader.optional<Params>("params"),
    };
}

template <class Params>
void KestovyCLIJSONRPCNotification<Params>::encode(ObjectWriter& writer) const {
    writer.required("jsonrpc", jsonrpc);
    writer.required("method", method);
    writer.optional("params", params);
}

template <class Result>
KestovyCLIJSONRPCResponse<Result> KestovyCLIJSONRPCResponse<Result>::decode(const ObjectReader& reader) {
    // The id is required even in an error response, and the fixed error texts carry id 0 so that
    // they still decode here.
    return KestovyCLIJSONRPCResponse{
        .jsonrpc = reader.required<std::string>("jsonrpc"),
        .id = reader.required<std::int64_t>("id"),
        .result = reader.optional<Result>("result"),
        .error = reader.optional<KestovyCLIJSONRPCError>("error"),
    };
}

template <class Result>
void KestovyCLIJSONRPCResponse<Result>::encode(ObjectWriter& writer) const {
    writer.required("jsonrpc", jsonrpc);
    writer.required("id", id);
    writer.optional("result", result);
    writer.optional("error", error);
}

// Every parameter and result record of the protocol, in the envelope it travels in.

template struct KestovyCLIJSONRPCRequest<KestovyCLINoParams>;
// Each request parameter record needs its own line here, while methods without parameters share
// the KestovyCLINoParams line above.
template struct KestovyCLIJSONRPCRequest<KestovyCLIHelloParams>;
template struct KestovyCLIJSONRPCRequest<KestovyCLIRecordingsGetParams>;
template struct KestovyCLIJSONRPCRequest<KestovyCLIRecordingsDeleteParams>;
template struct KestovyCLIJSONRPCRequest<KestovyCLIRecordingImportParams>;
template struct KestovyCLIJSONRPCRequest<KestovyCLIRecordingExportParams>;
template struct KestovyCLIJSONRPCRequest<KestovyCLIRecordingMicCleanRepairParams>;
template struct KestovyCLIJSONRPCRequest<KestovyCLIRecordingTranscribeParams>;
template struct KestovyCLIJSONRPCRequest<KestovyCLIRecordingSummarizeParams>;
template struct KestovyCLIJSONRPCRequest<KestovyCLITranscribeEphemeralParams>;

// This envelope reads any notification and ignores its params; the two below carry the
// transcription progress and diagnostic records.
template struct KestovyCLIJSONRPCNotification<KestovyCLINoParams>;
template struct KestovyCLIJSONRPCNotification<KestovyCLITranscribeProgressParams>;
template struct KestovyCLIJSONRPCNotification<KestovyCLITranscribeDiagnosticParams>;

// This is the KestovyCLIJSONRPCErrorResponse alias, whose result, if any, reads as an empty
// record.
template struct KestovyCLIJSONRPCResponse<KestovyCLINoParams>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIHelloResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIStatusResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIOpenWindowResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIRecordingsListResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIRecordingsGetResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIRecordingsDeleteResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIRecordingImportResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIRecordingExportResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIRecordingMicCleanRepairResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIRecordingTranscribeResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLIRecordingSummarizeResult>;
template struct KestovyCLIJSONRPCResponse<KestovyCLITranscribeEphemeralResult>;

}  // namespace kestovy::cli
