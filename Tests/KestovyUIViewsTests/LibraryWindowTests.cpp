/*
 * Drives the library window's view through a harness of fakes and checks what it shows and what it
 * asks for. RecordingActions and PanelTarget log each request as a tagged string, and
 * ScriptedPanels answers file panels from a queue. Each test builds inputs with fixtureInputs,
 * passes them to the view's apply, then clicks or types. It checks the logged calls, the row
 * model, the banners and the snapshots. Time, locale and zone are fixed, so day headings and
 * images do not depend on the host. Key presses and clicks only ask the actions; a test applies
 * new inputs itself to show the answer.
 */
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Views/LibraryCommandBar.hpp"
#include "KestovyUI/Views/LibrarySidebar.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PermissionBanners.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/RecordingLibraryWindowView.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/SpeakerDiarizationIntroSheet.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "DisabledReasonChecks.hpp"
#include "Support/UISnapshot.hpp"
#include "UIFixture/UILibraryFixture.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Records what the window asks of the model.
struct RecordingActions final : LibraryWindowActions {
    // Each action appends one tagged string in call order; tests compare either the whole vector
    // or only its last entry.
    std::vector<std::string> calls;
    // diarizationModelState answers with this value unless holdStateAnswer is set; switching it to
    // not installed makes the window choose the download sheet.
    ModelAssetState modelState = ModelAssetInstalled{};
    bool lowMemory = false;
    // Holds the pending callback while holdStateAnswer is true; the test must call it itself, or
    // the window never gets an answer.
    std::function<void(ModelAssetState)> heldStateAnswer;
    bool holdStateAnswer = false;

    void reload() override { calls.push_back("reload"); }
    void startRecording() override { calls.push_back("start"); }
    void stopRecording() override { calls.push_back("stop"); }
    // The source's id becomes part of the tag, for example "source:systemAudio" for the third
    // picker segment.
    void selectRecordingSource(RecordingSource source) override {
        calls.push_back("source:" + std::string(id(source)));
    }
    void selectRecording(const std::string& sessionID) override { calls.push_back("select:" + sessionID); }
    void deleteRecording(const std::string& sessionID) override { calls.push_back("delete:" + sessionID); }
    void requestPermissions() override { calls.push_back("permissions"); }
    void transcribeRecording(const std::string& sessionID) override { calls.push_back("transcribe:" + sessionID); }
    void summarizeRecording(const std::string& sessionID) override { calls.push_back("summarize:" + sessionID); }
    void proofreadRecording(const std::string& sessionID) override { calls.push_back("proofread:" + sessionID); }
    // The flag is encoded as ":self" or ":all", so a test can tell which choice the sheet or the
    // direct path passed on.
    void diarizeRecording(const std::string& sessionID, bool micIsSelfOnly) override {
        calls.push_back("diarize:" + sessionID + (micIsSelfOnly ? ":self" : ":all"));
    }
    // Only the session is logged; the new title itself is dropped.
    void setRecordingCustomTitle(const std::string& sessionID, const std::optional<std::string>&) override {
        calls.push_back("title:" + sessionID);
    }
    // Keeps the failure callback so a test can report a failure later, even after the view is
    // gone; each reveal replaces the earlier callback.
    void revealRecording(const std::string& sessionID, std::function<void(const RevealFailure&)> failed) override {
        calls.push_back("reveal:" + sessionID);
        revealFailed = std::move(failed);
    }
    std::function<void(const RevealFailure&)> revealFailed;
    // Answers synchronously by default, so the window decides between running at once and opening
    // a sheet within the same diarize() call.
    void diarizationModelState(std::function<void(ModelAssetState)> done) override {
        if (holdStateAnswer) {
            heldStateAnswer = std::move(done);
        } else {
            done(modelState);
        }
    }
    bool isLowMemoryMachine() const override { return lowMemory; }
};

// Answers each panel with the next scripted choice.
struct ScriptedPanels final : FilePanels {
    // Consumed front first, one answer per panel; an empty queue answers nullopt, which the
    // presenter treats as a cancelled panel.
    std::deque<std::optional<std::filesystem::path>> answers;
    std::vector<FilePanelRequest> requests;
    std::vector<std::string> refusals;
    // Completes before returning, so a presenter that refuses a name and asks again runs its whole
    // loop inside one call.
    void present(const FilePanelRequest& request, Completion completion) override {
        requests.push_back(request);
        auto answer = answers.empty() ? std::nullopt : answers.front();
        if (!answers.empty()) answers.pop_front();
        completion(answer);
    }
    void refuse(const std::string& message) override { refusals.push_back(message); }
};

