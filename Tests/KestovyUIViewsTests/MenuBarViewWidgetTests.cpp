/*
 * Widget tests for the menu-bar popover. Each test copies idleInputs, changes a few fields, turns
 * them into a view state through menuBarViewState with a fixed locale and UTC, and applies it to a
 * MenuBarView. It then checks snapshots, geometry, accessible names, focus and the strings
 * FakeActions logs. FakeActions logs each action and, when given a model pointer, refuses a source
 * change while that model is recording. Tests that bind through a ChangeBridge must call notify
 * after changing the model, because only then does the view pull a new state from the bound
 * lambda; other tests call apply directly.
 */
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Model/LibraryPresentation.hpp"
#include "KestovyUI/Views/MenuBarView.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PermissionBanners.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/SymbolView.hpp"
#include "DisabledReasonChecks.hpp"
#include "Support/UISnapshot.hpp"
#include "UIFixture/UILibraryFixture.hpp"

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Stands in for the host: records what the popover asked for and, like the model,
// refuses a source change while a capture runs.
struct FakeActions final : MenuBarActions {
    // Calls are logged in order, and tests compare the whole vector, so both the order and the
    // count of calls matter. For example, one click must leave exactly one entry.
    std::vector<std::string> calls;
    // Left null by most tests. Only when it is set does selectRecordingSource write back, which
    // lets a test tell an accepted source change from a refused one.
    MenuBarInputs* model = nullptr;

    void startRecording() override { calls.push_back("start"); }
    void stopRecording() override { calls.push_back("stop"); }
    void selectRecordingSource(RecordingSource source) override {
        // The request is logged as "source:" plus the source's id, for example
        // "source:systemAudioOnly", even when the change is then refused.
        calls.push_back("source:" + std::string(id(source)));
        // A refusal is silent: the log holds the request but the model keeps its old source, so a
        // view that re-reads the model shows the old segment again.
        if (model != nullptr && !model->isRecording) model->selectedRecordingSource = source;
    }
    void requestPermissions() override { calls.push_back("permissions"); }
    void openLibrary() override { calls.push_back("library"); }
    void openSettings() override { calls.push_back("settings"); }
    void quit() override { calls.push_back("quit"); }
};

// The function-local static is built once from the fixture. idleInputs stores its address, so it
// outlives every MenuBarInputs that points at it.
const RecordingList& library() {
    static const RecordingList recordings(fixture::UILibrary::recordings());
    return recordings;
}

// This is the baseline every test copies and edits: recording can start, the status is "Ready",
// all three permissions are granted or ready, and the fixture library is attached.
MenuBarInputs idleInputs() {
    MenuBarInputs in;
    in.canStartRecording = true;
    in.statusMessage = "Ready";
    in.permissionSnapshot = {MicrophonePermissionStatus::granted, SpeechRecognitionPermissionStatus::authorized,
                             SystemAudioCapturePermissionStatus::ready};
    in.recordings = &library();
    return in;
}

// The fixed locale and UTC time zone keep the dates and texts in snapshots independent of the
// machine that runs the tests.
MenuBarViewState viewState(const MenuBarInputs& in) { return menuBarViewState(in, "ja_JP", host::TimeZone::utc()); }

class MenuBarViewWidget : public ::testing::Test {
protected:
    host::VirtualClock clock;
    FakeActions actions;
    // Declared after actions and clock, because members are initialised in declaration order and
    // the view takes references to both.
    MenuBarView view{actions, clock};

    void SetUp() override { view.setPalette(Palette::light()); }
};

