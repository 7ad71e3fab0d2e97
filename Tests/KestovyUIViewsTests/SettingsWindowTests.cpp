#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Views/GeneralSettingsPane.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SettingsPanes.hpp"
#include "KestovyUI/Views/SettingsWindow.hpp"
#include "Support/UISnapshot.hpp"

#include <QScrollArea>
#include <QLabel>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Panes that say which tab they belong to, counting how often they are built.
struct CountingPanes {
    int built = 0;
    SettingsPaneFactory factory() {
        return [this](SettingsTab tab, QWidget* parent) -> QWidget* {
            ++built;
            auto* label = new QLabel(QString::number(static_cast<int>(tab)), parent);
            label->setAccessibleName(QStringLiteral("pane"));
            return label;
        };
    }
};

TEST(SettingsWindow, FirstShowMakesTheWindowLaterShowsBringBackTheSameOneOnItsTab) {
    auto defaults = std::make_shared<host::InMemoryUserDefaults>();
    KestovySettingsWindowPresenter presenter(defaults);
    EXPECT_EQ(presenter.window(), nullptr);
    CountingPanes panes;
    presenter.show(panes.factory());
    SettingsWindow* window = presenter.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(panes.built, 5);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "設定");
    EXPECT_EQ(window->minimumSize(), QSize(760, 520));
    KestovySettingsView* view = window->settingsView();
    EXPECT_EQ(view->selectedTab(), SettingsTab::general);
    EXPECT_EQ(view->width(), 780);
    EXPECT_GE(view->minimumHeight(), 560);
    ASSERT_EQ(view->count(), 5);
    const std::vector<std::string> labels = {"一般", "録音", "辞書", "AI校正", "アップデート"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(view->tabText(i).toStdString(), labels[i]);
    EXPECT_FALSE(view->tabIcon(1).isNull());
    // The dictionary fills its tab; the others sit 20 px inside it, in a scroller, so a
    // pane taller than the window is not squeezed.
    EXPECT_EQ(view->pane(SettingsTab::dictionary)->geometry().topLeft(), QPoint(0, 0));
    QWidget* general = view->pane(SettingsTab::general);
    auto* scroller = qobject_cast<QScrollArea*>(general->parentWidget()->parentWidget());
    ASSERT_NE(scroller, nullptr);
    EXPECT_EQ(scroller->geometry().topLeft(), QPoint(20, 20));

    view->selectTab(SettingsTab::proofreading);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(defaults->stringValue("KestovySettingsWindow").has_value());

    CountingPanes others;
    presenter.show(others.factory());  // other models: the first window stays
    EXPECT_EQ(presenter.window(), window);
    EXPECT_EQ(others.built, 0);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(view->selectedTab(), SettingsTab::proofreading);

    window->showMinimized();
    presenter.show(others.factory());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    window->close();
}

// Escape and Ctrl+W close it as they close the application's other windows, typed
// wherever the focus is in it.
TEST(SettingsWindow, EscapeAndCtrlWCloseIt) {
    KestovySettingsWindowPresenter presenter(std::make_shared<host::InMemoryUserDefaults>());
    CountingPanes panes;
    presenter.show(panes.factory());
    SettingsWindow* window = presenter.window();
    ASSERT_NE(window, nullptr);
    QTabBar* tabs = window->settingsView()->tabBar();
    for (const QKeyCombination key : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL | Qt::Key_W)}) {
        presenter.show(panes.factory());
        ASSERT_TRUE(window->isVisible());
        QTest::keyClick(tabs, key.key(), key.keyboardModifiers());
        EXPECT_FALSE(window->isVisible()) << QKeySequence(key).toString().toStdString();
    }
    // Other keys do nothing of the kind.
    presenter.show(panes.factory());
    QTest::keyClick(tabs, Qt::Key_W);
    QTest::keyClick(tabs, Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_TRUE(window->isVisible());
    window->close();
}

TEST(SettingsWindow, OpensAtTheFrameKeptInTheDefaults) {
    auto defaults = std::make_shared<host::InMemoryUserDefaults>();
    QRect kept;
    {
        KestovySettingsWindowPresenter first(defaults);
        first.show({});
        first.window()->setGeometry(40, 50, 780, 540);
        kept = first.window()->geometry();
        first.window()->close();
    }
    KestovySettingsWindowPresenter second(defaults);
    second.show({});
    EXPECT_EQ(second.window()->geometry(), kept);
    second.window()->close();

    // A kept value that is not a frame is ignored: the window opens centred, full size.
    defaults->setString("KestovySettingsWindow", "not a frame");
    KestovySettingsWindowPresenter third(defaults);
    third.show({});
    EXPECT_EQ(third.window()->size(), QSize(820, 620));
    third.window()->close();
}

class NoLaunchAtLogin final : public LaunchAtLoginServicing {
public:
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
};

TEST(SettingsWindow, TabsReadInOrderWithNamesAndSnapshot) {
    auto defaults = std::make_shared<host::InMemoryUserDefaults>();
    host::ManualExecutor executor;
    AppSettingsModel settings(executor, defaults, std::make_shared<NoLaunchAtLogin>());
    KestovySettingsWindowPresenter presenter(defaults);
    SettingsPaneModels models;
    models.settings = &settings;  // the other tabs' models absent: their pages stay empty
    presenter.show(settingsPaneFactory(models));
    EXPECT_NE(qobject_cast<GeneralSettingsPane*>(presenter.window()->settingsView()->pane(SettingsTab::general)), nullptr);
    presenter.window()->setPalette(Palette::light());
    // The tab view itself: the offscreen screen is smaller than the window.
    test::expectSnapshot(*presenter.window()->settingsView(), "settings-window");
    presenter.window()->close();
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
