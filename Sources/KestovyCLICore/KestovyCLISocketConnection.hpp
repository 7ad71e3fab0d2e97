#pragma once

#include "KestovyCLICore/KestovyCLIStatusConnectError.hpp"
#include "KestovyCLICore/KestovyCLIText.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy::cli {

// Longest line the client reads before its newline.
inline constexpr std::size_t kestovyCLIMaxResponseLineBytes = KestovyCLILineLimit::responseByteCount;
// Longest socket path, in bytes, without the terminating NUL.
inline constexpr std::size_t kestovyCLIMaxSocketPathBytes = 103;

// One client connection to the application's socket. Owns the descriptor and closes
// it when destroyed. Reads are buffered: a first read of up to 16 KiB goes through the
// stack, a longer line is received into one buffer grown in steps of megabytes (which
// the line then takes over when it ends the bytes read), and bytes after a newline wait
// for the next readLine.
class KestovyCLISocketConnection {
public:
    explicit KestovyCLISocketConnection(int fileDescriptor) : fd_(fileDescriptor) {}
    ~KestovyCLISocketConnection();
    KestovyCLISocketConnection(KestovyCLISocketConnection&& other) noexcept;
    KestovyCLISocketConnection& operator=(KestovyCLISocketConnection&& other) noexcept;
    KestovyCLISocketConnection(const KestovyCLISocketConnection&) = delete;
    KestovyCLISocketConnection& operator=(const KestovyCLISocketConnection&) = delete;

    // Connects to `socketPath` with `timeout` seconds as the send and receive time-out
    // of every later call (0 means no limit). Before the connection is used, the socket
    // and its folder must be private to this user and the peer must run as this user.
    // A missing socket or one nobody serves gives notConnected.
    static KestovyCLIClientOutcome<KestovyCLISocketConnection> connect(const std::string& socketPath,
                                                                      double timeout);

    int fileDescriptor() const { return fd_; }

    // Writes every byte; a peer that has gone gives an error, never a signal.
    std::optional<KestovyCLIStatusConnectError> writeAll(std::string_view bytes);

    // The next line without its newline. A carriage return stays in the line.
    KestovyCLIClientOutcome<KestovyCLIText> readLine(std::size_t maxBytes = kestovyCLIMaxResponseLineBytes);

private:
    // recv, again after a signal; errno tells a failure.
    ssize_t receive(char* into, std::size_t size) const;

    int fd_ = -1;
    KestovyCLIText buffer_;    // bytes read and not yet handed out
    std::size_t scanned_ = 0;  // prefix of buffer_ known to hold no newline
};

}  // namespace kestovy::cli
