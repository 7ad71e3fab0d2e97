/*
 * Finds the application executable that the command line may launch. current() gathers an
 * environment override, this process's own executable path and a build-time install prefix.
 * candidates() turns these into an ordered list without duplicates. appBundlePath() returns the
 * resolved path of the first candidate that untrustedApplicationReason accepts: an absolute path
 * to a regular, executable file, owned by the effective user or root and not writable by group or
 * others.
 */
#include "KestovyCLICore/KestovyCLIAppBundleResolver.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifndef KESTOVY_INSTALL_PREFIX
// The build may define its own prefix; otherwise binaries are looked for under /usr/local/bin.
#define KESTOVY_INSTALL_PREFIX "/usr/local"
#endif

namespace kestovy::cli {

namespace {

std::optional<std::string> ownExecutablePath() {
    char buffer[PATH_MAX];
    // readlink does not add a terminating NUL, so its returned length sets the string's size; an
    // error or an empty result gives no path.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

KestovyCLIAppBundleResolver KestovyCLIAppBundleResolver::current(KestovyCLIBuildChannel channel) {
    KestovyCLIAppBundleResolver resolver;
    resolver.buildChannel = channel;
    resolver.bundleName = "kestovy-app";
    // When KESTOVY_APP_PATH is set and non-empty, it replaces every other candidate.
    if (const char* value = std::getenv("KESTOVY_APP_PATH")) resolver.explicitBundlePath = std::string(value);
    resolver.executablePath = ownExecutablePath();
    resolver.installPrefixPath = KESTOVY_INSTALL_PREFIX;
    return resolver;
}

std::vector<std::string> KestovyCLIAppBundleResolver::candidates() const {
    if (explicitBundlePath && !explicitBundlePath->empty()) return {*explicitBundlePath};
    std::vector<std::string> list;
    if (executablePath && !executablePath->empty()) {
        // An executable at /opt/k/bin/kestovy yields /opt/k/bin/kestovy-app, next to it.
        const std::filesystem::path folder = std::filesystem::path(*executablePath).parent_path();
        if (!folder.empty()) list.push_back((folder / bundleName).string());
    }
    if (!installPrefixPath.empty()) {
        list.push_back((std::filesystem::path(installPrefixPath) / "bin" / bundleName).string());
    }
    // Keeps the first occurrence, in order: a CLI installed in /usr/local/bin would otherwise list
    // /usr/local/bin/kestovy-app twice.
    std::vector<std::string> unique;
    for (std::string& candidate : list) {
        if (!candidate.empty() && std::find(unique.begin(), unique.end(), candidate) == unique.end()) {
            unique.push_back(std::move(candidate));
        }
    }
    return unique;
}

std::optional<std::filesystem::path> KestovyCLIAppBundleResolver::appBundlePath() const {
    for (const std::string& candidate : candidates()) {
        std::filesystem::path resolved;
        // The first candidate that passes wins, and the caller gets its symlink-resolved path
        // rather than the candidate as written.
        if (!untrustedApplicationReason(candidate, &resolved)) return resolved;
    }
    return std::nullopt;
}

std::optional<std::string> untrustedApplicationReason(const std::filesystem::path& candidate,
                                                      std::filesystem::path* resolvedPath) {
    if (!candidate.is_absolute()) return "the path is not absolute";
    char buffer[PATH_MAX];
    // realpath follows symlinks, so the checks that follow judge the file actually executed, not
    // the link.
    if (::realpath(candidate.c_str(), buffer) == nullptr) return std::strerror(errno);
    const std::filesystem::path resolved(buffer);
    struct stat info {};
    if (::stat(buffer, &info) != 0) return std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return "owned by another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other users";
    // AT_EACCESS tests execute permission with the effective IDs, the same ones the ownership
    // check uses.
    if (::faccessat(AT_FDCWD, buffer, X_OK, AT_EACCESS) != 0) return "not executable";
    // The resolved path is written only on success, so callers get nothing for a rejected
    // candidate.
    if (resolvedPath != nullptr) *resolvedPath = resolved;
    return std::nullopt;
}

}  // namespace kestovy::cli
