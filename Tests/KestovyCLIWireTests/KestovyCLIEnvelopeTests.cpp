/*
 * Pins the wire format between the CLI and the application. Each KestovyCLIWireCodec builder must
 * render to an exact compact line, with keys sorted and absent optionals left out. The fixed error
 * texts must be byte exact and must decode as error responses. The renderer must pretty-print,
 * escape line breaks and reject non-finite numbers. Decoding must report the right kind and coding
 * path for malformed messages, tolerate the right optional and unknown members, enforce the
 * request and response line limits, and read every built message back equal.
 */
#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"
#include "KestovyCore/JSONError.hpp"

#include "DecodingFailureCases.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy::cli;
using kestovy::JSONDecodingError;
using kestovy::JSONEncodingError;
using kestovy::KestovyJSON;

using Codec = KestovyCLIWireCodec;

// Compact rendering, the one-line form that goes over the socket.
template <class T>
std::string line(const T& record) {
    return KestovyCLIJSONRenderer::encodeToString(record, false);
}

template <class T>
T decoded(std::string_view text) {
    // Uses the plain decoder, without the line limits that decodeRequestLine and
    // decodeResponseLine add.
    return KestovyJSON::makeDecoder().decode<T>(text);
}

// A transcript with one mic segment running from 0.5 to 1.25 s, limited set to "partial" and no
// diagnostics. The golden and non-finite cases reuse it.
KestovyCLITranscriptDocument sampleTranscript() {
    return KestovyCLITranscriptDocument{
        .limited = "partial",
        .segments = {KestovyCLITranscriptSegment{.channel = "mic", .text = "hi", .startSeconds = 0.5,
                                                 .endSeconds = 1.25}},
        .diagnostics = {},
    };
}

// --- Golden bytes of every builder ------------------------------------------------

struct GoldenCase {
    // Labels a failing case in the output.
    const char* name;
    // Builds a message and renders it compactly.
    std::function<std::string()> encode;
    // The exact bytes expected, with no trailing newline.
    const char* expected;
};

