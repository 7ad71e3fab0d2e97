// The desktop side of the application in one process: the main executor over Qt, the
// drawn tray images, and the shell with its tray, popup, commands and quit path over a
// real model with fake capture, on the platform the environment names (offscreen:
// no tray host).

#include "Host/Bundle/Bundle.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "KestovyApp/KestovyAppCommands.hpp"
#include "KestovyApp/KestovyAppShell.hpp"
#include "KestovyApp/KestovyStatusItemController.hpp"
#include "KestovyApp/QtMainExecutor.hpp"
#include "KestovyUI/Views/MenuBarView.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/SettingsWindow.hpp"
#include "KestovyUIModelTests/AppModelFixture.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/UISnapshot.hpp"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

// Posted work runs in the order posted, timers in the order of their deadlines and never
// early, and a cancelled timer never. Which of the two kinds runs first is left open: a
// loaded machine may enter the loop after the first deadline has passed.
TEST(QtMainExecutor, RunsPostedWorkInOrderAndTimersAtTheirTime) {
    using Clock = std::chrono::steady_clock;
    QtMainExecutor executor;
    std::vector<int> posted;
    std::vector<std::pair<int, Clock::duration>> timed;
    const auto start = Clock::now();
    executor.postAfter(std::chrono::milliseconds(30), [&] { timed.emplace_back(30, Clock::now() - start); });
    executor.postAfter(std::chrono::milliseconds(10), [&] { timed.emplace_back(10, Clock::now() - start); });
    std::thread([&] { executor.post([&] { posted.push_back(1); }); }).join();
    executor.post([&] { posted.push_back(2); });
    bool cancelledRan = false;
    const auto cancelled = executor.postAfter(std::chrono::milliseconds(5), [&] { cancelledRan = true; });
    cancelled.cancel();
    EXPECT_TRUE(QTest::qWaitFor([&] { return posted.size() == 2 && timed.size() == 2; }, 5000));
    QTest::qWait(40);
    EXPECT_EQ(posted, (std::vector<int>{1, 2}));
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_EQ(timed[0].first, 10);
    EXPECT_EQ(timed[1].first, 30);
    for (const auto& [milliseconds, elapsed] : timed) {
        // Deadlines are kept in whole milliseconds.
        EXPECT_GE(elapsed + std::chrono::milliseconds(1), std::chrono::milliseconds(milliseconds))
            << "a timer ran before its time";
    }
    EXPECT_FALSE(cancelledRan);
}

TEST(StatusItemImages, TheDrawnIconsHaveTheirShapesAndColours) {
    using Kind = KestovyStatusItemImage::Kind;
    for (const qreal ratio : {1.0, 2.0}) {
        const QImage idle =
            KestovyStatusItemController::image({Kind::idleIcon, {}, true, {}}, Qt::black, ratio).toImage();
        ASSERT_EQ(idle.width(), qRound(22 * ratio));
        const auto at = [ratio](const QImage& image, double x, double y) {
            return image.pixelColor(qRound(x * ratio), qRound(y * ratio));
        };
        EXPECT_EQ(at(idle, 11, 11).alpha(), 255) << "the middle bar";
        EXPECT_EQ(at(idle, 1, 1).alpha(), 0) << "outside the circle";
        EXPECT_EQ(at(idle, 5, 11).alpha(), 0) << "between the circle and the bars";
        EXPECT_GT(at(idle, 3, 11).alpha(), 100) << "the circle's stroke";

        const QImage dot =
            KestovyStatusItemController::image({Kind::recordingDot, {}, false, {}}, Qt::black, ratio).toImage();
        const QColor centre = at(dot, 11, 11);
        EXPECT_GE(centre.red(), 200);
        EXPECT_LE(centre.green(), 80);
        EXPECT_LE(centre.blue(), 80);
        EXPECT_EQ(at(dot, 3, 3).alpha(), 0);

        const QImage hourglass =
            KestovyStatusItemController::image({Kind::symbol, "hourglass", true, {}}, Qt::white, ratio).toImage();
        bool drawn = false;
        for (int y = 0; y < hourglass.height() && !drawn; ++y) {
            for (int x = 0; x < hourglass.width() && !drawn; ++x) drawn = hourglass.pixelColor(x, y).alpha() > 0;
        }
        EXPECT_TRUE(drawn);
        const QImage unknown =
            KestovyStatusItemController::image({Kind::symbol, "no.such.symbol", true, {}}, Qt::white, ratio).toImage();
        EXPECT_EQ(unknown.width(), qRound(22 * ratio)) << "an empty canvas of the same size";
    }
}

