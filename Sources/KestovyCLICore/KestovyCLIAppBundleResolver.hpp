#pragma once

#include "KestovyCLICore/KestovyCLIBuildChannel.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestovy::cli {

// Finds the application program the command line may start. Only places the user or
// the installation chose are considered, never the working folder:
//   1. `explicitBundlePath` ($KESTOVY_APP_PATH) when set and not empty; it is then the
//      only candidate, so a wrong value never starts some other program;
//   2. `bundleName` beside the client's own executable;
//   3. <installPrefixPath>/bin/<bundleName>.
// A candidate is used only when it is a regular file (after symlinks) that the user
// may execute, owned by the user or by root, and writable by nobody else.
struct KestovyCLIAppBundleResolver {
    KestovyCLIBuildChannel buildChannel = KestovyCLIBuildChannel::release;
    std::string bundleName;
    std::optional<std::string> explicitBundlePath;
    std::optional<std::string> executablePath;
    std::string installPrefixPath;

    // Read from the process: "kestovy-app", $KESTOVY_APP_PATH, /proc/self/exe and the
    // prefix the build was configured to install into.
    static KestovyCLIAppBundleResolver current(KestovyCLIBuildChannel channel);

    // The candidates in search order, empty ones and repetitions dropped.
    std::vector<std::string> candidates() const;
    // The resolved path (symlinks followed) of the first trusted candidate.
    std::optional<std::filesystem::path> appBundlePath() const;

    friend bool operator==(const KestovyCLIAppBundleResolver&, const KestovyCLIAppBundleResolver&) = default;
};

// Why a program may not be started, or nullopt when it may: a missing file, not a
// regular file, not executable, a foreign owner, or writable by group or others.
// `resolvedPath` receives the path with symlinks followed.
std::optional<std::string> untrustedApplicationReason(const std::filesystem::path& candidate,
                                                      std::filesystem::path* resolvedPath = nullptr);

}  // namespace kestovy::cli