// Keys always come out sorted, whatever the builder's field order: id before jsonrpc before method
// or result, and error before id. Non-ASCII text such as the Japanese diagnostic is written as raw
// UTF-8.
TEST(KestovyCLIWireCodecTest, BuildersWriteTheExactLines) {
    const std::vector<GoldenCase> cases = {
        {"hello request", [] { return line(Codec::makeHelloRequest(1, "0.2.0")); },
         R"({"id":1,"jsonrpc":"2.0","method":"hello","params":{"client_version":"0.2.0"}})"},
        {"hello response", [] { return line(Codec::makeHelloResponse(1, "0.2.0", "15")); },
         R"({"id":1,"jsonrpc":"2.0","result":{"app_build":"15","app_version":"0.2.0"}})"},
        {"hello response without versions",
         [] { return line(Codec::makeHelloResponse(4, std::nullopt, std::nullopt)); },
         R"({"id":4,"jsonrpc":"2.0","result":{}})"},
        {"status request (no params)",
         [] {
             // Built by hand; KestovyCLINoParams renders as {} so that params is still written.
             return line(KestovyCLIJSONRPCRequest<KestovyCLINoParams>{"2.0", 2, "status", KestovyCLINoParams{}});
         },
         R"({"id":2,"jsonrpc":"2.0","method":"status","params":{}})"},
        {"list response",
         [] {
             // The records keep their given order, b before a. An absent title or duration is left
             // out entirely rather than written as null.
             return line(Codec::makeRecordingsListResponse(
                 3, {KestovyCLIRecordingMetadata{"b", std::nullopt, "2025-01-02T03:04:05Z", "2025-01-02T03:04:06Z",
                                                 "ready", 1.5},
                     KestovyCLIRecordingMetadata{"a", "T", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z",
                                                 "failed"}}));
         },
         R"({"id":3,"jsonrpc":"2.0","result":{"recordings":[)"
         R"({"created_at":"2025-01-02T03:04:05Z","duration":1.5,"id":"b","status":"ready","updated_at":"2025-01-02T03:04:06Z"},)"
         R"({"created_at":"2025-01-01T00:00:00Z","id":"a","status":"failed","title":"T","updated_at":"2025-01-01T00:00:00Z"}]}})"},
        {"empty list response", [] { return line(Codec::makeRecordingsListResponse(3, {})); },
         R"({"id":3,"jsonrpc":"2.0","result":{"recordings":[]}})"},
        {"get request", [] { return line(Codec::makeRecordingsGetRequest(5, "20250304-090512-1A2B3C4D")); },
         R"({"id":5,"jsonrpc":"2.0","method":"recordings.get","params":{"id":"20250304-090512-1A2B3C4D"}})"},
        {"delete request", [] { return line(Codec::makeRecordingsDeleteRequest(6, "s1")); },
         R"({"id":6,"jsonrpc":"2.0","method":"recordings.delete","params":{"id":"s1"}})"},
        {"import request", [] { return line(Codec::makeRecordingsImportRequest(7, "/home/u/Downloads/a b.wav")); },
         R"({"id":7,"jsonrpc":"2.0","method":"recordings.import","params":{"path":"/home/u/Downloads/a b.wav"}})"},
        {"import response",
         [] { return line(Codec::makeRecordingsImportResponse(7, KestovyCLIRecordingImportResult{"s2", "ready"})); },
         R"({"id":7,"jsonrpc":"2.0","result":{"id":"s2","status":"ready"}})"},
        {"export request without overwrite",
         [] { return line(Codec::makeRecordingsExportRequest(8, "s1", "mix", "/tmp/o.m4a")); },
         R"({"id":8,"jsonrpc":"2.0","method":"recordings.export","params":{"channel":"mix","out_path":"/tmp/o.m4a","session_id":"s1"}})"},
        {"export request with overwrite false",
         [] { return line(Codec::makeRecordingsExportRequest(8, "s1", "mic", "/tmp/o.m4a", false)); },
         R"({"id":8,"jsonrpc":"2.0","method":"recordings.export","params":{"channel":"mic","out_path":"/tmp/o.m4a","overwrite":false,"session_id":"s1"}})"},
        {"export response",
         [] {
             // The positional fields map to id, channel, out_path and bytes_written, and the
             // output lists them in sorted order.
             return line(Codec::makeRecordingsExportResponse(
                 8, KestovyCLIRecordingExportResult{"s1", "playback-mix", "/tmp/o.m4a", 4096}));
         },
         R"({"id":8,"jsonrpc":"2.0","result":{"bytes_written":4096,"channel":"playback-mix","id":"s1","out_path":"/tmp/o.m4a"}})"},
        {"repair request", [] { return line(Codec::makeRecordingMicCleanRepairRequest(9, "s1")); },
         R"({"id":9,"jsonrpc":"2.0","method":"recordings.repair_mic_clean","params":{"session_id":"s1"}})"},
        {"repair response",
         [] {
             // The nested processing metadata renders as its own sorted object holding only the
             // four fields that were set.
             return line(Codec::makeRecordingMicCleanRepairResponse(
                 9, KestovyCLIRecordingMicCleanRepairResult{
                        "s1", "ready", "mic-clean.wav",
                        KestovyCLIMicCleanProcessingMetadata{.status = "completed",
                                                             .mode = "web_rtc_aec3",
                                                             .backend = "webrtc_aec3",
                                                             .startedAt = "2025-01-02T03:04:05Z"}}));
         },
         R"({"id":9,"jsonrpc":"2.0","result":{"mic_clean_audio_path":"mic-clean.wav","mic_clean_processing":)"
         R"({"backend":"webrtc_aec3","mode":"web_rtc_aec3","started_at":"2025-01-02T03:04:05Z","status":"completed"},)"
         R"("session_id":"s1","status":"ready"}})"},
        {"transcribe request", [] { return line(Codec::makeRecordingTranscribeRequest(10, "s1")); },
         R"({"id":10,"jsonrpc":"2.0","method":"recordings.transcribe","params":{"session_id":"s1"}})"},
        {"transcribe request with locale", [] { return line(Codec::makeRecordingTranscribeRequest(10, "s1", "ja-JP")); },
         R"({"id":10,"jsonrpc":"2.0","method":"recordings.transcribe","params":{"locale":"ja-JP","session_id":"s1"}})"},
        {"summarize request", [] { return line(Codec::makeRecordingSummarizeRequest(11, "s1", false)); },
         R"({"id":11,"jsonrpc":"2.0","method":"recordings.summarize","params":{"force":false,"session_id":"s1"}})"},
        {"ephemeral request", [] { return line(Codec::makeTranscribeEphemeralRequest(12, "/d/a.wav")); },
         R"({"id":12,"jsonrpc":"2.0","method":"transcribe.ephemeral","params":{"path":"/d/a.wav"}})"},
        {"ephemeral request with output",
         [] { return line(Codec::makeTranscribeEphemeralRequest(12, "/d/a.wav", "/d/a.json")); },
         R"({"id":12,"jsonrpc":"2.0","method":"transcribe.ephemeral","params":{"out_path":"/d/a.json","path":"/d/a.wav"}})"},
        {"ephemeral response inline",
         [] {
             // The transcript is embedded inline, out_path is absent, and the counts 1 and 0
             // appear as segments and diagnostics.
             return line(Codec::makeTranscribeEphemeralResponse(
                 12, KestovyCLITranscribeEphemeralResult{"/d/a.wav", 2.5, sampleTranscript(), std::nullopt, 1, 0}));
         },
         R"({"id":12,"jsonrpc":"2.0","result":{"diagnostics":0,"duration":2.5,"segments":1,"source_path":"/d/a.wav",)"
         R"("transcript":{"diagnostics":[],"limited":"partial","segments":[{"channel":"mic","end_seconds":1.25,"start_seconds":0.5,"text":"hi"}]}}})"},
        {"progress notification",
         [] { return line(Codec::makeTranscribeProgressNotification(13, "preprocessing_audio", 40, "mic")); },
         R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"channel":"mic","percent":40,"phase":"preprocessing_audio","request_id":13}})"},
        {"progress notification without percent and channel",
         [] { return line(Codec::makeTranscribeProgressNotification(13, "speech_setup")); },
         R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"phase":"speech_setup","request_id":13}})"},
        {"diagnostic notification",
         [] { return line(Codec::makeTranscribeDiagnosticNotification(13, "error", "音声を読めません")); },
         R"({"jsonrpc":"2.0","method":"recordings.transcribe.diagnostic","params":{"message":"音声を読めません","request_id":13,"severity":"error"}})"},
        {"error response",
         [] {
             // methodNotFound renders as -32601, and the reason goes under error.data.
             return line(Codec::makeErrorResponse(7, KestovyCLIErrorCode::methodNotFound, "Unknown method: nope",
                                                  std::string(KestovyCLIErrorReason::protocol)));
         },
         R"({"error":{"code":-32601,"data":{"reason":"protocol"},"message":"Unknown method: nope"},"id":7,"jsonrpc":"2.0"})"},
    };
    // Each case runs on its own and is reported by name.
    for (const GoldenCase& c : cases) {
        EXPECT_EQ(c.encode(), c.expected) << c.name;
    }
}

