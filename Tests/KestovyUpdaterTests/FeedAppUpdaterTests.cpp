/*
 * Tests FeedAppUpdater, which reads the feed URL and public key from the bundle, starts an updater
 * through an injected factory only when both are valid, and mirrors that updater's settings into
 * an AppUpdaterModel. FakeUpdater and Harness replace the update framework: the factory records
 * the delegate it is given and keeps a raw pointer to the fake it returns, while ManualExecutor
 * holds main-thread tasks so a test decides when posted setting changes reach the model. The tests
 * cover refused configurations, initial and later deliveries, delegate callbacks mapped to status,
 * deliveries after the wrapper is gone, and the real feed factory over in-memory defaults.
 */
#include "KestovyUpdater/FeedAppUpdater.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Net/HttpClient.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy;
using host::UpdaterSetting;

// Stands in for the update framework: settings as plain fields, observers called at
// once and on emit(), and a record of what was asked of it.
class FakeUpdater final : public host::Updater {
public:
    // Automatic updates start disallowed, so the model should not show downloads on even though
    // this field is true.
    bool canCheck = true, checks = true, downloads = true, allows = false;
    std::optional<host::Date> lastCheck;
    int checkCount = 0, clearCount = 0;
    std::vector<std::string> calls;
    // A multimap lets several observers share a setting; emit calls each one registered for it.
    std::multimap<UpdaterSetting, std::function<void(bool)>> observers;

    void checkForUpdates() override { ++checkCount; }
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyChecksForUpdates() const override { return checks; }
    // The setters only record the request and leave the fields unchanged, so model values after a
    // set come from the model itself.
    void setAutomaticallyChecksForUpdates(bool value) override { calls.push_back("checks=" + std::to_string(value)); }
    bool automaticallyDownloadsUpdates() const override { return downloads; }
    void setAutomaticallyDownloadsUpdates(bool value) override {
        calls.push_back("downloads=" + std::to_string(value));
    }
    bool allowsAutomaticUpdates() const override { return allows; }
    std::optional<host::Date> lastUpdateCheckDate() const override { return lastCheck; }
    // Counts calls and always reports a previous value, letting a test check how often the wrapper
    // clears it.
    std::optional<std::string> clearFeedURLFromUserDefaults() override {
        ++clearCount;
        return "https://old.example/feed";
    }
    host::UpdaterObservation observe(UpdaterSetting setting, std::function<void(bool)> observer) override {
        // Any setting other than the first three reads the allows field.
        const bool current = setting == UpdaterSetting::canCheckForUpdates          ? canCheck
                             : setting == UpdaterSetting::automaticallyChecksForUpdates ? checks
                             : setting == UpdaterSetting::automaticallyDownloadsUpdates ? downloads
                                                                                         : allows;
        observers.emplace(setting, observer);
        // The observer is called at once with the current value; these first calls are what the
        // wrapper posts to the executor.
        observer(current);
        // The release function does nothing, and observers stay in the multimap for the fake's
        // whole life.
        return host::UpdaterObservation(nullptr, [](void*) {});
    }
    void emit(UpdaterSetting setting, bool value) {
        const auto [first, last] = observers.equal_range(setting);
        for (auto it = first; it != last; ++it) it->second(value);
    }
};

struct Harness {
    host::ManualExecutor executor;
    FakeUpdater* fake = nullptr;
    host::UpdaterDelegate* delegate = nullptr;
    int factoryCalls = 0;

    // The factory captures this, so the harness must outlive the updater; fake points into the
    // updater the wrapper owns and is valid only while that lives.
    host::UpdaterFactory factory() {
        return [this](host::UpdaterDelegate& d) {
            ++factoryCalls;
            delegate = &d;
            auto updater = std::make_unique<FakeUpdater>();
            // A fixed last-check date gives the model a known value to mirror.
            updater->lastCheck = host::Date{1700000000};
            fake = updater.get();
            return updater;
        };
    }
};

