/*
 * Connects a test client to the server's Unix stream socket at a path, returning the descriptor or
 * throwing with the errno text.
 */
#pragma once

// A client end of the command-line socket for the server tests.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kestovy::test {

inline int connectTo(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sun_path minus one byte is copied, and the zeroed address keeps the last byte as the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to " + path.string() + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace kestovy::test