TEST(KestovyCLIWireCodecTest, FixedErrorTextsAreByteExactAndReadAsErrorResponses) {
    // Unlike builder output, these texts keep jsonrpc, id and error in that order, so they are
    // compared as exact strings.
    EXPECT_EQ(KestovyCLIFixedErrorText::internalError,
              R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"Internal error"}})");
    EXPECT_EQ(KestovyCLIFixedErrorText::socketError,
              R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"Socket error","data":{"reason":"protocol"}}})");

    // The internal error decodes with id 0, no result and no data.
    const auto internal = Codec::decodeResponseLine<KestovyCLIJSONRPCErrorResponse>(KestovyCLIFixedErrorText::internalError);
    EXPECT_EQ(internal, (KestovyCLIJSONRPCErrorResponse{"2.0", 0, std::nullopt,
                                                        KestovyCLIJSONRPCError{-32603, "Internal error", std::nullopt}}));
    const auto socket = Codec::decodeResponseLine<KestovyCLIJSONRPCErrorResponse>(KestovyCLIFixedErrorText::socketError);
    // Only the socket error text carries data, with reason "protocol".
    ASSERT_TRUE(socket.error && socket.error->data);
    EXPECT_EQ(socket.error->message, "Socket error");
    EXPECT_EQ(socket.error->data->reason, "protocol");
}

