/*
 * Round-trip tests for the CLI wire records. expectWire checks that each record encodes to an
 * exact compact JSON text, with keys sorted and absent optional members left out, and that the
 * text decodes back to an equal value. Further cases check that unknown keys are dropped at every
 * depth, that null reads as absent, and that required members are still written when they hold
 * zero, false or empty. The last test feeds broken inputs to the decoder through
 * test::expectDecodingFailures. Each case names the JSONDecodingError kind it must throw and the
 * JSON path of the key at fault.
 */
#include "KestovyCLIWire/KestovyCLIHandshakeRecords.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"
#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"
#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"
#include "KestovyCLIWire/KestovyCLITranscribeNotificationRecords.hpp"
#include "KestovyCore/JSONError.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include "DecodingFailureCases.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy::cli;
using kestovy::JSONDecodingError;
using kestovy::KestovyJSON;

template <class T>
std::string line(const T& record) {
    // Encodes with the renderer's false flag. Every expected text in this file has no space
    // between tokens.
    return KestovyCLIJSONRenderer::encodeToString(record, false);
}

template <class T>
T decoded(std::string_view text) {
    // Makes a fresh decoder for each call, so nothing carries over from one case to the next.
    return KestovyJSON::makeDecoder().decode<T>(text);
}

// The record writes exactly `json` and reads back from it as itself.
template <class T>
void expectWire(const T& record, const std::string& json) {
    // A byte-exact comparison: key order, number format and which members are left out all count.
    EXPECT_EQ(line(record), json);
    // The JSON text is streamed after a failure so the case can be found.
    EXPECT_EQ(decoded<T>(json), record) << json;
}

KestovyCLIMicCleanProcessingMetadata fullMicClean() {
    // Sets every optional member, so each key name and its place in the sorted output gets
    // checked.
    return KestovyCLIMicCleanProcessingMetadata{
        .status = "completed",
        .mode = "web_rtc_aec3",
        .backend = "webrtc_aec3",
        .startedAt = "2025-03-04T01:05:20Z",
        .completedAt = "2025-03-04T01:05:50Z",
        .sourceMicAudioPath = "tracks/mic.m4a",
        .sourceSpeakerAudioPath = "tracks/speaker.m4a",
        .outputAudioPath = "tracks/mic-clean.wav",
        .reasonCode = "no_echo_detected",
        .warningMessage = "weak",
        .processedDurationSeconds = 3605.5,
        .estimatedPeakMemoryByteCount = 268435456,
        .observedPeakResidentMemoryByteCount = 201326592,
        .observedPeakResidentMemoryDeltaByteCount = 67108864,
        .processingWallClockDurationSeconds = 29.75,
    };
}

// --- Handshake and status ------------------------------------------------------------

TEST(KestovyCLIHandshakeRecordsTest, KeysAndOptionalMembers) {
    expectWire(KestovyCLIHelloParams{"0.2.0"}, R"({"client_version":"0.2.0"})");
    // A result with no members encodes as an empty object.
    expectWire(KestovyCLIHelloResult{}, "{}");
    expectWire(KestovyCLIStatusResult{}, "{}");
    // An optional count set to 0 is written, unlike the absent count just above.
    expectWire(KestovyCLIStatusResult{.recordingCount = 0}, R"({"recording_count":0})");
    // The members are given in declaration order, but the keys still come out sorted by name.
    expectWire(KestovyCLIStatusResult{"0.2.0", "15", "/home/u/.local/share/Kestovy/Recordings", 12,
                                      KestovyCLIPermissionStatus{"granted", "authorized", "ready"}},
               R"({"app_build":"15","app_version":"0.2.0","permissions":{"microphone":"granted",)"
               R"("speech_recognition":"authorized","system_audio_capture":"ready"},"recording_count":12,)"
               R"("recordings_directory":"/home/u/.local/share/Kestovy/Recordings"})");
    expectWire(KestovyCLIOpenWindowResult{true, "library"}, R"({"opened":true,"window":"library"})");

    // Permission texts are kept as they come.
    EXPECT_EQ(decoded<KestovyCLIPermissionStatus>(
                  R"({"microphone":"authorized","speech_recognition":"x","system_audio_capture":"missingUsageDescriptionKey"})"),
              (KestovyCLIPermissionStatus{"authorized", "x", "missingUsageDescriptionKey"}));
}

