// The transcription, summary and repair methods over a real socket: parameter
// errors, unknown sessions, and notifications ahead of the result.

#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"

#include "Host/Log/LogSink.hpp"
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/LanguageModel/LanguageModel.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingSummaryService.hpp"
#include "KestovyRecordingTranscribe/EphemeralRecordingTranscriptionService.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"
#include "CLISocketClient.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// Requests are newline-terminated lines. MSG_NOSIGNAL turns a peer that has gone into a failed
// send instead of a SIGPIPE, and the ASSERT returns only from this helper.
void sendLine(int fd, const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Every line the server wrote, parsed, up to the end of the stream.
std::vector<json> exchangeLines(const fs::path& path, const std::string& line) {
    // Reading stops only when the server closes the connection (or read fails), so each exchange
    // depends on the server closing after its response. Every line must parse as JSON, or
    // json::parse throws.
    const int fd = connectTo(path);
    sendLine(fd, line);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::vector<json> lines;
    std::istringstream stream(text);
    for (std::string one; std::getline(stream, one);) lines.push_back(json::parse(one));
    return lines;
}

// std::system returns 0 only when the shell command exits with status 0.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Sends the scripted events, then one segment per channel; waits for `gate` first.
class ScriptedTranscriber final : public RecordingTranscribing {
public:
    // A default-constructed shared_future is not valid, so without a gate the transcriber doesn't
    // wait.
    ScriptedTranscriber(std::vector<TranscribeEvent> events, std::shared_future<void> gate = {})
        : events_(std::move(events)), gate_(std::move(gate)) {}

    // Each channel gives one segment with ID "<channel>-1" and text "hello", so a mono source
    // yields exactly one segment. The duration comes from the recording.
    TranscriptDocument transcribe(const Recording& recording, const std::vector<TranscriptionAudioChannel>& channels,
                                  const std::optional<TranscribeLocale>&, std::optional<std::int64_t>, host::Date now,
                                  const TranscribeEventHandler& eventHandler, std::stop_token) override {
        if (gate_.valid()) gate_.wait();
        for (const TranscribeEvent& event : events_) send(eventHandler, event);
        TranscriptDocument document;
        document.sessionID = recording.sessionID;
        document.createdAt = now;
        document.durationSeconds = recording.durationSeconds;
        document.hasFullTimeline = true;
        for (const TranscriptionAudioChannel& channel : channels) {
            TranscriptSegment segment;
            segment.id = channel.id + "-1";
            segment.channelID = channel.id;
            segment.startTime = 0;
            segment.endTime = 1;
            segment.text = "hello";
            document.segments.push_back(segment);
        }
        return document;
    }

private:
    std::vector<TranscribeEvent> events_;
    std::shared_future<void> gate_;
};

class OperationSocketTest : public ::testing::Test {
protected:
    OperationSocketTest() : store_(std::make_shared<RecordingStore>(dir_ / "Recordings")) {
        fs::create_directories(downloads());
    }

    fs::path downloads() const { return dir_ / "Downloads"; }
    fs::path socketPath() const { return dir_ / "support/CLI/kestovy.sock"; }

    // Real transcription services wrap the scripted transcriber, so store updates, path checks and
    // the service's own progress events are the real ones. start runs before returning so that
    // clients can connect at once.
    std::unique_ptr<KestovyCLISocketServer> startServer(std::shared_ptr<RecordingTranscribing> transcriber,
                                                        std::shared_ptr<RecordingSummaryServicing> summary = nullptr) {
        KestovyCLIRequestBridge::Options options;
        options.summaryService = std::move(summary);
        options.allowedCLIOutputDirectories = {{downloads()}};
        options.allowedCLISourceAudioDirectories = {{downloads()}};
        options.transcriptionService = std::make_shared<RecordingTranscriptionService>(*store_, transcriber);
        options.ephemeralTranscriptionService = std::make_shared<EphemeralRecordingTranscriptionService>(transcriber);
        auto server = std::make_unique<KestovyCLISocketServer>(
            socketPath(), std::make_shared<KestovyCLIRequestBridge>(store_, std::move(options)), 8);
        server->start();
        return server;
    }

    // A ready session with a one-second microphone track.
    void createSession(const std::string& id) {
        store_->create(id, RecordingStatus::ready, RecordingStorageLocation::local, host::Date(1'700'000'000));
        run("sox -n -r 16000 -c 1 -b 16 '" + (store_->sessionDirectory(id) / "mic.wav").string() +
            "' synth 1 sine 440 vol 0.3");
        store_->update(id, host::Date(1'700'000'100),
                       [](Recording& recording) { recording.artifacts.micAudioPath = "mic.wav"; });
    }

    // dir_ comes before store_ so that the folder exists when the store's initializer runs.
    TempDirectory dir_;
    std::shared_ptr<RecordingStore> store_;
};

// The shape of every error line the server writes: code, message, and data.reason.
json errorResponse(std::int64_t id, std::int64_t code, const std::string& message, const std::string& reason) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", code}, {"message", message}, {"data", {{"reason", reason}}}}}};
}

// Each case uses a fresh connection and must get exactly one line. An empty ephemeral path counts
// as missing, and an unknown ID gives -32004 not_found for all three session methods.
TEST_F(OperationSocketTest, MissingParametersAndUnknownSessionsAreAnsweredOnTheSocket) {
    const auto server = startServer(std::make_shared<ScriptedTranscriber>(std::vector<TranscribeEvent>{}));
    const std::string missing = "20250101-000000-AAAAAAAA";
    struct Case {
        std::string request;
        json response;
    };
    const std::vector<Case> cases{
        {R"({"jsonrpc":"2.0","id":1,"method":"recordings.transcribe"})",
         errorResponse(1, -32602, "Missing transcription params.", "protocol")},
        {R"({"jsonrpc":"2.0","id":2,"method":"recordings.summarize"})",
         errorResponse(2, -32602, "Missing summary params.", "protocol")},
        {R"({"jsonrpc":"2.0","id":3,"method":"recordings.repair_mic_clean"})",
         errorResponse(3, -32602, "Missing mic-clean repair params.", "protocol")},
        {R"({"jsonrpc":"2.0","id":4,"method":"transcribe.ephemeral"})",
         errorResponse(4, -32602, "Missing transcription source path.", "protocol")},
        {R"({"jsonrpc":"2.0","id":5,"method":"transcribe.ephemeral","params":{"path":""}})",
         errorResponse(5, -32602, "Missing transcription source path.", "protocol")},
        {R"({"jsonrpc":"2.0","id":6,"method":"recordings.transcribe","params":{"session_id":")" + missing + R"("}})",
         errorResponse(6, -32004, missing, "not_found")},
        {R"({"jsonrpc":"2.0","id":7,"method":"recordings.summarize","params":{"session_id":")" + missing +
             R"(","force":false}})",
         errorResponse(7, -32004, missing, "not_found")},
        {R"({"jsonrpc":"2.0","id":8,"method":"recordings.repair_mic_clean","params":{"session_id":")" + missing +
             R"("}})",
         errorResponse(8, -32004, missing, "not_found")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchangeLines(socketPath(), c.request), std::vector<json>{c.response}) << c.request;
    }
    // The store is still empty, so no request created a session.
    EXPECT_TRUE(store_->list().sessions.empty());
}

