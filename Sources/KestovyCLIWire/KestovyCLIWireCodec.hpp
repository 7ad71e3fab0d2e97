#pragma once

// Builders of the filled envelopes both ends send, and the decoding of one
// received line. Every envelope built here has "jsonrpc" "2.0"; every request
// carries its params, every response exactly one of result and error.

#include "KestovyCLIWire/KestovyCLIHandshakeRecords.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"
#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"
#include "KestovyCLIWire/KestovyCLITranscribeNotificationRecords.hpp"
#include "KestovyCLIWire/KestovyCLIWireError.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy::cli {

struct KestovyCLIWireCodec {
    KestovyCLIWireCodec() = delete;

    // --- Builders (cannot fail) -------------------------------------------------------

    static KestovyCLIJSONRPCRequest<KestovyCLIHelloParams> makeHelloRequest(std::int64_t id,
                                                                           std::string clientVersion);
    static KestovyCLIJSONRPCResponse<KestovyCLIHelloResult> makeHelloResponse(std::int64_t id,
                                                                             std::optional<std::string> appVersion,
                                                                             std::optional<std::string> appBuild);
    static KestovyCLIJSONRPCResponse<KestovyCLIRecordingsListResult> makeRecordingsListResponse(
        std::int64_t id, std::vector<KestovyCLIRecordingMetadata> recordings);
    static KestovyCLIJSONRPCRequest<KestovyCLIRecordingsGetParams> makeRecordingsGetRequest(std::int64_t id,
                                                                                           std::string sessionID);
    static KestovyCLIJSONRPCRequest<KestovyCLIRecordingsDeleteParams> makeRecordingsDeleteRequest(
        std::int64_t id, std::string sessionID);
    static KestovyCLIJSONRPCRequest<KestovyCLIRecordingImportParams> makeRecordingsImportRequest(std::int64_t id,
                                                                                                std::string path);
    static KestovyCLIJSONRPCResponse<KestovyCLIRecordingImportResult> makeRecordingsImportResponse(
        std::int64_t id, KestovyCLIRecordingImportResult result);
    static KestovyCLIJSONRPCRequest<KestovyCLIRecordingExportParams> makeRecordingsExportRequest(
        std::int64_t id, std::string sessionID, std::string channel, std::string outPath,
        std::optional<bool> overwrite = std::nullopt);
    static KestovyCLIJSONRPCResponse<KestovyCLIRecordingExportResult> makeRecordingsExportResponse(
        std::int64_t id, KestovyCLIRecordingExportResult result);
    static KestovyCLIJSONRPCRequest<KestovyCLIRecordingMicCleanRepairParams> makeRecordingMicCleanRepairRequest(
        std::int64_t id, std::string sessionID);
    static KestovyCLIJSONRPCResponse<KestovyCLIRecordingMicCleanRepairResult> makeRecordingMicCleanRepairResponse(
        std::int64_t id, KestovyCLIRecordingMicCleanRepairResult result);
    static KestovyCLIJSONRPCRequest<KestovyCLIRecordingTranscribeParams> makeRecordingTranscribeRequest(
        std::int64_t id, std::string sessionID, std::optional<std::string> locale = std::nullopt);
    static KestovyCLIJSONRPCRequest<KestovyCLIRecordingSummarizeParams> makeRecordingSummarizeRequest(
        std::int64_t id, std::string sessionID, bool force);
    static KestovyCLIJSONRPCRequest<KestovyCLITranscribeEphemeralParams> makeTranscribeEphemeralRequest(
        std::int64_t id, std::string path, std::optional<std::string> outPath = std::nullopt);
    static KestovyCLIJSONRPCResponse<KestovyCLITranscribeEphemeralResult> makeTranscribeEphemeralResponse(
        std::int64_t id, KestovyCLITranscribeEphemeralResult result);
    static KestovyCLIJSONRPCNotification<KestovyCLITranscribeProgressParams> makeTranscribeProgressNotification(
        std::int64_t requestID, std::string phase, std::optional<std::int64_t> percent = std::nullopt,
        std::optional<std::string> channel = std::nullopt);
    static KestovyCLIJSONRPCNotification<KestovyCLITranscribeDiagnosticParams> makeTranscribeDiagnosticNotification(
        std::int64_t requestID, std::string severity, std::string message);
    // Every error response the server sends is made here, always with a reason.
    static KestovyCLIJSONRPCErrorResponse makeErrorResponse(std::int64_t id, std::int64_t code, std::string message,
                                                            std::string reason);

    // --- Reading one received line (without its "\n") ----------------------------------

    // A request line as the server reads it: throws KestovyCLIWireError
    // (requestLineTooLong) beyond KestovyCLILineLimit::requestByteCount bytes,
    // JSONDecodingError when the line does not decode as T.
    template <JSONDecodableRecord T>
    static T decodeRequestLine(std::string_view line) {
        requireLength(line, KestovyCLILineLimit::requestByteCount, KestovyCLIWireError::Kind::requestLineTooLong);
        return KestovyJSON::makeDecoder().decode<T>(line);
    }

    // A response or notification line as the client reads it: the same with
    // KestovyCLILineLimit::responseByteCount (responseLineTooLong). The JSON is
    // parsed in place, without a copy of the line.
    template <JSONDecodableRecord T>
    static T decodeResponseLine(std::string_view line) {
        requireLength(line, KestovyCLILineLimit::responseByteCount, KestovyCLIWireError::Kind::responseLineTooLong);
        return KestovyJSON::makeDecoder().decode<T>(line);
    }

private:
    static void requireLength(std::string_view line, std::size_t maximumByteCount, KestovyCLIWireError::Kind kind);
};

}  // namespace kestovy::cli
