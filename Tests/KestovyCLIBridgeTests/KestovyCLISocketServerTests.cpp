// The socket server over real Unix-domain sockets, with a real bridge and store.

#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"

#include "Host/Log/LogSink.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "CLISocketClient.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string socketErrorLine =
    R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"Socket error","data":{"reason":"protocol"}}})"
    "\n";

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close early; what it answered is read next
        sent += static_cast<std::size_t>(n);
    }
}

std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// `endStream` closes the sending side after the data, as a peer that gives up does.
std::string exchange(const fs::path& path, const std::string& data, bool endStream = false) {
    const int fd = connectTo(path);
    sendAll(fd, data);
    if (endStream) ::shutdown(fd, SHUT_WR);
    return readToEnd(fd);
}

KestovyCLIRequestBridge::Options bridgeOptions(const fs::path& folder) {
    KestovyCLIRequestBridge::Options options;
    options.appVersion = "9.9";
    options.allowedCLIOutputDirectories = {{folder}};
    options.allowedCLISourceAudioDirectories = {{folder}};
    return options;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class SocketServerTest : public ::testing::Test {
protected:
    SocketServerTest()
        : store_(std::make_shared<RecordingStore>(dir_ / "Recordings")),
          bridge_(std::make_shared<KestovyCLIRequestBridge>(store_, bridgeOptions(dir_.path()))) {}

    fs::path socketPath() const { return dir_ / "support/CLI/kestovy.sock"; }

    TempDirectory dir_;
    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<const KestovyCLIRequestBridge> bridge_;
};

TEST_F(SocketServerTest, ServesOneRequestPerConnectionFromAPrivateSocket) {
    fs::create_directories(socketPath().parent_path());
    writeFile(socketPath(), "left over");  // from an earlier run
    ::chmod(socketPath().parent_path().c_str(), 0755);
    KestovyCLISocketServer server(socketPath(), bridge_, 8);
    server.start();
    server.start();  // a second start changes nothing
    EXPECT_EQ(modeOf(socketPath().parent_path()), 0700u);
    EXPECT_EQ(modeOf(socketPath()), 0600u);

    EXPECT_EQ(json::parse(exchange(socketPath(), R"({"jsonrpc":"2.0","id":3,"method":"hello"})" "\ntrailing bytes")),
              json::parse(R"({"jsonrpc":"2.0","id":3,"result":{"app_version":"9.9"}})"));
    const json garbage = json::parse(exchange(socketPath(), "garbage\n"));
    EXPECT_EQ(garbage["id"], 0);
    EXPECT_EQ(garbage["error"]["code"], -32603);
    // A lone newline is an empty request, answered by the bridge.
    EXPECT_EQ(json::parse(exchange(socketPath(), "\n"))["error"]["code"], -32603);

    server.stop();
    EXPECT_FALSE(fs::exists(socketPath()));
    server.start();  // prepares everything afresh
    EXPECT_EQ(json::parse(exchange(socketPath(), R"({"id":1,"method":"hello"})" "\n"))["id"], 1);
}

TEST_F(SocketServerTest, RequestsOfTheLimitAreReadAndLongerOnesRefused) {
    KestovyCLISocketServer server(socketPath(), bridge_, 8);
    server.start();
    // Both are not JSON: the first reaches the bridge, the second never does.
    const std::string longest(4'194'303, 'x');
    const std::string answered = exchange(socketPath(), longest + "\n");
    EXPECT_NE(answered, socketErrorLine);
    EXPECT_EQ(json::parse(answered)["error"]["code"], -32603);
    EXPECT_EQ(exchange(socketPath(), longest + "x\n"), socketErrorLine);
}

TEST_F(SocketServerTest, APeerThatClosesEarlyIsLoggedAndTheServerGoesOn) {
    host::LogCapture log;
    {
        KestovyCLISocketServer server(socketPath(), bridge_, 8);
        server.start();
        EXPECT_EQ(exchange(socketPath(), "{\"id\":1", true), socketErrorLine);  // half a request, then end of stream
        EXPECT_EQ(json::parse(exchange(socketPath(), R"({"id":2,"method":"hello"})" "\n"))["id"], 2);
    }  // destroying the server waits for its connections, so their logs are all in
    std::vector<std::string> messages;
    for (const host::LogRecord& record : log.records()) {
        if (record.category == "CLISocket") messages.push_back(record.message);
    }
    EXPECT_EQ(messages, std::vector<std::string>{
                            "CLI connection failed: CLI socket connection closed before a request was received."});
}

// At the limit the server accepts no more: a further peer's connect succeeds, its
// request waits in the backlog, and it is served as soon as a slot frees.
TEST_F(SocketServerTest, ConnectionsBeyondTheLimitWaitForASlotAndAreServed) {
    host::LogCapture log;
    KestovyCLISocketServer server(socketPath(), bridge_, 8);
    server.start();
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) held.push_back(connectTo(socketPath()));
    const int ninth = connectTo(socketPath());
    sendAll(ninth, R"({"id":1,"method":"hello"})" "\n");
    // Neither answered nor closed while the eight hold their slots.
    pollfd waiting{ninth, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 200), 0);
    sendAll(held[0], R"({"id":2,"method":"hello"})" "\n");
    EXPECT_EQ(json::parse(readToEnd(held[0]))["id"], 2);
    EXPECT_EQ(json::parse(readToEnd(ninth))["id"], 1);
    for (std::size_t i = 1; i < held.size(); ++i) {
        sendAll(held[i], R"({"id":3,"method":"hello"})" "\n");
        EXPECT_EQ(json::parse(readToEnd(held[i]))["id"], 3);
    }
    for (const host::LogRecord& record : log.records()) EXPECT_NE(record.level, host::LogLevel::error) << record.message;
}

