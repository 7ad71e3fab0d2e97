/*
 * Checks that a Unix socket and its folder are private to one user before the client uses them,
 * and reads the user id of a connected peer. socketLocationProblem checks the folder first and
 * then the socket with one shared helper, and returns the first failure as text. socketPeerUserID
 * asks the kernel for the peer's credentials.
 */
#include "KestovyCLICore/KestovyCLISocketSecurity.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kestovy::cli {

namespace {

std::optional<std::string> privateItemProblem(const std::filesystem::path& path, bool folder, uid_t userID) {
    const std::string what = folder ? "Socket folder " : "Socket ";
    struct stat info {};
    // lstat reports a symlink itself rather than its target, so a link in place of either item
    // fails the type test below.
    if (::lstat(path.c_str(), &info) != 0) {
        return what + path.string() + " cannot be examined: " + std::strerror(errno);
    }
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISSOCK(info.st_mode)) {
        return what + path.string() + (folder ? " is not a folder." : " is not a socket.");
    }
    if (info.st_uid != userID) return what + path.string() + " belongs to another user.";
    // Any group or other permission bit fails the check: a folder with mode 0700 passes, while
    // 0750 does not.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return what + path.string() + " is open to other users.";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> socketLocationProblem(const std::filesystem::path& socketPath, uid_t userID) {
    if (auto problem = privateItemProblem(socketPath.parent_path(), true, userID)) return problem;
    return privateItemProblem(socketPath, false, userID);
}

std::optional<uid_t> socketPeerUserID(int fileDescriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A reply shorter than the credential record counts as no answer.
    if (::getsockopt(fileDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

}  // namespace kestovy::cli
