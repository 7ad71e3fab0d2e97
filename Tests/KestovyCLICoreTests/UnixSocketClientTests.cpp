/*
 * Runs UnixSocketKestovyCLIStatusClient against a FakeCLIServer that listens on a Unix socket
 * inside a temporary directory. Each test installs a script that turns a request line into reply
 * text, and the server records every request it receives. The tests pin the exact JSON-RPC request
 * lines, how results, notifications and error responses become values or
 * KestovyCLIStatusConnectError, how launching and retrying behave when nobody listens, and the
 * refusals on socket permissions, ownership, path length and timeouts. LineReaderTest feeds raw
 * bytes over a socketpair to KestovyCLISocketConnection::readLine to pin how lines are split and
 * limited.
 */
#include "FakeCLIServer.hpp"
#include "KestovyCLICore/KestovyCLISocketConnection.hpp"
#include "KestovyCLICore/UnixSocketKestovyCLIStatusClient.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestovy::cli {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using Error = KestovyCLIStatusConnectError;
using test::FakeCLIServer;

// Counts launches and runs the test's action for each.
class FakeLauncher final : public KestovyCLIAppLaunching {
public:
    // The action decides the outcome of each launch; returning nullopt reports a launch without
    // error.
    explicit FakeLauncher(std::function<std::optional<KestovyCLIAppLauncherError>()> action)
        : action_(std::move(action)) {}
    std::optional<KestovyCLIAppLauncherError> launchApp() override {
        // The counter rises before the action runs, so failing launches are counted too.
        ++launches;
        return action_();
    }
    int launches = 0;

private:
    std::function<std::optional<KestovyCLIAppLauncherError>()> action_;
};

class UnixSocketClientTest : public ::testing::Test {
protected:
    // The socket sits two folders below the temporary directory, and tests chmod its parent folder
    // to exercise the folder check.
    fs::path socketPath() const { return dir_ / "Kestovy/CLI/kestovy.sock"; }

    void serve(FakeCLIServer::Script script) {
        // The server listens at socketPath() and answers each line it receives with whatever the
        // script returns, which may be several lines or none at all.
        server_ = std::make_unique<FakeCLIServer>(socketPath(), std::move(script));
    }
    // Answers every request with the same result.
    void serveResult(const std::string& resultJSON) {
        // resultLine is given the request line, so the reply can carry that request's id.
        serve([resultJSON](const std::string& line) { return test::resultLine(line, resultJSON); });
    }

    // By default there is no launcher, a 5-second timeout and the retry policy {0.3, 0.02}.
    // LaunchOutcomes shows that the first policy value bounds how long retries go on, in seconds.
    UnixSocketKestovyCLIStatusClient makeClient(std::shared_ptr<KestovyCLIAppLaunching> launcher = nullptr,
                                                KestovyCLIConnectionRetryPolicy policy = {0.3, 0.02},
                                                double timeout = 5) {
        return UnixSocketKestovyCLIStatusClient(socketPath().string(), timeout, std::move(launcher), policy);
    }

    test::TempDirectory dir_;
    std::unique_ptr<FakeCLIServer> server_;
};

TEST_F(UnixSocketClientTest, SendsOneRequestLinePerOperation) {
    // The unknown "extra" key in the record is ignored when the list is decoded.
    serveResult(R"({"recordings":[{"id":"S1","created_at":"c","updated_at":"u","status":"ready","extra":1}]})");
    auto client = makeClient();
    const auto list = client.listSessions("1.0");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list.value().recordings.at(0).id, "S1");

    // Ids rise per client: the list took 1 and the export takes 2. Params are written with sorted
    // keys, and overwrite is written because it was given.
    EXPECT_TRUE(client.exportRecording("1.0", "S1", "mic", "/d/o.m4a", false).error().kind() ==
                Error::Kind::protocolError);  // the list result does not fit an export result
    EXPECT_EQ(server_->requests(),
              (std::vector<std::string>{
                  R"({"id":1,"jsonrpc":"2.0","method":"recordings.list","params":{}})",
                  R"({"id":2,"jsonrpc":"2.0","method":"recordings.export","params":{"channel":"mic","out_path":"/d/o.m4a","overwrite":false,"session_id":"S1"}})",
              }));
}