// Receives what the presenter hands over after a panel is accepted, logged as "import:", "export:"
// or "proofread:" lines.
struct PanelTarget final : FilePanelTarget {
    std::vector<std::string> calls;
    void importAudio(const std::filesystem::path& source, RecordingArtifactChannel channel) override {
        // The channel is logged by its raw value, for example "import:/in/a.wav:mic".
        calls.push_back("import:" + source.string() + ":" + std::string(enumRawValue(channel)));
    }
    void exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                         const std::filesystem::path& destination) override {
        calls.push_back("export:" + sessionID + ":" + std::string(enumRawValue(channel)) + ":" + destination.string());
    }
    void exportProofreadingText(const std::string& sessionID, const std::filesystem::path& destination,
                                ProofreadingExportFormat) override {
        calls.push_back("proofread:" + sessionID + ":" + destination.string());
    }
};

// Builds the standard inputs from the fixture library. There is one diagnostic, and one
// summarizing status on the second recording. A selected ID copies the matching recording into the
// detail. An ID that is not in the fixture sets only selectedSessionID.
LibraryWindowInputs fixtureInputs(std::optional<std::string> selected = std::nullopt) {
    LibraryWindowInputs in;
    auto recordings = fixture::UILibrary::recordings();
    // The list is shared and const, so copies of these inputs point at the same list; the
    // change-detection test relies on this.
    in.recordings = std::make_shared<const RecordingList>(recordings);
    in.diagnosticsCount = 1;
    // Positional command-bar flags; the tests change them to reach the recording state and the
    // missing-permission state.
    in.commandBar = {false, false, false, false, true, true};
    if (selected) {
        in.selectedSessionID = selected;
        for (const Recording& r : recordings) {
            if (r.sessionID == *selected) in.detail.recording = r;
        }
    }
    // A fresh map on every call, so two calls give equal statuses behind different pointers.
    auto statuses = std::make_shared<std::map<std::string, RecordingOperationStatus>>();
    (*statuses)["20250308-140000-00000002"] = {"20250308-140000-00000002", RecordingOperationKind::summarizing,
                                               "要約を生成しています", 0.4, "2/4", fixture::UILibrary::newestCreatedAt};
    in.operationStatuses = statuses;
    return in;
}

// The window's content over scripted actions and panels, at a fixed time in Tokyo.
struct Harness {
    // The fakes are declared before panels and view, so they are constructed first and destroyed
    // last; the view holds references to them.
    RecordingActions actions;
    ScriptedPanels runner;
    PanelTarget target;
    // The presenter takes the runner by reference and the target by pointer, so both must be
    // declared above this member.
    RecordingFilePanelPresenter panels{runner, &target};
    // One hour after the newest fixture recording, so that recording falls under 今日; advancing 24
    // hours moves it under 昨日.
    host::VirtualClock clock{fixture::UILibrary::newestCreatedAt.addingSeconds(3600)};
    // Every detail pane update is appended here; tests read back() to see what the pane was last
    // given.
    std::vector<LibraryDetailInputs> paneInputs;
    // Declared last so it is destroyed first, before the actions, panels and clock it uses.
    std::unique_ptr<KestovyRecordingLibraryWindowView> view;

    Harness() {
        KestovyRecordingLibraryWindowView::Hooks hooks;
        // Locale and zone are fixed so day titles such as 2025年3月7日 and the snapshots are the same
        // on every host.
        hooks.localeID = "ja_JP";
        hooks.zone = host::TimeZone::named("Asia/Tokyo");
        // Replaces the real detail pane's update, so the tests see the pane's inputs rather than
        // its widgets.
        hooks.detailPane.update = [this](QWidget*, const LibraryDetailInputs& in) { paneInputs.push_back(in); };
        view = std::make_unique<KestovyRecordingLibraryWindowView>(actions, panels, clock, hooks);
        view->setPalette(Palette::light());
        // A fixed size and show() give real geometry, visibility and scroll ranges for the layout
        // checks and snapshots.
        view->resize(1180, 760);
        view->show();
    }
    LibraryListView* list() const { return view->sidebar()->list(); }
};

TEST(LibraryWindow, FixtureLibraryListsDaysWithRowsAndMetrics) {
    Harness h;
    h.view->apply(fixtureInputs("20250309-090000-00000001"));
    test::expectSnapshot(*h.view, "library-full");
    const auto& groups = h.view->groupedRecordings();
    // The fixture's recordings fall on eight distinct days in Tokyo time, one heading per day.
    ASSERT_EQ(groups.size(), 8U);
    EXPECT_EQ(groups[0].title, "今日");
    EXPECT_EQ(groups[1].title, "昨日");
    EXPECT_EQ(groups[2].title, "2025年3月7日");
    // Each row is named by its title; the metrics count the whole library plus the
    // unreadable folder.
    LibraryListModel* model = h.list()->listModel();
    // Row 0 is the first day's heading, so the first recording is at index 1.
    EXPECT_EQ(model->index(1).data(Qt::AccessibleTextRole).toString(), QStringLiteral("週次定例ミーティング"));
    // Markup in a title stays literal in the accessible text, tags and ampersand included.
    EXPECT_EQ(model->index(3).data(Qt::AccessibleTextRole).toString(), QStringLiteral("<b>採用面談</b> & 振り返り"));
    // The third pill adds the library's recordings that need checking to diagnosticsCount: here 1
    // + 1 = 2.
    EXPECT_EQ(h.view->sidebar()->metricPill(2)->accessibleName(), QStringLiteral("要確認 2"));
    EXPECT_EQ(h.view->commandBar()->sourcePicker()->accessibleName(), QStringLiteral("録音する音"));
    EXPECT_EQ(h.view->sidebar()->filterControl()->accessibleName(), QStringLiteral("表示"));
}

