#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestovy::test {

// A scripted stand-in for the application's socket server. It listens on
// `socketPath` (folder made 0700, socket 0600, as the application does), and for each
// connection reads one request line, hands it to the script and writes back exactly
// the bytes the script returns (lines with their "\n", or anything else), then closes.
class FakeCLIServer {
public:
    using Script = std::function<std::string(const std::string& requestLine)>;

    FakeCLIServer(std::filesystem::path socketPath, Script script);
    ~FakeCLIServer();
    FakeCLIServer(const FakeCLIServer&) = delete;
    FakeCLIServer& operator=(const FakeCLIServer&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }
    // Every request line received so far, in order.
    std::vector<std::string> requests() const;

private:
    void serve();

    std::filesystem::path socketPath_;
    Script script_;
    int listenFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The "id" of a request line.
long long requestID(const std::string& requestLine);
// A successful response line to `requestLine` carrying `resultJSON`.
std::string resultLine(const std::string& requestLine, const std::string& resultJSON);
// An error response line with the given reason (none when empty).
std::string errorLine(long long id, long long code, const std::string& message, const std::string& reason);

// Binds a listening socket at `socketPath` as the caller, then, in a forked child that
// switches to `userID`, accepts connections and holds them open without answering.
// Returns the child's pid once it listens; the caller kills and reaps it.
pid_t listenAsOtherUser(const std::filesystem::path& socketPath, uid_t userID);

}  // namespace kestovy::test
