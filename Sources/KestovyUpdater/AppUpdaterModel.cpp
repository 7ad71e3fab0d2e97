/*
 * Holds the update state that the settings window shows, and turns it into text. The status and
 * version types produce the Japanese labels and version text shown to the user. Driver calls such
 * as updateStatus overwrite one stored value and then notify every observer. User calls first
 * check availability and the relevant flags, update the model's own copy, and only then run the
 * matching action, so observers see the new value before the updater acts on it. No update call
 * compares old and new values, so even an unchanged value triggers a notification.
 */
#include "KestovyUpdater/AppUpdaterModel.hpp"

#include "Host/Bundle/Bundle.hpp"

#include <vector>

namespace kestovy {

std::string AppUpdaterStatus::title() const {
    // failed and any value outside the enum leave the switch, so both get the failure title.
    switch (kind) {
        case Kind::idle: return "確認待ち";
        case Kind::checking: return "確認中";
        case Kind::latest: return "最新です";
        case Kind::updateAvailable: return "アップデートがあります";
        case Kind::failed: break;
    }
    return "確認できませんでした";
}

std::optional<std::string> AppUpdaterStatus::detail() const {
    // For failed, the stored message is returned as is, so an empty message gives an engaged
    // optional holding "" rather than nullopt.
    switch (kind) {
        case Kind::idle: return std::nullopt;
        case Kind::checking: return "アップデート情報を確認しています。";
        case Kind::latest: return "現在のバージョンが最新です。";
        case Kind::updateAvailable: return std::string(updateInstallerDisplayName) + "の画面に従って更新できます。";
        case Kind::failed: break;
    }
    return message;
}

AppVersionInfo AppVersionInfo::fromBundle(const host::Bundle& bundle) {
    // A bundle without both keys reads as v0.2.0 with build "0".
    return AppVersionInfo{bundle.shortVersion().value_or("0.2.0"), bundle.buildVersion().value_or("0")};
}

std::string AppVersionInfo::displayText() const { return "v" + version + "（ビルド" + build + "）"; }

AppUpdaterModel::AppUpdaterModel(AppVersionInfo versionInfo, Values values, Action checkForUpdatesAction,
                                 FlagAction setAutomaticallyChecksForUpdatesAction,
                                 FlagAction setAutomaticallyDownloadsUpdatesAction)
    : versionInfo_(std::move(versionInfo)),
      values_(std::move(values)),
      checkForUpdatesAction_(std::move(checkForUpdatesAction)),
      setAutomaticChecksAction_(std::move(setAutomaticallyChecksForUpdatesAction)),
      setAutomaticDownloadsAction_(std::move(setAutomaticallyDownloadsUpdatesAction)) {}

// Values starts out with every flag false, no date, idle status and no actions, so every user
// operation on this model returns at once.
AppUpdaterModel AppUpdaterModel::disabled(AppVersionInfo versionInfo, std::string reason) {
    Values values;
    values.availability = AppUpdaterAvailability::disabled(std::move(reason));
    return AppUpdaterModel(std::move(versionInfo), std::move(values));
}

// All three must hold. For example, automatic checks off with updates allowed still gives false,
// so the control stays locked until checks are turned on.
bool AppUpdaterModel::canEditAutomaticallyDownloadsUpdates() const {
    return values_.availability.isAvailable() && values_.automaticallyChecksForUpdates &&
           values_.allowsAutomaticUpdates;
}

void AppUpdaterModel::checkForUpdates() {
    // Status is set to checking before the action runs. The delegate's later callback replaces it,
    // and didFinishUpdateCycle only turns an error into a failure while the status still reads
    // checking.
    if (!values_.availability.isAvailable() || !values_.canCheckForUpdates) return;
    updateStatus(AppUpdaterStatus::checking());
    if (checkForUpdatesAction_) checkForUpdatesAction_();
}

void AppUpdaterModel::setAutomaticallyChecksForUpdates(bool value) {
    if (!values_.availability.isAvailable()) return;
    updateAutomaticallyChecksForUpdates(value);
    if (setAutomaticChecksAction_) setAutomaticChecksAction_(value);
    // Automatic downloads never stay on without automatic checks.
    if (!value && values_.automaticallyDownloadsUpdates) setAutomaticallyDownloadsUpdates(false);
}

void AppUpdaterModel::setAutomaticallyDownloadsUpdates(bool value) {
    if (!values_.availability.isAvailable() || !values_.allowsAutomaticUpdates) return;
    // For example, value true while checks are off stores false and passes false to the action, so
    // the updater is never told to download without checking.
    const bool effective = value && values_.automaticallyChecksForUpdates;
    updateAutomaticallyDownloadsUpdates(effective);
    if (setAutomaticDownloadsAction_) setAutomaticDownloadsAction_(effective);
}

void AppUpdaterModel::updateAvailability(AppUpdaterAvailability value) {
    values_.availability = std::move(value);
    // A disabled model can never offer a manual check, whatever the driver set earlier.
    if (!values_.availability.isAvailable()) values_.canCheckForUpdates = false;
    changed();
}

void AppUpdaterModel::updateStatus(AppUpdaterStatus value) {
    values_.status = std::move(value);
    changed();
}

void AppUpdaterModel::updateCanCheckForUpdates(bool value) {
    values_.canCheckForUpdates = value;
    changed();
}

void AppUpdaterModel::updateAutomaticallyChecksForUpdates(bool value) {
    values_.automaticallyChecksForUpdates = value;
    changed();
}

void AppUpdaterModel::updateAutomaticallyDownloadsUpdates(bool value) {
    values_.automaticallyDownloadsUpdates = value;
    changed();
}

void AppUpdaterModel::updateAllowsAutomaticUpdates(bool value) {
    values_.allowsAutomaticUpdates = value;
    // Mirrors canEditAutomaticallyDownloadsUpdates: once updates are not allowed, the stored
    // downloads flag is cleared as well.
    if (!value) values_.automaticallyDownloadsUpdates = false;
    changed();
}

void AppUpdaterModel::updateLastUpdateCheckDate(std::optional<host::Date> value) {
    values_.lastUpdateCheckDate = value;
    changed();
}

void AppUpdaterModel::updateOffer(std::optional<AppUpdateOffer> value) {
    offer_ = std::move(value);
    changed();
}

std::uint64_t AppUpdaterModel::addObserver(std::function<void()> observer) {
    // Ids start at 1 and only ever grow, so a removed id is never handed out again.
    const std::uint64_t id = nextObserverID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void AppUpdaterModel::removeObserver(std::uint64_t id) { observers_.erase(id); }

void AppUpdaterModel::changed() {
    // Observers are copied first, so one may add or remove observers while being called. One
    // removed during this round is still called once.
    std::vector<std::function<void()>> targets;
    for (const auto& [id, observer] : observers_) targets.push_back(observer);
    for (const auto& observer : targets) observer();
}

}  // namespace kestovy