TEST(KestovyCLIWireCodecTest, ErrorResponseCarriesReasonAndNoResult) {
    // recordingNotFound renders as -32004 in the line below. The data holds the reason and no
    // upgrade URL.
    const auto response = Codec::makeErrorResponse(3, KestovyCLIErrorCode::recordingNotFound, "Recording session was not found: x",
                                                   std::string(KestovyCLIErrorReason::notFound));
    EXPECT_FALSE(response.result.has_value());
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->data, (KestovyCLIJSONRPCErrorData{"not_found", std::nullopt}));
    EXPECT_EQ(line(response),
              R"({"error":{"code":-32004,"data":{"reason":"not_found"},"message":"Recording session was not found: x"},"id":3,"jsonrpc":"2.0"})");
}

// --- Renderer -----------------------------------------------------------------------

TEST(KestovyCLIJSONRendererTest, CompactIsOneLineAndPrettyKeepsTheOrder) {
    // overwrite is true and is written because it was given.
    const auto request = Codec::makeRecordingsExportRequest(1, "s", "mic", "/a/b", true);
    const std::string compact = KestovyCLIJSONRenderer::encodeToString(request, false);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    // encodeToString and encode give the same compact text.
    EXPECT_EQ(compact, KestovyCLIJSONRenderer::encode(request, false));

    // Pretty output indents by two spaces, puts a space after each colon, keeps the sorted key
    // order and has no trailing newline.
    const std::string pretty = KestovyCLIJSONRenderer::encodeToString(request, true);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"id\": 1,\n"
              "  \"jsonrpc\": \"2.0\",\n"
              "  \"method\": \"recordings.export\",\n"
              "  \"params\": {\n"
              "    \"channel\": \"mic\",\n"
              "    \"out_path\": \"/a/b\",\n"
              "    \"overwrite\": true,\n"
              "    \"session_id\": \"s\"\n"
              "  }\n"
              "}");
}

TEST(KestovyCLIJSONRendererTest, LineBreaksInTextAreEscapedSoTheLineStaysWhole) {
    // The message holds a raw LF and CR.
    const auto response = Codec::makeErrorResponse(1, KestovyCLIErrorCode::operationFailed, "first\nsecond\r",
                                                   std::string(KestovyCLIErrorReason::operation));
    const std::string text = line(response);
    // Escaping keeps raw newlines out of the rendered line, so splitting at newlines cannot cut
    // it, and decoding restores both characters.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"(first\nsecond\r)"), std::string::npos);
    EXPECT_EQ(decoded<KestovyCLIJSONRPCErrorResponse>(text).error->message, "first\nsecond\r");
}

