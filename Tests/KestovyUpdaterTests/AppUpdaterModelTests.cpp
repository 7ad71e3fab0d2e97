/*
 * Exercises AppUpdaterModel and its value types with no real updater behind them. enabledModel
 * builds an available model whose three actions append to a Recorder, so a test sees which updater
 * calls an operation produced and in what order. The tests cover status titles and details,
 * version fallbacks from the bundle, a disabled model that ignores every user operation, a table
 * of user operations with their coupled effects, and driver-side update calls that notify
 * observers without calling any action.
 */
#include "KestovyUpdater/AppUpdaterModel.hpp"

#include "Host/Bundle/Bundle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy;

struct Recorder {
    std::vector<std::string> calls;
};

// Flags are canCheckForUpdates, automatic checks, automatic downloads and allows automatic
// updates, in that order. The actions capture the recorder by reference, so it must outlive the
// returned model.
AppUpdaterModel enabledModel(Recorder& recorder, bool canCheck, bool checks, bool downloads, bool allows) {
    AppUpdaterModel::Values values;
    values.availability = AppUpdaterAvailability::available();
    values.canCheckForUpdates = canCheck;
    values.automaticallyChecksForUpdates = checks;
    values.automaticallyDownloadsUpdates = downloads;
    values.allowsAutomaticUpdates = allows;
    return AppUpdaterModel(
        AppVersionInfo{"1.0", "7"}, values, [&] { recorder.calls.push_back("check"); },
        [&](bool value) { recorder.calls.push_back(std::string("checks=") + (value ? "1" : "0")); },
        [&](bool value) { recorder.calls.push_back(std::string("downloads=") + (value ? "1" : "0")); });
}

TEST(AppUpdaterStatus, TitlesAndDetails) {
    // Of the five statuses, only idle has no detail; failed uses its own message as the detail.
    const std::pair<AppUpdaterStatus, std::pair<std::string, std::optional<std::string>>> cases[] = {
        {AppUpdaterStatus::idle(), {"確認待ち", std::nullopt}},
        {AppUpdaterStatus::checking(), {"確認中", "アップデート情報を確認しています。"}},
        {AppUpdaterStatus::latest(), {"最新です", "現在のバージョンが最新です。"}},
        {AppUpdaterStatus::updateAvailable(), {"アップデートがあります", "パッケージマネージャーの画面に従って更新できます。"}},
        {AppUpdaterStatus::failed("Network down."), {"確認できませんでした", "Network down."}},
    };
    for (const auto& [status, texts] : cases) {
        EXPECT_EQ(status.title(), texts.first);
        EXPECT_EQ(status.detail(), texts.second);
    }
    // Failed statuses compare by their message.
    EXPECT_EQ(AppUpdaterStatus::failed("a"), AppUpdaterStatus::failed("a"));
    EXPECT_NE(AppUpdaterStatus::failed("a"), AppUpdaterStatus::failed("b"));
}

TEST(AppVersionInfo, ReadsTheBundleWithFallbacks) {
    // An empty bundle falls back to version 0.2.0 and build 0.
    EXPECT_EQ(AppVersionInfo::fromBundle(host::Bundle()), (AppVersionInfo{"0.2.0", "0"}));
    EXPECT_EQ(AppVersionInfo::fromBundle(host::Bundle()).displayText(), "v0.2.0（ビルド0）");
    // Present values are used as given, neither replaced nor trimmed: the empty version leaves a
    // bare "v" and the build keeps its spaces.
    const host::Bundle bundle({{"CFBundleShortVersionString", ""}, {"CFBundleVersion", " 12 "}});
    EXPECT_EQ(AppVersionInfo::fromBundle(bundle).displayText(), "v（ビルド 12 ）");
}

TEST(AppUpdaterModel, DisabledModelChangesNothingAndCallsNoAction) {
    AppUpdaterModel model = AppUpdaterModel::disabled(AppVersionInfo{"1", "2"}, "アップデートフィードが未設定です。");
    int changes = 0;
    model.addObserver([&] { ++changes; });
    model.checkForUpdates();
    model.setAutomaticallyChecksForUpdates(true);
    model.setAutomaticallyDownloadsUpdates(true);
    // None of the three operations notified the observer, so a disabled model reports no change at
    // all.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(model.status(), AppUpdaterStatus::idle());
    EXPECT_EQ(model.availability().disabledReason, "アップデートフィードが未設定です。");
    // Downloads stay uneditable while the model is disabled.
    EXPECT_FALSE(model.canEditAutomaticallyDownloadsUpdates());
    EXPECT_EQ(model.versionText(), "v1（ビルド2）");
}