TEST(LibraryWindow, NoMatchEmptyAndRecordingStates) {
    Harness h;
    h.view->apply(fixtureInputs());
    // A search that matches nothing swaps the list for the no-match placeholder.
    h.view->sidebar()->searchField()->setText(QStringLiteral("zzz"));
    EXPECT_TRUE(h.view->sidebar()->showsPlaceholder());
    EXPECT_EQ(h.view->sidebar()->placeholderTitle()->text(), QStringLiteral("一致する録音がありません"));
    test::expectSnapshot(*h.view, "library-no-match");

    Harness empty;
    LibraryWindowInputs none;
    none.commandBar = {false, false, false, false, false, true};  // a permission is missing
    none.hasBlockingPermissionIssue = true;
    none.transcriptionUnavailableMessage = "音声認識エンジンがありません。";
    // No rows before the model's first listing is no empty library: the list page stays.
    LibraryWindowInputs unlisted = none;
    // Before the first listing an empty list keeps the list page; only a listed empty library
    // shows the placeholder.
    unlisted.isListed = false;
    empty.view->apply(unlisted);
    EXPECT_FALSE(empty.view->sidebar()->showsPlaceholder());
    empty.view->apply(none);
    EXPECT_TRUE(empty.view->sidebar()->showsPlaceholder());
    EXPECT_EQ(empty.view->sidebar()->placeholderTitle()->text(), QStringLiteral("録音はまだありません"));
    EXPECT_TRUE(empty.view->permissionBanner()->isVisibleTo(empty.view.get()));
    // With a permission missing, the record button reads 権限 and carries the microphone-permission
    // reason.
    EXPECT_EQ(empty.view->commandBar()->recordButton()->text(), QStringLiteral("権限"));
    test::expectDisabledFor(*empty.view->commandBar()->recordButton(), "マイク録音にはマイク権限が必要です");
    // The source picker is expected with an empty reason here, unlike during a recording.
    test::expectDisabledFor(*empty.view->commandBar()->sourcePicker(), {});
    test::expectSnapshot(*empty.view, "library-empty");

    Harness live;
    auto in = fixtureInputs();
    // The first flag puts the bar into the recording state: the button reads 停止 and a click sends
    // only "stop".
    in.commandBar = {true, false, false, false, false, false};
    live.view->apply(in);
    EXPECT_EQ(live.view->commandBar()->recordButton()->text(), QStringLiteral("停止"));
    test::expectDisabledFor(*live.view->commandBar()->sourcePicker(), "録音中は録音する音を変更できません");
    // Each segment carries the picker's reason, not just the picker as a whole.
    test::expectDisabledFor(*live.view->commandBar()->sourcePicker()->segment(1), "録音中は録音する音を変更できません");
    test::expectDisabledFor(*live.view->commandBar()->importButton(), "録音中は読み込めません");
    test::expectDisabledFor(*live.view->commandBar()->recordButton(), {});
    test::expectSnapshot(*live.view, "library-recording");
    QTest::mouseClick(live.view->commandBar()->recordButton(), Qt::LeftButton);
    EXPECT_EQ(live.actions.calls, (std::vector<std::string>{"stop"}));
}