TEST(KestovyCLIJSONRendererTest, NonFiniteNumbersFailToEncode) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        KestovyCLITranscriptDocument transcript = sampleTranscript();
        // Only a timed token's end time is non-finite, deep inside the get result's transcript,
        // and encoding must still throw.
        transcript.segments[0].timedTokens = {{KestovyCLITranscriptTimedToken{"hi", 0.5, bad}}};
        const KestovyCLIJSONRPCResponse<KestovyCLIRecordingsGetResult> response{
            "2.0", 1,
            KestovyCLIRecordingsGetResult{.metadata = {"s", "t", "2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z", "ready"},
                                          .transcript = transcript},
            std::nullopt};
        EXPECT_THROW(KestovyCLIJSONRenderer::encodeToString(response, false), JSONEncodingError) << bad;
    }
    // A NaN duration on the metadata itself throws as well.
    EXPECT_THROW(line(KestovyCLIRecordingMetadata{"s", "t", "c", "u", "ready", std::nan("")}), JSONEncodingError);
}

// --- Decoding -----------------------------------------------------------------------

using test::DecodingFailure;

TEST(KestovyCLIJSONRPCDecodeTest, MalformedMessagesFailAsAWhole) {
    using GetRequest = KestovyCLIJSONRPCRequest<KestovyCLIRecordingsGetParams>;
    using StatusRequest = KestovyCLIJSONRPCRequest<KestovyCLINoParams>;
    using Kind = JSONDecodingError::Kind;
    // A null id is valueNotFound while a missing key is keyNotFound, and a key spelled with
    // different case counts as missing. A batch array fails at the root, "$".
    const std::vector<DecodingFailure> cases = {
        {"string id", [] { decoded<GetRequest>(R"({"jsonrpc":"2.0","id":"1","method":"recordings.get","params":{"id":"s"}})"); },
         Kind::typeMismatch, "$.id"},
        {"fractional id", [] { decoded<StatusRequest>(R"({"jsonrpc":"2.0","id":1.5,"method":"status"})"); },
         Kind::typeMismatch, "$.id"},
        {"null id", [] { decoded<StatusRequest>(R"({"jsonrpc":"2.0","id":null,"method":"status"})"); },
         Kind::valueNotFound, "$.id"},
        {"missing jsonrpc", [] { decoded<GetRequest>(R"({"id":1,"method":"recordings.get","params":{"id":"s"}})"); },
         Kind::keyNotFound, "$.jsonrpc"},
        {"params array for a method with parameters",
         [] { decoded<GetRequest>(R"({"jsonrpc":"2.0","id":1,"method":"recordings.get","params":["s"]})"); },
         Kind::typeMismatch, "$.params"},
        {"params missing a required member",
         [] { decoded<GetRequest>(R"({"jsonrpc":"2.0","id":1,"method":"recordings.get","params":{"ID":"s"}})"); },
         Kind::keyNotFound, "$.params.id"},
        {"batch array", [] { decoded<StatusRequest>(R"([{"jsonrpc":"2.0","id":1,"method":"status"}])"); },
         Kind::typeMismatch, "$"},
        {"not JSON", [] { decoded<StatusRequest>("{\"jsonrpc\":\"2.0\",\"id\":1,"); }, Kind::malformedJSON, "$"},
        {"empty line", [] { decoded<StatusRequest>(""); }, Kind::malformedJSON, "$"},
        {"notification without method",
         [] {
             // A notification must name its method even when its params are well formed.
             decoded<KestovyCLIJSONRPCNotification<KestovyCLITranscribeProgressParams>>(
                 R"({"jsonrpc":"2.0","params":{"request_id":1,"phase":"writing"}})");
         },
         Kind::keyNotFound, "$.method"},
        {"response without id", [] { decoded<KestovyCLIJSONRPCErrorResponse>(R"({"jsonrpc":"2.0","result":{}})"); },
         Kind::keyNotFound, "$.id"},
        {"error code as text",
         [] { decoded<KestovyCLIJSONRPCErrorResponse>(R"({"jsonrpc":"2.0","id":0,"error":{"code":"-32603","message":"x"}})"); },
         Kind::typeMismatch, "$.error.code"},
        {"error reason as number",
         [] {
             // Error data is typed: a numeric reason fails at its own path.
             decoded<KestovyCLIJSONRPCErrorResponse>(
                 R"({"jsonrpc":"2.0","id":0,"error":{"code":1,"message":"x","data":{"reason":5}}})");
         },
         Kind::typeMismatch, "$.error.data.reason"},
    };
    // A case fails if it decodes; otherwise the kind and coding path of the JSONDecodingError it
    // threw are compared.
    test::expectDecodingFailures(cases);
}

