#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestovy::cli {

// Why the socket at `socketPath` may not be trusted, or nullopt when it may: its
// folder must be a real folder and the socket a real socket (no symlinks, lstat),
// both owned by `userID` and closed to group and others.
std::optional<std::string> socketLocationProblem(const std::filesystem::path& socketPath, uid_t userID);

// The user id of the process at the other end of a connected Unix-domain socket
// (SO_PEERCRED), or nullopt when the system cannot tell.
std::optional<uid_t> socketPeerUserID(int fileDescriptor);

}  // namespace kestovy::cli
