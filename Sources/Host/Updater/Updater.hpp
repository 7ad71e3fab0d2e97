#pragma once

#include "Host/Time/Date.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {

class Clock;
class HttpClient;
class MainExecutor;
class UserDefaults;

// A release the feed offers that is newer than the running version.
struct UpdateItem {
    std::string version;
    std::string releaseNotes;  // plain text
    std::string downloadURL;   // https; where the user gets the release (the package manager's page)

    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// A check failed. what() is a fixed English sentence, or the network layer's text.
class UpdaterError : public std::exception {
public:
    explicit UpdaterError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

enum class UpdateCheckKind { userInitiated, background };

enum class UpdaterSetting { canCheckForUpdates, automaticallyChecksForUpdates, automaticallyDownloadsUpdates,
                            allowsAutomaticUpdates };

// The updater's callbacks, all made on the main executor.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The feed to check; nullopt stops the check with an error.
    virtual std::optional<std::string> feedURLString() = 0;
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    // `error` is null when the feed simply offers nothing newer.
    virtual void didNotFindUpdate(const std::exception* error) = 0;
    virtual void didAbort(const std::exception& error) = 0;
    virtual void didFinishUpdateCycle(UpdateCheckKind kind, const std::exception* error) = 0;
};

// Ends an observation when destroyed.
using UpdaterObservation = std::shared_ptr<void>;

// What the application uses of an updater. Everything is called on the main executor.
class Updater {
public:
    virtual ~Updater() = default;

    // A user-initiated check; ignored while a check runs.
    virtual void checkForUpdates() = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
    virtual bool allowsAutomaticUpdates() const = 0;
    virtual std::optional<Date> lastUpdateCheckDate() const = 0;
    // Removes a feed address stored among the user's settings; returns what was removed.
    virtual std::optional<std::string> clearFeedURLFromUserDefaults() = 0;
    // Calls `observer` at once with the current value and again on every change.
    virtual UpdaterObservation observe(UpdaterSetting setting, std::function<void(bool)> observer) = 0;
};

// Creates and starts an updater for a delegate; the delegate outlives it.
using UpdaterFactory = std::function<std::unique_ptr<Updater>(UpdaterDelegate& delegate)>;

// The Linux updater: it reads a signed feed over HTTPS and reports a newer release; it
// never downloads or runs update code, since installing belongs to the package manager
// (allowsAutomaticUpdates is always false and automatic downloads stay off).
//
// Feed: a JSON object {"feed": <text>, "signature": <base64>} where the signature is the
// Ed25519 signature of the UTF-8 bytes of <text> under the configured public key
// (32 bytes, base64), and <text> is a JSON object {"items": [{"version", "releaseNotes",
// "downloadURL"}, ...]}. The newest item whose version is above the running one is
// offered; an item with a download address that is not https is refused. A feed whose
// signature does not verify is an error; nothing of it is shown.
//
// Settings live in the user defaults: "SUEnableAutomaticChecks" (default true),
// "SUAutomaticallyUpdate", "SULastCheckTime" (seconds since 1970). While automatic
// checks are on, a background check runs when a day has passed since the last one,
// looked at hourly on the main executor's timers.
class FeedUpdater final : public Updater {
public:
    struct Configuration {
        std::string currentVersion;
        std::string publicKey;  // base64 Ed25519 public key
        std::shared_ptr<const HttpClient> http;
        MainExecutor* executor = nullptr;
        UserDefaults* defaults = nullptr;
        const Clock* clock = nullptr;  // default the system clock
        std::chrono::hours checkInterval{24};
    };

    FeedUpdater(Configuration configuration, UpdaterDelegate& delegate);
    ~FeedUpdater() override;

    void checkForUpdates() override;
    bool canCheckForUpdates() const override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool value) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool value) override;
    bool allowsAutomaticUpdates() const override { return false; }
    std::optional<Date> lastUpdateCheckDate() const override;
    std::optional<std::string> clearFeedURLFromUserDefaults() override;
    UpdaterObservation observe(UpdaterSetting setting, std::function<void(bool)> observer) override;

    // The network part of a check runs on a thread of its own, joined on destruction.
    // Verifies and reads a feed body; throws UpdaterError. Exposed for tests.
    static std::vector<UpdateItem> parseSignedFeed(const std::string& body, const std::string& publicKey);
    // Compares dotted versions numerically part by part ("1.10" > "1.9"); non-numeric
    // parts compare as text. Returns <0, 0 or >0.
    static int compareVersions(const std::string& a, const std::string& b);

private:
    struct State;
    void runCheck(UpdateCheckKind kind);
    void notify(UpdaterSetting setting, bool value);

    Configuration configuration_;
    UpdaterDelegate& delegate_;
    std::shared_ptr<State> state_;
};

}  // namespace host
