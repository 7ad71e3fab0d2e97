/*
 * Models application updating for the settings window. An availability carrying an optional
 * reason, a status kind with a failure message, version strings, and a feed offer are grouped
 * under AppUpdaterModel. The model keeps these in Values and tells observers after each change.
 * Driver "update" methods are called by the updater side to publish its state. User operations are
 * gated by availability and forward to injected actions, which can be replaced after construction.
 * Everything runs on the main thread, with no locking.
 */
#pragma once

#include "Host/Time/Date.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace host {
class Bundle;
}

namespace kestovy {

// A default-constructed value is available, since disabledReason starts empty.
struct AppUpdaterAvailability {
    // nullopt: updating runs; otherwise the user-facing reason it is switched off.
    std::optional<std::string> disabledReason;

    static AppUpdaterAvailability available() { return {}; }
    static AppUpdaterAvailability disabled(std::string reason) { return {std::move(reason)}; }
    bool isAvailable() const { return !disabledReason.has_value(); }

    friend bool operator==(const AppUpdaterAvailability&, const AppUpdaterAvailability&) = default;
};

struct AppUpdaterStatus {
    enum class Kind { idle, checking, latest, updateAvailable, failed };
    // Starts idle, so a fresh Values shows "確認待ち" with no detail.
    Kind kind = Kind::idle;
    std::string message;  // for failed

    static AppUpdaterStatus idle() { return {Kind::idle, {}}; }
    static AppUpdaterStatus checking() { return {Kind::checking, {}}; }
    static AppUpdaterStatus latest() { return {Kind::latest, {}}; }
    static AppUpdaterStatus updateAvailable() { return {Kind::updateAvailable, {}}; }
    static AppUpdaterStatus failed(std::string message) { return {Kind::failed, std::move(message)}; }

    // "確認待ち", "確認中", "最新です", "アップデートがあります", "確認できませんでした".
    std::string title() const;
    // None for idle; the failure's message for failed.
    std::optional<std::string> detail() const;

    friend bool operator==(const AppUpdaterStatus&, const AppUpdaterStatus&) = default;
};

// Who installs updates on Linux; it names the screen the user is sent to.
inline constexpr const char* updateInstallerDisplayName = "パッケージマネージャー";

struct AppVersionInfo {
    std::string version;
    std::string build;

    // "CFBundleShortVersionString" and "CFBundleVersion"; "0.2.0" and "0" when missing.
    static AppVersionInfo fromBundle(const host::Bundle& bundle);
    // "v<version>（ビルド<build>）"
    std::string displayText() const;

    friend bool operator==(const AppVersionInfo&, const AppVersionInfo&) = default;
};

// A newer release the feed offered, for the update pane to show.
struct AppUpdateOffer {
    // Filled from the feed's update item in didFindValidUpdate, and cleared when a cycle finds no
    // update.
    std::string version;
    std::string releaseNotes;
    std::string downloadURL;

    friend bool operator==(const AppUpdateOffer&, const AppUpdateOffer&) = default;
};

// The state of application updating that the settings window shows. Main thread only;
// observers are called after each change of a published value.
class AppUpdaterModel {
public:
    using Action = std::function<void()>;
    using FlagAction = std::function<void(bool)>;

    // Default Values are available but with canCheckForUpdates false, so checkForUpdates does
    // nothing until a driver sets it true.
    struct Values {
        AppUpdaterAvailability availability;
        AppUpdaterStatus status;
        bool canCheckForUpdates = false;
        bool automaticallyChecksForUpdates = false;
        bool automaticallyDownloadsUpdates = false;
        bool allowsAutomaticUpdates = false;
        std::optional<host::Date> lastUpdateCheckDate;
    };

    // Stores everything unchanged; absent actions do nothing.
    AppUpdaterModel(AppVersionInfo versionInfo, Values values, Action checkForUpdatesAction = {},
                    FlagAction setAutomaticallyChecksForUpdatesAction = {},
                    FlagAction setAutomaticallyDownloadsUpdatesAction = {});
    // Carries `reason` as the availability and leaves every action empty.
    static AppUpdaterModel disabled(AppVersionInfo versionInfo, std::string reason);

    const AppVersionInfo& versionInfo() const { return versionInfo_; }
    std::string versionText() const { return versionInfo_.displayText(); }
    const AppUpdaterAvailability& availability() const { return values_.availability; }
    const AppUpdaterStatus& status() const { return values_.status; }
    // Stays false while the model is disabled, because updateAvailability clears it.
    bool canCheckForUpdates() const { return values_.canCheckForUpdates; }
    bool automaticallyChecksForUpdates() const { return values_.automaticallyChecksForUpdates; }
    bool automaticallyDownloadsUpdates() const { return values_.automaticallyDownloadsUpdates; }
    bool allowsAutomaticUpdates() const { return values_.allowsAutomaticUpdates; }
    const std::optional<host::Date>& lastUpdateCheckDate() const { return values_.lastUpdateCheckDate; }
    const std::optional<AppUpdateOffer>& offer() const { return offer_; }
    bool canEditAutomaticallyDownloadsUpdates() const;

    // User operations.
    void checkForUpdates();
    void setAutomaticallyChecksForUpdates(bool value);
    void setAutomaticallyDownloadsUpdates(bool value);

    // Driver operations.
    void updateAvailability(AppUpdaterAvailability value);
    void updateStatus(AppUpdaterStatus value);
    void updateCanCheckForUpdates(bool value);
    void updateAutomaticallyChecksForUpdates(bool value);
    void updateAutomaticallyDownloadsUpdates(bool value);
    void updateAllowsAutomaticUpdates(bool value);
    void updateLastUpdateCheckDate(std::optional<host::Date> value);
    void updateOffer(std::optional<AppUpdateOffer> value);

    // Swapping an action does not notify observers. FeedAppUpdater installs all three after the
    // model has been seeded.
    void setCheckForUpdatesAction(Action action) { checkForUpdatesAction_ = std::move(action); }
    void setAutomaticallyChecksForUpdatesAction(FlagAction action) { setAutomaticChecksAction_ = std::move(action); }
    void setAutomaticallyDownloadsUpdatesAction(FlagAction action) { setAutomaticDownloadsAction_ = std::move(action); }

    // Returns an identifier for removeObserver.
    std::uint64_t addObserver(std::function<void()> observer);
    void removeObserver(std::uint64_t id);

private:
    // Runs every observer synchronously on the calling thread, in ascending id order, which is
    // registration order.
    void changed();

    AppVersionInfo versionInfo_;
    Values values_;
    // Kept outside Values, so the constructor and disabled() always start with no offer.
    std::optional<AppUpdateOffer> offer_;
    Action checkForUpdatesAction_;
    FlagAction setAutomaticChecksAction_;
    FlagAction setAutomaticDownloadsAction_;
    // The std::map keeps ids ordered, which fixes the order of notification.
    std::map<std::uint64_t, std::function<void()>> observers_;
    // Starts at 1, so 0 is never a live observer id.
    std::uint64_t nextObserverID_ = 1;
};

}  // namespace kestovy
