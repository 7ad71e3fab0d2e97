/*
 * Runs KestovyCLI against a scripted client and checks each run's exit code, standard output and
 * standard error together. ScriptedClient records every call as a string and returns outcomes the
 * test sets. Before returning, it replays queued notifications through the progress handler, so
 * progress rendering is checked alongside results. The fixture builds each CLI with wait timeouts
 * of 100, 200 and 300 and a writer that collects progress lines into a vector. Further tests cover
 * status snapshots, JSON encoding, cleaning of server text and the client used when none can be
 * made.
 */
#include "KestovyCLICore/KestovyCLI.hpp"
#include "KestovyCLICore/KestovyCLIArgumentParser.hpp"
#include "KestovyCLICore/KestovyCLIStatusSnapshot.hpp"
#include "KestovyCLICore/UnavailableKestovyCLIStatusClient.hpp"
#include "KestovyCore/JSONError.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kestovy::cli {
namespace {
namespace KESTOVY_UNITY_ID {

using Error = KestovyCLIStatusConnectError;

// A client whose outcomes the test sets; it logs every call with its arguments and
// hands the scripted notifications to the progress handler of transcription calls.
class ScriptedClient final : public KestovyCLIStatusConnecting {
public:
    // Every outcome starts as notConnected, so an operation a test forgets to script fails as a
    // connection error rather than succeeding by accident.
    KestovyCLIClientOutcome<KestovyCLIConnectedStatus> statusOutcome = Error::notConnected();
    KestovyCLIClientOutcome<KestovyCLIOpenWindowResult> openOutcome = Error::notConnected();
    KestovyCLIClientOutcome<KestovyCLIRecordingsListResult> listOutcome = Error::notConnected();
    KestovyCLIClientOutcome<KestovyCLIRecordingImportResult> importOutcome = Error::notConnected();
    KestovyCLIClientOutcome<KestovyCLIRecordingTranscribeResult> transcribeOutcome = Error::notConnected();
    KestovyCLIClientOutcome<KestovyCLIRecordingSummarizeResult> summarizeOutcome = Error::notConnected();
    KestovyCLIClientOutcome<KestovyCLITranscribeEphemeralResult> ephemeralOutcome = Error::notConnected();
    // Replayed in order and synchronously by transcribeRecording, summarizeRecording and
    // transcribeEphemeral before they return.
    std::vector<KestovyCLITranscribeNotification> notifications;
    // Each entry is the method name plus its arguments as text; timeouts go through
    // std::to_string, so 200 is logged as "200.000000".
    std::vector<std::string> calls;