// --- Recording views -----------------------------------------------------------------

TEST(KestovyCLIRecordingRecordsTest, KeysAndOptionalMembers) {
    // A nullopt title and an unset duration leave no key at all.
    expectWire(KestovyCLIRecordingMetadata{"s", std::nullopt, "2025-01-02T03:04:05Z", "2025-01-02T03:04:06Z", "ready"},
               R"({"created_at":"2025-01-02T03:04:05Z","id":"s","status":"ready","updated_at":"2025-01-02T03:04:06Z"})");
    expectWire(KestovyCLIRecordingMetadata{"s", "会議", "c", "u", "transcribed", 12.5},
               R"({"created_at":"c","duration":12.5,"id":"s","status":"transcribed","title":"会議","updated_at":"u"})");
    // Only "duration" is the duration.
    EXPECT_EQ(decoded<KestovyCLIRecordingMetadata>(
                  R"({"created_at":"c","id":"s","status":"ready","updated_at":"u","duration_seconds":3,"durationSeconds":4})")
                  .durationSeconds,
              std::nullopt);

    // Only status, mode and startedAt are set; every other member is left out of the text.
    expectWire(KestovyCLIMicCleanProcessingMetadata{.status = "running", .mode = "automatic", .startedAt = "t"},
               R"({"mode":"automatic","started_at":"t","status":"running"})");
    expectWire(fullMicClean(),
               R"({"backend":"webrtc_aec3","completed_at":"2025-03-04T01:05:50Z","estimated_peak_memory_bytes":268435456,)"
               R"("mode":"web_rtc_aec3","observed_peak_resident_memory_bytes":201326592,)"
               R"("observed_peak_resident_memory_delta_bytes":67108864,"output_audio_path":"tracks/mic-clean.wav",)"
               R"("processed_duration":3605.5,"processing_wall_clock_duration":29.75,"reason_code":"no_echo_detected",)"
               R"("source_mic_audio_path":"tracks/mic.m4a","source_speaker_audio_path":"tracks/speaker.m4a",)"
               R"("started_at":"2025-03-04T01:05:20Z","status":"completed","warning_message":"weak"})");

    // Both arrays are written even when empty; the decoder requires diagnostics (see the failure
    // cases below).
    expectWire(KestovyCLITranscriptDocument{}, R"({"diagnostics":[],"segments":[]})");
    // The whole-number seconds 0 and 1 are written as 0.0 and 1.0, while integer members such as
    // recording_count have no fraction.
    expectWire(KestovyCLITranscriptSegment{"mic", std::nullopt, "a", 0, 1}, R"({"channel":"mic","end_seconds":1.0,"start_seconds":0.0,"text":"a"})");
    // An empty token vector that is set is written as [], unlike a nullopt token list, which is
    // left out.
    expectWire(KestovyCLITranscriptSegment{"mic", "spk:mic:1", "a", 0.5, 1, 0.25, std::vector<KestovyCLITranscriptTimedToken>{}},
               R"({"channel":"mic","confidence":0.25,"end_seconds":1.0,"speaker":"spk:mic:1","start_seconds":0.5,"text":"a","timed_tokens":[]})");
    // The diagnostic without a channel leaves that key out, and "limited" sorts between
    // diagnostics and segments.
    expectWire(KestovyCLITranscriptDocument{"partial",
                                            {KestovyCLITranscriptSegment{"s", std::nullopt, "b", 1, 2, std::nullopt,
                                                                         {{{"b", 1, 2, 0.5}}}}},
                                            {KestovyCLITranscriptDiagnostic{std::nullopt, "warning", "w"},
                                             KestovyCLITranscriptDiagnostic{"mic", "error", "e"}}},
               R"({"diagnostics":[{"message":"w","severity":"warning"},{"channel":"mic","message":"e","severity":"error"}],)"
               R"("limited":"partial","segments":[{"channel":"s","end_seconds":2.0,"start_seconds":1.0,"text":"b",)"
               R"("timed_tokens":[{"confidence":0.5,"end_seconds":2.0,"start_seconds":1.0,"text":"b"}]}]})");

    const KestovyCLIRecordingMetadata metadata{"s", "t", "c", "u", "ready"};
    expectWire(KestovyCLIRecordingsGetResult{.metadata = metadata},
               R"({"metadata":{"created_at":"c","id":"s","status":"ready","title":"t","updated_at":"u"}})");
    // Positional members: limited text, metadata, mic-clean record with no backend, empty
    // transcript, summary.
    expectWire(KestovyCLIRecordingsGetResult{"limited", metadata, KestovyCLIMicCleanProcessingMetadata{"p", "off", std::nullopt, "t"},
                                             KestovyCLITranscriptDocument{}, KestovyCLISummary{"# T"}},
               R"({"limited":"limited","metadata":{"created_at":"c","id":"s","status":"ready","title":"t","updated_at":"u"},)"
               R"("mic_clean_processing":{"mode":"off","started_at":"t","status":"p"},"summary":{"markdown":"# T"},)"
               R"("transcript":{"diagnostics":[],"segments":[]}})");
    // null reads as absent, and re-encoding leaves the key out.
    const auto nullTranscript = decoded<KestovyCLIRecordingsGetResult>(
        R"({"metadata":{"created_at":"c","id":"s","status":"ready","title":"t","updated_at":"u"},"transcript":null,"summary":null})");
    // The explicit nulls decode to the same value as a result with transcript and summary never
    // set.
    EXPECT_EQ(nullTranscript, KestovyCLIRecordingsGetResult{.metadata = metadata});

    // An empty list still writes its recordings array.
    expectWire(KestovyCLIRecordingsListResult{}, R"({"recordings":[]})");
    expectWire(KestovyCLIRecordingsGetParams{"s"}, R"({"id":"s"})");
}

