#include "KestovyUIModelTests/AppModelFixture.hpp"
#include "KestovyUI/Views/LibrarySidebar.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/RecordingLibraryWindowPresenter.hpp"
#include "Support/UISnapshot.hpp"
#include "UIFixture/UILibraryFixture.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

struct NoPanels final : FilePanels {
    void present(const FilePanelRequest&, Completion completion) override { completion(std::nullopt); }
};

struct PresenterHarness {
    test::AppModelFixture fixture;
    std::unique_ptr<RecordingLibraryWindowPresenter> presenter;

    explicit PresenterHarness(bool listed = true) {
        fixture::UILibrary::write(fixture.temp / "Recordings");
        if (listed) {
            fixture.make();
        } else {
            fixture.makeBeforeStartUp();
        }
        presenter = makePresenter();
    }
    std::unique_ptr<RecordingLibraryWindowPresenter> makePresenter() {
        RecordingLibraryWindowPresenter::Dependencies d;
        d.defaults = fixture.defaults;
        d.executor = &fixture.executor;
        d.clock = &fixture.executor.clock();
        d.filePanels = std::make_shared<NoPanels>();
        d.hooks.localeID = "ja_JP";
        d.hooks.zone = host::TimeZone::named("Asia/Tokyo");
        return std::make_unique<RecordingLibraryWindowPresenter>(std::move(d));
    }
    bool isUnderX() const { return QGuiApplication::platformName() == QStringLiteral("xcb"); }
};

TEST(LibraryWindowPresenter, ShowsOneKeptWindowWithItsViewStateAndFrame) {
    PresenterHarness h;
    EXPECT_EQ(h.presenter->window(), nullptr);
    h.presenter->show(h.fixture.model);
    RecordingLibraryWindow* window = h.presenter->window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("録音一覧"));
    EXPECT_EQ(window->minimumSize(), QSize(980, 620));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(h.presenter->view()->inputs().recordings->size(), fixture::UILibrary::recordings().size());
    if (h.isUnderX()) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_EQ(window->size(), QSize(1180, 760));
        const QRect screen = window->screen()->availableGeometry();
        EXPECT_LE(std::abs(window->geometry().center().x() - screen.center().x()), 2);
    }

    // Closing only hides it: the next show brings the same window and its search back.
    h.presenter->view()->sidebar()->searchField()->setText(QStringLiteral("週次"));
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(h.fixture.defaults->stringValue(RecordingLibraryWindow::frameKey).has_value());
    h.presenter->show(h.fixture.model);
    EXPECT_EQ(h.presenter->window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(h.presenter->view()->searchText(), "週次");
    EXPECT_EQ(h.presenter->view()->groupedRecordings().size(), 1U);

    // A selection reaches the detail pane beside the list.
    h.presenter->view()->sidebar()->searchField()->clear();
    h.fixture.model->selectRecording("20250309-090000-00000001");
    h.fixture.settle([&] { return !h.fixture.model->selectedContentPreview().isLoading; });
    QApplication::processEvents();
    if (!h.isUnderX()) test::expectSnapshot(*window, "library-window-selected");
    h.presenter->view()->sidebar()->searchField()->setText(QStringLiteral("週次"));

    // The model's changes reach the list.
    h.fixture.model->deleteRecording("20250309-090000-00000001");
    h.fixture.settle([&] { return h.fixture.model->recordings().size() == 7; });
    QApplication::processEvents();
    EXPECT_EQ(h.presenter->view()->inputs().recordings->size(), 7U);
    EXPECT_TRUE(h.presenter->view()->groupedRecordings().empty());

    if (h.isUnderX()) {
        window->showMinimized();
        QApplication::processEvents();
        h.presenter->show(h.fixture.model);
        EXPECT_FALSE(window->isMinimized());
        // A frame kept by one run opens the next.
        window->setGeometry(QRect(QPoint(40, 60), QSize(1000, 640)));
        QApplication::processEvents();
        window->hide();
        auto next = h.makePresenter();
        next->show(h.fixture.model);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(next->window()));
        EXPECT_EQ(next->window()->size(), QSize(1000, 640));
    }
}

TEST(LibraryWindowPresenter, AtLaunchTheBareWindowIsDrawnBeforeItsViewIsMade) {
    PresenterHarness h(false);
    h.presenter->show(h.fixture.model);
    RecordingLibraryWindow* window = h.presenter->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // Off-screen no display server sets the window up: the view is made at once.
    EXPECT_EQ(window->centralWidget() == nullptr, h.isUnderX());

    // One turn after its first paint the view is made, and it follows the model's listing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->centralWidget() != nullptr; }, 5000));
    h.fixture.settle([&] { return h.fixture.model->libraryReloadCount() >= 1; });
    QApplication::processEvents();
    EXPECT_EQ(h.presenter->view()->inputs().recordings->size(), fixture::UILibrary::recordings().size());
    if (h.isUnderX()) {
        EXPECT_EQ(window->size(), QSize(1180, 760));
    }

    // Shown again, the same window and view come back at once.
    KestovyRecordingLibraryWindowView* view = h.presenter->view();
    window->close();
    h.presenter->show(h.fixture.model);
    EXPECT_EQ(h.presenter->window(), window);
    EXPECT_EQ(h.presenter->view(), view);
    EXPECT_TRUE(window->isVisible());
}

TEST(LibraryWindowPresenter, TheViewOfABareWindowIsMadeWhenAskedForOrWhenHiddenUndrawn) {
    {
        PresenterHarness h(false);
        h.presenter->show(h.fixture.model);
        ASSERT_NE(h.presenter->view(), nullptr);
        EXPECT_EQ(h.presenter->window()->centralWidget(), h.presenter->view());
    }
    PresenterHarness h(false);
    h.presenter->show(h.fixture.model);
    RecordingLibraryWindow* window = h.presenter->window();
    window->hide();
    EXPECT_EQ(window->centralWidget() == nullptr, h.isUnderX());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->centralWidget() != nullptr; },
                                2 * RecordingLibraryWindowPresenter::viewLatestAfterShowing.count()));
}

TEST(LibraryWindowPresenter, APermissionRequestReachesTheModelAfterTheDelayAndBringsTheWindowBack) {
    PresenterHarness h;
    const std::size_t before = h.fixture.permissions->requested.size();
    h.presenter->requestRequiredPermissions(h.fixture.model);
    ASSERT_NE(h.presenter->window(), nullptr);
    EXPECT_TRUE(h.presenter->window()->isVisible());
    h.presenter->requestRequiredPermissions(h.fixture.model);  // within the delay: still one request
    h.fixture.executor.advance(149ms);
    EXPECT_EQ(h.fixture.permissions->requested.size(), before);
    h.fixture.executor.advance(1ms);
    h.fixture.settle([&] { return !h.fixture.model->isRequestingPermissions() && !h.presenter->permissionFlow().hasPendingRequest(); });
    EXPECT_EQ(h.fixture.permissions->requested.size(), before + 1);

    // Answered without the settings: the window comes back 150 ms later.
    h.presenter->window()->hide();
    h.fixture.executor.advance(150ms);
    EXPECT_TRUE(h.presenter->window()->isVisible());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