// For printing, a list in the application's own form comes back as its bytes; any
// other form as the decoded result, which the caller encodes.
TEST_F(UnixSocketClientTest, TheListForPrintingIsTheRepliesOwnTextOnlyInThePrintedForm) {
    const std::string printed =
        R"({"recordings":[{"created_at":"c","duration":1.5,"id":"S1","status":"ready","updated_at":"u"}]})";
    const std::string reordered =
        R"({"recordings":[{"id":"S1","created_at":"c","updated_at":"u","status":"ready","duration":1.5}]})";
    int answered = 0;
    // The first call is answered with the printed form and the second with the same data in
    // another key order.
    serve([&](const std::string& line) { return test::resultLine(line, answered++ == 0 ? printed : reordered); });
    auto client = makeClient();
    const auto own = client.listSessionsForPrinting("v");
    ASSERT_TRUE(own) << own.error().message();
    // A reply that matches the printed form byte for byte is passed on as KestovyCLIPrintedJSON
    // without being encoded again.
    EXPECT_EQ(own.value(), KestovyCLIRecordingsListOutput(KestovyCLIPrintedJSON{KestovyCLIText(printed)}));

    const auto other = client.listSessionsForPrinting("v");
    ASSERT_TRUE(other) << other.error().message();
    // With reordered keys the decoded result comes back instead; the absent title becomes nullopt
    // and the duration 1.5 is kept.
    EXPECT_EQ(other.value(), KestovyCLIRecordingsListOutput(KestovyCLIRecordingsListResult{
                                 {{"S1", std::nullopt, "c", "u", "ready", 1.5}}}));
}

TEST_F(UnixSocketClientTest, StatusSendsHelloThenStatus) {
    serve([](const std::string& line) {
        if (line.find("\"hello\"") != std::string::npos) {
            return test::resultLine(line, R"({"app_version":"0.1.0","app_build":"7"})");
        }
        return test::resultLine(line, R"({"recording_count":2})");
    });
    auto client = makeClient();
    // One status call makes two exchanges on the same client: hello with the client version, then
    // status. The hello result supplies the app version and build.
    const auto status = client.status("0.2.0");
    ASSERT_TRUE(status) << status.error().message();
    KestovyCLIStatusResult expected;
    expected.recordingCount = 2;
    EXPECT_EQ(status.value(), (KestovyCLIConnectedStatus{{"0.1.0", "7"}, expected}));
    EXPECT_EQ(server_->requests(),
              (std::vector<std::string>{
                  R"({"id":1,"jsonrpc":"2.0","method":"hello","params":{"client_version":"0.2.0"}})",
                  R"({"id":2,"jsonrpc":"2.0","method":"status","params":{}})",
              }));
}

TEST_F(UnixSocketClientTest, StatusFailsWhenTheSecondRequestFails) {
    serve([](const std::string& line) {
        if (line.find("\"hello\"") != std::string::npos) return test::resultLine(line, "{}");
        // The error line reuses the request's own id, so the failure comes from its reason and not
        // from an id mismatch.
        return test::errorLine(test::requestID(line), -32000, "Store unavailable", "operation");
    });
    // The reason "operation" on the second exchange turns the whole status call into
    // operationFailed, keeping the message.
    EXPECT_EQ(makeClient().status("v").error(), Error::operationFailed("Store unavailable"));
}

