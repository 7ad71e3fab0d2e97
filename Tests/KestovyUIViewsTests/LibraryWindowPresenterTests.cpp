/*
 * Tests the library window presenter end to end over an app model fixture whose recordings folder
 * is filled before the model is made. The harness wires the presenter to the fixture's defaults,
 * its manual executor and clock, and a file panel stub, with a Japanese locale and the Tokyo zone.
 * Tests either advance the fake executor or use settle to wait on model state, then call
 * processEvents so queued Qt updates reach the widgets before they are checked. Geometry and
 * exposure checks run only under an X server; off it, snapshots are compared instead.
 */
#include "Host/Speech/FakeSpeechEngine.hpp"
#include "KestovyUI/Model/MenuBarModelInputs.hpp"
#include "KestovyUIModelTests/AppModelFixture.hpp"
#include "KestovyUI/Views/LibraryCommandBar.hpp"
#include "KestovyUI/Views/LibraryDetailPane.hpp"
#include "KestovyUI/Views/LibraryDetailSections.hpp"
#include "KestovyUI/Views/MenuBarModelBinding.hpp"
#include "KestovyUI/Views/MenuBarView.hpp"
#include "KestovyUI/Views/PermissionBanners.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/RecordingDetailHeader.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "RecoveryFixture/AudioFixtures.hpp"
#include "KestovyUI/Views/LibrarySidebar.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/RecordingLibraryWindowPresenter.hpp"
#include "Support/UISnapshot.hpp"
#include "UIFixture/UILibraryFixture.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QAbstractButton>
#include <QScreen>
#include <QTest>

#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

// Answers every panel with the file set, or as cancelled without one.
struct ChosenFilePanels final : FilePanels {
    // The path every panel answers with; left empty, the panel reports a cancel.
    std::optional<std::filesystem::path> chosen;
    // The completion runs before present returns, so a click on the import button has already
    // started an import (or been cancelled) when the click returns.
    void present(const FilePanelRequest&, Completion completion) override { completion(chosen); }
};

// Members are destroyed in reverse order, so the presenter goes before the panels and the fixture
// it was given pointers into.
struct PresenterHarness {
    test::AppModelFixture fixture;
    // Shared with the presenter, so a test can change chosen after the presenter already holds the
    // panels.
    std::shared_ptr<ChosenFilePanels> panels = std::make_shared<ChosenFilePanels>();
    std::unique_ptr<RecordingLibraryWindowPresenter> presenter;

    // The configure callback runs before the library is written and the model is made, so a test
    // can set fixture fields such as availability that the model is built from.
    explicit PresenterHarness(bool listed = true, const std::function<void(test::AppModelFixture&)>& configure = {}) {
        if (configure) configure(fixture);
        // Written first so the model's first listing finds the fixture's recordings.
        fixture::UILibrary::write(fixture.temp / "Recordings");
        // listed chooses a model that has already listed its library; otherwise the model is made
        // as it is before start-up, with no listing yet.
        if (listed) {
            fixture.make();
        } else {
            fixture.makeBeforeStartUp();
        }
        presenter = makePresenter();
    }
    // Each call builds a new presenter over the same defaults, so a second presenter reads the
    // frame the first one saved.
    std::unique_ptr<RecordingLibraryWindowPresenter> makePresenter() {
        RecordingLibraryWindowPresenter::Dependencies d;
        d.defaults = fixture.defaults;
        d.executor = &fixture.executor;
        d.clock = &fixture.executor.clock();
        d.filePanels = panels;
        // Fixed locale and zone keep titles and dates the same on any host.
        d.hooks.localeID = "ja_JP";
        d.hooks.zone = host::TimeZone::named("Asia/Tokyo");
        return std::make_unique<RecordingLibraryWindowPresenter>(std::move(d));
    }
    // Only under xcb does a display server place and size windows; offscreen, size and exposure
    // checks would not mean anything.
    bool isUnderX() const { return QGuiApplication::platformName() == QStringLiteral("xcb"); }
};

