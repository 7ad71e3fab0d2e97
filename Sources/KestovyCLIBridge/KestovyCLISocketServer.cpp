#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"

#include "Host/Concurrency/ThreadPool.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "KestovyCLICore/KestovyCLISocketLocator.hpp"
#include "KestovyCLICore/KestovyCLISocketSecurity.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"

#include <poll.h>
#include <pthread.h>

#include <chrono>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace kestovy {

namespace {

const host::Logger& socketLogger() {
    static const host::Logger logger("Kestovy", "CLISocket");
    return logger;
}

std::string describe(KestovyCLISocketServerError::Case errorCase, int errorNumber) {
    using Case = KestovyCLISocketServerError::Case;
    const std::string number = std::to_string(errorNumber);
    switch (errorCase) {
        case Case::permissionUpdateFailed:
            return "CLI socket permission update failed: " + number;
        case Case::bindFailed:
            return "CLI socket bind failed: " + number;
        case Case::listenFailed:
            return "CLI socket listen failed: " + number;
        case Case::readFailed:
            return "CLI socket read failed: " + number;
        case Case::writeFailed:
            return "CLI socket write failed: " + number;
        case Case::pathTooLong:
            return "CLI socket path is too long.";
        case Case::invalidSocketDirectory:
            return "CLI socket directory path is not a directory.";
        case Case::connectionClosed:
            return "CLI socket connection closed before a request was received.";
        case Case::requestTooLarge:
            return "CLI socket request exceeded size limit.";
    }
    return "CLI socket error.";
}

using Error = KestovyCLISocketServerError;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, at least 0 and at most a minute.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// All of `parts`, in order, before `deadline`, else writeFailed with ETIMEDOUT: a peer
// that takes a byte now and then cannot hold its connection past the deadline, as it
// could with a time-out per call. The parts go out together (one call while the socket
// takes them), so a reply kept in pieces is not joined first. MSG_NOSIGNAL: a peer that
// went away gives EPIPE, never a signal.
void writeAll(std::span<std::string_view> parts, int fileDescriptor, Clock::time_point deadline) {
    constexpr std::size_t mostParts = 4;
    while (!parts.empty() && parts.front().empty()) parts = parts.subspan(1);
    while (!parts.empty()) {
        iovec vectors[mostParts];
        msghdr message{};
        message.msg_iov = vectors;
        for (const std::string_view part : parts.first(std::min(parts.size(), mostParts))) {
            vectors[message.msg_iovlen++] = iovec{const_cast<char*>(part.data()), part.size()};
        }
        const ssize_t written = ::sendmsg(fileDescriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            auto left = static_cast<std::size_t>(written);
            while (!parts.empty() && left >= parts.front().size()) {
                left -= parts.front().size();
                parts = parts.subspan(1);
            }
            if (!parts.empty()) parts.front().remove_prefix(left);
            continue;
        }
        if (written == 0) throw Error(Error::Case::writeFailed, EIO);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error(Error::Case::writeFailed, errno);
        if (Clock::now() >= deadline) throw Error(Error::Case::writeFailed, ETIMEDOUT);
        pollfd descriptor{fileDescriptor, POLLOUT, 0};
        if (::poll(&descriptor, 1, millisecondsUntil(deadline)) < 0 && errno != EINTR) {
            throw Error(Error::Case::writeFailed, errno);
        }
    }
}

bool isTimeOut(const std::exception& failure) {
    const auto* error = dynamic_cast<const Error*>(&failure);
    return error != nullptr && error->errorCase() == Error::Case::writeFailed && error->errorNumber() == ETIMEDOUT;
}

// Waits until the peer has bytes to read or the request's time is up, so a peer that
// sends a byte now and then cannot hold its connection past the deadline.
void waitForRequestBytes(int fileDescriptor, Clock::time_point deadline) {
    while (true) {
        if (Clock::now() >= deadline) throw Error(Error::Case::readFailed, ETIMEDOUT);
        pollfd descriptor{fileDescriptor, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, millisecondsUntil(deadline));
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) throw Error(Error::Case::readFailed, errno);
    }
}

