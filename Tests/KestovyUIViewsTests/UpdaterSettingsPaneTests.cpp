/*
 * Drives the updater settings pane against a live AppUpdaterModel and checks that its labels,
 * button and switches follow the model's state. The first test clicks the check button, then
 * pushes a status and a last-check date into the model as the update driver would, and toggles
 * both switches, checking the model values and each control's disabled reason. The second builds a
 * disabled model and shows its reason reaching the detail label and every control. Both fix
 * palette and width before comparing against a stored snapshot.
 */
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/UpdaterSettingsPane.hpp"
#include "KestovyUpdater/AppUpdaterModel.hpp"
#include "DisabledReasonChecks.hpp"
#include "Support/UISnapshot.hpp"

#include <QPushButton>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(UpdaterSettingsPaneWidget, CheckRunsThroughTheModelAndTheSwitchesFollowIt) {
    AppUpdaterModel::Values values;
    values.canCheckForUpdates = true;
    values.allowsAutomaticUpdates = true;
    int checks = 0;
    // Only check permission and automatic-update permission are set; the downloads switch being
    // disabled for the checks-off reason shows that automatic checks begin off. The lambda is the
    // check action, so counting its calls proves the button reaches it through the model.
    AppUpdaterModel model({"1.4.0", "88"}, values, [&] { ++checks; });
    // The pane holds the model by reference and reformats from it; the UTC zone keeps the
    // last-check label the same on any machine.
    UpdaterSettingsPane pane(model, "ja_JP", host::TimeZone::utc());
    pane.setPalette(Palette::light());
    // A fixed palette and width keep the snapshot comparison reproducible.
    pane.setFixedWidth(740);
    pane.show();
    EXPECT_EQ(pane.statusTitleLabel()->text().toStdString(), "確認待ち");
    // With idle status there is no detail text and no check date yet, so both rows stay hidden.
    EXPECT_FALSE(pane.statusDetailLabel()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.lastCheckRow()->isVisibleTo(&pane));
    test::expectDisabledFor(*pane.automaticDownloadsSwitch(), "「自動でアップデートを確認」がオフです");

    // One click both calls the action and moves the status to checking, which in turn disables the
    // button for as long as the check runs.
    pane.checkButton()->click();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(pane.statusTitleLabel()->text().toStdString(), "確認中");
    EXPECT_EQ(pane.statusDetailLabel()->text().toStdString(), "アップデート情報を確認しています。");
    test::expectDisabledFor(*pane.checkButton(), "アップデート情報を確認しています");

    // These calls stand in for the driver reporting back; the pane must refresh from the model's
    // notifications alone, with no further click.
    model.updateStatus(AppUpdaterStatus::latest());
    model.updateLastUpdateCheckDate(host::Date::fromSecondsSince1970(1'765'432'100));
    // An empty reason means the button is enabled again.
    test::expectDisabledFor(*pane.checkButton(), {});
    EXPECT_EQ(pane.lastCheckLabel()->text().toStdString(), "2025年12月11日 5:48");

    // Turning checks on lifts the lock on the downloads switch, since automatic updates are
    // already allowed.
    pane.automaticChecksSwitch()->click();
    EXPECT_TRUE(model.automaticallyChecksForUpdates());
    test::expectDisabledFor(*pane.automaticDownloadsSwitch(), {});
    pane.automaticDownloadsSwitch()->click();
    EXPECT_TRUE(model.automaticallyDownloadsUpdates());
    test::expectSnapshot(pane, "settings-updater-latest");

    // Checks off take downloads off with them.
    pane.automaticChecksSwitch()->click();
    // The model's coupling clears and locks the downloads switch in the same step.
    EXPECT_FALSE(pane.automaticDownloadsSwitch()->isChecked());
    EXPECT_FALSE(pane.automaticDownloadsSwitch()->isEnabled());
}

TEST(UpdaterSettingsPaneWidget, DisabledServiceShowsItsReasonAndLocksEverything) {
    AppUpdaterModel model = AppUpdaterModel::disabled({"1.4.0", "88"}, "アップデートフィードが未設定です。");
    UpdaterSettingsPane pane(model, "ja_JP", host::TimeZone::utc());
    pane.setPalette(Palette::light());
    pane.setFixedWidth(740);
    pane.show();
    EXPECT_EQ(pane.statusTitleLabel()->text().toStdString(), "無効");
    EXPECT_EQ(pane.statusDetailLabel()->text().toStdString(), "アップデートフィードが未設定です。");
    // Every control is off for the service's own reason.
    for (QWidget* control : std::initializer_list<QWidget*>{pane.checkButton(), pane.automaticChecksSwitch(),
                                                            pane.automaticDownloadsSwitch()}) {
        test::expectDisabledFor(*control, "アップデートフィードが未設定です。");
    }
    test::expectSnapshot(pane, "settings-updater-disabled");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