TEST(KestovyCLIRecordingRecordsTest, UnknownKeysAreIgnoredAtEveryLevel) {
    // Unknown keys sit at the top level, in metadata, in a diagnostic, in a segment and in a
    // token. The integer seconds read as doubles.
    const auto result = decoded<KestovyCLIRecordingsGetResult>(
        R"({"zz":1,"metadata":{"created_at":"c","id":"s","status":"ready","updated_at":"u","extra":{"a":[]}},)"
        R"("transcript":{"diagnostics":[{"severity":"info","message":"m","channel_id":"mic"}],)"
        R"("segments":[{"channel":"c","text":"t","start_seconds":1,"end_seconds":2,"id":"seg-1",)"
        R"("timed_tokens":[{"text":"t","start_seconds":1,"end_seconds":2,"startTime":9}]}]}})");
    // Encoding again drops every unknown key and writes the seconds as 1.0 and 2.0.
    EXPECT_EQ(line(result),
              R"({"metadata":{"created_at":"c","id":"s","status":"ready","updated_at":"u"},)"
              R"("transcript":{"diagnostics":[{"message":"m","severity":"info"}],)"
              R"("segments":[{"channel":"c","end_seconds":2.0,"start_seconds":1.0,"text":"t",)"
              R"("timed_tokens":[{"end_seconds":2.0,"start_seconds":1.0,"text":"t"}]}]}})");
}

// --- Operation records ---------------------------------------------------------------

