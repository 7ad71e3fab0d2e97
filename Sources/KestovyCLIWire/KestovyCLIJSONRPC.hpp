#pragma once

// The JSON-RPC 2.0 messages the command-line client and the application
// exchange over the socket: one compact JSON object per line, ended by "\n".
//
// Every record of the protocol follows the same rules: a required member is
// always written and must be present, non-null and of its type when read; an
// optional member is left out when absent (never written as null), and a
// missing or null optional member reads as absent; unknown keys are ignored.

#include "KestovyCore/JSONFwd.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy {
template <class T>
struct JSONCoding;
}  // namespace kestovy

namespace kestovy::cli {

// --- Names, codes and reasons -----------------------------------------------------

namespace KestovyCLIMethod {
inline constexpr std::string_view hello = "hello";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view openLibrary = "app.open_library";
inline constexpr std::string_view recordingsList = "recordings.list";
inline constexpr std::string_view recordingsGet = "recordings.get";
inline constexpr std::string_view recordingsDelete = "recordings.delete";
inline constexpr std::string_view recordingsImport = "recordings.import";
inline constexpr std::string_view recordingsExport = "recordings.export";
inline constexpr std::string_view recordingsRepairMicClean = "recordings.repair_mic_clean";
inline constexpr std::string_view recordingsTranscribe = "recordings.transcribe";
inline constexpr std::string_view recordingsSummarize = "recordings.summarize";
inline constexpr std::string_view transcribeEphemeral = "transcribe.ephemeral";
}  // namespace KestovyCLIMethod

namespace KestovyCLINotificationMethod {
inline constexpr std::string_view transcribeProgress = "recordings.transcribe.progress";
inline constexpr std::string_view transcribeDiagnostic = "recordings.transcribe.diagnostic";
}  // namespace KestovyCLINotificationMethod

namespace KestovyCLIErrorCode {
inline constexpr std::int64_t methodNotFound = -32601;
inline constexpr std::int64_t invalidParams = -32602;
inline constexpr std::int64_t internalError = -32603;
inline constexpr std::int64_t recordingNotFound = -32004;
inline constexpr std::int64_t operationFailed = -32000;
}  // namespace KestovyCLIErrorCode

// The client decides by the reason alone; "timeout" is sent for a summary whose model
// endpoint did not answer in time, with a message saying so.
namespace KestovyCLIErrorReason {
inline constexpr std::string_view protocol = "protocol";
inline constexpr std::string_view notFound = "not_found";
inline constexpr std::string_view operation = "operation";
inline constexpr std::string_view timeout = "timeout";
}  // namespace KestovyCLIErrorReason

inline constexpr std::string_view kestovyCLIJSONRPCVersion = "2.0";

// Longest line, in bytes before its "\n", that each end reads: the server a
// request line, the client each response or notification line.
namespace KestovyCLILineLimit {
inline constexpr std::size_t requestByteCount = 4'194'303;
inline constexpr std::size_t responseByteCount = 67'108'863;
}  // namespace KestovyCLILineLimit

// Written as they stand (member order included) when nothing better can be
// encoded; like every message they are followed by "\n" on the socket.
namespace KestovyCLIFixedErrorText {
inline constexpr std::string_view internalError =
    R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"Internal error"}})";
inline constexpr std::string_view socketError =
    R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"Socket error","data":{"reason":"protocol"}}})";
}  // namespace KestovyCLIFixedErrorText

// --- Records ------------------------------------------------------------------------

// The parameters of the methods without any, and the result type of error
// responses. Written as an empty object; any JSON value reads as it.
struct KestovyCLINoParams {
    static KestovyCLINoParams decode(const ObjectReader&) { return {}; }
    void encode(ObjectWriter&) const {}
    bool operator==(const KestovyCLINoParams&) const = default;
};

struct KestovyCLIJSONRPCErrorData {
    std::optional<std::string> reason{};
    std::optional<std::string> upgradeURL{};  // "upgrade_url"; read, never sent

    static KestovyCLIJSONRPCErrorData decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIJSONRPCErrorData&) const = default;
};

struct KestovyCLIJSONRPCError {
    std::int64_t code = 0;
    std::string message{};
    std::optional<KestovyCLIJSONRPCErrorData> data{};

    static KestovyCLIJSONRPCError decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIJSONRPCError&) const = default;
};

// The envelopes are defined for the parameter and result records of this
// protocol (instantiated in KestovyCLIJSONRPC.cpp); "jsonrpc" is required when
// read but its value is not compared.
template <class Params>
struct KestovyCLIJSONRPCRequest {
    std::string jsonrpc{};
    std::int64_t id = 0;
    std::string method{};
    std::optional<Params> params{};

    static KestovyCLIJSONRPCRequest decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIJSONRPCRequest&) const = default;
};

// Server to client, during a transcription request; never has an id.
template <class Params>
struct KestovyCLIJSONRPCNotification {
    std::string jsonrpc{};
    std::string method{};
    std::optional<Params> params{};

    static KestovyCLIJSONRPCNotification decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIJSONRPCNotification&) const = default;
};

// The system always fills exactly one of result and error; a received response
// with both or neither still decodes, and the receiver decides.
template <class Result>
struct KestovyCLIJSONRPCResponse {
    std::string jsonrpc{};
    std::int64_t id = 0;
    std::optional<Result> result{};
    std::optional<KestovyCLIJSONRPCError> error{};

    static KestovyCLIJSONRPCResponse decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIJSONRPCResponse&) const = default;
};

using KestovyCLIJSONRPCErrorResponse = KestovyCLIJSONRPCResponse<KestovyCLINoParams>;

}  // namespace kestovy::cli

// Nested, the empty parameter record accepts any JSON value, not only an object.
template <>
struct kestovy::JSONCoding<kestovy::cli::KestovyCLINoParams> {
    static kestovy::cli::KestovyCLINoParams decode(JSONView value, const CodingPathNode& path);
    static void encode(const kestovy::cli::KestovyCLINoParams& value, JSON& out, const CodingPathNode& path);
};
