#pragma once

#include "KestovyCLICore/KestovyCLIBuildChannel.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace host {
class ThreadPool;
}  // namespace host

namespace kestovy {

class KestovyCLIRequestBridge;

class KestovyCLISocketServerError : public std::exception {
public:
    enum class Case {
        permissionUpdateFailed,  // errno
        bindFailed,              // errno
        listenFailed,            // errno
        readFailed,              // errno
        writeFailed,             // errno
        pathTooLong,
        invalidSocketDirectory,
        connectionClosed,
        requestTooLarge,
    };

    KestovyCLISocketServerError(Case errorCase, int errorNumber = 0);

    Case errorCase() const noexcept { return case_; }
    int errorNumber() const noexcept { return errorNumber_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const KestovyCLISocketServerError& a, const KestovyCLISocketServerError& b) {
        return a.case_ == b.case_ && a.errorNumber_ == b.errorNumber_;
    }

private:
    Case case_;
    int errorNumber_;
    std::string description_;
};

// The application's end of the command-line transport: a Unix-domain stream socket
// (folder 0700, socket 0600) that admits only peers of this process's effective
// user, at most `maxConcurrentConnections` at a time, each carrying one request
// line of at most 4,194,303 bytes, answered by the bridge and then closed. Peers of
// another user and connections beyond the limit are closed without a reply.
//
// One accept thread; admitted connections are served by a pool of worker threads.
// A connection must deliver its whole request line within the request time limit
// (30 s), counted from its admission, else it is closed with the socket error reply:
// peers that drip a byte now and then cannot hold the slots. The reply, and each
// notification, must be taken by the peer within the reply time limit (30 s) as a
// whole, else the connection is closed without another word. At the limit of
// connections the server accepts no more: further peers wait in the listen backlog
// (128) and are served in turn. Destroying the server stops it and waits for the
// connections being served.
class KestovyCLISocketServer {
public:
    static constexpr std::size_t requestBufferLimit = 4'194'304;
    static constexpr std::size_t longestSocketPath = 103;
    static constexpr std::chrono::milliseconds defaultRequestTimeLimit{30'000};
    static constexpr std::chrono::milliseconds defaultReplyTimeLimit{30'000};
    static constexpr int listenBacklog = 128;

    // The socket of `channel`: <support folder>/CLI/kestovy.sock. Throws
    // host::FileSystemError only when no support folder can be named.
    KestovyCLISocketServer(cli::KestovyCLIBuildChannel channel, std::shared_ptr<const KestovyCLIRequestBridge> bridge,
                           std::int64_t maxConcurrentConnections);
    // A limit below 1 is taken as 1. Touches neither the file system nor a socket.
    KestovyCLISocketServer(std::filesystem::path socketURL, std::shared_ptr<const KestovyCLIRequestBridge> bridge,
                           std::int64_t maxConcurrentConnections,
                           std::chrono::milliseconds requestTimeLimit = defaultRequestTimeLimit,
                           std::chrono::milliseconds replyTimeLimit = defaultReplyTimeLimit);
    ~KestovyCLISocketServer();

    KestovyCLISocketServer(const KestovyCLISocketServer&) = delete;
    KestovyCLISocketServer& operator=(const KestovyCLISocketServer&) = delete;

    // Prepares the folder, replaces a leftover socket file, binds, listens and starts
    // accepting. Does nothing while running. Throws KestovyCLISocketServerError or
    // host::FileSystemError; nothing is left listening after a failure.
    void start();
    // Closes the listening socket, ends the accept thread and removes the socket
    // file. Connections being served finish on their own. Never throws.
    void stop() noexcept;
    // For quitting, after stop(): asks the requests being served to end early through
    // the stop token the bridge hands their work (an export removes its partial file);
    // their replies still go out. Never throws.
    void cancelRequests() noexcept;
    // Waits until every admitted connection has been answered and closed. A request
    // that does not heed cancelRequests() holds it: the caller bounds the wait.
    void waitForConnections() const;

    const std::filesystem::path& socketURL() const noexcept { return socketURL_; }
    std::int64_t maxConcurrentConnections() const noexcept { return maxConcurrentConnections_; }
    bool isRunning() const;
    std::int64_t activeConnectionCount() const;

private:
    void prepareSocketDirectory() const;
    void acceptLoop(int listenFileDescriptor);
    void admit(int connection);

    const std::filesystem::path socketURL_;
    const std::shared_ptr<const KestovyCLIRequestBridge> bridge_;
    const std::int64_t maxConcurrentConnections_;
    const std::chrono::milliseconds requestTimeLimit_;
    const std::chrono::milliseconds replyTimeLimit_;

    mutable std::mutex lock_;
    mutable std::condition_variable slotFreed_;
    // Renewed by each start, so that a server started again serves requests afresh.
    std::stop_source requestsStop_;
    int listenFileDescriptor_ = -1;
    bool running_ = false;
    std::int64_t activeConnectionCount_ = 0;
    std::thread acceptThread_;
    std::unique_ptr<host::ThreadPool> connectionPool_;
};

}  // namespace kestovy
