#include "KestovyCLICore/KestovyCLISocketConnection.hpp"

#include "KestovyCLICore/KestovyCLISocketSecurity.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

namespace kestovy::cli {

namespace {

constexpr std::size_t firstReadSize = 16 * 1024;
constexpr std::size_t readBlockSize = 64 * 1024;
constexpr std::size_t largeLineStep = 4 * 1024 * 1024;
constexpr std::size_t largestRead = 1024 * 1024;

using Error = KestovyCLIStatusConnectError;

// Closes the descriptor unless it is handed on.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) : fd_(fd) {}
    ~DescriptorGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool setTimeouts(int fd, double timeout) {
    // Negative, NaN or astronomically large values have no meaning as a time-out.
    if (!std::isfinite(timeout) || timeout < 0 ||
        timeout >= static_cast<double>(std::numeric_limits<time_t>::max())) {
        return false;
    }
    const double whole = std::floor(timeout);
    timeval value{};
    value.tv_sec = static_cast<time_t>(whole);
    value.tv_usec = static_cast<suseconds_t>((timeout - whole) * 1'000'000.0);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

}  // namespace

KestovyCLISocketConnection::~KestovyCLISocketConnection() {
    if (fd_ >= 0) ::close(fd_);
}

KestovyCLISocketConnection::KestovyCLISocketConnection(KestovyCLISocketConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      scanned_(std::exchange(other.scanned_, 0)) {}

KestovyCLISocketConnection& KestovyCLISocketConnection::operator=(KestovyCLISocketConnection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        scanned_ = std::exchange(other.scanned_, 0);
    }
    return *this;
}

KestovyCLIClientOutcome<KestovyCLISocketConnection> KestovyCLISocketConnection::connect(
    const std::string& socketPath, double timeout) {
    DescriptorGuard socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return Error::notConnected();
    // Writes use MSG_NOSIGNAL, so a closed peer gives EPIPE instead of a signal.
    if (!setTimeouts(socket.get(), timeout)) return Error::protocolError("Socket timeout configuration failed.");

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() > kestovyCLIMaxSocketPathBytes || socketPath.find('\0') != std::string::npos) {
        return Error::protocolError("Socket path is too long.");
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + 1);

    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        if (error == ECONNREFUSED || error == ENOENT) return Error::notConnected();
        return Error::protocolError("Socket connect failed: " + std::to_string(error));
    }

    // Another user must not be able to stand in for the application: the socket must
    // sit in a folder only we can use, and the process serving it must be ours.
    const uid_t self = ::geteuid();
    if (auto problem = socketLocationProblem(socketPath, self)) return Error::protocolError(*problem);
    const std::optional<uid_t> peer = socketPeerUserID(socket.get());
    if (!peer) return Error::protocolError("Socket peer could not be identified.");
    if (*peer != self) return Error::protocolError("Socket peer belongs to another user.");

    return KestovyCLISocketConnection(socket.release());
}

std::optional<KestovyCLIStatusConnectError> KestovyCLISocketConnection::writeAll(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (written > 0) {
            offset += static_cast<std::size_t>(written);
            continue;
        }
        const int error = errno;
        if (written < 0 && error == EINTR) continue;
        if (written < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Error::timeout();
        return Error::protocolError("Socket write failed: " + std::to_string(written < 0 ? error : 0));
    }
    return std::nullopt;
}

ssize_t KestovyCLISocketConnection::receive(char* into, std::size_t size) const {
    ssize_t count;
    do {
        count = ::recv(fd_, into, size, 0);
    } while (count < 0 && errno == EINTR);
    return count;
}

KestovyCLIClientOutcome<KestovyCLIText> KestovyCLISocketConnection::readLine(std::size_t maxBytes) {
    while (true) {
        const void* found = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
        if (found != nullptr) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
            if (end > maxBytes) return Error::protocolError("JSON-RPC response exceeded size limit.");
            KestovyCLIText line;
            if (end + 1 == buffer_.size()) {
                buffer_.pop_back();
                line = std::move(buffer_);
                buffer_.clear();
            } else {
                line.assign(buffer_, 0, end);
                buffer_.erase(0, end + 1);
            }
            scanned_ = 0;
            return line;
        }
        scanned_ = buffer_.size();
        if (buffer_.size() > maxBytes) return Error::protocolError("JSON-RPC response exceeded size limit.");

        const std::size_t used = buffer_.size();
        ssize_t count;
        int error = 0;
        if (used == 0) {
            // A first read lands on the stack: most replies are a few hundred bytes, and
            // a block taken for them would be cleared (its pages faulted in) in full.
            char first[firstReadSize];
            count = receive(first, sizeof first);
            error = errno;
            if (count > 0) {
                // A full first read is the start of a long reply (a list): its large block
                // is taken now, so the bytes are copied once.
                if (static_cast<std::size_t>(count) == sizeof first) buffer_.reserve(largeLineStep);
                buffer_.assign(first, static_cast<std::size_t>(count));
            }
        } else {
            if (buffer_.capacity() - used < readBlockSize) {
                // A long line's memory is taken in large steps, so the bytes are received
                // in place rather than copied into a larger block again and again.
                buffer_.reserve(std::max(used + largeLineStep, 2 * buffer_.capacity()));
            }
            // The string fills what it grows by with zeros before recv writes over them:
            // a read offers at most as much room again as the line has.
            const std::size_t room =
                std::min({buffer_.capacity() - used, largestRead, std::max(readBlockSize, used)});
            buffer_.resize(used + room);
            count = receive(buffer_.data() + used, room);
            error = errno;
            buffer_.resize(used + (count > 0 ? static_cast<std::size_t>(count) : 0));
        }
        if (count == 0) return Error::protocolError("Socket closed before response.");
        if (count < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK) return Error::timeout();
            return Error::protocolError("Socket read failed: " + std::to_string(error));
        }
    }
}

}  // namespace kestovy::cli
