/*
 * Runs a Unix-socket server for tests on a background thread. The constructor binds and listens;
 * serve() then accepts one connection at a time, reads a single newline-terminated request,
 * records it under the mutex and writes back whatever the script returns before closing. The
 * destructor shuts the listening socket down so the blocked accept fails and the thread ends, then
 * closes the fd and removes the socket file. Free helpers build JSON-RPC reply lines from a
 * request's id. listenAsOtherUser forks a child that listens under another uid, never replies, and
 * signals readiness through a pipe.
 */
#include "FakeCLIServer.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestovy::test {

namespace {

// Clears any stale socket file first, since bind fails when the path already exists. Returns a
// bound but not yet listening fd, so the caller decides which process calls listen().
int bindListeningSocket(const std::filesystem::path& socketPath) {
    std::filesystem::create_directories(socketPath.parent_path());
    ::chmod(socketPath.parent_path().c_str(), 0700);
    std::error_code ignored;
    std::filesystem::remove(socketPath, ignored);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // sun_path must hold the path plus its terminating NUL, hence >=; the memcpy below copies that
    // NUL too.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long for the fake");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    }
    ::chmod(path.c_str(), 0600);
    return fd;
}

// Reads one byte at a time so nothing past the newline is consumed. It returns false on EOF or
// error before a newline, with any partial bytes left in line. The newline itself is not stored.
bool readRequestLine(int fd, std::string& line) {
    char byte;
    while (true) {
        const ssize_t count = ::read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        if (byte == '\n') return true;
        line.push_back(byte);
    }
}

void writeAll(int fd, const std::string& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that already closed into an EPIPE error instead of a SIGPIPE
        // that would kill the test process; any error just stops writing.
        const ssize_t written = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        offset += static_cast<size_t>(written);
    }
}

}  // namespace

FakeCLIServer::FakeCLIServer(std::filesystem::path socketPath, Script script)
    : socketPath_(std::move(socketPath)), script_(std::move(script)) {
    listenFd_ = bindListeningSocket(socketPath_);
    if (::listen(listenFd_, 16) != 0) throw std::runtime_error("listen failed");
    // The thread starts only after listen succeeded, so connections from the client queue up even
    // before serve() first calls accept4.
    thread_ = std::thread([this] { serve(); });
}

FakeCLIServer::~FakeCLIServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
}

std::vector<std::string> FakeCLIServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeCLIServer::serve() {
    while (true) {
        // Connections are handled one after another on this single thread, so requests_ holds them
        // in arrival order.
        const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) continue;
            return;  // shut down
        }
        std::string line;
        if (readRequestLine(connection, line)) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            // The script runs after the lock is released, so a script that calls requests() does
            // not deadlock.
            writeAll(connection, script_(line));
        }
        ::close(connection);
    }
}

long long requestID(const std::string& requestLine) {
    // Throws a nlohmann::json exception when the line is not JSON or has no integer "id".
    return nlohmann::json::parse(requestLine).at("id").get<long long>();
}

std::string resultLine(const std::string& requestLine, const std::string& resultJSON) {
    // resultJSON is spliced in verbatim, not reparsed, so a test controls the exact bytes: request
    // id 3 with {} gives {"id":3,"jsonrpc":"2.0","result":{}} plus a newline.
    return R"({"id":)" + std::to_string(requestID(requestLine)) + R"(,"jsonrpc":"2.0","result":)" + resultJSON +
           "}\n";
}

std::string errorLine(long long id, long long code, const std::string& message, const std::string& reason) {
    nlohmann::json error = {{"code", code}, {"message", message}};
    if (!reason.empty()) error["data"] = {{"reason", reason}};
    // nlohmann::json keeps object keys sorted, so errorLine(1, -32004, "S404", "not_found") dumps
    // {"error":{"code":-32004,"data":{"reason":"not_found"},"message":"S404"},"id":1,"jsonrpc":"2.0"}.
    return nlohmann::json({{"jsonrpc", "2.0"}, {"id", id}, {"error", error}}).dump() + "\n";
}

pid_t listenAsOtherUser(const std::filesystem::path& socketPath, uid_t userID) {
    // Bound as the caller, so the socket file and its 0600 mode belong to the caller, while
    // listen() runs in the child after the uid switch.
    const int fd = bindListeningSocket(socketPath);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(ready[0]);
        // The group is set first because setgid is no longer permitted once setuid has dropped
        // root; userID serves as the gid too. The getuid check confirms the switch held.
        if (::setgid(userID) != 0 || ::setuid(userID) != 0 || ::getuid() != userID) ::_exit(2);
        // The peer credentials of a listening socket are those of the listen() call.
        if (::listen(fd, 16) != 0) ::_exit(3);
        const char ok = 'k';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(4);
        ::close(ready[1]);
        while (true) {
            const int connection = ::accept(fd, nullptr, nullptr);
            // Accepted fds are never closed; the loop ends only when accept fails with an error
            // other than EINTR.
            if (connection < 0 && errno != EINTR) ::_exit(0);
            // Held open and never answered: a client that trusted us would wait.
        }
    }
    ::close(ready[1]);
    ::close(fd);
    char byte = 0;
    const ssize_t count = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    // count is 0 when the child exited without writing, because its write end then closes; the
    // child is killed either way before throwing.
    if (count != 1) {
        ::kill(child, SIGKILL);
        throw std::runtime_error("the child could not listen as the other user (run the tests as root)");
    }
    return child;
}

}  // namespace kestovy::test
