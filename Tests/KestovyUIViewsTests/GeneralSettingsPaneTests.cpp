/*
 * Checks that the general settings pane's launch-at-login switch ends in the state read back from
 * the service, with a matching caption. A scripted service behind AppSettingsModel accepts,
 * throws, or accepts without effect. After each keyboard toggle the test drains the manual
 * executor, where the model's work runs, and only then compares switch and caption.
 */
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Views/GeneralSettingsPane.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "Support/UISnapshot.hpp"

#include <QTest>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Accepts, refuses, or accepts without putting the entry into effect.
class ScriptedLaunchAtLogin final : public LaunchAtLoginServicing {
public:
    enum class Answer { accept, refuse, acceptIneffective };
    bool isEnabled() const override { return enabled; }
    // Refusing throws with the reason that the refusal caption quotes; acceptIneffective returns
    // without touching enabled, so a read-back still finds it off.
    void setEnabled(bool value) override {
        if (answer == Answer::refuse) throw LaunchAtLoginServiceError::registrationFailed("no autostart folder");
        if (answer == Answer::accept) enabled = value;
    }
    bool enabled = false;
    Answer answer = Answer::accept;
};

TEST(GeneralSettingsPaneWidget, SwitchEndsInTheStateReadBackWithItsLine) {
    host::ManualExecutor executor;
    auto launch = std::make_shared<ScriptedLaunchAtLogin>();
    AppSettingsModel model(executor, std::make_shared<host::InMemoryUserDefaults>(), launch);
    GeneralSettingsPane pane(model);
    pane.setPalette(Palette::light());
    pane.setFixedWidth(740);
    pane.show();
    SettingsSwitch* toggle = pane.launchSwitch();
    EXPECT_EQ(toggle->accessibleName().toStdString(), "ログイン時にKestovyを起動");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(pane.captionLabel()->text().toStdString(), "Kestovyを開いたときだけ起動します。");

    struct Step {
        ScriptedLaunchAtLogin::Answer answer;
        bool checked;
        std::string caption;
    };
    using A = ScriptedLaunchAtLogin::Answer;
    // Each caption follows from its answer: the thrown reason after a refusal, the off caption
    // when the entry did not take, and the on caption only once enabled really turns true.
    const std::vector<Step> steps = {
        {A::refuse, false, "Launch at login could not be enabled: no autostart folder"},
        {A::acceptIneffective, false, "Kestovyを開いたときだけ起動します。"},
        {A::accept, true, "ログイン時にKestovyを起動します。"},
    };
    for (const Step& step : steps) {
        launch->answer = step.answer;
        QTest::keyClick(toggle, Qt::Key_Space);  // keyboard flips it like a click
        // Without draining, the switch would still show its own flip instead of the read-back
        // state.
        executor.runUntilIdle();
        EXPECT_EQ(toggle->isChecked(), step.checked) << step.caption;
        EXPECT_EQ(pane.captionLabel()->text().toStdString(), step.caption);
    }
    test::expectSnapshot(pane, "settings-general-on");

    // A change made elsewhere (the autostart entry removed) shows on the next publish.
    launch->enabled = false;
    // Clearing enabled directly stands for the outside change; reload asks the model to read it
    // again, and the drain lets that publish reach the switch.
    model.reloadLaunchAtLoginState();
    executor.runUntilIdle();
    EXPECT_FALSE(toggle->isChecked());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
