/*
 * Implements the envelope builders and the length check behind the two line decoders. Each public
 * maker wraps its arguments in the matching params or result record and passes it to one of three
 * local helpers. Those helpers stamp the JSON-RPC version, plus the method name for requests and
 * notifications. Success responses leave their error slot empty, while makeErrorResponse builds
 * its envelope directly with the result slot empty instead. Arguments are taken by value and moved
 * through, so callers can hand over temporaries without copying strings.
 */
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"

#include <utility>

namespace kestovy::cli {

namespace {

// Copies the version and the method views into owned strings, because the envelope stores
// std::string. The params are moved into place.
template <class Params>
KestovyCLIJSONRPCRequest<Params> request(std::int64_t id, std::string_view method, Params params) {
    return {std::string(kestovyCLIJSONRPCVersion), id, std::string(method), std::move(params)};
}

// Leaves the final field, the error, empty, which is what separates a success from the envelope
// built by makeErrorResponse.
template <class Result>
KestovyCLIJSONRPCResponse<Result> success(std::int64_t id, Result result) {
    return {std::string(kestovyCLIJSONRPCVersion), id, std::move(result), std::nullopt};
}

// Takes no id, as notifications carry none. The request a notification belongs to is named by
// requestID inside its params.
template <class Params>
KestovyCLIJSONRPCNotification<Params> notification(std::string_view method, Params params) {
    return {std::string(kestovyCLIJSONRPCVersion), std::string(method), std::move(params)};
}

}  // namespace

KestovyCLIJSONRPCRequest<KestovyCLIHelloParams> KestovyCLIWireCodec::makeHelloRequest(std::int64_t id,
                                                                                      std::string clientVersion) {
    return request(id, KestovyCLIMethod::hello, KestovyCLIHelloParams{std::move(clientVersion)});
}

// Both versions stay optional, so a server without a known version or build still answers the
// handshake.
KestovyCLIJSONRPCResponse<KestovyCLIHelloResult> KestovyCLIWireCodec::makeHelloResponse(
    std::int64_t id, std::optional<std::string> appVersion, std::optional<std::string> appBuild) {
    return success(id, KestovyCLIHelloResult{std::move(appVersion), std::move(appBuild)});
}

KestovyCLIJSONRPCResponse<KestovyCLIRecordingsListResult> KestovyCLIWireCodec::makeRecordingsListResponse(
    std::int64_t id, std::vector<KestovyCLIRecordingMetadata> recordings) {
    return success(id, KestovyCLIRecordingsListResult{std::move(recordings)});
}

KestovyCLIJSONRPCRequest<KestovyCLIRecordingsGetParams> KestovyCLIWireCodec::makeRecordingsGetRequest(
    std::int64_t id, std::string sessionID) {
    // The recording's id goes into the params, and the envelope gets its own request id, so the
    // two are never confused.
    return request(id, KestovyCLIMethod::recordingsGet, KestovyCLIRecordingsGetParams{std::move(sessionID)});
}

KestovyCLIJSONRPCRequest<KestovyCLIRecordingsDeleteParams> KestovyCLIWireCodec::makeRecordingsDeleteRequest(
    std::int64_t id, std::string sessionID) {
    return request(id, KestovyCLIMethod::recordingsDelete, KestovyCLIRecordingsDeleteParams{std::move(sessionID)});
}

KestovyCLIJSONRPCRequest<KestovyCLIRecordingImportParams> KestovyCLIWireCodec::makeRecordingsImportRequest(
    std::int64_t id, std::string path) {
    return request(id, KestovyCLIMethod::recordingsImport, KestovyCLIRecordingImportParams{std::move(path)});
}

KestovyCLIJSONRPCResponse<KestovyCLIRecordingImportResult> KestovyCLIWireCodec::makeRecordingsImportResponse(
    std::int64_t id, KestovyCLIRecordingImportResult result) {
    return success(id, std::move(result));
}

// overwrite defaults to nullopt in the declaration, so callers that do not pass it send no choice.
// It is copied rather than moved, being a small optional bool.
KestovyCLIJSONRPCRequest<KestovyCLIRecordingExportParams> KestovyCLIWireCodec::makeRecordingsExportRequest(
    std::int64_t id, std::string sessionID, std::string channel, std::string outPath, std::optional<bool> overwrite) {
    return request(id, KestovyCLIMethod::recordingsExport,
                   KestovyCLIRecordingExportParams{std::move(sessionID), std::move(channel), std::move(outPath),
                                                   overwrite});
}

KestovyCLIJSONRPCResponse<KestovyCLIRecordingExportResult> KestovyCLIWireCodec::makeRecordingsExportResponse(
    std::int64_t id, KestovyCLIRecordingExportResult result) {
    return success(id, std::move(result));
}

KestovyCLIJSONRPCRequest<KestovyCLIRecordingMicCleanRepairParams>
KestovyCLIWireCodec::makeRecordingMicCleanRepairRequest(std::int64_t id, std::string sessionID) {
    // Builds the request with the method constant recordingsRepairMicClean, so this builder's name
    // and the method text differ.
    return request(id, KestovyCLIMethod::recordingsRepairMicClean,
                   KestovyCLIRecordingMicCleanRepairParams{std::move(sessionID)});
}

KestovyCLIJSONRPCResponse<KestovyCLIRecordingMicCleanRepairResult>
KestovyCLIWireCodec::makeRecordingMicCleanRepairResponse(std::int64_t id, KestovyCLIRecordingMicCleanRepairResult result) {
    return success(id, std::move(result));
}

KestovyCLIJSONRPCRequest<KestovyCLIRecordingTranscribeParams> KestovyCLIWireCodec::makeRecordingTranscribeRequest(
    std::int64_t id, std::string sessionID, std::optional<std::string> locale) {
    return request(id, KestovyCLIMethod::recordingsTranscribe,
                   KestovyCLIRecordingTranscribeParams{std::move(sessionID), std::move(locale)});
}

// force is a plain bool, so the summarize params always carry a value, unlike the optional
// overwrite of export.
KestovyCLIJSONRPCRequest<KestovyCLIRecordingSummarizeParams> KestovyCLIWireCodec::makeRecordingSummarizeRequest(
    std::int64_t id, std::string sessionID, bool force) {
    return request(id, KestovyCLIMethod::recordingsSummarize,
                   KestovyCLIRecordingSummarizeParams{std::move(sessionID), force});
}

KestovyCLIJSONRPCRequest<KestovyCLITranscribeEphemeralParams> KestovyCLIWireCodec::makeTranscribeEphemeralRequest(
    std::int64_t id, std::string path, std::optional<std::string> outPath) {
    return request(id, KestovyCLIMethod::transcribeEphemeral,
                   KestovyCLITranscribeEphemeralParams{std::move(path), std::move(outPath)});
}

KestovyCLIJSONRPCResponse<KestovyCLITranscribeEphemeralResult> KestovyCLIWireCodec::makeTranscribeEphemeralResponse(
    std::int64_t id, KestovyCLITranscribeEphemeralResult result) {
    return success(id, std::move(result));
}

// requestID is the id of the transcription request being reported on. percent and channel default
// to nullopt in the declaration, for phases with no measurable progress or channel.
KestovyCLIJSONRPCNotification<KestovyCLITranscribeProgressParams>
KestovyCLIWireCodec::makeTranscribeProgressNotification(std::int64_t requestID, std::string phase,
                                                        std::optional<std::int64_t> percent,
                                                        std::optional<std::string> channel) {
    return notification(KestovyCLINotificationMethod::transcribeProgress,
                        KestovyCLITranscribeProgressParams{requestID, std::move(phase), percent, std::move(channel)});
}

KestovyCLIJSONRPCNotification<KestovyCLITranscribeDiagnosticParams>
KestovyCLIWireCodec::makeTranscribeDiagnosticNotification(std::int64_t requestID, std::string severity,
                                                          std::string message) {
    return notification(KestovyCLINotificationMethod::transcribeDiagnostic,
                        KestovyCLITranscribeDiagnosticParams{requestID, std::move(severity), std::move(message)});
}

// The result slot is nullopt and the error's data carries the reason, with its second field left
// empty.
KestovyCLIJSONRPCErrorResponse KestovyCLIWireCodec::makeErrorResponse(std::int64_t id, std::int64_t code,
                                                                      std::string message, std::string reason) {
    return KestovyCLIJSONRPCErrorResponse{
        std::string(kestovyCLIJSONRPCVersion), id, std::nullopt,
        KestovyCLIJSONRPCError{code, std::move(message), KestovyCLIJSONRPCErrorData{std::move(reason), std::nullopt}}};
}

// Compares the byte size, not a count of characters. With a limit of 10, a 10-byte line passes and
// an 11-byte line throws. The caller's kind selects the message what() returns.
void KestovyCLIWireCodec::requireLength(std::string_view line, std::size_t maximumByteCount,
                                        KestovyCLIWireError::Kind kind) {
    if (line.size() > maximumByteCount) {
        throw KestovyCLIWireError(kind);
    }
}

}  // namespace kestovy::cli