TEST(LibraryWindowPresenter, ShowsOneKeptWindowWithItsViewStateAndFrame) {
    PresenterHarness h;
    // No window exists until the first show.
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
        // Without a saved frame the window opens at 1180×760, above its 980×620 minimum, centred
        // on the screen within 2 px.
        EXPECT_EQ(window->size(), QSize(1180, 760));
        const QRect screen = window->screen()->availableGeometry();
        EXPECT_LE(std::abs(window->geometry().center().x() - screen.center().x()), 2);
    }

    // Closing only hides it: the next show brings the same window and its search back.
    h.presenter->view()->sidebar()->searchField()->setText(QStringLiteral("週次"));
    // Closing hides the window and saves its frame under frameKey in the defaults.
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(h.fixture.defaults->stringValue(RecordingLibraryWindow::frameKey).has_value());
    h.presenter->show(h.fixture.model);
    EXPECT_EQ(h.presenter->window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(h.presenter->view()->searchText(), "週次");
    // The search 週次 matches one recording, so one group is listed.
    EXPECT_EQ(h.presenter->view()->groupedRecordings().size(), 1U);

    // A selection reaches the detail pane beside the list.
    h.presenter->view()->sidebar()->searchField()->clear();
    h.fixture.model->selectRecording("20250309-090000-00000001");
    // Waiting until the preview has loaded, then pumping events, lets the pane draw the selection
    // before the snapshot.
    h.fixture.settle([&] { return !h.fixture.model->selectedContentPreview().isLoading; });
    QApplication::processEvents();
    if (!h.isUnderX()) test::expectSnapshot(*window, "library-window-selected");
    // The search is set again so that deleting its only match leaves the list empty.
    h.presenter->view()->sidebar()->searchField()->setText(QStringLiteral("週次"));

    // The model's changes reach the list.
    h.fixture.model->deleteRecording("20250309-090000-00000001");
    // The model lists seven recordings once the deletion is done; the view's inputs must show the
    // same count.
    h.fixture.settle([&] { return h.fixture.model->recordings().size() == 7; });
    QApplication::processEvents();
    EXPECT_EQ(h.presenter->view()->inputs().recordings->size(), 7U);
    // Empty because the deleted recording was the only one matching 週次.
    EXPECT_TRUE(h.presenter->view()->groupedRecordings().empty());

    if (h.isUnderX()) {
        window->showMinimized();
        QApplication::processEvents();
        // Showing a minimized window restores it as well as raising it.
        h.presenter->show(h.fixture.model);
        EXPECT_FALSE(window->isMinimized());
        // A frame kept by one run opens the next.
        window->setGeometry(QRect(QPoint(40, 60), QSize(1000, 640)));
        // Events are pumped so the new frame is saved before the window is hidden and a second
        // presenter reads it.
        QApplication::processEvents();
        window->hide();
        auto next = h.makePresenter();
        next->show(h.fixture.model);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(next->window()));
        // The second presenter opens at the saved 1000×640 instead of the default 1180×760.
        EXPECT_EQ(next->window()->size(), QSize(1000, 640));
    }
}

TEST(LibraryWindowPresenter, AtLaunchTheBareWindowIsDrawnBeforeItsViewIsMade) {
    // Not listed: the model is in its pre-start-up state, as at launch.
    PresenterHarness h(false);
    h.presenter->show(h.fixture.model);
    RecordingLibraryWindow* window = h.presenter->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // Off-screen no display server sets the window up: the view is made at once.
    EXPECT_EQ(window->centralWidget() == nullptr, h.isUnderX());

    // One turn after its first paint the view is made, and it follows the model's listing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->centralWidget() != nullptr; }, 5000));
    // A reload count of at least one means the first listing finished, so the view's recordings
    // can be compared with the fixture.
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
        // Asking for the view builds it at once, even before the window is drawn, and installs it
        // as the central widget.
        ASSERT_NE(h.presenter->view(), nullptr);
        EXPECT_EQ(h.presenter->window()->centralWidget(), h.presenter->view());
    }
    PresenterHarness h(false);
    h.presenter->show(h.fixture.model);
    RecordingLibraryWindow* window = h.presenter->window();
    // Hidden before its first paint, the window still gets its view, within twice
    // viewLatestAfterShowing.
    window->hide();
    EXPECT_EQ(window->centralWidget() == nullptr, h.isUnderX());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->centralWidget() != nullptr; },
                                2 * RecordingLibraryWindowPresenter::viewLatestAfterShowing.count()));
}

