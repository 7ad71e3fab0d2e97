/*
 * Finds the echo-cancellation program next to the running executable by reading /proc/self/exe. It
 * accepts the path only if it is absolute and names a regular file that the caller can execute and
 * that has neither the group-write nor the other-write bit set.
 */
#include "KestovyRecordingCapture/WebRTCAEC3HelperLocator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kestovy::WebRTCAEC3HelperLocator {

std::filesystem::path helperURL(const std::filesystem::path& installPrefix) {
    return installPrefix / "libexec" / "kestovy" / "webrtc-aec3-helper";
}

bool isTrustedExecutable(const std::filesystem::path& path) {
    if (!path.is_absolute()) return false;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    // The mode is checked after stat follows symlinks, so the target file's bits decide, not the
    // link's.
    if (!S_ISREG(status.st_mode) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> defaultHelperURL() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.is_absolute()) return std::nullopt;
    // Two parent_path calls go from the executable to its prefix: /opt/k/bin/app gives /opt/k, so
    // the program is expected at /opt/k/libexec/kestovy/webrtc-aec3-helper.
    const std::filesystem::path helper = helperURL(executable.parent_path().parent_path());
    if (!isTrustedExecutable(helper)) return std::nullopt;
    return helper;
}

}  // namespace kestovy::WebRTCAEC3HelperLocator