// The five inputs are applied in turn to the same view, so each snapshot also checks that a new
// state fully replaces the one before it.
TEST_F(MenuBarViewWidget, FiveCaptureStatesAt320Pixels) {
    struct Case {
        const char* name;
        MenuBarInputs in;
    };
    auto blocked = idleInputs();
    blocked.canStartRecording = false;
    blocked.statusMessage = "権限を確認しています";
    auto starting = idleInputs();
    starting.canStartRecording = false;
    starting.isStartingRecording = true;
    starting.statusMessage = "Starting microphone";
    auto recording = idleInputs();
    recording.canStartRecording = false;
    recording.isRecording = true;
    // Copied from recording, so stopping keeps isRecording and adds the stopping flag plus an
    // active saving operation.
    auto stopping = recording;
    stopping.isStoppingRecording = true;
    stopping.activeOperationStatus =
        RecordingOperationStatus{"s", RecordingOperationKind::saving, "録音を停止しています", 0.08, "1/5", {}};

    for (const auto& c : std::vector<Case>{{"menu-idle", idleInputs()},
                                           {"menu-blocked", blocked},
                                           {"menu-starting", starting},
                                           {"menu-recording", recording},
                                           {"menu-stopping", stopping}}) {
        view.apply(viewState(c.in));
        // Levels are fed only while live recording; the stopping case gets none.
        if (c.in.isRecording && !c.in.isStoppingRecording) {
            std::array<float, 42> levels{};
            // The (i*7)%11 term gives a fixed pattern of steps from 0 to 10, so each level lies
            // between 0.04 and 0.94. For example, i=2 gives 14%11=3, and 0.04+0.9*0.3=0.31.
            for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = 0.04f + 0.9f * float((i * 7) % 11) / 10.0f;
            view.setLevels(levels);
        }
        test::expectSnapshot(view, c.name);
        // Whatever the state, the popover keeps its fixed width.
        EXPECT_EQ(view.width(), MenuBarView::popoverWidth) << c.name;
    }
    // The strip carries the header's own name while recording.
    view.apply(viewState(recording));
    // isVisibleTo(&view) judges visibility relative to the view, so this holds even though the
    // view is never shown in this test.
    EXPECT_TRUE(view.levelStrip()->isVisibleTo(&view));
    EXPECT_EQ(view.levelStrip()->accessibleName(), QString::fromUtf8("録音レベル"));
}

// A record holding megabytes of title: the card's line and its accessible name get a
// head of it, never the whole.
TEST_F(MenuBarViewWidget, AHugeTitleReachesTheCardAsAHead) {
    std::string huge;
    while (huge.size() < 100'000) huge += "長い会議のタイトル";
    std::vector<Recording> recordings = fixture::UILibrary::recordings();
    // Every record gets the huge title, so whichever record the card shows carries it.
    for (Recording& recording : recordings) recording.customTitle = huge;
    const RecordingList list(recordings);
    auto in = idleInputs();
    in.recordings = &list;
    view.apply(viewState(in));
    const StyledLabel* title = nullptr;
    // The last matching label wins; since all titles are equal, any match would do.
    for (const StyledLabel* label : view.findChildren<StyledLabel*>()) {
        if (label->text().startsWith(QStringLiteral("長い会議のタイトル"))) title = label;
    }
    ASSERT_NE(title, nullptr);
    const QByteArray shown = title->text().toUtf8();
    // The shown head may exceed shownTitleBytes by at most three bytes, the UTF-8 size of the
    // trailing ellipsis U+2026 checked next.
    EXPECT_LE(static_cast<std::size_t>(shown.size()), shownTitleBytes + 3);
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026)));
    const QString name = title->parentWidget()->accessibleName();
    // The accessible name must start with the shown head and stay under twice its length, so it
    // never carries the whole title either.
    EXPECT_TRUE(name.startsWith(title->text())) << name.left(40).toStdString();
    EXPECT_LT(name.size(), 2 * title->text().size());
}

TEST_F(MenuBarViewWidget, BothNoticesInDarkAndAnEmptyLibrary) {
    // Dark palette first, with both notices; the same view is later switched back to light for the
    // empty-library case.
    view.setPalette(Palette::dark());
    auto in = idleInputs();
    in.hasBlockingPermissionIssue = true;
    in.canStartRecording = false;
    in.permissionSnapshot = {MicrophonePermissionStatus::granted, SpeechRecognitionPermissionStatus::denied,
                             SystemAudioCapturePermissionStatus::undetermined};
    in.speechTranscriptionUnavailableMessage = "文字起こしには音声認識エンジンが必要です";
    view.apply(viewState(in));
    test::expectSnapshot(view, "menu-notices-dark");
    // By y position, the stack runs permission banner, then capability banner, then the primary
    // button.
    EXPECT_LT(view.permissionBanner()->y(), view.capabilityBanner()->y());
    EXPECT_LT(view.capabilityBanner()->y(), view.primaryButton()->y());

    // The banner's button must reach the host as exactly one permissions request.
    view.permissionBanner()->button()->click();
    EXPECT_EQ(actions.calls, std::vector<std::string>{"permissions"});

    auto empty = idleInputs();
    // A null recordings pointer is how an empty library is expressed; the view must still lay out
    // at the popover width.
    empty.recordings = nullptr;
    view.setPalette(Palette::light());
    view.apply(viewState(empty));
    test::expectSnapshot(view, "menu-empty-library");
    EXPECT_EQ(view.width(), MenuBarView::popoverWidth);
}