TEST(AppUpdaterModel, UserOperationsFollowTheStateTable) {
    struct Case {
        const char* name;
        bool canCheck, checks, downloads, allows;
        void (*operation)(AppUpdaterModel&);
        std::vector<std::string> calls;
        AppUpdaterStatus::Kind status;
        bool checksAfter, downloadsAfter;
    };
    using Kind = AppUpdaterStatus::Kind;
    // Each row gives the starting flags, one operation, the expected actions, status and resulting
    // checks and downloads. For example, downloadsNeedChecks asks for downloads while checks are
    // off, so the model sends downloads=0 and keeps downloads off; checksOffTurnsDownloadsOff
    // sends checks=0 and then downloads=0; and while automatic updates are not allowed, downloads
    // are left as they are and no downloads call is made.
    const Case cases[] = {
        {"checkAllowed", true, false, false, false, [](AppUpdaterModel& m) { m.checkForUpdates(); }, {"check"},
         Kind::checking, false, false},
        {"checkRefused", false, false, false, false, [](AppUpdaterModel& m) { m.checkForUpdates(); }, {}, Kind::idle,
         false, false},
        {"downloadsNeedChecks", true, false, false, true,
         [](AppUpdaterModel& m) { m.setAutomaticallyDownloadsUpdates(true); }, {"downloads=0"}, Kind::idle, false,
         false},
        {"downloadsOn", true, true, false, true, [](AppUpdaterModel& m) { m.setAutomaticallyDownloadsUpdates(true); },
         {"downloads=1"}, Kind::idle, true, true},
        {"checksOffTurnsDownloadsOff", true, true, true, true,
         [](AppUpdaterModel& m) { m.setAutomaticallyChecksForUpdates(false); }, {"checks=0", "downloads=0"},
         Kind::idle, false, false},
        {"downloadsNotAllowed", true, true, true, false,
         [](AppUpdaterModel& m) { m.setAutomaticallyDownloadsUpdates(false); }, {}, Kind::idle, true, true},
        {"checksOffWhileDownloadsNotAllowed", true, true, true, false,
         [](AppUpdaterModel& m) { m.setAutomaticallyChecksForUpdates(false); }, {"checks=0"}, Kind::idle, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        // A fresh recorder and model per row keep calls from carrying over between rows.
        AppUpdaterModel model = enabledModel(recorder, c.canCheck, c.checks, c.downloads, c.allows);
        c.operation(model);
        EXPECT_EQ(recorder.calls, c.calls);
        EXPECT_EQ(model.status().kind, c.status);
        EXPECT_EQ(model.automaticallyChecksForUpdates(), c.checksAfter);
        EXPECT_EQ(model.automaticallyDownloadsUpdates(), c.downloadsAfter);
    }
}

// The update calls are the driver's side: they change state and notify, but must never call the
// user actions.
TEST(AppUpdaterModel, DriverOperationsKeepTheirCouplings) {
    Recorder recorder;
    AppUpdaterModel model = enabledModel(recorder, true, true, true, true);
    EXPECT_TRUE(model.canEditAutomaticallyDownloadsUpdates());
    int changes = 0;
    const auto id = model.addObserver([&] { ++changes; });
    // Withdrawing permission clears the downloads value and its editability together.
    model.updateAllowsAutomaticUpdates(false);
    EXPECT_FALSE(model.automaticallyDownloadsUpdates());
    EXPECT_FALSE(model.canEditAutomaticallyDownloadsUpdates());
    // A disabled availability also takes away the ability to check.
    model.updateAvailability(AppUpdaterAvailability::disabled("off"));
    EXPECT_FALSE(model.canCheckForUpdates());
    // Each of the two update calls notified exactly once.
    EXPECT_EQ(changes, 2);
    // After removal the observer hears nothing more, and the recorder is still empty because no
    // update call reached an action.
    model.removeObserver(id);
    model.updateStatus(AppUpdaterStatus::latest());
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