class ShellTest : public ::testing::Test {
protected:
    ShellTest() {
        options.overrides.store = std::make_shared<RecordingStore>(temp / "Recordings");
        options.overrides.keychain = std::make_shared<host::InMemoryKeychain>();
        auto& application = options.overrides.application;
        application.permissionProvider = permissions;
        application.systemAudioPermissionRequester = std::make_shared<ScriptedSystemAudioRequester>();
        application.launchAtLogin = std::make_shared<StubLaunchAtLogin>();
        application.adjustModel = [this](AppModelDependencies& dependencies) {
            const auto make = [this] { return controllers.emplace_back(std::make_shared<FakeCaptureController>()); };
            dependencies.microphoneCaptureControllerFactory = [make](RecordingMicProcessingMode) { return make(); };
            dependencies.systemAudioOnlyCaptureControllerFactory = make;
            dependencies.systemAudioCaptureControllerFactory = [make](RecordingMicProcessingMode) { return make(); };
            dependencies.recoverInterruptedSessions = [](RecordingStore&, host::Date) {
                return RecordingAudioRecoveryServiceResult{};
            };
        };
        options.libraryWindow.show = [this](const std::shared_ptr<AppModel>&) { ++libraryShows; };
        options.terminate = [this] { ++terminations; };
    }

    TempDirectory temp;
    ScopedEnvironment environment{{"XDG_DATA_HOME", (temp / "data").string()},
                                  {"XDG_CONFIG_HOME", (temp / "config").string()}};
    std::shared_ptr<ScriptedPermissionProvider> permissions = std::make_shared<ScriptedPermissionProvider>();
    std::vector<std::shared_ptr<FakeCaptureController>> controllers;
    KestovyAppShell::Options options;
    int libraryShows = 0;
    int terminations = 0;
    bool libraryVisible = false;
    QtMainExecutor executor;
};

TEST_F(ShellTest, WithoutATrayTheLibraryOpensAndThePopupCommandsAndQuitWork) {
    KestovyAppShell shell(host::Bundle(), std::make_shared<host::InMemoryUserDefaults>(), executor, options);
    AppModel& model = *shell.root().model();
    ASSERT_NE(shell.statusItem(), nullptr);
    if (!KestovyStatusItemController::hasTrayHost()) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return libraryShows == 1; }, 5000)) << "never unreachable";
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.libraryReloadCount() >= 1; }, 5000));

    // The popup: shown and hidden by the icon's toggle, the real menu-bar view inside.
    KestovyStatusItemController& item = *shell.statusItem();
    item.togglePopover();
    EXPECT_TRUE(item.popover().isVisible());
    QApplication::processEvents();
    const std::filesystem::path png = snapshotPath("KestovyAppShell-popup");
    std::filesystem::create_directories(png.parent_path());
    EXPECT_TRUE(item.popover().grab().save(QString::fromStdString(png.string()), "PNG"));
    EXPECT_EQ(item.statusItem().toolTip(), QString::fromUtf8("Kestovy 待機中"));
    // Keyboard input starts on the record button.
    EXPECT_EQ(item.popover().focusWidget(), item.menuBarView().primaryButton());
    item.togglePopover();
    EXPECT_FALSE(item.popover().isVisible());

    // The popup steps aside for the windows its buttons open.
    for (const char* title : {"録音一覧を開く", "設定"}) {
        item.togglePopover();
        ASSERT_TRUE(item.popover().isVisible()) << title;
        const int shown = libraryShows;
        for (auto* button : item.menuBarView().findChildren<ui::PillButton*>()) {
            if (button->accessibleName() == QString::fromUtf8(title)) button->click();
        }
        EXPECT_FALSE(item.popover().isVisible()) << title;
        if (std::string(title) == "録音一覧を開く") {
            EXPECT_EQ(libraryShows, shown + 1);
        }
    }
    ASSERT_NE(shell.settingsWindowPresenter()->window(), nullptr);
    shell.settingsWindowPresenter()->window()->close();

    // The shared commands follow the model; the recording command starts and stops.
    KestovyAppCommands& commands = *shell.commands();
    EXPECT_EQ(commands.recording()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+R")));
    EXPECT_EQ(commands.openLibrary()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+L")));
    EXPECT_EQ(commands.openSettings()->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_EQ(commands.recording()->text(), QString::fromUtf8("録音を開始"));
    // A change of the model that leaves the status keeps the icon as drawn; the next
    // status draws it anew.
    const qint64 idleIcon = item.statusItem().icon().cacheKey();
    model.setStatusMessage("Ready again");
    QApplication::processEvents();
    EXPECT_EQ(item.statusItem().icon().cacheKey(), idleIcon);
    commands.recording()->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.isRecording(); }, 5000));
    QApplication::processEvents();
    EXPECT_EQ(commands.recording()->text(), QString::fromUtf8("録音を停止"));
    EXPECT_EQ(item.shownStatus(), MenuBarStatus::recording);
    EXPECT_EQ(item.statusItem().toolTip(), QString::fromUtf8("Kestovy 録音中"));
    EXPECT_NE(item.statusItem().icon().cacheKey(), idleIcon);

    // The command line's open_library reaches the library window through the GUI thread.
    const int shownBefore = libraryShows;
    auto open = std::async(std::launch::async, [&] {
        return shell.root().bridge()->handleRequest(R"({"jsonrpc":"2.0","id":1,"method":"app.open_library"})");
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return open.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(nlohmann::json::parse(open.get())["result"]["window"], "library");
    EXPECT_EQ(libraryShows, shownBefore + 1);

    // Settings: the presenter's window, with the shortcuts attached.
    shell.openSettings();
    ASSERT_NE(shell.settingsWindowPresenter()->window(), nullptr);
    EXPECT_TRUE(shell.settingsWindowPresenter()->window()->actions().contains(commands.recording()));

    // Quitting while recording saves first; a second quit adds nothing.
    commands.quit()->trigger();
    shell.requestQuit();
    EXPECT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 10000));
    EXPECT_FALSE(model.isCaptureActive());
    EXPECT_EQ(controllers.back()->stops, 1);
    QTest::qWait(150);
    EXPECT_EQ(terminations, 1);
}