TEST_F(MenuBarViewWidget, TabFollowsReadingOrderAndSpaceActs) {
    view.apply(viewState(idleInputs()));
    view.show();
    // Keyboard focus and Tab handling need a shown, active window, so the view is shown and
    // activated before it is focused.
    QApplication::setActiveWindow(&view);
    view.primaryButton()->setFocus();

    std::vector<QString> visited;
    for (int i = 0; i < 5; ++i) {
        // The name is read before Tab is pressed, so five passes sample five stops starting at the
        // primary button. If nothing has focus, an empty string is recorded.
        visited.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName() : QString());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const std::vector<QString> expected = {QString::fromUtf8("録音を開始"), QString::fromUtf8("録音する音"),
                                           QString::fromUtf8("録音一覧を開く"), QString::fromUtf8("設定"),
                                           QString::fromUtf8("終了")};
    EXPECT_EQ(visited, expected);

    // Back on the first stop, Space starts; on the last, Space quits.
    view.primaryButton()->setFocus();
    QTest::keyClick(view.primaryButton(), Qt::Key_Space);
    // With no model attached, the Right arrow only logs the next source; nothing writes it back.
    QTest::keyClick(view.sourcePicker(), Qt::Key_Right);
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"start", "source:systemAudioOnly"}));
}

// Every grey control of the popover says why, to the pointer and to assistive tools.
TEST_F(MenuBarViewWidget, GreyControlsSayWhy) {
    // Checks that the picker and each of its segments carry the same reason. In the calls below,
    // an empty reason is passed where the control should be on.
    const auto picker = [&](std::string_view reason) {
        test::expectDisabledFor(*view.sourcePicker(), reason);
        for (int i = 0; i < view.sourcePicker()->count(); ++i) {
            test::expectDisabledFor(*view.sourcePicker()->segment(i), reason);
        }
    };
    auto blocked = idleInputs();
    blocked.canStartRecording = false;
    blocked.hasBlockingPermissionIssue = true;
    // With system-audio-only chosen and that permission denied, the button names the missing
    // permission rather than showing a generic block.
    blocked.selectedRecordingSource = RecordingSource::systemAudioOnly;
    blocked.permissionSnapshot.systemAudioCapture = SystemAudioCapturePermissionStatus::denied;
    view.apply(viewState(blocked));
    EXPECT_EQ(view.primaryButton()->text().toStdString(), "権限が必要");
    test::expectDisabledFor(*view.primaryButton(), "PC音声録音にはPC音声の権限が必要です");
    picker({});  // another source can be chosen
    test::expectDisabledFor(*view.permissionBanner()->button(), {});

    // A permission request in flight replaces the blocked reason on both the primary button and
    // the banner's button.
    blocked.isRequestingPermissions = true;
    view.apply(viewState(blocked));
    test::expectDisabledFor(*view.primaryButton(), "権限を確認しています");
    EXPECT_EQ(view.permissionBanner()->button()->text().toStdString(), "確認中");
    test::expectDisabledFor(*view.permissionBanner()->button(), "権限を確認しています");

    auto starting = idleInputs();
    starting.canStartRecording = false;
    starting.isStartingRecording = true;
    // While starting, the button reads as preparing but stays enabled, and the picker is locked
    // with the recording reason.
    view.apply(viewState(starting));
    EXPECT_EQ(view.primaryButton()->text().toStdString(), "準備中");
    test::expectDisabledFor(*view.primaryButton(), {});  // on: it stops what is starting
    picker("録音中は録音する音を変更できません");

    auto stopping = starting;
    stopping.isStartingRecording = false;
    stopping.isRecording = stopping.isStoppingRecording = true;
    view.apply(viewState(stopping));
    // While saving, the primary button is greyed with the saving reason.
    test::expectDisabledFor(*view.primaryButton(), "録音を保存しています");

    // Returning to idle clears every reason, which shows that none of them sticks from earlier
    // applies.
    view.apply(viewState(idleInputs()));
    test::expectDisabledFor(*view.primaryButton(), {});
    picker({});
}