// フォルダ with no file manager: the window that asked says so in its failure banner, in
// Japanese, with the folder's place to copy; the next failure replaces it, an import
// starting leaves it; a window closed meanwhile hears nothing.
TEST(LibraryWindow, AFailedRevealIsToldInTheFailureBannerWithTheFolder) {
    // Reveal failures and import failures share one banner; the newest one is shown, whatever its
    // kind.
    Harness h;
    LibraryWindowInputs in = fixtureInputs("20250307-100000-00000003");
    h.view->apply(in);
    FailureNoticeBanner* notice = h.view->failureBanner();
    EXPECT_FALSE(notice->isVisibleTo(h.view.get()));
    // The pane's reveal targets the selected recording, and the fake keeps its failure callback.
    h.view->paneActions().reveal();
    ASSERT_EQ(h.actions.calls.back(), "reveal:20250307-100000-00000003");
    ASSERT_TRUE(h.actions.revealFailed);
    const std::string folder = "/home/user/.local/share/Kestovy/Recordings/20250307-100000-00000003";
    // Calls the kept callback the way the model would, with the folder and the model's own
    // message.
    h.actions.revealFailed(RevealFailure{folder, "No file manager could open " + folder});
    ASSERT_TRUE(notice->isVisibleTo(h.view.get()));
    // The failure goes to the banner only; no message box is opened.
    EXPECT_TRUE(h.view->findChildren<QMessageBox*>().isEmpty()) << "no dialog";
    EXPECT_EQ(notice->titleLabel()->text().toStdString(), "フォルダを表示できません");
    EXPECT_EQ(notice->messageLabel()->text().toStdString(),
              "ファイルマネージャーで開けませんでした。\n録音のフォルダ:\n" + folder);
    // The message is selectable by mouse and keyboard, so the folder path can be copied.
    EXPECT_TRUE(notice->messageLabel()->textInteractionFlags().testFlags(Qt::TextSelectableByMouse |
                                                                         Qt::TextSelectableByKeyboard));
    // The banner sits above the sidebar, at the top of the window.
    EXPECT_LT(notice->mapTo(h.view.get(), QPoint()).y(), h.view->sidebar()->y());
    test::expectSnapshot(*h.view, "library-reveal-failure");

    // The latest failure is the one told, whichever kind; an import starting (no
    // failure in the model) takes away only an import's.
    in.importFailure = AudioImportFailure{1, "「a.mp3」は読み込めない形式です。"};
    // A new import failure in the inputs replaces the reveal failure's title.
    h.view->apply(in);
    EXPECT_EQ(notice->titleLabel()->text().toStdString(), "音声を読み込めませんでした");
    // With no folder, the banner shows only the model's message, without the Japanese folder text.
    h.actions.revealFailed(RevealFailure{std::nullopt, "Invalid session identifier"});
    EXPECT_EQ(notice->titleLabel()->text().toStdString(), "フォルダを表示できません");
    EXPECT_EQ(notice->messageLabel()->text().toStdString(), "Invalid session identifier");
    // The window remembers the import failure it last showed; applying the same one again does not
    // replace the newer reveal failure.
    h.view->apply(in);  // the same import failure is not told again
    EXPECT_EQ(notice->messageLabel()->text().toStdString(), "Invalid session identifier");
    in.importFailure.reset();
    // Clearing the import failure takes away only an import's banner, so the reveal failure stays.
    h.view->apply(in);
    EXPECT_TRUE(notice->isVisibleTo(h.view.get()));
    // After the close button, reapplying the same inputs does not bring the banner back.
    notice->closeButton()->click();
    EXPECT_FALSE(notice->isVisibleTo(h.view.get()));
    h.view->apply(in);
    EXPECT_FALSE(notice->isVisibleTo(h.view.get()));

    // A folder too long for one line wraps inside the window's width.
    h.actions.revealFailed(RevealFailure{"/home/user/" + std::string(400, 'x'), "No file manager"});
    // A 400-character folder must wrap; the minimum size hint must not grow past the window's
    // minimum width.
    EXPECT_LE(h.view->minimumSizeHint().width(), h.view->minimumWidth());

    // The view is destroyed before the failure arrives; the test only requires that the late call
    // returns.
    h.view->paneActions().reveal();
    auto late = h.actions.revealFailed;
    h.view.reset();
    late(RevealFailure{folder, "No file manager could open " + folder});
}