TEST_F(UnixSocketClientTest, NotificationsReachTheHandlerInOrderBeforeTheResult) {
    serve([](const std::string& line) {
        // One reply puts five notifications ahead of the result. Only well-formed progress and
        // diagnostic notifications reach the handler. An unknown method and a progress
        // notification without params are skipped, and request_id 99 is delivered even though it
        // differs from the request's id.
        return std::string(
                   R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"request_id":1,"phase":"preparing","percent":5}})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"some.other.notification","params":{"x":1}})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress"})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"request_id":99,"phase":"preprocessing_audio","percent":40,"channel":"mic"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"recordings.transcribe.diagnostic","params":{"request_id":1,"severity":"error","message":"no speech"}})"
                   "\n") +
               test::resultLine(line, R"({"session_id":"S1"})");
    });
    std::vector<KestovyCLITranscribeNotification> received;
    auto client = makeClient();
    const auto result = client.transcribeRecording("v", "S1", 5, [&](const KestovyCLITranscribeNotification& n) {
        received.push_back(n);
    });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result.value().sessionID, "S1");
    // Order is kept as received, and the optional channel is nullopt where the line has none.
    EXPECT_EQ(received, (std::vector<KestovyCLITranscribeNotification>{
                            KestovyCLITranscribeProgressParams{1, "preparing", 5, std::nullopt},
                            KestovyCLITranscribeProgressParams{99, "preprocessing_audio", 40, "mic"},
                            KestovyCLITranscribeDiagnosticParams{1, "error", "no speech"},
                        }));
    EXPECT_EQ(server_->requests().at(0),
              R"({"id":1,"jsonrpc":"2.0","method":"recordings.transcribe","params":{"session_id":"S1"}})");

    // An operation without a handler reads and drops them.
    EXPECT_TRUE(client.transcribeRecording("v", "S1", 5, nullptr));
}

TEST_F(UnixSocketClientTest, ErrorResponsesAreDecidedByTheirReason) {
    // The reason string in error.data chooses the error kind. An empty or unknown reason falls
    // back to operationFailed with the message.
    const struct {
        std::string line;
        Error expected;
    } cases[] = {
        {test::errorLine(1, -32004, "S9", "not_found"), Error::resourceNotFound("S9")},
        // The application's own time-out keeps its words; without any, it is the connection's.
        {test::errorLine(1, -32000, "Summary timed out", "timeout"), Error::timeout("Summary timed out")},
        {test::errorLine(1, -32000, "", "timeout"), Error::timeout()},
        {test::errorLine(1, -32602, "Missing path", "protocol"), Error::protocolError("Missing path")},
        {test::errorLine(1, -32000, "Busy", "operation"), Error::operationFailed("Busy")},
        {test::errorLine(1, -32601, "Unknown method: x", ""), Error::operationFailed("Unknown method: x")},
        {test::errorLine(1, -32000, "Busy", "something-new"), Error::operationFailed("Busy")},
        // The id of an error response is not checked.
        {test::errorLine(42, -32004, "S1", "not_found"), Error::resourceNotFound("S1")},
        {R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"Socket error","data":{"reason":"protocol"}}})"
         "\n",
         Error::protocolError("Socket error")},
    };
    // Each case replies with its fixed line whatever the request.
    for (const auto& c : cases) {
        serve([&c](const std::string&) { return c.line; });
        // A new client per case starts its ids at 1 again.
        EXPECT_EQ(makeClient().getSession("v", "S1").error(), c.expected) << c.line;
        // The server is stopped before the next case listens on the same path.
        server_.reset();
    }
}