// Quitting: the server stops, cancels the export it serves and waits for it. The client
// is told that the export failed, and no partial file is left where it was written.
TEST_F(OperationSocketTest, AnExportCancelledByAQuitIsAnsweredAndLeavesNoPartialFile) {
    const auto server = startServer(std::make_shared<ScriptedTranscriber>(std::vector<TranscribeEvent>{}));
    // A session named "S" is created directly, without sound, and then given a long microphone
    // track.
    store_->create(std::string("S"), RecordingStatus::ready, RecordingStorageLocation::local, host::Date(1'700'000'000));
    // Two minutes of 48 kHz stereo: encoding it takes far longer than the server's stop.
    run("sox -n -r 48000 -c 2 -b 16 '" + (store_->sessionDirectory("S") / "mic.wav").string() +
        "' synth 120 sine 440 vol 0.3");
    store_->update("S", host::Date(1'700'000'100), [](Recording& recording) { recording.artifacts.micAudioPath = "mic.wav"; });

    // The client runs on its own thread so that the test can stop the server while the export is
    // in flight.
    auto reply = std::async(std::launch::async, [&] {
        return exchangeLines(socketPath(), R"({"jsonrpc":"2.0","id":1,"method":"recordings.export","params":)"
                                           R"({"session_id":"S","channel":"mic","out_path":")" +
                                               (downloads() / "S.m4a").string() + R"("}})");
    });
    // The first entry in Downloads marks the export's start. The loop polls every 2 ms and fails
    // the test after 120 seconds instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (fs::is_empty(downloads())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the export never began";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Stop, cancel, then wait, in this order: the wait returns only once the cancelled export has
    // answered and its connection has ended.
    server->stop();
    server->cancelRequests();
    server->waitForConnections();
    EXPECT_EQ(server->activeConnectionCount(), 0);
    // Downloads is empty again, so the partial output was removed.
    EXPECT_TRUE(fs::is_empty(downloads()));
    EXPECT_EQ(reply.get(), std::vector<json>{errorResponse(1, -32000, "Cancelled", "operation")});
}

// Only four events are scripted. preparing 5, selecting_audio 18 and speech_setup come before them
// and writing 90 and completed 100 after them, so these come from the ephemeral service around the
// transcriber. preprocessing_audio at 0.125 gives 13 with its channel.
TEST_F(OperationSocketTest, ProgressArrivesInOrderBeforeTheResult) {
    const auto server = startServer(std::make_shared<ScriptedTranscriber>(std::vector<TranscribeEvent>{
        TranscribeEvent::preprocessingAudio("audio", 0.125), TranscribeEvent::transcribing(0.5),
        TranscribeEvent::transcribing(1.0), TranscribeEvent::failed("channel speaker failed")}));
    // A one-second mono file gives one channel and therefore one segment.
    run("sox -n -r 16000 -c 1 -b 16 '" + (downloads() / "talk.wav").string() + "' synth 1 sine 440");

    const std::vector<json> lines =
        exchangeLines(socketPath(), R"({"jsonrpc":"2.0","id":9,"method":"transcribe.ephemeral","params":{"path":")" +
                                        (downloads() / "talk.wav").string() + R"("}})");
    const auto progress = [](const std::string& phase, std::optional<std::int64_t> percent,
                             std::optional<std::string> channel = std::nullopt) {
        json params{{"request_id", 9}, {"phase", phase}};
        if (percent) params["percent"] = *percent;
        if (channel) params["channel"] = *channel;
        return json{{"jsonrpc", "2.0"}, {"method", "recordings.transcribe.progress"}, {"params", params}};
    };
    const std::vector<json> notifications{
        progress("preparing", 5),
        progress("selecting_audio", 18),
        progress("speech_setup", std::nullopt),
        progress("preprocessing_audio", 13, "audio"),
        progress("transcribing", 50),
        progress("transcribing", 100),
        json{{"jsonrpc", "2.0"},
             {"method", "recordings.transcribe.diagnostic"},
             {"params", {{"request_id", 9}, {"severity", "error"}, {"message", "channel speaker failed"}}}},
        progress("writing", 90),
        progress("completed", 100),
    };
    // The response comes last, after all notifications, and its failed event doesn't turn the run
    // into an error.
    ASSERT_EQ(lines.size(), notifications.size() + 1);
    EXPECT_EQ(std::vector<json>(lines.begin(), lines.end() - 1), notifications);
    const json& response = lines.back();
    ASSERT_TRUE(response.contains("result")) << response;
    EXPECT_EQ(response["id"], 9);
    EXPECT_EQ(response["result"]["source_path"], (downloads() / "talk.wav").string());
    EXPECT_EQ(response["result"]["segments"], 1);
    EXPECT_EQ(response["result"]["transcript"]["segments"][0]["text"], "hello");
}