TEST(LibraryWindow, DeleteConfirmsTheSessionNotedWhenItOpened) {
    Harness h;
    h.view->apply(fixtureInputs("20250307-100000-00000003"));
    // The confirmation notes the selected session when it opens.
    h.view->paneActions().remove();
    QMessageBox* dialog = h.view->deleteConfirmation();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), QStringLiteral("録音を削除しますか？"));
    // Sized to its texts: the title and the message each on one line, the box wide
    // enough for its window title.
    QApplication::processEvents();
    // These are the object names Qt gives to a QMessageBox's text label and informative label.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* label = dialog->findChild<QLabel*>(QLatin1String(name));
        ASSERT_NE(label, nullptr) << name;
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << name;
        // Equal heights at the actual width and at 10000 pixels mean the text did not wrap.
        EXPECT_EQ(label->heightForWidth(label->width()), label->heightForWidth(10000)) << name << ": one line";
    }
    // The box is at least 100 pixels wider than its window title's text.
    EXPECT_GE(dialog->width(), dialog->fontMetrics().horizontalAdvance(dialog->windowTitle()) + 100);
    EXPECT_TRUE(dialog->grab().save(QString::fromStdString(test::snapshotPath("library-delete-confirmation"))));
    // The selection moves while the box is open; the deletion must still target the session noted
    // when it opened.
    h.view->apply(fixtureInputs("20250309-090000-00000001"));  // the selection moves meanwhile
    QPushButton* remove = nullptr;
    for (QAbstractButton* button : dialog->buttons()) {
        if (button->text() == QStringLiteral("削除")) remove = qobject_cast<QPushButton*>(button);
    }
    ASSERT_NE(remove, nullptr);
    remove->click();
    EXPECT_EQ(h.actions.calls, (std::vector<std::string>{"delete:20250307-100000-00000003"}));
    // Confirming clears the pending session, so a later box starts fresh.
    EXPECT_EQ(h.view->pendingDeleteSessionID(), std::nullopt);

    // Cancel sends nothing, so the call count stays at the one deletion, and the box is released.
    h.view->paneActions().remove();
    ASSERT_NE(h.view->deleteConfirmation(), nullptr);
    for (QAbstractButton* button : h.view->deleteConfirmation()->buttons()) {
        if (button->text() == QStringLiteral("キャンセル")) {
            button->click();
            break;
        }
    }
    EXPECT_EQ(h.actions.calls.size(), 1U);
    EXPECT_EQ(h.view->deleteConfirmation(), nullptr);

    // Without a selection the pane's actions do nothing and open nothing.
    h.view->apply(fixtureInputs());
    // With no selection, remove, transcribe and export neither call the actions nor ask the runner
    // for a panel.
    h.view->paneActions().remove();
    h.view->paneActions().transcribe();
    h.view->paneActions().exportChannel(RecordingArtifactChannel::mic);
    EXPECT_EQ(h.view->deleteConfirmation(), nullptr);
    EXPECT_EQ(h.actions.calls.size(), 1U);
    EXPECT_TRUE(h.runner.requests.empty());
    // The pane is given default detail inputs.
    EXPECT_EQ(h.paneInputs.back(), LibraryDetailInputs{});
}

// The pane shows only what the list shows: a filter that hides the selection leaves
// the pane empty, with nothing to act on, until the selection shows again.
TEST(LibraryWindow, FilterHidingTheSelectionEmptiesThePaneAndKeysSelectRows) {
    // The selected recording is the failed one, which the transcribed filter hides.
    Harness h;
    h.view->apply(fixtureInputs("20250305-100000-00000005"));
    ASSERT_TRUE(h.paneInputs.back().recording);
    // Segment 2 is the transcribed filter; the hidden row's rowOf becomes -1.
    h.view->sidebar()->filterControl()->segment(2)->click();  // 文字起こし: the failed one is hidden
    EXPECT_EQ(h.view->filter(), RecordingLibraryFilter::transcribed);
    EXPECT_EQ(h.list()->listModel()->rowOf("20250305-100000-00000005"), -1);
    // The pane loses its recording although the inputs still select it, so its actions do nothing.
    EXPECT_FALSE(h.paneInputs.back().recording.has_value());
    const auto callsBefore = h.actions.calls.size();
    h.view->paneActions().remove();
    h.view->paneActions().transcribe();
    EXPECT_EQ(h.view->deleteConfirmation(), nullptr);
    EXPECT_EQ(h.actions.calls.size(), callsBefore);

    // Down from a hidden selection starts at the first row; headings are skipped.
    h.list()->setFocus();
    // Down from a hidden selection asks for the first recording, skipping the heading at row 0.
    QTest::keyClick(h.list(), Qt::Key_Down);
    EXPECT_EQ(h.actions.calls.back(), "select:20250309-090000-00000001");
    // Keys only ask the actions; applying the model's answer is what moves the selection the next
    // Down starts from.
    h.view->apply(fixtureInputs("20250309-090000-00000001"));
    QTest::keyClick(h.list(), Qt::Key_Down);
    EXPECT_EQ(h.actions.calls.back(), "select:20250308-140000-00000002");
    h.view->apply(fixtureInputs("20250308-140000-00000002"));
    QTest::keyClick(h.list(), Qt::Key_Up);
    EXPECT_EQ(h.actions.calls.back(), "select:20250309-090000-00000001");

    // A click on a row selects it, the selected one included.
    const QRect rowRect = h.list()->visualRect(h.list()->listModel()->index(1));
    // A click on the row that is already selected still sends a select.
    QTest::mouseClick(h.list()->viewport(), Qt::LeftButton, {}, rowRect.center());
    EXPECT_EQ(h.actions.calls.back(), "select:20250309-090000-00000001");

    // The list never scrolls by itself: not for a new selection, a status or a filter.
    h.view->show();
    // Lets the layout settle so the scroll bar has its real range before values are set.
    QApplication::processEvents();
    h.list()->verticalScrollBar()->setValue(0);
    auto in = fixtureInputs("20250304-100000-00000006");
    // Segment 0 brings back every recording; neither this nor the new selection may scroll the
    // list.
    h.view->sidebar()->filterControl()->segment(0)->click();
    h.view->apply(in);
    QApplication::processEvents();
    EXPECT_EQ(h.list()->verticalScrollBar()->value(), 0);
    h.list()->verticalScrollBar()->setValue(40);
    // Prints the maximum if the list is too short to scroll to 40.
    ASSERT_EQ(h.list()->verticalScrollBar()->value(), 40) << h.list()->verticalScrollBar()->maximum();
    h.view->apply(fixtureInputs("20250302-100000-00000008"));
    QApplication::processEvents();
    EXPECT_EQ(h.list()->verticalScrollBar()->value(), 40);
    // A row that gains an operation grows by its third line; the list stays put.
    auto running = fixtureInputs("20250302-100000-00000008");
    // A copied map behind a new pointer, with one added transcribing status on the first
    // recording.
    auto statuses = std::make_shared<std::map<std::string, RecordingOperationStatus>>(*running.operationStatuses);
    const int before = h.list()->visualRect(h.list()->listModel()->index(1)).height();
    (*statuses)["20250309-090000-00000001"] = {"20250309-090000-00000001", RecordingOperationKind::transcribing,
                                               "文字起こししています", 0.5, "5/6", fixture::UILibrary::newestCreatedAt};
    running.operationStatuses = statuses;
    h.view->apply(running);
    QApplication::processEvents();
    // The first recording's row gains a line and grows taller, while the scroll value stays at 40.
    EXPECT_GT(h.list()->visualRect(h.list()->listModel()->index(1)).height(), before);
    EXPECT_EQ(h.list()->verticalScrollBar()->value(), 40);
}