TEST(KestovyCLIJSONRPCDecodeTest, OptionalMembersAndUnknownKeys) {
    using GetRequest = KestovyCLIJSONRPCRequest<KestovyCLIRecordingsGetParams>;
    // params of null decodes as absent params, unlike a null id, which fails.
    EXPECT_EQ(decoded<GetRequest>(R"({"jsonrpc":"2.0","id":4,"method":"recordings.get","params":null})"),
              (GetRequest{"2.0", 4, "recordings.get", std::nullopt}));
    // jsonrpc is not checked to be "2.0", and unknown keys are ignored at the top level and inside
    // params.
    EXPECT_EQ(decoded<GetRequest>(
                  R"({"jsonrpc":"1.0","id":4,"method":"recordings.get","extra":[1,{"x":null}],"params":{"id":"s","more":true}})"),
              (GetRequest{"1.0", 4, "recordings.get", KestovyCLIRecordingsGetParams{"s"}}));

    // The empty record reads from any value in its place.
    using StatusRequest = KestovyCLIJSONRPCRequest<KestovyCLINoParams>;
    for (const char* params : {"[]", "[1,2]", "\"x\"", "3", "true", R"({"a":1})", "{}"}) {
        const std::string text = std::string(R"({"jsonrpc":"2.0","id":1,"method":"status","params":)") + params + "}";
        // Arrays, scalars and objects, empty or not, all give the same empty params.
        EXPECT_EQ(decoded<StatusRequest>(text), (StatusRequest{"2.0", 1, "status", KestovyCLINoParams{}})) << params;
    }

    // Responses with both result and error, or neither, still decode.
    using HelloResponse = KestovyCLIJSONRPCResponse<KestovyCLIHelloResult>;
    // Decoding does not require exactly one of result and error; both are kept when both are
    // present.
    const auto both = decoded<HelloResponse>(
        R"({"jsonrpc":"2.0","id":1,"result":{"app_version":"1"},"error":{"code":-32000,"message":"m"}})");
    EXPECT_EQ(both.result, (KestovyCLIHelloResult{"1", std::nullopt}));
    EXPECT_EQ(both.error, (KestovyCLIJSONRPCError{-32000, "m", std::nullopt}));
    const auto neither = decoded<HelloResponse>(R"({"jsonrpc":"2.0","id":1})");
    EXPECT_FALSE(neither.result || neither.error);

    // An empty data object decodes with no reason and no upgrade_url.
    const auto emptyData = decoded<KestovyCLIJSONRPCErrorResponse>(
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"m","data":{}}})");
    EXPECT_EQ(emptyData.error->data, (KestovyCLIJSONRPCErrorData{}));
    const auto withUpgrade = decoded<KestovyCLIJSONRPCErrorResponse>(
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"m","data":{"reason":"timeout","upgrade_url":"https://x/y"}}})");
    EXPECT_EQ(withUpgrade.error->data, (KestovyCLIJSONRPCErrorData{"timeout", "https://x/y"}));
    // The error record of an error response keeps "result" out of the way.
    EXPECT_FALSE(decoded<KestovyCLIJSONRPCErrorResponse>(R"({"jsonrpc":"2.0","id":2,"result":[1]})").error);
}

// --- Line limits --------------------------------------------------------------------

// A valid message padded with JSON white space to exactly `size` bytes.
std::string paddedLine(std::string message, std::size_t size) {
    // resize only appends spaces when size is at least the message length; a smaller size would
    // cut the JSON short.
    message.resize(size, ' ');
    return message;
}