// The gate holds the transcriber until the client has closed, so every scripted event is sent to a
// connection that is gone. LogCapture collects the server's log lines for the count at the end.
TEST_F(OperationSocketTest, AClientThatLeavesMidRunStillGetsItsTranscriptStored) {
    host::LogCapture log;
    const std::string id = "20250102-030405-1A2B3C4D";
    createSession(id);
    std::promise<void> clientGone;
    {
        const auto server = startServer(std::make_shared<ScriptedTranscriber>(
            std::vector<TranscribeEvent>{TranscribeEvent::transcribing(0.5), TranscribeEvent::transcribing(1.0)},
            clientGone.get_future().share()));
        // A raw connection is used because the client must leave after one byte instead of reading
        // to the end.
        const int fd = connectTo(socketPath());
        sendLine(fd, R"({"jsonrpc":"2.0","id":1,"method":"recordings.transcribe","params":{"session_id":")" + id +
                         R"("}})");
        char first[1];
        ASSERT_EQ(::read(fd, first, 1), 1);  // the run has started: "preparing" is on its way
        ::close(fd);
        clientGone.set_value();
    }  // destroying the server waits for the run
    // The store is read only after the server's scope has ended, so the run has finished writing.
    const Recording stored = store_->load(id);
    EXPECT_EQ(stored.status, RecordingStatus::transcribed);
    ASSERT_TRUE(stored.artifacts.transcript);
    EXPECT_TRUE(fs::exists(store_->sessionDirectory(id) / "transcript.json"));
    std::size_t suppressed = 0;
    for (const host::LogRecord& record : log.records()) {
        if (record.message.find("suppressing further notifications") != std::string::npos) ++suppressed;
    }
    // Several notifications follow the disconnect, yet the suppression is logged exactly once.
    EXPECT_EQ(suppressed, 1u);
}