TEST_F(UnixSocketClientTest, MalformedAnswersAreProtocolErrors) {
    const struct {
        std::string reply;
        // Fixed texts cover a wrong id, a null or missing result, and a stream that ends before a
        // response. A reply with no final newline also ends with the socket closed, because a line
        // counts only once its newline arrives. Replies that do not parse or have the wrong types
        // report the JSON library's own message, which is only checked to be nonempty.
        std::optional<std::string> detail;  // nullopt: the JSON library's own text
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{"id":"S1"}})"
         "\n",
         "Mismatched JSON-RPC response id."},
        {R"({"jsonrpc":"2.0","id":1,"result":null})"
         "\n",
         "JSON-RPC response did not contain result."},
        {R"({"jsonrpc":"2.0","id":1})"
         "\n",
         "JSON-RPC response did not contain result."},
        {R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress"})"
         "\n",
         "Socket closed before response."},
        {"", "Socket closed before response."},
        {R"({"jsonrpc":"2.0","id":1,"result":{"id":"S1"}})", "Socket closed before response."},
        {"\n", std::nullopt},
        {"not json\n", std::nullopt},
        // A NUL byte once ended the parse early and the rest went unread.
        {std::string(R"({"jsonrpc":"2.0","id":1,"result":{"id":"S1"}})") + std::string(1, '\0') + "garbage\n",
         std::nullopt},
        {R"({"id":1,"result":{"id":"S1"}})"
         "\n",
         std::nullopt},
        {R"({"jsonrpc":"2.0","id":"1","result":{"id":"S1"}})"
         "\n",
         std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"result":{"id":5}})"
         "\n",
         std::nullopt},
        {R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"request_id":1,"percent":"5"}})"
         "\n",
         std::nullopt},
        {R"({"jsonrpc":"2.0","method":7})"
         "\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        serve([&c](const std::string&) { return c.reply; });
        // deleteSession is the operation driven here. Unlike error responses, a result with id 7
        // for request 1 is rejected.
        const auto outcome = makeClient().deleteSession("v", "S1");
        ASSERT_FALSE(outcome) << c.reply;
        EXPECT_EQ(outcome.error().kind(), Error::Kind::protocolError) << c.reply;
        if (c.detail) {
            EXPECT_EQ(outcome.error().detail(), *c.detail) << c.reply;
        } else {
            EXPECT_FALSE(outcome.error().detail().empty()) << c.reply;
        }
        server_.reset();
    }
}

TEST_F(UnixSocketClientTest, NobodyListeningIsNotConnected) {
    auto client = makeClient();
    EXPECT_EQ(client.listSessions("v").error(), Error::notConnected());  // no socket file

    // A socket file left behind by an application that is gone.
    fs::create_directories(socketPath().parent_path());
    ::chmod(socketPath().parent_path().c_str(), 0700);
    // Binding creates the socket file; closing it without listening leaves a file that refuses
    // every connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // A leftover socket file is treated like a missing one, and with no launcher there is no
    // retry.
    EXPECT_EQ(client.listSessions("v").error(), Error::notConnected());
}

TEST_F(UnixSocketClientTest, ALaunchedApplicationIsRetriedUntilItAnswers) {
    // The launch itself starts the server, so the retry that follows finds a listener.
    auto launcher = std::make_shared<FakeLauncher>([this]() -> std::optional<KestovyCLIAppLauncherError> {
        serveResult(R"({"recordings":[]})");
        return std::nullopt;
    });
    auto client = makeClient(launcher);
    const auto list = client.listSessions("v");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(launcher->launches, 1);
    // The first exchange took id 1 and found nobody; the retry is a new exchange.
    EXPECT_EQ(server_->requests(),
              std::vector<std::string>{R"({"id":2,"jsonrpc":"2.0","method":"recordings.list","params":{}})"});
}

TEST_F(UnixSocketClientTest, LaunchOutcomes) {
    auto missing = std::make_shared<FakeLauncher>([] { return KestovyCLIAppLauncherError::missingApp(); });
    // missingApp maps to notConnected after one launch attempt.
    EXPECT_EQ(makeClient(missing).openLibrary("v").error(), Error::notConnected());
    EXPECT_EQ(missing->launches, 1);

    auto failing = std::make_shared<FakeLauncher>([] { return KestovyCLIAppLauncherError::launchFailed("boom"); });
    const auto failed = makeClient(failing).openLibrary("v");
    // launchFailed puts its text into the operationFailed message.
    EXPECT_EQ(failed.error(), Error::operationFailed("Kestovy app launch failed: boom"));
    EXPECT_EQ(failed.error().message(), "Kestovy app launch failed: boom");

    auto silent = std::make_shared<FakeLauncher>([] { return std::nullopt; });
    const auto start = std::chrono::steady_clock::now();
    // A launch that reports success but never brings up a listener keeps the client retrying until
    // the policy's 0.2 s has passed, and then it times out.
    EXPECT_EQ(makeClient(silent, {0.2, 0.02}).openLibrary("v").error(), Error::timeout());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(silent->launches, 1);

    // Status reports what runs; it starts nothing.
    auto counted = std::make_shared<FakeLauncher>([] { return std::nullopt; });
    EXPECT_EQ(makeClient(counted).status("v").error(), Error::notConnected());
    EXPECT_EQ(counted->launches, 0);
}