TEST(LibraryWindowPresenter, APermissionRequestReachesTheModelAfterTheDelayAndBringsTheWindowBack) {
    PresenterHarness h;
    const std::size_t before = h.fixture.permissions->requested.size();
    // A permission request also shows the window.
    h.presenter->requestRequiredPermissions(h.fixture.model);
    ASSERT_NE(h.presenter->window(), nullptr);
    EXPECT_TRUE(h.presenter->window()->isVisible());
    // A second request inside the delay is merged with the first.
    h.presenter->requestRequiredPermissions(h.fixture.model);  // within the delay: still one request
    // At 149 ms no request has reached the permissions stub; at 150 ms it has, so the delay is 150
    // ms.
    h.fixture.executor.advance(149ms);
    EXPECT_EQ(h.fixture.permissions->requested.size(), before);
    h.fixture.executor.advance(1ms);
    // Waits until the model has finished requesting and the flow holds no pending request, so
    // exactly one request is counted.
    h.fixture.settle([&] { return !h.fixture.model->isRequestingPermissions() && !h.presenter->permissionFlow().hasPendingRequest(); });
    EXPECT_EQ(h.fixture.permissions->requested.size(), before + 1);

    // Answered without the settings: the window comes back 150 ms later.
    h.presenter->window()->hide();
    // Hidden after an answer without opening settings, the window comes back 150 ms later.
    h.fixture.executor.advance(150ms);
    EXPECT_TRUE(h.presenter->window()->isVisible());
}

// The static cast relies on the view's detail pane being a LibraryDetailPane.
LibraryDetailPane& detailPane(RecordingLibraryWindowPresenter& presenter) {
    return *static_cast<LibraryDetailPane*>(presenter.view()->detailPane());
}

// Every open window follows a setting when it changes: the transcription language
// decides whether this system can transcribe at all.
TEST(LibraryWindowPresenter, ALanguageChangeReachesTheOpenLibraryAndPopover) {
    host::FakeSpeechEngine englishOnly;  // as pocketsphinx: English only
    PresenterHarness h(true, [&](test::AppModelFixture& f) {
        // The engine transcribes only English, so availability depends on the transcription locale
        // setting.
        f.availability = SpeechTranscriptionAvailability::current(englishOnly);
    });
    AppModel& model = *h.fixture.model;
    h.presenter->show(h.fixture.model);
    AppModelMenuBarActions menuActions(model, {});
    MenuBarView popover(menuActions, h.fixture.executor.clock());
    // The popover is bound to the same model as the library, so one setting change must reach both
    // windows.
    MenuBarModelBinding binding(popover, model);
    // The fixture's newest recording is selected at start; it has a transcript and a summary.
    ASSERT_EQ(model.selectedSessionID(), "20250309-090000-00000001");  // transcribed and summarised
    // Runs the executor's queued work, then Qt's, so model changes reach both windows.
    const auto settle = [&] {
        h.fixture.executor.runUntilIdle();
        QApplication::processEvents();
    };
    settle();
    KestovyRecordingLibraryWindowView& library = *h.presenter->view();
    PillButton* transcribe = detailPane(*h.presenter).header()->cluster()->pill(ActionPillID::transcribe);

    // Transcribable means the pill is enabled with no tooltip and neither window shows its
    // capability banner; not transcribable means the reverse.
    const auto expectTranscribable = [&](bool transcribable, const char* when) {
        EXPECT_EQ(transcribe->isEnabled(), transcribable) << when;
        EXPECT_EQ(transcribe->toolTip().isEmpty(), transcribable) << when;
        EXPECT_EQ(library.capabilityBanner()->isVisibleTo(&library), !transcribable) << when;
        EXPECT_EQ(popover.capabilityBanner()->isVisibleTo(&popover), !transcribable) << when;
    };
    expectTranscribable(false, "Japanese, the default");
    // When disabled, the pill's accessible description and wrapped tooltip carry the model's
    // unavailability message.
    EXPECT_EQ(transcribe->accessibleDescription().toStdString(), *model.speechTranscriptionUnavailableMessage());
    EXPECT_EQ(transcribe->toolTip(), wrappedToolTip(*model.speechTranscriptionUnavailableMessage()));

    model.settingsModel().setTranscriptionLocale(TranscribeLocale::english());
    settle();
    expectTranscribable(true, "English");
    // The pill reads 再文字起こし because the selected recording already has a transcript.
    EXPECT_EQ(transcribe->text(), QString::fromUtf8("再文字起こし"));

    model.settingsModel().setTranscriptionLocale(TranscribeLocale::japanese());
    settle();
    expectTranscribable(false, "Japanese again");
}