// Home and End select the first and the last recording and bring it into view, the
// first day's heading included, wherever the list was scrolled.
TEST(LibraryWindow, HomeAndEndSelectTheFirstAndLastRowsAndBringThemIntoView) {
    // Selecting a middle recording first gives Home and End somewhere to move from.
    Harness h;
    h.view->apply(fixtureInputs("20250305-100000-00000005"));
    QApplication::processEvents();
    QScrollBar* scroll = h.list()->verticalScrollBar();
    // The list must scroll well beyond one row for the scroll checks to mean anything.
    ASSERT_GT(scroll->maximum(), 80);
    LibraryListModel* model = h.list()->listModel();
    // The last row's session, read from the model, since it depends on the fixture.
    const auto lastID = *model->sessionID(model->rowCount() - 1);
    h.list()->setFocus();

    // Scrolls halfway so that Home has to scroll back up.
    scroll->setValue(scroll->maximum() / 2);
    QTest::keyClick(h.list(), Qt::Key_Home);
    ASSERT_FALSE(h.actions.calls.empty());
    EXPECT_EQ(h.actions.calls.back(), "select:20250309-090000-00000001");
    // Home scrolls to 0, not just to the first recording, so the first day's heading shows too.
    EXPECT_EQ(scroll->value(), 0);

    QTest::keyClick(h.list(), Qt::Key_End);
    EXPECT_EQ(h.actions.calls.back(), "select:" + lastID);
    EXPECT_EQ(scroll->value(), scroll->maximum());
    // End scrolls to the maximum, with the last row fully inside the viewport.
    EXPECT_TRUE(h.list()->viewport()->rect().contains(h.list()->visualRect(model->index(model->rowCount() - 1))));
}

TEST(LibraryWindow, ChangesOutsideTheListLeaveItsRowsAndEveryChangeOfThemShows) {
    Harness h;
    const LibraryWindowInputs first = fixtureInputs("20250309-090000-00000001");
    h.view->apply(first);
    LibraryListModel* model = h.list()->listModel();
    // Counts resets and data changes from the row model, to show whether an apply touched the
    // rows.
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);

    // The same list with another command bar and detail (the model's usual change): the
    // pane hears of it, the rows are neither regrouped nor redrawn.
    LibraryWindowInputs detailOnly = first;
    // Command bar and detail change; the list pointer stays the same.
    detailOnly.commandBar.isImportingAudio = true;
    detailOnly.detail.canTranscribe = !first.detail.canTranscribe;
    // Equal statuses behind a new pointer still cause neither a reset nor a dataChanged.
    detailOnly.operationStatuses =
        std::make_shared<const std::map<std::string, RecordingOperationStatus>>(*first.operationStatuses);
    h.view->apply(detailOnly);
    EXPECT_EQ(h.paneInputs.back().canTranscribe, detailOnly.detail.canTranscribe);
    EXPECT_EQ(resets.count() + changes.count(), 0);

    // Each change of what the rows show, over the same shared list, reaches them.
    LibraryWindowInputs selected = first;
    // Same shared list, new selection: the row states follow the selection.
    selected.selectedSessionID = "20250308-140000-00000002";
    h.view->apply(selected);
    EXPECT_TRUE(model->rowState(model->rowOf("20250308-140000-00000002")).isSelected);
    EXPECT_FALSE(model->rowState(model->rowOf("20250309-090000-00000001")).isSelected);

    LibraryWindowInputs idle = selected;
    // An empty status map takes the operation off the second recording's row.
    idle.operationStatuses = std::make_shared<const std::map<std::string, RecordingOperationStatus>>();
    h.view->apply(idle);
    EXPECT_FALSE(model->hasOperation(model->rowOf("20250308-140000-00000002")));

    LibraryWindowInputs unreadable = idle;
    // Three diagnostics plus the one recording that needs checking makes the pill read 4.
    unreadable.diagnosticsCount = 3;
    h.view->apply(unreadable);
    EXPECT_EQ(h.view->sidebar()->metricPill(2)->accessibleName(), QStringLiteral("要確認 4"));

    // A day later the same inputs head the newest day 昨日.
    ASSERT_EQ(h.view->groupedRecordings().front().title, "今日");
    // Same inputs a day later: the virtual clock alone regroups the newest day under 昨日.
    h.clock.advance(std::chrono::hours(24));
    h.view->apply(unreadable);
    EXPECT_EQ(h.view->groupedRecordings().front().title, "昨日");
}