// A summary endpoint that takes the connection and never answers: the run ends at the
// exchange's time-out (a second here) and the client is told it was a time-out.
TEST_F(OperationSocketTest, ASummaryWhoseEndpointNeverAnswersEndsAsATimeOut) {
    // address{} leaves the port at 0, so bind picks a free loopback port, and getsockname reads
    // back which one.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);  // the kernel takes the connection; nobody reads it
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/";

    const std::string id = "20250102-030405-1A2B3C4D";
    store_->create(id, RecordingStatus::transcribed, RecordingStorageLocation::local, host::Date(1'700'000'000));
    TranscriptDocument transcript;
    transcript.sessionID = id;
    // Twelve segments 100 seconds apart give the summary generator a transcript long enough to
    // try.
    for (int i = 0; i < 12; ++i) {
        TranscriptSegment segment;
        segment.id = "mic-" + std::to_string(i);
        segment.channelID = "mic";
        segment.startTime = i * 100.0;
        segment.endTime = i * 100.0 + 8;
        segment.text = "We reviewed the quarterly budget and the hiring plan item " + std::to_string(i);
        transcript.segments.push_back(segment);
    }
    // The transcript file is written and registered as the session's artifact, so the summary run
    // gets as far as calling the model.
    host::writeFileAtomically(store_->artifactURL(id, "transcript.json"),
                              KestovyJSON::makeEncoder(true).encode(transcript));
    store_->update(id, host::Date(1'700'000'100), [](Recording& recording) {
        recording.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", host::Date(1'700'000'100)};
    });
    // The chat model has a one-second time-out and points at the listener that never answers.
    const auto generator = std::make_shared<FoundationModelsMeetingSummaryGenerator>(
        host::makeChatCompletionsLanguageModel({base, "tiny", std::nullopt, std::chrono::seconds(1)}),
        FoundationModelsMeetingSummaryGenerator::productionTemperature);
    const auto server = startServer(std::make_shared<ScriptedTranscriber>(std::vector<TranscribeEvent>{}),
                                    std::make_shared<RecordingSummaryService>(*store_, generator));

    const std::vector<json> lines = exchangeLines(
        socketPath(),
        R"({"jsonrpc":"2.0","id":4,"method":"recordings.summarize","params":{"session_id":")" + id +
            R"(","force":false}})");
    ::close(listener);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              errorResponse(4, -32000,
                            "Summary could not be generated: the language model endpoint did not answer in time.",
                            "timeout"));
    // A timed-out run leaves the status at transcribed and writes no summary file.
    EXPECT_EQ(store_->load(id).status, RecordingStatus::transcribed);
    EXPECT_FALSE(fs::exists(store_->sessionDirectory(id) / "summary.json"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
