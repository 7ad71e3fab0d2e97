#pragma once

#include "KestovyCLICore/KestovyCLIAppBundleResolver.hpp"
#include "KestovyCLICore/KestovyCLIBuildChannel.hpp"

#include <exception>
#include <optional>
#include <string>

namespace kestovy::cli {

// Why the application could not be started. It has no user-facing text of its own:
// the socket client turns it into the user's message.
class KestovyCLIAppLauncherError : public std::exception {
public:
    enum class Kind { launchFailed, missingApp };

    static KestovyCLIAppLauncherError launchFailed(std::string reason) {
        return KestovyCLIAppLauncherError(Kind::launchFailed, std::move(reason));
    }
    static KestovyCLIAppLauncherError missingApp() { return KestovyCLIAppLauncherError(Kind::missingApp, {}); }

    Kind kind() const noexcept { return kind_; }
    // The reason of launchFailed; empty for missingApp.
    const std::string& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }

    friend bool operator==(const KestovyCLIAppLauncherError& a, const KestovyCLIAppLauncherError& b) {
        return a.kind_ == b.kind_ && a.reason_ == b.reason_;
    }

private:
    KestovyCLIAppLauncherError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::string reason_;
};

// Starts the application. Returns nullopt on success; never throws.
class KestovyCLIAppLaunching {
public:
    virtual ~KestovyCLIAppLaunching() = default;
    virtual std::optional<KestovyCLIAppLauncherError> launchApp() = 0;
};

// How long the client keeps trying after a launch, and the pause between attempts.
struct KestovyCLIConnectionRetryPolicy {
    double launchWaitTimeout = 5.0;  // seconds
    double retryInterval = 0.15;     // seconds

    static KestovyCLIConnectionRetryPolicy defaultPolicy() { return {5.0, 0.15}; }

    friend bool operator==(const KestovyCLIConnectionRetryPolicy&, const KestovyCLIConnectionRetryPolicy&) = default;
};

// Starts the program the resolver finds, directly (no shell), detached from the
// client: a session of its own and standard streams on /dev/null. It does not wait
// for the application to listen; the socket client retries for that.
class OpenCommandKestovyCLIAppLauncher final : public KestovyCLIAppLaunching {
public:
    // Without a resolver, KestovyCLIAppBundleResolver::current(channel) is used.
    explicit OpenCommandKestovyCLIAppLauncher(KestovyCLIBuildChannel buildChannel,
                                              std::optional<KestovyCLIAppBundleResolver> bundleResolver = std::nullopt);

    const KestovyCLIAppBundleResolver& bundleResolver() const { return bundleResolver_; }

    // missingApp when no trusted program is found; launchFailed with the system's
    // description when it cannot be started.
    std::optional<KestovyCLIAppLauncherError> launchApp() override;

private:
    KestovyCLIAppBundleResolver bundleResolver_;
};

}  // namespace kestovy::cli