TEST(LibraryWindow, CommandBarButtonsReachTheirActionsAndARefusedSourceReadsBack) {
    // Counts how often the dictionary sheet factory runs.
    int sheets = 0;
    Harness h;
    // A second view with its own hooks shares the harness's actions, panels and clock; it sets no
    // locale or zone.
    KestovyRecordingLibraryWindowView::Hooks hooks;
    hooks.makeDictionarySheet = [&](QWidget* parent) {
        ++sheets;
        return new QDialog(parent);
    };
    KestovyRecordingLibraryWindowView view(h.actions, h.panels, h.clock, hooks);
    view.apply(fixtureInputs());
    // Segment 2 asks for system audio; the view is not given new inputs.
    view.commandBar()->sourcePicker()->segment(2)->click();
    EXPECT_EQ(h.actions.calls.back(), "source:systemAudio");
    // The picker shows the model's source, segment 0, rather than the clicked one, until inputs
    // say otherwise.
    EXPECT_EQ(view.commandBar()->sourcePicker()->selectedIndex(), 0);  // the model kept the microphone

    view.commandBar()->refreshButton()->click();
    EXPECT_EQ(h.actions.calls.back(), "reload");
    view.commandBar()->recordButton()->click();
    EXPECT_EQ(h.actions.calls.back(), "start");
    // One scripted answer for the import panel; the presenter hands it to the target with the
    // microphone channel.
    h.runner.answers = {std::filesystem::path("/in/a.wav")};
    view.commandBar()->importButton()->click();
    EXPECT_EQ(h.target.calls.back(), "import:/in/a.wav:mic");

    view.commandBar()->dictionaryButton()->click();
    // A second click while the sheet is open builds no new sheet.
    view.commandBar()->dictionaryButton()->click();  // one sheet at a time
    EXPECT_EQ(sheets, 1);
    ASSERT_TRUE(view.isDictionaryPresented());
    // Rejecting the sheet ends the presented state.
    view.dictionarySheet()->reject();
    EXPECT_FALSE(view.isDictionaryPresented());
}

TEST(LibraryWindow, DiarizingDecidesBetweenAtOnceAndTheSheetForTheNotedSession) {
    Harness h;
    // Microphone only, installed, plenty of memory: at once, no sheet.
    h.view->apply(fixtureInputs("20250307-100000-00000003"));
    // Microphone only, model installed and memory not low: diarizes at once with ":all" and opens
    // no sheet.
    h.view->paneActions().diarize();
    EXPECT_EQ(h.actions.calls.back(), "diarize:20250307-100000-00000003:all");
    EXPECT_EQ(h.view->diarizationIntroSheet(), nullptr);

    // Both tracks: the sheet with the option; confirming after the selection moved
    // diarizes the recording it was opened for.
    h.view->apply(fixtureInputs("20250309-090000-00000001"));
    // With both tracks, the options sheet opens and notes the session it was opened for.
    h.view->paneActions().diarize();
    ASSERT_NE(h.view->diarizationIntroSheet(), nullptr);
    EXPECT_EQ(h.view->diarizationIntroItem(),
              (DiarizationIntroItem{"20250309-090000-00000001", DiarizationIntroMode::options, true}));
    // Moving the selection before confirming must not change the target; confirming sends the
    // noted session with ":self".
    h.view->apply(fixtureInputs("20250307-100000-00000003"));
    h.view->diarizationIntroSheet()->confirmButton()->click();
    EXPECT_EQ(h.actions.calls.back(), "diarize:20250309-090000-00000001:self");
    EXPECT_EQ(h.view->diarizationIntroItem(), std::nullopt);

    // Not installed: the download sheet; cancel runs nothing.
    h.actions.modelState = ModelAssetNotInstalled{};
    // Not installed: the download sheet opens, and cancelling it sends nothing and clears the
    // item.
    const std::size_t before = h.actions.calls.size();
    h.view->paneActions().diarize();
    ASSERT_NE(h.view->diarizationIntroSheet(), nullptr);
    EXPECT_EQ(h.view->diarizationIntroItem()->mode, DiarizationIntroMode::download);
    h.view->diarizationIntroSheet()->cancelButton()->click();
    EXPECT_EQ(h.actions.calls.size(), before);
    EXPECT_EQ(h.view->diarizationIntroItem(), std::nullopt);

    // A selection change while the model's state is asked does not change the target.
    h.actions.modelState = ModelAssetInstalled{};
    // Installed but low memory, with the answer held so that the selection can move before the
    // state arrives.
    h.actions.lowMemory = true;
    h.actions.holdStateAnswer = true;
    h.view->paneActions().diarize();
    h.view->apply(fixtureInputs("20250309-090000-00000001"));
    // The late answer opens the options sheet for the session noted when diarize() was called,
    // with the flag false.
    h.actions.heldStateAnswer(ModelAssetInstalled{});
    EXPECT_EQ(h.view->diarizationIntroItem(),
              (DiarizationIntroItem{"20250307-100000-00000003", DiarizationIntroMode::options, false}));
}