TEST_F(UnixSocketClientTest, SocketPathLengthLimit) {
    auto launcher = std::make_shared<FakeLauncher>([] { return std::nullopt; });
    const std::string base = dir_.path().string() + "/";
    // The base path must leave room to pad it to 103 and 104 bytes.
    ASSERT_LT(base.size(), 100u) << "TMPDIR is too long for this test";
    const std::string at103 = base + std::string(103 - base.size(), 'a');
    const std::string at104 = base + std::string(104 - base.size(), 'a');
    ASSERT_EQ(at103.size(), 103u);

    // The client refuses a 104-byte path before it connects or launches anything; a 103-byte path
    // is still accepted.
    UnixSocketKestovyCLIStatusClient tooLong(at104, 5, launcher, {0.05, 0.01});
    EXPECT_EQ(tooLong.listSessions("v").error(), Error::protocolError("Socket path is too long."));
    EXPECT_EQ(launcher->launches, 0);

    UnixSocketKestovyCLIStatusClient longest(at103, 5, launcher, {0.05, 0.01});
    // The 103-byte path holds no socket, so the launcher runs once and the short policy times out.
    EXPECT_EQ(longest.listSessions("v").error(), Error::timeout());  // used: nobody there, so a launch
    EXPECT_EQ(launcher->launches, 1);
}

TEST_F(UnixSocketClientTest, ReceiveTimeoutEndsTheExchange) {
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    // The script blocks until the test releases it, so no reply arrives within the 0.1 s receive
    // timeout.
    serve([release](const std::string&) {
        release.wait();
        return std::string();
    });
    EXPECT_EQ(makeClient(nullptr, {}, 0.1).listSessions("v").error(), Error::timeout());
    // Releasing the script after the client has given up lets it return before the fixture tears
    // the server down.
    released.set_value();
}

TEST_F(UnixSocketClientTest, InvalidTimeoutIsRefused) {
    serveResult("{}");
    // A timeout of -1 makes setting the socket timeout fail, and that failure is reported as this
    // protocol error.
    EXPECT_EQ(makeClient(nullptr, {}, -1).summarizeRecording("v", "S1", false, -1, nullptr).error(),
              Error::protocolError("Socket timeout configuration failed."));
}