// Without a summary endpoint the disabled 再要約 says which settings to set, on the
// pill and under the pills, in the window as the model fills it.
TEST(LibraryWindowPresenter, WithoutASummaryEndpointTheWindowNamesTheSettings) {
    PresenterHarness h;
    h.presenter->show(h.fixture.model);
    QApplication::processEvents();
    LibraryDetailPane& pane = detailPane(*h.presenter);
    PillButton* summarize = pane.header()->cluster()->pill(ActionPillID::summarize);
    EXPECT_EQ(summarize->text(), QString::fromUtf8("再要約"));
    // With no summary endpoint set, the 再要約 pill stays disabled.
    EXPECT_FALSE(summarize->isEnabled());
    // The tooltip, the accessible description and the setup note must each give the reason and
    // both setting keys.
    for (const QString& said : {summarize->toolTip(), summarize->accessibleDescription(), pane.header()->setupNote()->text()}) {
        EXPECT_TRUE(said.contains(QStringLiteral("要約モデルを利用できません"))) << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("settings.summaryModelBaseURL"))) << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("settings.summaryModelName"))) << said.toStdString();
    }
    EXPECT_TRUE(pane.header()->setupNote()->isVisibleTo(&pane));
}

// The pane shows only a recording the list shows: a search that hides the selection,
// or a deletion of the only match, leaves nothing in the pane to act on.
TEST(LibraryWindowPresenter, ThePaneShowsOnlyARecordingTheListShows) {
    PresenterHarness h;
    h.presenter->show(h.fixture.model);
    QApplication::processEvents();
    KestovyRecordingLibraryWindowView& library = *h.presenter->view();
    LibraryDetailPane& pane = detailPane(*h.presenter);
    // True only when the pane holds the given recording.
    const auto shows = [&](const char* sessionID) {
        return pane.inputs().recording && pane.inputs().recording->sessionID == sessionID;
    };
    // Pumps events after typing, as the list and pane update through queued events.
    const auto search = [&](const char* text) {
        library.sidebar()->searchField()->setText(QString::fromUtf8(text));
        QApplication::processEvents();
    };
    const char* const newest = "20250309-090000-00000001";
    const char* const imported = "20250306-100000-00000004";
    h.fixture.settle([&] { return !h.fixture.model->selectedContentPreview().isLoading; });
    QApplication::processEvents();
    ASSERT_TRUE(shows(newest));

    // Hidden by a search and shown again when the search lets it through.
    search("Imported");
    // The selection is still the newest recording, but hidden by the search, so the pane shows its
    // placeholder.
    EXPECT_FALSE(pane.inputs().recording.has_value());
    EXPECT_TRUE(pane.placeholder()->isVisibleTo(&pane));
    // With nothing shown, remove sets no pending deletion.
    library.paneActions().remove();
    EXPECT_FALSE(library.pendingDeleteSessionID().has_value());
    // Clearing the search brings the hidden selection back into the pane.
    search("");
    EXPECT_TRUE(shows(newest));

    // The one match selected and deleted: the model selects the newest recording,
    // which the search hides, so the pane offers nothing to delete.
    search("Imported");
    h.fixture.model->selectRecording(imported);
    h.fixture.settle([&] { return !h.fixture.model->selectedContentPreview().isLoading; });
    QApplication::processEvents();
    ASSERT_TRUE(shows(imported));
    // Remove asks first; the test confirms by clicking the button labelled 削除.
    library.paneActions().remove();
    ASSERT_NE(library.deleteConfirmation(), nullptr);
    for (QAbstractButton* button : library.deleteConfirmation()->buttons()) {
        if (button->text() == QString::fromUtf8("削除")) button->click();
    }
    // Waits until one recording is gone, a new selection exists and its preview has loaded.
    h.fixture.settle([&] {
        return h.fixture.model->recordings().size() + 1 == fixture::UILibrary::recordings().size() &&
               h.fixture.model->selectedSessionID().has_value() &&
               !h.fixture.model->selectedContentPreview().isLoading;
    });
    QApplication::processEvents();
    EXPECT_TRUE(library.groupedRecordings().empty());
    // After the deletion the model selects the newest recording, which the search still hides.
    EXPECT_EQ(h.fixture.model->selectedSessionID(), std::optional<std::string>(newest));
    EXPECT_FALSE(pane.inputs().recording.has_value());
    EXPECT_TRUE(pane.placeholder()->isVisibleTo(&pane));
    library.paneActions().remove();
    // With the pane empty, remove opens no confirmation and deletes nothing.
    EXPECT_EQ(library.deleteConfirmation(), nullptr);
    EXPECT_EQ(h.fixture.model->recordings().size(), fixture::UILibrary::recordings().size() - 1);
    search("");
    EXPECT_TRUE(shows(newest));
}