// A script that runs the client many times at once loses no request.
TEST_F(SocketServerTest, AHundredClientsAtOnceAreAllAnswered) {
    KestovyCLISocketServer server(socketPath(), bridge_, 8);
    server.start();
    // All connected before any sends its request, so far more than eight are open at once.
    std::vector<int> connections;
    for (int i = 0; i < 100; ++i) connections.push_back(connectTo(socketPath()));
    std::vector<std::string> replies(connections.size());
    {
        std::vector<std::jthread> clients;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            clients.emplace_back([&, i] {
                sendAll(connections[i], R"({"id":)" + std::to_string(i + 1) + R"(,"method":"status"})" "\n");
                replies[i] = readToEnd(connections[i]);
            });
        }
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const json reply = json::parse(replies[i], nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << "client " << i << " got \"" << replies[i] << "\"";
        EXPECT_EQ(reply["id"], i + 1);
        EXPECT_EQ(reply["result"]["recording_count"], 0);
    }
}

// Lists answered at once share the bytes kept for the listing while another request
// changes the library: every client gets one whole line with its own id, and the
// records as they were before or after the change.
TEST_F(SocketServerTest, ListsAtOnceShareTheKeptRecordsWhileTheLibraryChanges) {
    constexpr int sessionCount = 40;
    for (int i = 0; i < sessionCount; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "20250101-000000-%08X", static_cast<unsigned>(i));
        store_->create(id, RecordingStatus::ready, RecordingStorageLocation::local, host::Date(1'700'000'000.0 + i));
    }
    KestovyCLISocketServer server(socketPath(), bridge_, 8);
    server.start();
    std::vector<std::string> replies(32);
    {
        std::vector<std::jthread> clients;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            clients.emplace_back([&, i] {
                replies[i] = exchange(socketPath(),
                                      R"({"id":)" + std::to_string(i + 1) + R"(,"method":"recordings.list"})" "\n");
            });
        }
        for (int round = 0; round < 6; ++round) {
            store_->update("20250101-000000-00000000", host::Date(1'700'001'000.0 + round),
                           [round](Recording& recording) { recording.customTitle = "Round " + std::to_string(round); });
        }
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        ASSERT_FALSE(replies[i].empty()) << i;
        EXPECT_EQ(replies[i].find('\n'), replies[i].size() - 1) << i;
        const json reply = json::parse(replies[i], nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << i;
        EXPECT_EQ(reply["id"], i + 1);
        EXPECT_EQ(reply["result"]["recordings"].size(), static_cast<std::size_t>(sessionCount));
    }
    const json last = json::parse(exchange(socketPath(), R"({"id":99,"method":"recordings.list"})" "\n"));
    EXPECT_EQ(last["result"]["recordings"].back()["title"], "Round 5");
}

// Eight peers that ask for a reply of megabytes and never read it hold every slot;
// the reply's time limit counts the whole reply, so their slots free once it passes,
// with no second wait for an error line, and a ninth client is served. (The limit is
// 30 s in the application; the same mechanism runs here at 300 ms.)
TEST_F(SocketServerTest, PeersThatNeverReadTheirReplyLoseTheirSlotsAtTheReplyTimeLimit) {
    const std::string id = "20250101-000000-AAAAAAAA";
    store_->create(id, RecordingStatus::ready, RecordingStorageLocation::local, host::Date(1'700'000'000));
    TranscriptDocument transcript;
    transcript.sessionID = id;
    transcript.createdAt = host::Date(1'700'000'000);
    TranscriptSegment segment;
    segment.channelID = "mic";
    segment.text = std::string(4000, 'a');
    for (int i = 0; i < 1000; ++i) {
        segment.id = "s" + std::to_string(i);
        transcript.segments.push_back(segment);
    }
    writeFile(store_->artifactURL(id, "transcript.json"), KestovyJSON::makeEncoder(false).encode(transcript));
    store_->update(id, host::Date(1'700'000'001), [](Recording& recording) {
        recording.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", host::Date(1'700'000'000)};
    });

    host::LogCapture log;
    KestovyCLISocketServer server(socketPath(), bridge_, 8, std::chrono::seconds(30), std::chrono::milliseconds(300));
    server.start();
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(connectTo(socketPath()));
        sendAll(silent.back(),
                R"({"jsonrpc":"2.0","id":1,"method":"recordings.get","params":{"id":")" + id + R"("}})" "\n");
    }
    const int ninth = connectTo(socketPath());
    // Far below the two 30 s waits a silent peer held its slot for before.
    const timeval patience{10, 0};
    ::setsockopt(ninth, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sendAll(ninth, R"({"id":9,"method":"hello"})" "\n");
    const std::string answer = readToEnd(ninth);
    ASSERT_FALSE(answer.empty()) << "the ninth client was not served";
    EXPECT_EQ(json::parse(answer)["id"], 9);

    // A slot freed only when a silent peer's reply was cut at the limit (the ninth was
    // served before any of them read); peers still within their time may get the whole
    // reply once read below. Nothing is glued after a cut reply: no error line.
    std::size_t cut = 0;
    for (int fd : silent) {
        const std::string received = readToEnd(fd);
        EXPECT_GT(received.size(), 0u);
        EXPECT_EQ(received.find("Socket error"), std::string::npos);
        if (received.back() != '\n') ++cut;
    }
    EXPECT_GE(cut, 1u);
    bool timeOutLogged = false;
    for (const host::LogRecord& record : log.records()) {
        timeOutLogged |= record.message.rfind("CLI connection failed: CLI socket write failed: ", 0) == 0;
    }
    EXPECT_TRUE(timeOutLogged);
}

// Eight peers that each send a byte every 50 ms hold every slot; the time limit counts
// the whole request, so they are closed once it passes and a ninth client is served.
// (The limit is 30 s in the application; the same mechanism runs here at 300 ms.)
TEST_F(SocketServerTest, PeersThatDripBytesLoseTheirSlotsAtTheRequestTimeLimit) {
    KestovyCLISocketServer server(socketPath(), bridge_, 8, std::chrono::milliseconds(300));
    server.start();
    std::vector<std::string> dripperReplies(8);
    std::vector<std::thread> drippers;
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) held.push_back(connectTo(socketPath()));
    for (int i = 0; i < 8; ++i) {
        drippers.emplace_back([&, i] {
            const int fd = held[static_cast<std::size_t>(i)];
            // At most 5 s of dripping: far past the limit, so a server without it fails here.
            for (int step = 0; step < 100; ++step) {
                if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
                pollfd descriptor{fd, POLLIN, 0};
                if (::poll(&descriptor, 1, 50) > 0) break;
            }
            dripperReplies[static_cast<std::size_t>(i)] = readToEnd(fd);
        });
    }
    for (auto& thread : drippers) thread.join();
    for (const std::string& reply : dripperReplies) EXPECT_EQ(reply, socketErrorLine);

    // A slot frees when its worker has finished closing; a few tries cover that gap.
    std::string answer;
    for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
        answer = exchange(socketPath(), R"({"id":9,"method":"hello"})" "\n");
        if (answer.empty()) ::poll(nullptr, 0, 10);
    }
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(json::parse(answer)["id"], 9);
}

TEST_F(SocketServerTest, APeerOfAnotherUserIsClosedUnanswered) {
    ASSERT_EQ(::geteuid(), 0u) << "run the tests as root: the peer must run as another user";
    // A folder the other user can reach; the server keeps the mode of a folder not named "CLI".
    const fs::path path = dir_ / "open/kestovy.sock";
    fs::create_directories(path.parent_path());
    ::chmod(dir_.path().c_str(), 0711);
    ::chmod(path.parent_path().c_str(), 0711);
    KestovyCLISocketServer server(path, bridge_, 8);
    server.start();
    EXPECT_EQ(modeOf(path.parent_path()), 0711u);
    ::chmod(path.c_str(), 0666);

    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(output[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        const char request[] = "{\"id\":1,\"method\":\"hello\"}\n";
        (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) (void)!::write(output[1], buffer, static_cast<size_t>(n));
        ::_exit(0);
    }
    ::close(output[1]);
    const std::string received = readToEnd(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user could not connect";
    EXPECT_EQ(received, "");
    // The server still serves its own user.
    EXPECT_EQ(json::parse(exchange(path, R"({"id":4,"method":"hello"})" "\n"))["id"], 4);
}

TEST_F(SocketServerTest, StartFailuresNameTheirCause) {
    writeFile(dir_ / "file", "x");
    KestovyCLISocketServer onFile(dir_ / "file/kestovy.sock", bridge_, 8);
    try {
        onFile.start();
        ADD_FAILURE() << "started on a file";
    } catch (const KestovyCLISocketServerError& error) {
        EXPECT_EQ(error, KestovyCLISocketServerError(KestovyCLISocketServerError::Case::invalidSocketDirectory));
        EXPECT_STREQ(error.what(), "CLI socket directory path is not a directory.");
    }

    // 103 bytes bind, 104 do not.
    const std::string base = (dir_ / "s").string() + "/";
    const std::string fits = base + std::string(103 - base.size(), 'a');
    KestovyCLISocketServer longest(fits, bridge_, 8);
    EXPECT_NO_THROW(longest.start());
    KestovyCLISocketServer tooLong(fits + "a", bridge_, 8);
    try {
        tooLong.start();
        ADD_FAILURE() << "started with a 104-byte path";
    } catch (const KestovyCLISocketServerError& error) {
        EXPECT_STREQ(error.what(), "CLI socket path is too long.");
    }
    EXPECT_FALSE(tooLong.isRunning());
}

TEST_F(SocketServerTest, AFolderThatIsNotTheSocketFolderKeepsItsMode) {
    fs::create_directories(dir_ / "shared");
    ::chmod((dir_ / "shared").c_str(), 0755);
    KestovyCLISocketServer server(dir_ / "shared/kestovy.sock", bridge_, 0);
    EXPECT_EQ(server.maxConcurrentConnections(), 1);
    server.start();
    EXPECT_EQ(modeOf(dir_ / "shared"), 0755u);
    EXPECT_EQ(modeOf(dir_ / "shared/kestovy.sock"), 0600u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