// Version and build are always present; the feed and key entries are added only when given.
host::Bundle bundleWith(std::optional<std::string> feed, std::optional<std::string> key) {
    host::Bundle::Dictionary entries{{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}};
    if (feed) entries["SUFeedURL"] = *feed;
    if (key) entries["SUPublicEDKey"] = *key;
    return host::Bundle(entries);
}

TEST(FeedAppUpdater, DisablesUpdatingWithoutAnHttpsFeedAndAKey) {
    // Every row has a feed that is not a usable https URL (wrong scheme, upper-case scheme, blank,
    // missing, leading space, no host) or a missing or blank key; each must be refused before the
    // factory runs.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"http://updates.example/feed.json", "key"},
        {"HTTPS://updates.example/feed.json", "key"},
        {"   ", "key"},
        {std::nullopt, "key"},
        {" https://updates.example/feed.json", "key"},
        {"https://", "key"},
        {"https://updates.example/feed.json", std::nullopt},
        {"https://updates.example/feed.json", " \n "},
    };
    for (const auto& [feed, key] : cases) {
        SCOPED_TRACE(feed.value_or("<none>") + " / " + key.value_or("<none>"));
        Harness harness;
        FeedAppUpdater updater(bundleWith(feed, key), harness.executor, harness.factory());
        EXPECT_FALSE(updater.isRunning());
        EXPECT_EQ(harness.factoryCalls, 0);
        // All refusals share the same disabled reason.
        EXPECT_EQ(updater.model().availability(), AppUpdaterAvailability::disabled("アップデートフィードが未設定です。"));
        // The version is still read from the bundle when updating is disabled.
        EXPECT_EQ(updater.model().versionText(), "v1.2.3（ビルド45）");
    }
}

TEST(FeedAppUpdater, StartsTheUpdaterAndMirrorsItsSettingsTwice) {
    Harness harness;
    FeedAppUpdater updater(bundleWith("https://updates.example/feed.json?x=1", "a2V5"), harness.executor,
                           harness.factory());
    ASSERT_TRUE(updater.isRunning());
    AppUpdaterModel& model = updater.model();
    // The delegate hands the updater the bundle's feed exactly as written, query included.
    EXPECT_EQ(harness.delegate->feedURLString(), "https://updates.example/feed.json?x=1");
    // The feed URL stored in user defaults is cleared once at start.
    EXPECT_EQ(harness.fake->clearCount, 1);
    EXPECT_TRUE(model.canCheckForUpdates());
    EXPECT_TRUE(model.automaticallyChecksForUpdates());
    // Initial values are read synchronously, before any executor task runs.
    EXPECT_FALSE(model.automaticallyDownloadsUpdates()) << "automatic updates are not allowed";
    EXPECT_EQ(model.lastUpdateCheckDate(), host::Date{1700000000});

    int changes = 0;
    model.addObserver([&] { ++changes; });
    // Four observed settings each posted one delivery at registration; runUntilIdle returns the
    // number of tasks run, and every delivery notified the observer even where the value was
    // already known.
    EXPECT_EQ(harness.executor.runUntilIdle(), 4u);  // the first delivery of each observed setting
    EXPECT_EQ(changes, 4);

    // Later changes are posted too, so the model keeps its old value until the executor runs.
    harness.fake->emit(UpdaterSetting::canCheckForUpdates, false);
    EXPECT_TRUE(model.canCheckForUpdates()) << "applied in a later main-thread task";
    harness.executor.runUntilIdle();
    EXPECT_FALSE(model.canCheckForUpdates());
}