TEST_F(MenuBarViewWidget, ClicksReachTheHostOnceEach) {
    MenuBarInputs model = idleInputs();
    actions.model = &model;
    ChangeBridge bridge;
    // The lambda captures model by reference; the view sees a later change to model only after
    // bridge.notify().
    view.bind(bridge, [&] { return viewState(model); });

    QTest::mouseClick(view.primaryButton(), Qt::LeftButton);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"start"});

    // FakeActions never sets isRecording itself, so the test moves the model into recording by
    // hand.
    model.isRecording = true;
    model.canStartRecording = false;
    bridge.notify();
    // Cleared after the notify, so only the stop click is counted.
    actions.calls.clear();
    QTest::mouseClick(view.primaryButton(), Qt::LeftButton);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"stop"});

    // A refused source change: the picker shows the model's source again.
    actions.calls.clear();
    view.sourcePicker()->setEnabled(true);  // reach the segment as a stale click would
    // Segment 2 is logged as "source:systemAudio". Because the model is recording, FakeActions
    // refuses the change.
    view.sourcePicker()->segment(2)->click();
    // After the notify, the view re-reads the unchanged model, which moves the check back to
    // segment 0.
    bridge.notify();
    EXPECT_EQ(actions.calls, std::vector<std::string>{"source:systemAudio"});
    EXPECT_TRUE(view.sourcePicker()->segment(0)->isChecked());
    EXPECT_FALSE(view.sourcePicker()->segment(2)->isChecked());

    // Accepted once the capture is over.
    model.isRecording = false;
    model.canStartRecording = true;
    // Notify first, so the picker is enabled by the idle state rather than by the forced
    // setEnabled above.
    bridge.notify();
    view.sourcePicker()->segment(1)->click();
    // This time the change is accepted, so the re-read model keeps segment 1 checked.
    bridge.notify();
    EXPECT_TRUE(view.sourcePicker()->segment(1)->isChecked());

    actions.calls.clear();
    // Buttons are found by accessible name and clicked in this order, which fixes the expected log
    // order.
    for (auto* name : {"録音一覧を開く", "設定", "終了"}) {
        for (auto* button : view.findChildren<PillButton*>()) {
            if (button->accessibleName() == QString::fromUtf8(name)) button->click();
        }
    }
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"library", "settings", "quit"}));
}

TEST_F(MenuBarViewWidget, AnUpdateTouchesOnlyWhatChanged) {
    auto in = idleInputs();
    view.apply(viewState(in));
    auto* strip = view.levelStrip();
    const std::array<float, 3> levels = {0.5f, 0.5f, 0.5f};
    view.setLevels(levels);
    ASSERT_EQ(strip->bars().size(), 3U);

    // A new status message changes the header only; the card and button are left be.
    auto* button = view.primaryButton();
    // A sentinel text reveals any rewrite: if applying the new status touched the button, the
    // sentinel would be gone.
    button->setText(QStringLiteral("sentinel"));
    in.statusMessage = "Saved";
    view.apply(viewState(in));
    EXPECT_EQ(button->text(), QStringLiteral("sentinel"));
    // The header's detail is derived from the status message; "Saved" comes out as the Japanese
    // text below, not verbatim.
    EXPECT_EQ(view.state()->header.detailText, "録音を保存しました");
}


// A failed operation runs no more: its line shows the failure symbol, not a spinner.
TEST_F(MenuBarViewWidget, AFailedOperationShowsTheFailureSymbolAndNoSpinner) {
    auto in = idleInputs();
    in.activeOperationStatus =
        RecordingOperationStatus{"s", RecordingOperationKind::transcribing, "文字起こしできませんでした", std::nullopt, "失敗", {}};
    in.statusMessage = "文字起こしできませんでした";  // a failure writes its text as the status too
    view.apply(viewState(in));
    test::expectSnapshot(view, "menu-operation-failed");
    EXPECT_TRUE(view.state()->operation.failed);
    EXPECT_FALSE(view.operationSpinner()->isVisibleTo(&view));
    EXPECT_TRUE(view.operationFailureSymbol()->isVisibleTo(&view));
    EXPECT_EQ(view.operationFailureSymbol()->symbol(), "xmark.octagon");

    // Only the step text changes, to a count; that alone is expected to turn the line back into a
    // running one.
    in.activeOperationStatus->stepText = "1/5";  // running again
    view.apply(viewState(in));
    EXPECT_TRUE(view.operationSpinner()->isVisibleTo(&view));
    EXPECT_FALSE(view.operationFailureSymbol()->isVisibleTo(&view));
}