TEST(LibraryWindow, FilePanelsConfigureHandOverAndKeepNamesHonest) {
    ScriptedPanels runner;
    PanelTarget target;
    // A presenter on its own, without a window, to check its requests and hand-offs directly.
    RecordingFilePanelPresenter panels(runner, &target);

    runner.answers = {std::filesystem::path("/in/call.wav")};
    panels.presentImportAudio();
    // The import panel's title and prompt text.
    EXPECT_EQ(runner.requests.back().title, "音声を読み込む");
    EXPECT_EQ(runner.requests.back().prompt, "読み込む");
    EXPECT_EQ(target.calls.back(), "import:/in/call.wav:mic");

    // A bare name gets the first allowed extension; another extension is refused and
    // the panel asked again with the name typed.
    runner.answers = {std::filesystem::path("/out/take"), std::filesystem::path("/out/take.mp3"),
                      std::filesystem::path("/out/take.WAV")};
    // Speaker export suggests "s1-speaker.m4a"; the bare "/out/take" gets the first allowed
    // extension and becomes "/out/take.m4a".
    panels.presentExport("s1", RecordingArtifactChannel::speaker);
    EXPECT_EQ(runner.requests.back().suggestedName, "s1-speaker.m4a");
    EXPECT_EQ(target.calls.back(), "export:s1:speaker:/out/take.m4a");
    // Microphone export: "/out/take.mp3" is refused once and the panel asks again with "take.mp3"
    // typed; "/out/take.WAV" is then accepted as typed.
    panels.presentExport("s1", RecordingArtifactChannel::mic);
    EXPECT_EQ(runner.refusals.size(), 1U);
    EXPECT_EQ(runner.requests.back().suggestedName, "take.mp3");
    EXPECT_EQ(target.calls.back(), "export:s1:mic:/out/take.WAV");

    // A nullopt answer is a cancelled panel, so the target gets nothing.
    runner.answers = {std::nullopt};
    const std::size_t before = target.calls.size();
    panels.presentExportProofreading("s1", ProofreadingExportFormat::json);
    EXPECT_EQ(runner.requests.back().title, "AI校正を書き出す");
    EXPECT_EQ(runner.requests.back().suggestedName, "s1-proofread.json");
    EXPECT_EQ(target.calls.size(), before);  // cancelled: nothing

    // One row per channel: the suggested name and the allowed extensions, in order.
    struct Case {
        RecordingArtifactChannel channel;
        const char* name;
        std::vector<std::string> extensions;
    };
    const Case cases[] = {
        {RecordingArtifactChannel::transcriptSpeakers, "s-transcript-speakers.txt", {"txt"}},
        {RecordingArtifactChannel::playbackMix, "s-playback-mix.m4a", {"m4a"}},
        {RecordingArtifactChannel::micClean, "s-mic-clean.m4a", {"m4a", "wav"}},
    };
    for (const Case& c : cases) {
        // Builds the request without presenting it, so the names and types are checked directly.
        const FilePanelRequest request = exportPanelRequest("s", c.channel);
        EXPECT_EQ(request.suggestedName, c.name);
        std::vector<std::string> extensions;
        for (const auto& type : request.types) extensions.push_back(type.suffix);
        EXPECT_EQ(extensions, c.extensions) << c.name;
        // The default suffix is always the first allowed extension, the one a bare name receives.
        EXPECT_EQ(request.defaultSuffix, c.extensions.front());
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