TEST_F(UnixSocketClientTest, RefusesASocketOthersCanReach) {
    serveResult(R"({"recordings":[]})");
    auto client = makeClient();
    // This first call passes every check and is the only request the server ever sees.
    ASSERT_TRUE(client.listSessions("v"));

    ::chmod(socketPath().parent_path().c_str(), 0755);
    // With the folder at 0755 the client refuses; only the detail text is compared here.
    const auto openFolder = client.listSessions("v");
    ASSERT_FALSE(openFolder);
    EXPECT_EQ(openFolder.error().detail(),
              "Socket folder " + socketPath().parent_path().string() + " is open to other users.");

    ::chmod(socketPath().parent_path().c_str(), 0700);
    ::chmod(socketPath().c_str(), 0666);
    // A socket file that others may write to is refused even inside a private folder.
    EXPECT_EQ(client.listSessions("v").error(),
              Error::protocolError("Socket " + socketPath().string() + " is open to other users."));

    ::chmod(socketPath().c_str(), 0600);
    // Handing the file to another uid needs privileges, and the ASSERT stops the test where chown
    // fails.
    ASSERT_EQ(::chown(socketPath().c_str(), 65534, 65534), 0);
    // With mode 0600 restored, ownership by another uid is still refused.
    EXPECT_EQ(client.listSessions("v").error(),
              Error::protocolError("Socket " + socketPath().string() + " belongs to another user."));
    // Only the checks refused: the server never saw a request after the first.
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(UnixSocketClientTest, RefusesAPeerOfAnotherUser) {
    fs::create_directories(socketPath().parent_path());
    ::chmod(socketPath().parent_path().c_str(), 0700);
    // A child process serves the socket under uid 65534. The expected error shows that the refusal
    // comes from the peer's credentials.
    const pid_t child = test::listenAsOtherUser(socketPath(), 65534);
    const auto outcome = makeClient().listSessions("v");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(outcome.error(), Error::protocolError("Socket peer belongs to another user."));
}

class LineReaderTest : public ::testing::Test {
protected:
    // fds_[0] belongs to the connection under test; the fixture closes only fds_[1].
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    void TearDown() override {
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    // Each call is a single write, so one line can arrive across several reads.
    void send(const std::string& bytes) { ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void closePeer() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(LineReaderTest, CutsLinesFromBlocks) {
    KestovyCLISocketConnection connection(fds_[0]);
    send("first\nsec");
    // The line is split across two writes and "\r\n" is used, to show that lines are cut only at
    // "\n" (the "\r" stays) and that an empty line comes back as an empty line.
    send("ond\r\n\nlast");
    EXPECT_EQ(connection.readLine().value(), "first");
    EXPECT_EQ(connection.readLine().value(), "second\r");
    EXPECT_EQ(connection.readLine().value(), "");
    // "last" has no newline, so once the peer closes it is not a line and the read fails.
    closePeer();
    EXPECT_EQ(connection.readLine().error(), Error::protocolError("Socket closed before response."));
}

TEST_F(LineReaderTest, LimitsTheLineLength) {
    KestovyCLISocketConnection connection(fds_[0]);
    send("0123456789\n01234567890\n");
    // The limit counts bytes without the newline: 10 bytes fit a limit of 10, and the next line of
    // 11 bytes does not.
    EXPECT_EQ(connection.readLine(10).value(), "0123456789");
    EXPECT_EQ(connection.readLine(10).error(), Error::protocolError("JSON-RPC response exceeded size limit."));

}

TEST_F(LineReaderTest, StopsReadingOnceALineIsTooLong) {
    KestovyCLISocketConnection connection(fds_[0]);
    // This is 70 KiB with no newline while the peer stays open. The reader must fail once 64 KiB
    // have piled up instead of waiting for more.
    send(std::string(70 * 1024, 'x'));
    EXPECT_EQ(connection.readLine(64 * 1024).error(), Error::protocolError("JSON-RPC response exceeded size limit."));
}

TEST_F(LineReaderTest, ReadsTheLargestAllowedLine) {
    KestovyCLISocketConnection connection(fds_[0]);
    // The writer runs on its own thread so it can block on a full buffer while the reader drains
    // it. MSG_NOSIGNAL turns a closed reader into an error return instead of SIGPIPE.
    std::thread writer([fd = fds_[1]] {
        std::string line(kestovyCLIMaxResponseLineBytes, 'x');
        line += "\n";
        size_t offset = 0;
        while (offset < line.size()) {
            const ssize_t n = ::send(fd, line.data() + offset, line.size() - offset, MSG_NOSIGNAL);
            if (n <= 0) return;
            offset += size_t(n);
        }
    });
    const auto line = connection.readLine();
    connection = KestovyCLISocketConnection(-1);  // a writer still blocked gets EPIPE
    writer.join();
    ASSERT_TRUE(line) << line.error().message();
    // The newline is removed, leaving exactly kestovyCLIMaxResponseLineBytes bytes.
    EXPECT_EQ(line.value().size(), kestovyCLIMaxResponseLineBytes);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::cli