TEST(KestovyCLIWireCodecTest, ResponseLinesAreBoundedAtTheClientLimit) {
    const std::string message = R"({"id":1,"jsonrpc":"2.0","result":{"id":"s"}})";
    using DeleteResponse = KestovyCLIJSONRPCResponse<KestovyCLIRecordingsDeleteResult>;

    // responseByteCount is the largest response line accepted, and the literal on the next line
    // pins its value.
    std::string atLimit = paddedLine(message, KestovyCLILineLimit::responseByteCount);
    EXPECT_EQ(atLimit.size(), 67'108'863u);
    // A line of exactly the limit still decodes to its result.
    EXPECT_EQ(Codec::decodeResponseLine<DeleteResponse>(atLimit).result, KestovyCLIRecordingsDeleteResult{"s"});

    // One byte more throws KestovyCLIWireError rather than a JSON error, carrying the text the
    // client reports.
    atLimit.push_back(' ');
    try {
        Codec::decodeResponseLine<DeleteResponse>(atLimit);
        ADD_FAILURE() << "decoded an oversized response";
    } catch (const KestovyCLIWireError& error) {
        EXPECT_EQ(error.kind(), KestovyCLIWireError::Kind::responseLineTooLong);
        EXPECT_STREQ(error.what(), "JSON-RPC response exceeded size limit.");
    }
}

TEST(KestovyCLIWireCodecTest, RequestLinesAreBoundedAtTheServerLimit) {
    const std::string message = R"({"id":1,"jsonrpc":"2.0","method":"recordings.get","params":{"id":"s"}})";
    using GetRequest = KestovyCLIJSONRPCRequest<KestovyCLIRecordingsGetParams>;

    // The request limit is far smaller than the response limit. A line at the limit decodes, and
    // one byte more throws requestLineTooLong.
    std::string atLimit = paddedLine(message, KestovyCLILineLimit::requestByteCount);
    EXPECT_EQ(atLimit.size(), 4'194'303u);
    EXPECT_EQ(Codec::decodeRequestLine<GetRequest>(atLimit).params, KestovyCLIRecordingsGetParams{"s"});

    atLimit.push_back(' ');
    try {
        Codec::decodeRequestLine<GetRequest>(atLimit);
        ADD_FAILURE() << "decoded an oversized request";
    } catch (const KestovyCLIWireError& error) {
        EXPECT_EQ(error.kind(), KestovyCLIWireError::Kind::requestLineTooLong);
    }
}

// --- Round trips through both ends ---------------------------------------------------

TEST(KestovyCLIWireCodecTest, EveryBuiltMessageReadsBackEqual) {
    // The percent is given and the channel is left absent, and the notification must read back
    // unchanged.
    const auto progress = Codec::makeTranscribeProgressNotification(9, "transcribing", 42);
    EXPECT_EQ(decoded<KestovyCLIJSONRPCNotification<KestovyCLITranscribeProgressParams>>(line(progress)), progress);
    // Quotes and a slash in the message must survive escaping.
    const auto diagnostic = Codec::makeTranscribeDiagnosticNotification(9, "error", "a/b \"c\"");
    EXPECT_EQ(decoded<KestovyCLIJSONRPCNotification<KestovyCLITranscribeDiagnosticParams>>(line(diagnostic)), diagnostic);
    // out_path is set while duration and transcript are absent, the opposite of the inline golden
    // case.
    const auto ephemeral = Codec::makeTranscribeEphemeralResponse(
        2, KestovyCLITranscribeEphemeralResult{"/d/a.wav", std::nullopt, std::nullopt, "/d/o.json", 0, 3});
    EXPECT_EQ(decoded<KestovyCLIJSONRPCResponse<KestovyCLITranscribeEphemeralResult>>(line(ephemeral)), ephemeral);
    // force set to true must read back as written.
    const auto summarize = Codec::makeRecordingSummarizeRequest(4, "s", true);
    EXPECT_EQ(decoded<KestovyCLIJSONRPCRequest<KestovyCLIRecordingSummarizeParams>>(line(summarize)), summarize);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