// Reads up to and including the first "\n" and never a byte beyond it: each chunk
// is peeked first and only its part up to the newline is consumed. The whole line
// must arrive before `deadline`.
std::string readRequestLine(int fileDescriptor, Clock::time_point deadline) {
    std::string buffer;
    buffer.reserve(512);
    char chunk[65536];
    while (true) {
        if (buffer.size() >= KestovyCLISocketServer::requestBufferLimit) throw Error(Error::Case::requestTooLarge);
        const std::size_t wanted =
            std::min(sizeof chunk, KestovyCLISocketServer::requestBufferLimit - buffer.size());
        waitForRequestBytes(fileDescriptor, deadline);
        const ssize_t peeked = ::recv(fileDescriptor, chunk, wanted, MSG_PEEK);
        if (peeked == 0) throw Error(Error::Case::connectionClosed);
        if (peeked < 0) {
            if (errno == EINTR) continue;
            throw Error(Error::Case::readFailed, errno);
        }
        const auto* newline = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(peeked)));
        const std::size_t take = newline ? static_cast<std::size_t>(newline - chunk) + 1 : static_cast<std::size_t>(peeked);
        std::size_t consumed = 0;
        while (consumed < take) {
            const ssize_t count = ::recv(fileDescriptor, chunk + consumed, take - consumed, 0);
            if (count == 0) throw Error(Error::Case::connectionClosed);
            if (count < 0) {
                if (errno == EINTR) continue;
                throw Error(Error::Case::readFailed, errno);
            }
            consumed += static_cast<std::size_t>(count);
        }
        if (newline) {
            buffer.append(chunk, take - 1);
            return buffer;
        }
        buffer.append(chunk, take);
    }
}

// Writes notification lines of one request; after the first failed write the
// rest are dropped, and the reply is still attempted.
class NotificationChannel {
public:
    NotificationChannel(int fileDescriptor, std::chrono::milliseconds writeTimeLimit)
        : fileDescriptor_(fileDescriptor), writeTimeLimit_(writeTimeLimit) {}

    void send(std::string_view notification) {
        std::lock_guard guard(lock_);
        if (broken_) return;
        try {
            std::string_view line[] = {notification, "\n"};
            writeAll(line, fileDescriptor_, Clock::now() + writeTimeLimit_);
        } catch (const std::exception& failure) {
            broken_ = true;
            socketLogger().error(
                "CLI notification write failed; suppressing further notifications for this connection: %{public}s",
                {failure.what()});
        }
    }

private:
    int fileDescriptor_;
    std::chrono::milliseconds writeTimeLimit_;
    std::mutex lock_;
    bool broken_ = false;
};