TEST(KestovyCLIOperationRecordsTest, KeysAndOptionalMembers) {
    expectWire(KestovyCLIRecordingsDeleteParams{"s"}, R"({"id":"s"})");
    expectWire(KestovyCLIRecordingsDeleteResult{"s"}, R"({"id":"s"})");
    expectWire(KestovyCLIRecordingImportParams{"/a/b.wav"}, R"({"path":"/a/b.wav"})");
    expectWire(KestovyCLIRecordingImportResult{"s", "ready"}, R"({"id":"s","status":"ready"})");
    expectWire(KestovyCLIRecordingExportParams{"s", "mic", "/o"}, R"({"channel":"mic","out_path":"/o","session_id":"s"})");
    // Setting overwrite to true adds the key in its sorted place between out_path and session_id.
    expectWire(KestovyCLIRecordingExportParams{"s", "mic", "/o", true},
               R"({"channel":"mic","out_path":"/o","overwrite":true,"session_id":"s"})");
    // The export result names its session "id", not "session_id".
    expectWire(KestovyCLIRecordingExportResult{"s", "summary", "/o/summary.md", 12},
               R"({"bytes_written":12,"channel":"summary","id":"s","out_path":"/o/summary.md"})");
    expectWire(KestovyCLIRecordingMicCleanRepairParams{"s"}, R"({"session_id":"s"})");
    expectWire(KestovyCLIRecordingMicCleanRepairResult{"s", "ready"}, R"({"session_id":"s","status":"ready"})");
    expectWire(KestovyCLIRecordingTranscribeParams{"s"}, R"({"session_id":"s"})");
    expectWire(KestovyCLIRecordingTranscribeResult{"s", KestovyCLITranscriptDocument{}},
               R"({"session_id":"s","transcript":{"diagnostics":[],"segments":[]}})");
    // force is written even when false; it is required on decoding (see the "summarize without
    // force" case).
    expectWire(KestovyCLIRecordingSummarizeParams{"s", false}, R"({"force":false,"session_id":"s"})");
    expectWire(KestovyCLIRecordingSummarizeResult{"s", "Summary saved", KestovyCLISummary{"# A"}},
               R"({"session_id":"s","status":"Summary saved","summary":{"markdown":"# A"}})");
    // With no summary the key is left out, and status text is kept as given.
    expectWire(KestovyCLIRecordingSummarizeResult{"s", "Summary already exists"},
               R"({"session_id":"s","status":"Summary already exists"})");
    expectWire(KestovyCLITranscribeEphemeralParams{"/d/a.wav"}, R"({"path":"/d/a.wav"})");
    // With an output file: "out_path" and no transcript; without: the transcript inline.
    expectWire(KestovyCLITranscribeEphemeralResult{"/d/a.wav", 3.5, std::nullopt, "/d/a.json", 4, 1},
               R"({"diagnostics":1,"duration":3.5,"out_path":"/d/a.json","segments":4,"source_path":"/d/a.wav"})");
    // A nullopt duration and out_path are left out, but counts of 0 are still written.
    expectWire(KestovyCLITranscribeEphemeralResult{"/d/a.wav", std::nullopt, KestovyCLITranscriptDocument{}, std::nullopt, 0, 0},
               R"({"diagnostics":0,"segments":0,"source_path":"/d/a.wav","transcript":{"diagnostics":[],"segments":[]}})");

    // A null overwrite decodes as absent, equal to params built without it.
    EXPECT_EQ(decoded<KestovyCLIRecordingExportParams>(R"({"session_id":"s","channel":"mic","out_path":"/o","overwrite":null})"),
              (KestovyCLIRecordingExportParams{"s", "mic", "/o"}));
}

TEST(KestovyCLITranscribeNotificationRecordsTest, KeysAndOptionalMembers) {
    // percent and channel are optional and appear only when set.
    expectWire(KestovyCLITranscribeProgressParams{7, "writing"}, R"({"phase":"writing","request_id":7})");
    expectWire(KestovyCLITranscribeProgressParams{7, "preprocessing_audio", 13, "mic"},
               R"({"channel":"mic","percent":13,"phase":"preprocessing_audio","request_id":7})");
    expectWire(KestovyCLITranscribeDiagnosticParams{7, "error", "failed"},
               R"({"message":"failed","request_id":7,"severity":"error"})");
}

// --- Decoding failures ----------------------------------------------------------------

using test::DecodingFailure;

// Each case gives a name, a lambda that must throw, the expected error kind, and a path written
// from $ with dotted keys and [index] for array items.
TEST(KestovyCLIRecordsDecodeTest, BrokenRecordsFailWithTheKeyAtFault) {
    using Kind = JSONDecodingError::Kind;
    const std::vector<DecodingFailure> cases = {
        {"permission without system_audio_capture",
         [] { decoded<KestovyCLIPermissionStatus>(R"({"microphone":"granted","speech_recognition":"authorized"})"); },
         Kind::keyNotFound, "$.system_audio_capture"},
        {"status result holding a broken permission status",
         [] {
             // A failure inside the nested result is reported with the full path through result
             // and permissions.
             decoded<KestovyCLIJSONRPCResponse<KestovyCLIStatusResult>>(
                 R"({"jsonrpc":"2.0","id":2,"result":{"permissions":{"microphone":"granted","speech_recognition":"denied"}}})");
         },
         Kind::keyNotFound, "$.result.permissions.system_audio_capture"},
        {"open window without window", [] { decoded<KestovyCLIOpenWindowResult>(R"({"opened":true})"); },
         Kind::keyNotFound, "$.window"},
        {"open window with opened as text",
         [] { decoded<KestovyCLIOpenWindowResult>(R"({"opened":"true","window":"library"})"); }, Kind::typeMismatch,
         "$.opened"},
        {"recording count with a fraction", [] { decoded<KestovyCLIStatusResult>(R"({"recording_count":1.5})"); },
         Kind::typeMismatch, "$.recording_count"},
        {"status as a number",
         [] { decoded<KestovyCLIRecordingMetadata>(R"({"id":"s","created_at":"c","updated_at":"u","status":3})"); },
         Kind::typeMismatch, "$.status"},
        {"duration as text",
         [] {
             decoded<KestovyCLIRecordingMetadata>(
                 R"({"id":"s","created_at":"c","updated_at":"u","status":"ready","duration":"12"})");
         },
         Kind::typeMismatch, "$.duration"},
        {"byte count with a fraction",
         [] {
             decoded<KestovyCLIMicCleanProcessingMetadata>(
                 R"({"status":"s","mode":"m","started_at":"t","estimated_peak_memory_bytes":1.5})");
         },
         Kind::typeMismatch, "$.estimated_peak_memory_bytes"},
        {"list without recordings", [] { decoded<KestovyCLIRecordingsListResult>("{}"); }, Kind::keyNotFound,
         "$.recordings"},
        {"null required title-less metadata",
         [] { decoded<KestovyCLIRecordingsGetResult>(R"({"metadata":null})"); }, Kind::valueNotFound, "$.metadata"},
        {"token without end",
         [] { decoded<KestovyCLITranscriptTimedToken>(R"({"text":"a","start_seconds":1})"); }, Kind::keyNotFound,
         "$.end_seconds"},
        {"segment tokens as an object",
         [] {
             decoded<KestovyCLITranscriptSegment>(
                 R"({"channel":"c","text":"t","start_seconds":1,"end_seconds":2,"timed_tokens":{}})");
         },
         Kind::typeMismatch, "$.timed_tokens"},
        {"transcript without diagnostics", [] { decoded<KestovyCLITranscriptDocument>(R"({"segments":[]})"); },
         Kind::keyNotFound, "$.diagnostics"},
        {"summarize without force", [] { decoded<KestovyCLIRecordingSummarizeParams>(R"({"session_id":"s"})"); },
         Kind::keyNotFound, "$.force"},
        {"session_id in another case",
         [] { decoded<KestovyCLIRecordingMicCleanRepairParams>(R"({"Session_ID":"s"})"); }, Kind::keyNotFound,
         "$.session_id"},
        {"id as a number", [] { decoded<KestovyCLIRecordingsDeleteParams>(R"({"id":5})"); }, Kind::typeMismatch,
         "$.id"},
        {"overwrite as text",
         [] {
             decoded<KestovyCLIRecordingExportParams>(
                 R"({"session_id":"s","channel":"mic","out_path":"/o","overwrite":"yes"})");
         },
         Kind::typeMismatch, "$.overwrite"},
        {"ephemeral segments as an array",
         [] { decoded<KestovyCLITranscribeEphemeralResult>(R"({"source_path":"/a","segments":[]})"); },
         Kind::typeMismatch, "$.segments"},
        {"progress without phase",
         [] {
             decoded<KestovyCLIJSONRPCNotification<KestovyCLITranscribeProgressParams>>(
                 R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"request_id":1}})");
         },
         Kind::keyNotFound, "$.params.phase"},
        {"progress percent as text",
         [] {
             decoded<KestovyCLITranscribeProgressParams>(R"({"request_id":1,"phase":"transcribing","percent":"42"})");
         },
         Kind::typeMismatch, "$.percent"},
        {"deep failure in a get result",
         [] {
             // The first segment is valid; the fault is in the second segment's first token, and
             // both indices show up in the path.
             decoded<KestovyCLIRecordingsGetResult>(
                 R"({"metadata":{"id":"s","created_at":"c","updated_at":"u","status":"ready"},)"
                 R"("transcript":{"diagnostics":[],"segments":[{"channel":"c","text":"t","start_seconds":1,"end_seconds":2},)"
                 R"({"channel":"c","text":"t","start_seconds":1,"end_seconds":2,"timed_tokens":[{"text":"x","start_seconds":true,"end_seconds":1}]}]}})");
         },
         Kind::typeMismatch, "$.transcript.segments[1].timed_tokens[0].start_seconds"},
    };
    // Runs every case and checks the kind and path of the error each one throws.
    test::expectDecodingFailures(cases);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