// An export that fails is told in the library window, in Japanese, as an import's
// failure is; closed, it stays closed until the next failure.
TEST(LibraryWindowPresenter, AFailedExportIsToldInTheLibraryWindow) {
    PresenterHarness h;
    h.presenter->show(h.fixture.model);
    QApplication::processEvents();
    KestovyRecordingLibraryWindowView& library = *h.presenter->view();
    FailureNoticeBanner* notice = library.failureBanner();
    const auto exportMic = [&] {
        AppModel& model = *h.fixture.model;
        // The reload count is taken first, so settle waits for a reload after this export rather
        // than an earlier one.
        const auto reloads = model.libraryReloadCount();
        model.exportRecording("20250309-090000-00000001", RecordingArtifactChannel::mic, h.fixture.temp / "mic.m4a");
        h.fixture.settle([&] { return model.exportingSessionIDs().empty() && model.libraryReloadCount() > reloads; });
        h.fixture.executor.runUntilIdle();
        QApplication::processEvents();
    };
    exportMic();  // the fixture's records name tracks that were never written
    // The export fails, and the banner shows Japanese title and message.
    ASSERT_TRUE(notice->isVisibleTo(&library));
    EXPECT_EQ(notice->titleLabel()->text(), QString::fromUtf8("書き出せませんでした"));
    EXPECT_EQ(notice->messageLabel()->text(), QString::fromUtf8("書き出すファイルが録音のフォルダに見つかりません。"));
    notice->closeButton()->click();
    // A reload after closing must not bring the closed banner back.
    h.fixture.model->reload();
    h.fixture.executor.runUntilIdle();
    QApplication::processEvents();
    EXPECT_FALSE(notice->isVisibleTo(&library));
    exportMic();
    // A second failure shows the banner again.
    EXPECT_TRUE(notice->isVisibleTo(&library));
}

// An import that fails is told in the library window it was started from, in Japanese,
// with what can be imported, until it is closed or the next import starts.
TEST(LibraryWindowPresenter, AFailedImportIsToldInTheLibraryWindow) {
    PresenterHarness h;
    h.presenter->show(h.fixture.model);
    QApplication::processEvents();
    KestovyRecordingLibraryWindowView& library = *h.presenter->view();
    FailureNoticeBanner* notice = library.failureBanner();
    EXPECT_FALSE(notice->isVisibleTo(&library));

    // Sets the panel's answer, clicks import, then waits until importing ends, the library reloads
    // and the preview loads.
    const auto import = [&](const std::filesystem::path& file) {
        AppModel& model = *h.fixture.model;
        const auto reloads = model.libraryReloadCount();
        h.panels->chosen = file;
        library.commandBar()->importButton()->click();
        h.fixture.settle([&] {
            return !model.isImportingAudio() && model.libraryReloadCount() > reloads &&
                   !model.selectedContentPreview().isLoading;
        });
        h.fixture.executor.runUntilIdle();
        QApplication::processEvents();
    };
    const auto exported = h.fixture.temp / "20250309-090000-00000001-mic.m4a";
    // The file holds plain text under an .m4a name, so the import is refused for its format.
    std::ofstream(exported) << "an exported track";
    import(exported);
    ASSERT_TRUE(notice->isVisibleTo(&library));
    test::expectSnapshot(*h.presenter->window(), "library-window-import-failed");
    EXPECT_EQ(notice->titleLabel()->text(), QString::fromUtf8("音声を読み込めませんでした"));
    EXPECT_EQ(notice->messageLabel()->text(),
              QString::fromUtf8("「20250309-090000-00000001-mic.m4a」は読み込めない形式です。"
                                "読み込めるのはWAV形式（.wav）の音声ファイルだけです。"));
    // The banner sits above the sidebar in the window.
    EXPECT_LT(notice->mapTo(&library, QPoint()).y(), library.sidebar()->y());

    notice->closeButton()->click();
    EXPECT_FALSE(notice->isVisibleTo(&library));
    h.fixture.model->reload();  // other changes leave it closed
    h.fixture.executor.runUntilIdle();
    QApplication::processEvents();
    EXPECT_FALSE(notice->isVisibleTo(&library));

    // A new failure is told again; a cancelled panel leaves it; an import takes it away.
    import(h.fixture.temp / "missing.wav");
    EXPECT_TRUE(notice->isVisibleTo(&library));
    EXPECT_EQ(notice->messageLabel()->text(), QString::fromUtf8("「missing.wav」が見つかりません。"));
    // A cancelled panel starts no import and leaves the banner as it is.
    h.panels->chosen.reset();
    library.commandBar()->importButton()->click();
    QApplication::processEvents();
    EXPECT_TRUE(notice->isVisibleTo(&library));
    const auto tone = h.fixture.temp / "Weekly Sync.wav";
    fixture::writeTone(tone, 1600);
    import(tone);
    EXPECT_FALSE(notice->isVisibleTo(&library));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
