/*
 * Starts the application: the resolver chosen at construction picks a trusted program, which is
 * spawned detached, and failures come back as a returned error rather than an exception.
 */
#include "KestovyCLICore/KestovyCLIAppLauncher.hpp"

#include "Host/Process/Process.hpp"

#include <utility>

namespace kestovy::cli {

OpenCommandKestovyCLIAppLauncher::OpenCommandKestovyCLIAppLauncher(
    KestovyCLIBuildChannel buildChannel, std::optional<KestovyCLIAppBundleResolver> bundleResolver)
    : bundleResolver_(bundleResolver ? std::move(*bundleResolver) : KestovyCLIAppBundleResolver::current(buildChannel)) {}

std::optional<KestovyCLIAppLauncherError> OpenCommandKestovyCLIAppLauncher::launchApp() {
    // Resolution runs on every call, so the candidate files are checked as they are at launch
    // time.
    const std::optional<std::filesystem::path> program = bundleResolver_.appBundlePath();
    if (!program) return KestovyCLIAppLauncherError::missingApp();
    try {
        host::spawnDetached(*program);
    } catch (const host::ProcessError& error) {
        return KestovyCLIAppLauncherError::launchFailed(error.what());
    }
    return std::nullopt;
}

}  // namespace kestovy::cli