void handleConnection(int fileDescriptor, const KestovyCLIRequestBridge& bridge, Clock::time_point requestDeadline,
                      std::chrono::milliseconds writeTimeLimit, const std::stop_token& stop) {
    try {
        const std::string request = readRequestLine(fileDescriptor, requestDeadline);
        NotificationChannel channel(fileDescriptor, writeTimeLimit);
        const KestovyCLIResponse response = bridge.respond(
            request, [&channel](std::string_view notification) { channel.send(notification); }, stop);
        std::string_view line[] = {response.text, response.shared ? std::string_view(*response.shared) : "", "\n"};
        writeAll(line, fileDescriptor, Clock::now() + writeTimeLimit);
    } catch (const std::exception& failure) {
        socketLogger().error("CLI connection failed: %{public}s", {failure.what()});
        // A peer that let the reply time out would not take the error line either, and
        // waiting for it a second time would hold the slot twice as long. Otherwise the
        // line goes out if the socket takes it now; it never waits.
        if (!isTimeOut(failure)) {
            std::string line(cli::KestovyCLIFixedErrorText::socketError);
            line.push_back('\n');
            [[maybe_unused]] const ssize_t ignored =
                ::send(fileDescriptor, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    ::close(fileDescriptor);
}

// A transient shortage (descriptors, buffers) or a peer that gave up before being
// accepted: the socket itself is still good.
bool acceptCanContinue(int errorNumber) {
    switch (errorNumber) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

}  // namespace

KestovyCLISocketServerError::KestovyCLISocketServerError(Case errorCase, int errorNumber)
    : case_(errorCase), errorNumber_(errorNumber), description_(describe(errorCase, errorNumber)) {}

KestovyCLISocketServer::KestovyCLISocketServer(cli::KestovyCLIBuildChannel channel,
                                               std::shared_ptr<const KestovyCLIRequestBridge> bridge,
                                               std::int64_t maxConcurrentConnections)
    : KestovyCLISocketServer(cli::KestovyCLISocketLocator::socketURL(channel), std::move(bridge),
                             maxConcurrentConnections) {}

KestovyCLISocketServer::KestovyCLISocketServer(std::filesystem::path socketURL,
                                               std::shared_ptr<const KestovyCLIRequestBridge> bridge,
                                               std::int64_t maxConcurrentConnections,
                                               std::chrono::milliseconds requestTimeLimit,
                                               std::chrono::milliseconds replyTimeLimit)
    : socketURL_(std::move(socketURL)),
      bridge_(std::move(bridge)),
      maxConcurrentConnections_(std::max<std::int64_t>(maxConcurrentConnections, 1)),
      requestTimeLimit_(std::max(requestTimeLimit, std::chrono::milliseconds(1))),
      replyTimeLimit_(std::max(replyTimeLimit, std::chrono::milliseconds(1))) {}

KestovyCLISocketServer::~KestovyCLISocketServer() {
    stop();
    if (connectionPool_) connectionPool_->shutdown();
}

bool KestovyCLISocketServer::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

std::int64_t KestovyCLISocketServer::activeConnectionCount() const {
    std::lock_guard guard(lock_);
    return activeConnectionCount_;
}

void KestovyCLISocketServer::prepareSocketDirectory() const {
    const std::filesystem::path folder = socketURL_.parent_path();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) {
        // A link is refused too: the folder that guards the socket must be our own.
        if (!S_ISDIR(info.st_mode)) throw Error(Error::Case::invalidSocketDirectory);
        if (folder.filename() == "CLI" && info.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0) {
            throw Error(Error::Case::permissionUpdateFailed, errno);
        }
        return;
    }
    if (errno != ENOENT) throw host::FileSystemError("examine", folder, errno);
    host::createPrivateDirectory(folder);
    if (::chmod(folder.c_str(), 0700) != 0) throw Error(Error::Case::permissionUpdateFailed, errno);
}

void KestovyCLISocketServer::start() {
    std::lock_guard guard(lock_);
    if (running_) return;
    prepareSocketDirectory();
    if (host::fileExistsNoFollow(socketURL_)) host::removeItemNoFollow(socketURL_);

    const int fileDescriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fileDescriptor < 0) throw Error(Error::Case::listenFailed, errno);
    auto fail = [fileDescriptor](Error error) {
        ::close(fileDescriptor);
        throw error;
    };

    const std::string path = socketURL_.string();
    if (path.size() > longestSocketPath) fail(Error(Error::Case::pathTooLong));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(fileDescriptor, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        fail(Error(Error::Case::bindFailed, errno));
    }
    if (::chmod(path.c_str(), 0600) != 0) fail(Error(Error::Case::permissionUpdateFailed, errno));
    if (::listen(fileDescriptor, listenBacklog) != 0) fail(Error(Error::Case::listenFailed, errno));

    if (!connectionPool_) {
        connectionPool_ =
            std::make_unique<host::ThreadPool>(static_cast<std::size_t>(std::min<std::int64_t>(maxConcurrentConnections_, 64)));
    }
    listenFileDescriptor_ = fileDescriptor;
    running_ = true;
    if (requestsStop_.stop_requested()) requestsStop_ = std::stop_source();
    acceptThread_ = std::thread([this, fileDescriptor] {
        ::pthread_setname_np(::pthread_self(), "kestovy.cli-acc");  // the kernel keeps 15 bytes
        acceptLoop(fileDescriptor);
    });
}

void KestovyCLISocketServer::stop() noexcept {
    int fileDescriptor = -1;
    std::thread acceptThread;
    {
        std::lock_guard guard(lock_);
        fileDescriptor = listenFileDescriptor_;
        listenFileDescriptor_ = -1;
        running_ = false;
        acceptThread = std::move(acceptThread_);
    }
    slotFreed_.notify_all();
    if (fileDescriptor >= 0) {
        // Wakes a blocked accept; the descriptor is closed only once the thread is
        // gone, so its number cannot be reused under it.
        ::shutdown(fileDescriptor, SHUT_RDWR);
    }
    if (acceptThread.joinable()) acceptThread.join();
    if (fileDescriptor >= 0) ::close(fileDescriptor);
    try {
        if (host::fileExistsNoFollow(socketURL_)) host::removeItemNoFollow(socketURL_);
    } catch (...) {
    }
}

void KestovyCLISocketServer::cancelRequests() noexcept {
    std::lock_guard guard(lock_);
    requestsStop_.request_stop();
}

void KestovyCLISocketServer::waitForConnections() const {
    std::unique_lock guard(lock_);
    slotFreed_.wait(guard, [this] { return activeConnectionCount_ == 0; });
}

void KestovyCLISocketServer::acceptLoop(int listenFileDescriptor) {
    std::unique_lock guard(lock_);
    while (running_) {
        if (listenFileDescriptor_ != listenFileDescriptor) return;
        // At the limit, further peers wait in the backlog (their connect has succeeded
        // and their request is buffered) until a slot frees, rather than being closed
        // unanswered: a script running the client in parallel loses no request.
        if (activeConnectionCount_ >= maxConcurrentConnections_) {
            slotFreed_.wait(guard);
            continue;
        }
        guard.unlock();
        const int connection = ::accept4(listenFileDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            const int errorNumber = errno;
            if (!acceptCanContinue(errorNumber)) return;
            if (errorNumber == EMFILE || errorNumber == ENFILE || errorNumber == ENOBUFS || errorNumber == ENOMEM) {
                socketLogger().error("CLI socket accept failed: %{public}s", {std::strerror(errorNumber)});
                ::poll(nullptr, 0, 100);  // let descriptors or memory come back instead of spinning
            }
            guard.lock();
            continue;
        }
        const std::optional<uid_t> peer = cli::socketPeerUserID(connection);
        if (!peer || *peer != ::geteuid()) {
            ::close(connection);
        } else {
            admit(connection);
        }
        guard.lock();
    }
}

void KestovyCLISocketServer::admit(int connection) {
    bool admitted = false;
    std::stop_token stop;
    {
        std::lock_guard guard(lock_);
        admitted = running_ && activeConnectionCount_ < maxConcurrentConnections_;
        if (admitted) ++activeConnectionCount_;
        stop = requestsStop_.get_token();
    }
    if (!admitted) {  // the server stopped while this peer was being accepted
        ::close(connection);
        return;
    }
    const timeval timeout{30, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The request's time runs from its admission, not from each read.
    const auto deadline = Clock::now() + requestTimeLimit_;
    connectionPool_->submit([this, connection, deadline, stop = std::move(stop)] {
        handleConnection(connection, *bridge_, deadline, replyTimeLimit_, stop);
        {
            std::lock_guard guard(lock_);
            activeConnectionCount_ = std::max<std::int64_t>(activeConnectionCount_ - 1, 0);
        }
        slotFreed_.notify_all();
    });
}

}  // namespace kestovy