// Qt leaves popups out of the accessible tree; the tray's popup must be in it, and still
// close as a popup does.
TEST_F(ShellTest, ThePopupIsInTheAccessibleTreeAndClosesAsAPopupDoes) {
    KestovyAppShell shell(host::Bundle(), std::make_shared<host::InMemoryUserDefaults>(), executor, options);
    KestovyStatusItemController& item = *shell.statusItem();
    QWidget& popover = item.popover();
    QWidget other;
    other.resize(200, 100);
    auto* button = new QPushButton(QStringLiteral("other"), &other);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    const auto open = [&] {
        if (!popover.isVisible()) item.togglePopover();
        return popover.isVisible();
    };
    ASSERT_TRUE(open());
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_NE(application, nullptr);
    bool listed = false;
    for (int i = 0; i < application->childCount(); ++i) {
        QAccessibleInterface* child = application->child(i);
        listed = listed || (child != nullptr && child->object() == &popover);
    }
    EXPECT_TRUE(listed) << "the popup is not among the application's accessible windows";
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&popover)->role(), QAccessible::Window);
    QAccessibleInterface* record = QAccessible::queryAccessibleInterface(item.menuBarView().primaryButton());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->text(QAccessible::Name), QString::fromUtf8("録音を開始"));

    // It takes the keyboard when it opens, and closes when another window takes it.
    // (Asked first: the window system ignores later requests made with the stale
    // timestamps of synthesised input.)
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &popover; }, 5000)) << "never active";
    other.activateWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !popover.isVisible(); }, 5000)) << "activation lost";

    // Escape, typed anywhere in it.
    ASSERT_TRUE(open());
    QTest::keyClick(item.menuBarView().primaryButton(), Qt::Key_Escape);
    EXPECT_FALSE(popover.isVisible()) << "Escape";

    // A click on another window of the application closes it and does nothing else.
    ASSERT_TRUE(open());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(popover.isVisible()) << "a click on another window";
    EXPECT_EQ(clicks, 0) << "the closing click reached the window under it";

    // A grabbed click off its face, as the window system delivers it to the popup.
    ASSERT_TRUE(open());
    QTest::mouseClick(&popover, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_FALSE(popover.isVisible()) << "a click outside";

    // Clicks on its own buttons work as before.
    ASSERT_TRUE(open());
    QTest::mouseClick(item.menuBarView().primaryButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.root().model()->isRecording(); }, 5000));
    EXPECT_TRUE(popover.isVisible());
    shell.root().model()->stopRecording();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell.root().model()->isCaptureActive(); }, 5000));
}

TEST_F(ShellTest, WithoutATrayOrALibraryWindowThePopupShowsAsAWindow) {
    options.libraryWindow = {};
    KestovyAppShell shell(host::Bundle(), std::make_shared<host::InMemoryUserDefaults>(), executor, options);
    QWidget& popover = shell.statusItem()->popover();
    ASSERT_FALSE(KestovyStatusItemController::hasTrayHost()) << "offscreen has no tray";
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover.isVisible(); }, 5000));
    EXPECT_EQ(popover.windowType(), Qt::Window);
    EXPECT_FALSE(shell.openLibrary());
}

TEST_F(ShellTest, AHandoverOpensTheLibraryOnlyWhenNoWindowIsVisible) {
    options.libraryWindow.isVisible = [this] { return libraryVisible; };
    KestovyAppShell shell(host::Bundle(), std::make_shared<host::InMemoryUserDefaults>(), executor, options);
    QApplication::processEvents();
    const int atLaunch = libraryShows;
    libraryVisible = true;
    shell.reopen();
    EXPECT_EQ(libraryShows, atLaunch);
    libraryVisible = false;
    shell.reopen();
    EXPECT_EQ(libraryShows, atLaunch + 1);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