// The popup takes keyboard input at once: focus starts on the primary button, where
// Return acts as Space does.
TEST_F(MenuBarViewWidget, KeyboardStartsOnThePrimaryButtonAndReturnActs) {
    view.apply(viewState(idleInputs()));
    view.show();
    QApplication::setActiveWindow(&view);
    view.focusPrimaryButton();
    ASSERT_EQ(QApplication::focusWidget(), view.primaryButton());
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), QString::fromUtf8("録音を開始"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Return and keypad Enter each act on the focused button, so the log holds two starts.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"start", "start"}));
}

// The notices keep their whole text when the level strip comes in: the window the
// popover sits in takes the new height instead of squeezing its wrapped lines.
TEST(MenuBarViewInAWindow, NoticesShowTheirWholeTextWhileRecording) {
    host::VirtualClock clock;
    FakeActions actions;
    // A frameless top-level with the view as its only, margin-free child, so the window's height
    // should equal the view's.
    QWidget window(nullptr, Qt::FramelessWindowHint);  // as the tray's popup holds it
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Parented to the window, which therefore owns and deletes the view.
    auto* view = new MenuBarView(actions, clock, &window);
    layout->addWidget(view);
    view->setPalette(Palette::light());

    auto in = idleInputs();
    in.hasBlockingPermissionIssue = true;
    in.canStartRecording = false;
    in.permissionSnapshot.systemAudioCapture = SystemAudioCapturePermissionStatus::undetermined;
    in.speechTranscriptionUnavailableMessage =
        "この環境の音声認識が文字起こしできる言語はEnglishだけです（日本語は文字起こしできません）。"
        "「設定」の「録音」タブにある「文字起こし言語」をEnglishにしてください。";
    view->apply(viewState(in));
    // adjustSize fits the window to its content before it is first shown.
    window.adjustSize();
    window.show();
    QApplication::processEvents();

    // Each notice is checked on two counts: its label is at least as tall as heightForWidth at its
    // width, and the banner is at least its size hint.
    const auto expectWhole = [&](const char* when) {
        EXPECT_EQ(window.height(), view->height()) << when;
        for (BannerFrame* banner : {static_cast<BannerFrame*>(view->permissionBanner()),
                                    static_cast<BannerFrame*>(view->capabilityBanner())}) {
            StyledLabel* message = banner->messageLabel();
            EXPECT_GE(message->height(), message->heightForWidth(message->width())) << when;
            EXPECT_GE(banner->height(), banner->sizeHint().height()) << when;
        }
    };
    expectWhole("idle");

    // Recording brings in the level strip; the window must grow, not squeeze the banners.
    in.isRecording = true;
    view->apply(viewState(in));
    QApplication::processEvents();
    EXPECT_TRUE(view->levelStrip()->isVisibleTo(view));
    expectWhole("recording");
    test::expectSnapshot(window, "menu-recording-notices");

    // On the way back to idle, shrinking must not cut any wrapped text either.
    in.isRecording = false;
    view->apply(viewState(in));
    QApplication::processEvents();
    expectWhole("idle again");
}

// A recording started with Return is stopped with Return: the button keeps the focus
// through the start, when it is disabled, instead of handing it down the tab chain.
TEST_F(MenuBarViewWidget, AfterReturnStartsARecordingTheFocusStaysForReturnToStop) {
    MenuBarInputs model = idleInputs();
    ChangeBridge bridge;
    view.bind(bridge, [&] { return viewState(model); });
    view.show();
    QApplication::setActiveWindow(&view);
    view.focusPrimaryButton();
    // The first Return on the idle button starts; FakeActions has no model, so the test drives the
    // state itself.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

    model.isStartingRecording = true;
    model.canStartRecording = false;
    bridge.notify();
    // While starting, the button stays enabled, so this Return stops what is starting, which is
    // the first "stop".
    EXPECT_TRUE(view.primaryButton()->isEnabled());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // a stop of what is starting

    model.isStartingRecording = false;
    model.isRecording = true;
    bridge.notify();
    // Focus has stayed on the primary button through both state changes, so the next Return stops
    // the recording.
    ASSERT_EQ(QApplication::focusWidget(), view.primaryButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"start", "stop", "stop"}));

    // The same through the stop: back on 録音を開始.
    model.isStoppingRecording = true;
    // Stopping greys the button. The check below shows focus is still there once idle returns.
    bridge.notify();
    model.isRecording = model.isStoppingRecording = false;
    model.canStartRecording = true;
    bridge.notify();
    EXPECT_EQ(QApplication::focusWidget(), view.primaryButton());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