    KestovyCLIClientOutcome<KestovyCLIConnectedStatus> status(const std::string& version) override {
        calls.push_back("status " + version);
        return statusOutcome;
    }
    KestovyCLIClientOutcome<KestovyCLIOpenWindowResult> openLibrary(const std::string&) override {
        calls.push_back("openLibrary");
        return openOutcome;
    }
    KestovyCLIClientOutcome<KestovyCLIRecordingsListResult> listSessions(const std::string&) override {
        calls.push_back("listSessions");
        return listOutcome;
    }
    KestovyCLIClientOutcome<KestovyCLIRecordingsGetResult> getSession(const std::string&,
                                                                     const std::string& id) override {
        calls.push_back("getSession " + id);
        // Not scriptable: this lookup always reports the id as not found.
        return Error::resourceNotFound(id);
    }
    KestovyCLIClientOutcome<KestovyCLIRecordingsDeleteResult> deleteSession(const std::string&,
                                                                           const std::string& id) override {
        calls.push_back("deleteSession " + id);
        // Not scriptable: deletion always succeeds and echoes the id.
        return KestovyCLIRecordingsDeleteResult{id};
    }
    KestovyCLIClientOutcome<KestovyCLIRecordingImportResult> importRecording(const std::string&,
                                                                            const std::string& path) override {
        calls.push_back("importRecording " + path);
        return importOutcome;
    }
    KestovyCLIClientOutcome<KestovyCLIRecordingExportResult> exportRecording(const std::string&,
                                                                            const std::string& sessionID,
                                                                            const std::string& channel,
                                                                            const std::string& outPath,
                                                                            bool overwrite) override {
        calls.push_back("exportRecording " + sessionID + " " + channel + " " + outPath + " " +
                        (overwrite ? "true" : "false"));
        // Always reports 12 bytes written, which the export JSON expectation relies on.
        return KestovyCLIRecordingExportResult{sessionID, channel, outPath, 12};
    }
    KestovyCLIClientOutcome<KestovyCLIRecordingMicCleanRepairResult> repairMicCleanRecording(
        const std::string&, const std::string& sessionID, double waitTimeout) override {
        calls.push_back("repairMicCleanRecording " + sessionID + " " + std::to_string(waitTimeout));
        return KestovyCLIRecordingMicCleanRepairResult{sessionID, "ready", std::nullopt, std::nullopt};
    }
    KestovyCLIClientOutcome<KestovyCLIRecordingTranscribeResult> transcribeRecording(
        const std::string&, const std::string& sessionID, double waitTimeout,
        const KestovyCLIProgressHandler& progressHandler) override {
        calls.push_back("transcribeRecording " + sessionID + " " + std::to_string(waitTimeout));
        // The handler runs before the outcome is returned, so progress lines appear even when the
        // scripted outcome is an error.
        for (const auto& notification : notifications) progressHandler(notification);
        return transcribeOutcome;
    }
    KestovyCLIClientOutcome<KestovyCLIRecordingSummarizeResult> summarizeRecording(const std::string&,
                                                                                  const std::string& sessionID,
                                                                                  bool force,
                                                                                  double waitTimeout,
                                                                                  const KestovyCLIProgressHandler&
                                                                                      progressHandler) override {
        calls.push_back("summarizeRecording " + sessionID + " " + (force ? "true" : "false") + " " +
                        std::to_string(waitTimeout));
        for (const auto& notification : notifications) progressHandler(notification);
        return summarizeOutcome;
    }
    KestovyCLIClientOutcome<KestovyCLITranscribeEphemeralResult> transcribeEphemeral(
        const std::string&, const std::string& path, const std::optional<std::string>& outPath, double waitTimeout,
        const KestovyCLIProgressHandler& progressHandler) override {
        calls.push_back("transcribeEphemeral " + path + " " + outPath.value_or("<none>") + " " +
                        std::to_string(waitTimeout));
        for (const auto& notification : notifications) progressHandler(notification);
        return ephemeralOutcome;
    }
};

class KestovyCLITest : public ::testing::Test {
protected:
    // The numbers are wait timeouts; the call log shows transcription and one-off transcription
    // get 100, summaries 200 and mic-clean repair 300. An empty probe is what gives
    // installed:false in the offline snapshot, and withWriter false passes an empty
    // ProgressWriter.
    KestovyCLI makeCLI(KestovyCLIBuildChannel channel = KestovyCLIBuildChannel::release, bool withWriter = true,
                       KestovyCLI::InstallationProbe probe = {}) {
        KestovyCLI::ProgressWriter writer;
        if (withWriter) writer = [this](const std::string& line) { progress.push_back(line); };
        // fallbackVersion is the version every run reports; the expectations show it as 0.2.0.
        return KestovyCLI(std::string(KestovyCLI::fallbackVersion), channel, true, client, 100, 200, 300, writer,
                          probe);
    }
    // Prepends the program name as argv would. Each call builds a fresh CLI, but all of them share
    // the same client and progress vector.
    KestovyCLIResult run(std::vector<std::string> words) {
        words.insert(words.begin(), "kestovy");
        return makeCLI().run(words);
    }