TEST(FeedAppUpdater, CallbacksAndActionsMapToTheModel) {
    Harness harness;
    FeedAppUpdater updater(bundleWith("https://updates.example/feed.json", "a2V5"), harness.executor,
                           harness.factory());
    AppUpdaterModel& model = updater.model();
    host::UpdaterDelegate& delegate = *harness.delegate;
    const std::runtime_error error("The update feed could not be loaded (HTTP status 500).");

    // The model's check goes to the fake and sets the status to checking.
    model.checkForUpdates();
    EXPECT_EQ(harness.fake->checkCount, 1);
    EXPECT_EQ(model.status(), AppUpdaterStatus::checking());
    harness.fake->lastCheck = host::Date{1700000100};
    // A found update sets updateAvailable, stores the offer and rereads the last-check date from
    // the updater.
    delegate.didFindValidUpdate({"1.3.0", "Faster.", "https://example.com/kestovy"});
    EXPECT_EQ(model.status(), AppUpdaterStatus::updateAvailable());
    EXPECT_EQ(model.offer(), (AppUpdateOffer{"1.3.0", "Faster.", "https://example.com/kestovy"}));
    EXPECT_EQ(model.lastUpdateCheckDate(), host::Date{1700000100});

    // An error without an update still counts as latest, and the offer is cleared.
    delegate.didNotFindUpdate(&error);
    EXPECT_EQ(model.status(), AppUpdaterStatus::latest()) << "an error with no update is still 'latest'";
    EXPECT_FALSE(model.offer());

    // A finished cycle with an error changes the status only while checking.
    harness.fake->canCheck = false;
    // The status stays latest because it was not checking, yet canCheck is refreshed from the
    // updater after the cycle.
    delegate.didFinishUpdateCycle(host::UpdateCheckKind::background, &error);
    EXPECT_EQ(model.status(), AppUpdaterStatus::latest());
    EXPECT_FALSE(model.canCheckForUpdates());
    harness.fake->canCheck = true;
    // A clean cycle picks up canCheck again, so the next check is allowed and moves to checking.
    delegate.didFinishUpdateCycle(host::UpdateCheckKind::background, nullptr);
    model.checkForUpdates();
    // A failed cycle while checking becomes failed with the error's message.
    delegate.didFinishUpdateCycle(host::UpdateCheckKind::userInitiated, &error);
    EXPECT_EQ(model.status(), AppUpdaterStatus::failed(error.what()));

    // An abort fails whatever the status was.
    model.updateStatus(AppUpdaterStatus::idle());
    delegate.didAbort(error);
    EXPECT_EQ(model.status(), AppUpdaterStatus::failed(error.what()));

    // With automatic updates allowed, turning checks off forwards only checks=0 to the updater; no
    // downloads call follows.
    model.updateAllowsAutomaticUpdates(true);
    model.setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(harness.fake->calls, (std::vector<std::string>{"checks=0"}));
}

TEST(FeedAppUpdater, PostedDeliveriesOutliveNothing) {
    Harness harness;
    {
        // The wrapper is destroyed at the end of this block with its four initial deliveries still
        // queued.
        FeedAppUpdater updater(bundleWith("https://updates.example/feed.json", "a2V5"), harness.executor,
                               harness.factory());
    }
    // The first deliveries were posted before the wrapper went away; they find no model.
    EXPECT_EQ(harness.executor.runUntilIdle(), 4u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace

namespace {
namespace KESTOVY_UNITY_ID {

// Uses the real feed factory with an HTTP client, the shared executor and in-memory defaults
// instead of the fake.
TEST(FeedAppUpdater, TheApplicationFactoryStartsAFeedUpdaterThatNeverInstalls) {
    host::ManualExecutor executor;
    host::InMemoryUserDefaults defaults;
    // The bundle has no build entry, which the wrapper must accept.
    const host::Bundle bundle({{"CFBundleShortVersionString", "1.0"},
                               {"SUFeedURL", "https://updates.invalid/feed.json"},
                               {"SUPublicEDKey", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}});
    FeedAppUpdater updater(bundle, executor,
                           FeedAppUpdater::feedUpdaterFactory(bundle, std::make_shared<host::HttpClient>(), executor,
                                                              defaults));
    ASSERT_TRUE(updater.isRunning());
    EXPECT_TRUE(updater.model().canCheckForUpdates());
    EXPECT_TRUE(updater.model().automaticallyChecksForUpdates());
    // The feed updater never allows automatic updates, so downloads cannot be edited, matching the
    // test's name.
    EXPECT_FALSE(updater.model().allowsAutomaticUpdates());
    EXPECT_FALSE(updater.model().canEditAutomaticallyDownloadsUpdates());
    // Turning checks off reaches the defaults key immediately, without running the executor.
    updater.model().setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(defaults.boolValue("SUEnableAutomaticChecks"), false);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
