/*
 * Connects a bundle-configured feed updater to an AppUpdaterModel. The constructor validates the
 * bundle's feed address and signing key. Without both, it builds a disabled model and nothing
 * else. With both, it builds the model, then the delegate, then the updater (through the injected
 * factory), and seeds the model from the updater's current settings. It then wires the model's
 * user actions to the updater, and the updater's setting changes back to the model through posted
 * main-thread tasks. The delegate turns check results into status, offer and last-check date.
 * Actions, delegate and posted tasks hold only weak pointers, so they go quiet once the updater or
 * the model is gone.
 */
#include "KestovyUpdater/FeedAppUpdater.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>

namespace kestovy {

namespace {

constexpr const char* feedKey = "SUFeedURL";
constexpr const char* publicKeyKey = "SUPublicEDKey";

// "https://" followed by a host, and nothing an address cannot hold.
bool isHttpsAddress(const std::string& text) {
    constexpr std::string_view prefix = "https://";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string_view rest = std::string_view(text).substr(prefix.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
    // The whole text is scanned, scheme included. Any control byte, space or DEL fails the check,
    // while bytes from 0x80 up, which carry non-ASCII UTF-8, pass.
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

FeedUpdaterDelegate::FeedUpdaterDelegate(std::weak_ptr<AppUpdaterModel> model, std::string feedURLString)
    : model_(std::move(model)), feedURLString_(std::move(feedURLString)) {}

// Always the address validated at construction, never nullopt.
std::optional<std::string> FeedUpdaterDelegate::feedURLString() { return feedURLString_; }

void FeedUpdaterDelegate::copyLastCheckDate(AppUpdaterModel& model) const {
    const auto updater = updater_.lock();
    // When the updater is gone, the model's date is cleared rather than left as it was.
    model.updateLastUpdateCheckDate(updater ? updater->lastUpdateCheckDate() : std::nullopt);
}

void FeedUpdaterDelegate::didFindValidUpdate(const host::UpdateItem& item) {
    const auto model = model_.lock();
    if (!model) return;
    // The offer goes in before the status, so an observer reacting to updateAvailable already
    // finds it. Each of the three calls notifies observers separately.
    model->updateOffer(AppUpdateOffer{item.version, item.releaseNotes, item.downloadURL});
    model->updateStatus(AppUpdaterStatus::updateAvailable());
    copyLastCheckDate(*model);
}

void FeedUpdaterDelegate::didNotFindUpdate(const std::exception*) {
    const auto model = model_.lock();
    if (!model) return;
    // The passed error is ignored. A previous offer is cleared so the pane does not keep showing a
    // stale release.
    model->updateOffer(std::nullopt);
    model->updateStatus(AppUpdaterStatus::latest());
    copyLastCheckDate(*model);
}

void FeedUpdaterDelegate::didAbort(const std::exception& error) {
    const auto model = model_.lock();
    if (!model) return;
    // Unlike didNotFindUpdate, this leaves any earlier offer in place.
    model->updateStatus(AppUpdaterStatus::failed(error.what()));
    copyLastCheckDate(*model);
}

void FeedUpdaterDelegate::didFinishUpdateCycle(host::UpdateCheckKind, const std::exception* error) {
    const auto model = model_.lock();
    if (!model) return;
    // Only a check still marked checking becomes a failure. A result or abort that already set the
    // status is kept.
    if (error && model->status().kind == AppUpdaterStatus::Kind::checking) {
        model->updateStatus(AppUpdaterStatus::failed(error->what()));
    }
    copyLastCheckDate(*model);
    // Refreshed at the end of each cycle, as well as through the observed setting.
    if (const auto updater = updater_.lock()) model->updateCanCheckForUpdates(updater->canCheckForUpdates());
}

std::optional<std::string> FeedAppUpdater::configuredFeedURLString(const host::Bundle& bundle) {
    const auto feed = bundle.string(feedKey);
    // Surrounding whitespace fails isHttpsAddress anyway. The trim only keeps a blank entry from
    // reaching it, so the text returned is exactly as stored.
    if (!feed || host::Text::trimmingWhitespaceAndNewlines(*feed).empty()) return std::nullopt;
    if (!isHttpsAddress(*feed)) return std::nullopt;
    return feed;
}

bool FeedAppUpdater::hasPublicKey(const host::Bundle& bundle) {
    const auto key = bundle.string(publicKeyKey);
    // Only presence is checked: the key's format is not validated here.
    return key && !host::Text::trimmingWhitespaceAndNewlines(*key).empty();
}

FeedAppUpdater::FeedAppUpdater(const host::Bundle& bundle, host::MainExecutor& executor,
                               const host::UpdaterFactory& factory) {
    AppVersionInfo versionInfo = AppVersionInfo::fromBundle(bundle);
    const auto feed = configuredFeedURLString(bundle);
    // Either gap gives the same disabledReason, and delegate_ and updater_ stay null, which is
    // what isRunning reports.
    if (!feed || !hasPublicKey(bundle)) {
        model_ = std::make_shared<AppUpdaterModel>(AppUpdaterModel::disabled(std::move(versionInfo), disabledReason));
        return;
    }

    AppUpdaterModel::Values values;
    values.availability = AppUpdaterAvailability::available();
    model_ = std::make_shared<AppUpdaterModel>(std::move(versionInfo), values);
    // The delegate must exist before the factory runs, because the factory builds the updater
    // around it. The updater is handed back afterwards, through setUpdater.
    delegate_ = std::make_unique<FeedUpdaterDelegate>(model_, *feed);
    // The factory's unique pointer becomes shared, so the actions and the delegate can hold it
    // weakly.
    updater_ = std::shared_ptr<host::Updater>(factory(*delegate_));
    delegate_->setUpdater(updater_);
    updater_->clearFeedURLFromUserDefaults();

    // Each call notifies observers. Allowed goes after downloads, so a disallowed updater also
    // clears the seeded downloads flag.
    model_->updateCanCheckForUpdates(updater_->canCheckForUpdates());
    model_->updateAutomaticallyChecksForUpdates(updater_->automaticallyChecksForUpdates());
    model_->updateAutomaticallyDownloadsUpdates(updater_->automaticallyDownloadsUpdates());
    model_->updateAllowsAutomaticUpdates(updater_->allowsAutomaticUpdates());
    model_->updateLastUpdateCheckDate(updater_->lastUpdateCheckDate());

    // Weak captures keep the model's actions from keeping the updater alive. After the destructor
    // resets it, the actions do nothing.
    std::weak_ptr<host::Updater> weakUpdater = updater_;
    model_->setCheckForUpdatesAction([weakUpdater] {
        if (const auto updater = weakUpdater.lock()) updater->checkForUpdates();
    });
    model_->setAutomaticallyChecksForUpdatesAction([weakUpdater](bool value) {
        if (const auto updater = weakUpdater.lock()) updater->setAutomaticallyChecksForUpdates(value);
    });
    model_->setAutomaticallyDownloadsUpdatesAction([weakUpdater](bool value) {
        if (const auto updater = weakUpdater.lock()) updater->setAutomaticallyDownloadsUpdates(value);
    });

    // Each delivery is applied in a later main-thread task, and only while the model lives.
    std::weak_ptr<AppUpdaterModel> weakModel = model_;
    host::MainExecutor* mainExecutor = &executor;
    // It captures by reference but runs only inside this constructor, while updater_ and
    // cancellables_ exist.
    const auto observe = [&](host::UpdaterSetting setting, void (AppUpdaterModel::*apply)(bool)) {
        cancellables_.push_back(updater_->observe(setting, [weakModel, mainExecutor, apply](bool value) {
            // The value is captured at delivery time. If the model is gone when the task runs,
            // lock() fails and the value is dropped.
            mainExecutor->post([weakModel, apply, value] {
                if (const auto model = weakModel.lock()) ((*model).*apply)(value);
            });
        }));
    };
    observe(host::UpdaterSetting::canCheckForUpdates, &AppUpdaterModel::updateCanCheckForUpdates);
    observe(host::UpdaterSetting::automaticallyChecksForUpdates, &AppUpdaterModel::updateAutomaticallyChecksForUpdates);
    observe(host::UpdaterSetting::automaticallyDownloadsUpdates, &AppUpdaterModel::updateAutomaticallyDownloadsUpdates);
    observe(host::UpdaterSetting::allowsAutomaticUpdates, &AppUpdaterModel::updateAllowsAutomaticUpdates);
}

host::UpdaterFactory FeedAppUpdater::feedUpdaterFactory(const host::Bundle& bundle,
                                                       std::shared_ptr<const host::HttpClient> http,
                                                       host::MainExecutor& executor, host::UserDefaults& defaults) {
    host::FeedUpdater::Configuration configuration;
    // Through fromBundle, so a bundle without a version still reports "0.2.0".
    configuration.currentVersion = AppVersionInfo::fromBundle(bundle).version;
    // A missing key becomes an empty string here. The constructor refuses a blank key before the
    // factory is ever called.
    configuration.publicKey = bundle.string(publicKeyKey).value_or("");
    configuration.http = std::move(http);
    configuration.executor = &executor;
    configuration.defaults = &defaults;
    // The configuration is copied into the factory, so later calls each get the same settings and
    // the same non-owning executor and defaults pointers.
    return [configuration](host::UpdaterDelegate& delegate) {
        return std::make_unique<host::FeedUpdater>(configuration, delegate);
    };
}

FeedAppUpdater::~FeedAppUpdater() {
    // Observations are cancelled first, so no new tasks are posted. The updater then goes before
    // delegate_, which it was built around; the model is released last.
    cancellables_.clear();
    updater_.reset();
}

}  // namespace kestovy