    // Shared with each CLI, so a test can change outcomes and read the call log between runs.
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::vector<std::string> progress;
};

TEST_F(KestovyCLITest, HelpAndUsage) {
    // Help goes to standard output with exit 0 and no line feed added. A usage error exits 64 and
    // writes its message, a line feed, then the full usage text to standard error.
    EXPECT_EQ(run({}), (KestovyCLIResult{0, KestovyCLIText(kestovyCLIUsageText), ""}));
    EXPECT_EQ(run({"recordings", "show", ""}),
              (KestovyCLIResult{64, "", "Missing recording id.\n" + std::string(kestovyCLIUsageText)}));
    // Neither help nor a usage error reaches the client.
    EXPECT_TRUE(client->calls.empty());
}

TEST_F(KestovyCLITest, ClientErrorsMapToExitCodesAndMessages) {
    const struct {
        Error error;
        KestovyCLIResult expected;
    } cases[] = {
        {Error::protocolError("bad line"), {73, "", "Kestovy app protocol error: bad line"}},
        {Error::resourceNotFound("S9"), {76, "", "Recording was not found: S9"}},
        {Error::operationFailed("Session is busy"), {77, "", "Session is busy"}},
        {Error::operationFailed(""), {77, "", ""}},
        {Error::notConnected(), {73, "", "Kestovy app is not connected."}},
        {Error::timeout(), {79, "", "Kestovy app connection timed out."}},
        {Error::timeout("Summary could not be generated: the endpoint did not answer in time."),
         {79, "", "Summary could not be generated: the endpoint did not answer in time."}},
    };
    // Error text on standard error carries no trailing line feed. Protocol errors and notConnected
    // share 73, and not found is 76. Operation failures exit 77 with the server's message
    // verbatim, even when it is empty. Timeouts exit 79 with either the default text or the
    // server's own.
    for (const auto& c : cases) {
        client->listOutcome = c.error;
        EXPECT_EQ(run({"recordings", "list"}), c.expected) << c.error.message();
    }
}

TEST_F(KestovyCLITest, ServerTextReachesTheTerminalWithoutControlCharacters) {
    // Each removed control character or invalid byte becomes this three-byte sequence; the
    // expectations are built from it rather than spelling the bytes out.
    const std::string fffd = "\xEF\xBF\xBD";
    // An escape sequence in a title quoted by an error, a C1 CSI, a lone byte that is
    // not UTF-8, DEL and a bell; tab and line feed stay.
    client->listOutcome = Error::operationFailed("Title \x1B]0;pwned\x07 \xC2\x9B" "2J \x9B\x7F\ta\nb");
    // The two-byte UTF-8 form of the C1 control and the lone byte each become one replacement. So
    // both the 7-bit escape form and the 8-bit form of the sequence are broken up, while tab and
    // line feed survive.
    EXPECT_EQ(run({"recordings", "list"}).standardError,
              "Title " + fffd + "]0;pwned" + fffd + " " + fffd + "2J " + fffd + fffd + "\ta\nb");

    client->notifications = {
        KestovyCLITranscribeProgressParams{1, "phase\x1B[31m", 5, "mic\r"},
        KestovyCLITranscribeDiagnosticParams{1, "warn\x1B[2J", "\x1B[1Atranscript 日本語"},
    };
    client->transcribeOutcome = KestovyCLIRecordingTranscribeResult{"S1", std::nullopt};
    run({"recordings", "transcribe", "S1"});
    // Each progress field is cleaned before formatting, so a carriage return in the channel cannot
    // rewrite the terminal line. Valid non-ASCII text passes through unchanged.
    EXPECT_EQ(progress, (std::vector<std::string>{"phase" + fffd + "[31m 5% [mic" + fffd + "]",
                                                  "warn" + fffd + "[2J: " + fffd + "[1Atranscript 日本語"}));

    // A summary's progress comes the same way.
    progress.clear();
    client->notifications = {KestovyCLITranscribeProgressParams{1, "summarizing_chunks", 50, std::nullopt}};
    client->summarizeOutcome = KestovyCLIRecordingSummarizeResult{"S1", "Summary saved", std::nullopt};
    run({"recordings", "summarize", "S1"});
    // With no channel, the line is just the phase and the percentage.
    EXPECT_EQ(progress, std::vector<std::string>{"summarizing_chunks 50%"});
}

TEST_F(KestovyCLITest, ResultsPrintAsOneCompactJSONLine) {
    client->listOutcome = KestovyCLIRecordingsListResult{{
        {"S1", "会議", "2025-01-02T03:04:05Z", "2025-01-02T03:05:00Z", "ready", 12.5},
    }};
    // Keys come out in sorted order on one line, followed by a single line feed. The non-ASCII
    // title is written as raw UTF-8, and 12.5 keeps its fraction.
    EXPECT_EQ(run({"recordings", "list"}),
              (KestovyCLIResult{0,
                                R"({"recordings":[{"created_at":"2025-01-02T03:04:05Z","duration":12.5,"id":"S1",)"
                                R"("status":"ready","title":"会議","updated_at":"2025-01-02T03:05:00Z"}]})"
                                "\n",
                                ""}));
    EXPECT_EQ(run({"recordings", "export", "S1", "mic", "/d/a.m4a"}).standardOutput,
              R"({"bytes_written":12,"channel":"mic","id":"S1","out_path":"/d/a.m4a"})"
              "\n");
    client->openOutcome = KestovyCLIOpenWindowResult{true, "library"};
    // The two-word open library form reaches openLibrary and prints its result the same way.
    EXPECT_EQ(run({"open", "library"}).standardOutput, "{\"opened\":true,\"window\":\"library\"}\n");
}

TEST_F(KestovyCLITest, AnUnencodableResultIsAnIPCFailureWithoutOutput) {
    client->listOutcome = KestovyCLIRecordingsListResult{
        {{"S1", std::nullopt, "c", "u", "ready", std::numeric_limits<double>::quiet_NaN()}}};
    const KestovyCLIResult result = run({"recordings", "list"});
    // An encoding failure uses the IPC failure exit code, and nothing partial reaches standard
    // output.
    EXPECT_EQ(result.exitCode, 73);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(result.standardError.starts_with("JSON encode failed: ")) << result.standardError;
    // The encoder's own detail follows the prefix, so the message is more than the bare prefix.
    EXPECT_GT(result.standardError.size(), std::string("JSON encode failed: ").size());
}

TEST_F(KestovyCLITest, ArgumentsAndWaitTimeoutsReachTheClient) {
    client->summarizeOutcome = KestovyCLIRecordingSummarizeResult{"S1", "Summary saved", std::nullopt};
    client->ephemeralOutcome = KestovyCLITranscribeEphemeralResult{"/a.wav", std::nullopt, std::nullopt, "/t.json", 0, 0};
    run({"recordings", "summarize", "S1"});
    run({"recordings", "summarize", "S1", "--force"});
    run({"recordings", "export", "S1", "mic", "/o", "--overwrite"});
    run({"recordings", "repair-mic-clean", "S1"});
    run({"recordings", "delete", "S1"});
    run({"transcribe", "/a.wav"});
    run({"transcribe", "/a.wav", "--out", "/t.json"});
    run({"status"});
    // The log follows the run order. Export passes --overwrite as true, while delete and export
    // take no timeout. The value passed to status is the CLI's version.
    EXPECT_EQ(client->calls, (std::vector<std::string>{
                                 "summarizeRecording S1 false 200.000000",
                                 "summarizeRecording S1 true 200.000000",
                                 "exportRecording S1 mic /o true",
                                 "repairMicCleanRecording S1 300.000000",
                                 "deleteSession S1",
                                 "transcribeEphemeral /a.wav <none> 100.000000",
                                 "transcribeEphemeral /a.wav /t.json 100.000000",
                                 "status 0.2.0",
                             }));
}

TEST_F(KestovyCLITest, ImportThenTranscribe) {
    client->importOutcome = KestovyCLIRecordingImportResult{"S7", "ready"};
    client->transcribeOutcome = KestovyCLIRecordingTranscribeResult{"S7", std::nullopt};

    // With --no-transcribe, only the import runs and its own result is printed.
    EXPECT_EQ(run({"recordings", "import", "/a.wav", "--no-transcribe"}),
              (KestovyCLIResult{0, "{\"id\":\"S7\",\"status\":\"ready\"}\n", ""}));
    EXPECT_EQ(client->calls, std::vector<std::string>{"importRecording /a.wav"});

    client->calls.clear();
    // Without the flag, the id returned by the import (S7 here) is what gets transcribed. Both
    // results are nested under import_result and transcribe_result, and the empty optional field
    // is left out.
    EXPECT_EQ(run({"recordings", "import", "/a.wav"}),
              (KestovyCLIResult{0,
                                R"({"import_result":{"id":"S7","status":"ready"},)"
                                R"("transcribe_result":{"session_id":"S7"}})"
                                "\n",
                                ""}));
    EXPECT_EQ(client->calls,
              (std::vector<std::string>{"importRecording /a.wav", "transcribeRecording S7 100.000000"}));

    // The import stands, but only the transcription's failure is reported.
    client->transcribeOutcome = Error::operationFailed("Speech recognition is unavailable.");
    // Exit 77 with empty standard output: the combined JSON is not printed once transcription
    // fails.
    EXPECT_EQ(run({"recordings", "import", "/a.wav"}),
              (KestovyCLIResult{77, "", "Speech recognition is unavailable."}));

    client->calls.clear();
    client->importOutcome = Error::operationFailed("Unsupported file");
    EXPECT_EQ(run({"recordings", "import", "/a.wav"}), (KestovyCLIResult{77, "", "Unsupported file"}));
    // A failed import ends the run before any transcription call.
    EXPECT_EQ(client->calls, std::vector<std::string>{"importRecording /a.wav"});
}

TEST_F(KestovyCLITest, NotificationsBecomeProgressLinesInOrder) {
    client->notifications = {
        KestovyCLITranscribeProgressParams{1, "preparing", 5, std::nullopt},
        KestovyCLITranscribeProgressParams{1, "preprocessing_audio", 40, "mic"},
        KestovyCLITranscribeProgressParams{1, "preprocessing_audio", std::nullopt, "speaker"},
        KestovyCLITranscribeProgressParams{1, "speech_setup", std::nullopt, std::nullopt},
        KestovyCLITranscribeDiagnosticParams{1, "error", "mic: no speech"},
        KestovyCLITranscribeProgressParams{1, "transcribing", 42, std::nullopt},
    };
    client->transcribeOutcome = KestovyCLIRecordingTranscribeResult{"S1", std::nullopt};
    const KestovyCLIResult result = run({"recordings", "transcribe", "S1"});
    EXPECT_EQ(result, (KestovyCLIResult{0, "{\"session_id\":\"S1\"}\n", ""}));
    // Traced from the cases: each line is the phase, then " N%" when a percentage is present, then
    // " [channel]" when a channel is present. A diagnostic prints as its first field, a colon and
    // its message. Progress and diagnostics keep their arrival order.
    EXPECT_EQ(progress, (std::vector<std::string>{"preparing 5%", "preprocessing_audio 40% [mic]",
                                                  "preprocessing_audio [speaker]", "speech_setup",
                                                  "error: mic: no speech", "transcribing 42%"}));

    // Without a writer the run is the same, and nothing is rendered.
    progress.clear();
    // The writer is optional: the result is identical and nothing is rendered when it is empty.
    EXPECT_EQ(makeCLI(KestovyCLIBuildChannel::release, false).run({"kestovy", "recordings", "transcribe", "S1"}),
              result);
    EXPECT_TRUE(progress.empty());
}

TEST_F(KestovyCLITest, StatusOfflineSnapshot) {
    client->statusOutcome = Error::notConnected();
    const KestovyCLIText offline =
        R"({"app":{"installed":false,"reachable":false},"cli":{"channel":"release","version":"0.2.0"},)"
        R"("schema_version":1,"voice":{"os_supported":true}})"
        "\n";
    // For status, notConnected is not an error: the run exits 0 with a snapshot saying the app is
    // neither installed nor reachable, the former coming from the default empty probe.
    EXPECT_EQ(makeCLI().run({"kestovy", "status"}), (KestovyCLIResult{0, offline, ""}));

    // Installed but not running: only the reachability is false.
    const KestovyCLIResult installed =
        makeCLI(KestovyCLIBuildChannel::debug, true, [] { return true; }).run({"kestovy", "status"});
    EXPECT_EQ(installed.standardOutput,
              R"({"app":{"installed":true,"reachable":false},"cli":{"channel":"debug","version":"0.2.0"},)"
              R"("schema_version":1,"voice":{"os_supported":true}})"
              "\n");
}

TEST_F(KestovyCLITest, StatusFailuresOtherThanNotConnectedAreErrors) {
    client->statusOutcome = Error::timeout();
    // Only notConnected becomes an offline snapshot; timeouts and protocol errors keep their usual
    // exit codes and messages.
    EXPECT_EQ(run({"status"}), (KestovyCLIResult{79, "", "Kestovy app connection timed out."}));
    client->statusOutcome = Error::protocolError("x");
    EXPECT_EQ(run({"status"}), (KestovyCLIResult{73, "", "Kestovy app protocol error: x"}));
}

TEST_F(KestovyCLITest, StatusConnectedSnapshot) {
    KestovyCLIStatusResult status;
    status.appVersion = "9.9";
    status.recordingsDirectory = "/r";
    status.recordingCount = 3;
    status.permissions = KestovyCLIPermissionStatus{"denied", "authorized", "ready"};
    // The first pair is the app version and build. recordingsDirectory is set but has no place in
    // the snapshot output.
    client->statusOutcome = KestovyCLIConnectedStatus{{"1.2.3", "45"}, status};
    EXPECT_EQ(run({"status"}).standardOutput,
              R"({"app":{"build":"45","installed":true,"reachable":true,"version":"1.2.3"},)"
              R"("cli":{"channel":"release","version":"0.2.0"},"schema_version":1,)"
              R"("voice":{"capture_enabled":true,"os_supported":true,"permissions":{"microphone":"denied",)"
              R"("speech_recognition":"authorized","system_audio_capture":"ready"},"recording_count":3}})"
              "\n");

    // Without a status result: no count, no permissions, capture enabled.
    client->statusOutcome = KestovyCLIConnectedStatus{{std::nullopt, std::nullopt}, std::nullopt};
    // A missing version and build are omitted rather than written as null. capture_enabled is
    // still true when there are no permissions to judge.
    EXPECT_EQ(run({"status"}).standardOutput,
              R"({"app":{"installed":true,"reachable":true},"cli":{"channel":"release","version":"0.2.0"},)"
              R"("schema_version":1,"voice":{"capture_enabled":true,"os_supported":true}})"
              "\n");
}

TEST_F(KestovyCLITest, CaptureEnabledNeedsSpeechAndOneSource) {
    const struct {
        KestovyCLIPermissionStatus permissions;
        bool enabled;
    } cases[] = {
        {{"granted", "authorized", "undetermined"}, true},
        {{"denied", "authorized", "ready"}, true},
        {{"denied", "authorized", "denied"}, false},
        {{"granted", "denied", "ready"}, false},
        {{"granted", "Authorized", "ready"}, false},
        {{"authorized", "authorized", "granted"}, false},
    };
    // Fields are in the order microphone, speech recognition, system audio capture. Traced against
    // the cases, speech recognition must be exactly authorized, and either the microphone is
    // granted or system audio capture is ready. Values are case-sensitive and each field accepts
    // only its own word, so authorized for the microphone or granted for system audio counts for
    // nothing.
    for (const auto& c : cases) {
        KestovyCLIStatusResult status;
        status.permissions = c.permissions;
        // The empty braces leave the app version and build unset, so only the permissions vary
        // between cases.
        client->statusOutcome = KestovyCLIConnectedStatus{{}, status};
        const KestovyCLIText out = run({"status"}).standardOutput;
        // Only the one flag is searched for, so the rest of the snapshot need not be spelled out
        // here.
        EXPECT_NE(out.find(c.enabled ? "\"capture_enabled\":true" : "\"capture_enabled\":false"), std::string::npos)
            << out;
    }
}

TEST(KestovyCLIStatusSnapshot, DecodesWhatItWrites) {
    const auto decoder = KestovyJSON::makeDecoder();
    // blocked is an enumerated field and channel may be absent; both are checked after decoding.
    const auto snapshot = decoder.decode<KestovyCLIStatusSnapshot>(
        R"({"app":{"blocked":"sandbox","installed":true,"reachable":false},"cli":{"version":"1"},)"
        R"("schema_version":1,"voice":{"os_supported":false,"permissions":{"microphone":"m",)"
        R"("speech_recognition":"s","system_audio_capture":"a"}}})");
    EXPECT_EQ(snapshot.app.blocked, KestovyCLIStatusSnapshot::App::Blocked::sandbox);
    EXPECT_EQ(snapshot.cli.channel, std::nullopt);
    // Round trip: encoding the decoded value and decoding it again gives an equal snapshot.
    EXPECT_EQ(decoder.decode<KestovyCLIStatusSnapshot>(KestovyJSON::makeEncoder(false).encode(snapshot)), snapshot);

    for (const char* bad : {
             R"({"app":{"blocked":"jail","installed":true,"reachable":false},"cli":{"version":"1"},"schema_version":1,"voice":{"os_supported":true}})",
             R"({"app":{"installed":true},"cli":{"version":"1"},"schema_version":1,"voice":{"os_supported":true}})",
             R"({"app":{"installed":true,"reachable":false},"cli":{},"schema_version":1,"voice":{"os_supported":true}})",
         }) {
        // Rejected in turn are a blocked value outside the enumeration, an app object without
        // reachable, and a cli object without version; each throws JSONDecodingError.
        EXPECT_THROW(decoder.decode<KestovyCLIStatusSnapshot>(bad), JSONDecodingError) << bad;
    }
}

TEST(UnavailableKestovyCLIStatusClient, EveryOperationIsNotConnected) {
    UnavailableKestovyCLIStatusClient client;
    const Error expected = Error::notConnected();
    // The operations that take a progress handler accept a null one here.
    EXPECT_EQ(client.status("v").error(), expected);
    EXPECT_EQ(client.openLibrary("v").error(), expected);
    EXPECT_EQ(client.listSessions("v").error(), expected);
    EXPECT_EQ(client.getSession("v", "S").error(), expected);
    EXPECT_EQ(client.deleteSession("v", "S").error(), expected);
    EXPECT_EQ(client.importRecording("v", "/p").error(), expected);
    EXPECT_EQ(client.exportRecording("v", "S", "mic", "/o", true).error(), expected);
    EXPECT_EQ(client.repairMicCleanRecording("v", "S", 1).error(), expected);
    EXPECT_EQ(client.transcribeRecording("v", "S", 1, nullptr).error(), expected);
    EXPECT_EQ(client.summarizeRecording("v", "S", true, 1, nullptr).error(), expected);
    EXPECT_EQ(client.transcribeEphemeral("v", "/p", std::nullopt, 1, nullptr).error(), expected);
}

TEST(UnavailableKestovyCLIStatusClient, AClientThatCouldNotBeMadeIsReportedOnlyByCommandsThatNeedTheApp) {
    const KestovyCLI cli("1.0", KestovyCLIBuildChannel::release, true,
                         std::make_shared<UnavailableKestovyCLIStatusClient>("No data folder."), 1, 1, 1, nullptr);
    const KestovyCLIResult help = cli.run({"kestovy", "help"});
    EXPECT_EQ(help.exitCode, KestovyCLIExitCode::success);
    EXPECT_EQ(help.standardOutput, kestovyCLIUsageText);
    EXPECT_EQ(help.standardError, "");
    const KestovyCLIResult usage = cli.run({"kestovy", "frobnicate"});
    EXPECT_EQ(usage.exitCode, KestovyCLIExitCode::usage);
    // The usage error does not mention the client's message, because parsing fails before any call
    // to the client.
    EXPECT_EQ(usage.standardError.find("No data folder."), std::string::npos);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"kestovy", "status"}, std::vector<std::string>{"kestovy", "recordings", "list"}}) {
        const KestovyCLIResult result = cli.run(command);
        EXPECT_EQ(result.exitCode, KestovyCLIExitCode::ipcFailure);
        // Both status and a recordings command exit with the IPC failure code, and the message
        // carries the protocol-error prefix.
        EXPECT_EQ(result.standardError, "Kestovy app protocol error: No data folder.");
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::cli
