/*
 * These tests check menuBarViewState, which turns a MenuBarInputs value into what the menu bar
 * popover shows: the header, the primary button, the picker lock, the second row, banners and the
 * latest recording. Each test starts from idle() and changes a few flags before checking the
 * resulting view. The table-driven tests pair each input case with its expected fields and tag
 * every failure with the row's name. Recordings come in through a pointer to a RecordingList held
 * locally in the test.
 */
#include "KestovyUI/Model/MenuBarViewState.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Builds the baseline: starting is allowed, the status is "Ready", and all three permissions are
// granted, authorized or ready. Every other field keeps its MenuBarInputs default.
MenuBarInputs idle() {
    MenuBarInputs in;
    in.canStartRecording = true;
    in.statusMessage = "Ready";
    in.permissionSnapshot = {MicrophonePermissionStatus::granted, SpeechRecognitionPermissionStatus::authorized,
                             SystemAudioCapturePermissionStatus::ready};
    return in;
}

// Walks through idle, blocked, starting, recording and stopping, and checks that every field of
// the view moves together for each state.
TEST(MenuBarViewState, FollowsTheCaptureLifecycle) {
    struct Row {
        const char* name;
        MenuBarInputs in;
        std::string header, button, symbol;
        ColorRole fill;
        bool enabled, spinner, pickerLocked;
        MenuSecondRow second;
    };
    // Each state is built from idle with canStartRecording cleared. In the idle state that flag
    // alone decides whether the button is greyed.
    auto blocked = idle();
    blocked.canStartRecording = false;
    auto starting = idle();
    starting.canStartRecording = false;
    starting.isStartingRecording = true;
    auto recording = idle();
    recording.canStartRecording = false;
    recording.isRecording = true;
    // Stopping is copied from recording, so isRecording stays true. The stopping row therefore
    // shows that isStoppingRecording takes priority over isRecording.
    auto stopping = recording;
    stopping.isStoppingRecording = true;  // the model may still report isRecording

    const std::vector<Row> rows = {
        {"idle", idle(), "待機中", "録音を開始", "record.circle", ColorRole::recordBlue, true, false, false,
         MenuSecondRow::none},
        {"blocked", blocked, "待機中", "権限が必要", "lock", ColorRole::recordBlue, false, false, false,
         MenuSecondRow::none},
        // A press while the start runs stops what is starting.
        {"starting", starting, "準備中", "準備中", "record.circle", ColorRole::secondary, true, true, true,
         MenuSecondRow::none},
        {"recording", recording, "録音中", "録音を停止", "stop.fill", ColorRole::red, true, false, true,
         MenuSecondRow::levelStrip},
        {"stopping", stopping, "保存中", "保存中", "hourglass", ColorRole::secondary, false, true, true,
         MenuSecondRow::operation},
    };
    for (const auto& row : rows) {
        const auto view = menuBarViewState(row.in);
        EXPECT_EQ(view.header.title, row.header) << row.name;
        EXPECT_EQ(view.primaryButton.title, row.button) << row.name;
        EXPECT_EQ(view.primaryButton.symbol, row.symbol) << row.name;
        EXPECT_EQ(view.primaryButton.fill, row.fill) << row.name;
        EXPECT_EQ(view.primaryButton.isEnabled, row.enabled) << row.name;
        // Opacities follow isEnabled. An enabled button expects 1.0 fill and 0.22 shadow, and a
        // disabled one expects 0.45 and 0.0. That is why blocked and stopping both dim.
        EXPECT_DOUBLE_EQ(view.primaryButton.fillOpacity, row.enabled ? 1.0 : 0.45) << row.name;
        EXPECT_DOUBLE_EQ(view.primaryButton.shadowOpacity, row.enabled ? 0.22 : 0.0) << row.name;
        EXPECT_EQ(view.primaryButton.showsSpinner, row.spinner) << row.name;
        EXPECT_EQ(view.isPickerLocked, row.pickerLocked) << row.name;
        EXPECT_EQ(view.secondRow, row.second) << row.name;
    }
    // Recording: the button stops, never starts.
    EXPECT_EQ(menuBarViewState(recording).primaryButton.action, MenuPrimaryAction::stop);
    // Starting keeps the stop action even though its title reads 準備中, matching the table row's
    // note that a press cancels the start.
    EXPECT_EQ(menuBarViewState(starting).primaryButton.action, MenuPrimaryAction::stop);
    EXPECT_EQ(menuBarViewState(idle()).primaryButton.action, MenuPrimaryAction::start);
    EXPECT_EQ(menuBarViewState(recording).header.symbolColor, ColorRole::red);
    EXPECT_EQ(menuBarViewState(starting).header.symbol, "clock");
}

TEST(MenuBarViewState, SecondRowShowsTheOperationOrTheStandByLine) {
    auto stopping = idle();
    stopping.isStoppingRecording = true;
    auto view = menuBarViewState(stopping);
    ASSERT_EQ(view.secondRow, MenuSecondRow::operation);
    // With no activeOperationStatus, stopping shows a fixed line with no progress value.
    EXPECT_EQ(view.operation, (MenuOperationLine{"音声ファイルと波形を確定しています", std::nullopt}));
    EXPECT_EQ(view.header.detailText, "録音を保存しています");

    // The text and step text are joined by one space to give "録音を停止しています 1/5". The fraction 0.08
    // passes through as the line's progress.
    stopping.activeOperationStatus =
        RecordingOperationStatus{"s", RecordingOperationKind::saving, "録音を停止しています", 0.08, "1/5", {}};
    view = menuBarViewState(stopping);
    EXPECT_EQ(view.operation, (MenuOperationLine{"録音を停止しています 1/5", 0.08}));

    // Idle with an operation elsewhere: shown; while recording the strip wins.
    auto busy = idle();
    // With no progress and no step, the line is the text alone, with no trailing space.
    busy.activeOperationStatus = RecordingOperationStatus{"s", RecordingOperationKind::transcribing, "文字起こし中",
                                                          std::nullopt, std::nullopt, {}};
    EXPECT_EQ(menuBarViewState(busy).operation.text, "文字起こし中");
    // Once isRecording is set, the level strip replaces the operation line even though an
    // operation is still active.
    busy.isRecording = true;
    EXPECT_EQ(menuBarViewState(busy).secondRow, MenuSecondRow::levelStrip);
}

// A failure is news until later work writes its own outcome (the failure's text is the
// status message it wrote): then the line goes, with the later outcome in the header.
TEST(MenuBarViewState, AFailureLineLastsUntilLaterWorkReportsItsOutcome) {
    auto in = idle();
    // The step text "失敗" together with a status message equal to the operation's text makes this
    // line a failure, and the view marks it as failed.
    in.activeOperationStatus = RecordingOperationStatus{
        "s", RecordingOperationKind::summarizing, "文字起こしが短すぎるため要約できません", std::nullopt, "失敗", {}};
    in.statusMessage = "文字起こしが短すぎるため要約できません";
    auto view = menuBarViewState(in);
    ASSERT_EQ(view.secondRow, MenuSecondRow::operation);
    EXPECT_EQ(view.operation.text, "文字起こしが短すぎるため要約できません 失敗");
    EXPECT_TRUE(view.operation.failed);

    // A different status message counts as a later outcome. The line goes away, and the header
    // reports the export instead.
    in.statusMessage = "Exported s-mic.m4a";
    view = menuBarViewState(in);
    EXPECT_EQ(view.secondRow, MenuSecondRow::none);
    EXPECT_EQ(view.header.detailText, "書き出しました");

    // A running operation shows whatever the message says.
    in.activeOperationStatus->stepText = "1/2";
    EXPECT_EQ(menuBarViewState(in).secondRow, MenuSecondRow::operation);
}

TEST(MenuBarViewState, NoticesSourceAndLatestRecording) {
    auto in = idle();
    in.hasBlockingPermissionIssue = true;
    in.canStartRecording = false;
    // The microphone is selected, yet the banner is expected to list all three permission rows.
    in.selectedRecordingSource = RecordingSource::microphone;  // all three listed anyway
    in.permissionSnapshot.systemAudioCapture = SystemAudioCapturePermissionStatus::denied;
    in.speechTranscriptionUnavailableMessage = "文字起こしには音声認識エンジンが必要です";
    std::vector<Recording> recordings(2);
    recordings[0].createdAt = host::Date{100};
    recordings[0].customTitle = "古い";
    recordings[1].createdAt = host::Date{200};
    recordings[1].customTitle = "新しい";
    // The entry with createdAt 200 is the one expected as the latest recording.
    const RecordingList listed(recordings);
    in.recordings = &listed;

    // A locale and the UTC time zone are passed explicitly here. The later call relies on the
    // defaults.
    const auto view = menuBarViewState(in, "ja_JP", host::TimeZone::utc());
    ASSERT_TRUE(view.permissionBanner.has_value());
    EXPECT_EQ(view.permissionBanner->rows.size(), 3U);
    EXPECT_EQ(view.permissionBanner->button.title, "設定を開く");
    EXPECT_EQ(view.capabilityMessage, in.speechTranscriptionUnavailableMessage);
    ASSERT_TRUE(view.latestRecording.has_value());
    EXPECT_EQ(view.latestRecording->title, "新しい");

    // Clearing the list pointer, the blocking flag and the message removes each optional section.
    in.recordings = nullptr;
    in.hasBlockingPermissionIssue = false;
    in.speechTranscriptionUnavailableMessage.reset();
    const auto empty = menuBarViewState(in);
    EXPECT_FALSE(empty.permissionBanner.has_value());
    EXPECT_FALSE(empty.capabilityMessage.has_value());
    EXPECT_FALSE(empty.latestRecording.has_value());
}

// Under a grey button the header never says 録音できます: it gives the button's reason.
TEST(MenuBarViewState, AnIdleHeaderAgreesWithAGreyRecordButton) {
    struct Row {
        const char* name;
        MenuBarInputs in;
        std::string detail;
    };
    // Here the sound system is unavailable and the microphone is denied at the same time. The
    // detail expected is the sound-system line, so that reason ranks above the microphone.
    auto noSoundLibrary = idle();
    noSoundLibrary.canStartRecording = false;
    noSoundLibrary.hasBlockingPermissionIssue = true;
    noSoundLibrary.permissionSnapshot.soundSystemUnavailable = "libpulse.so.0: file too short";
    noSoundLibrary.permissionSnapshot.microphone = MicrophonePermissionStatus::denied;
    auto noMicrophone = idle();
    noMicrophone.canStartRecording = false;
    noMicrophone.selectedRecordingSource = RecordingSource::microphone;
    noMicrophone.permissionSnapshot.microphone = MicrophonePermissionStatus::denied;
    // This is the same denied microphone, but while a request is running. The detail changes to
    // the checking text.
    auto requesting = noMicrophone;
    requesting.isRequestingPermissions = true;
    // A status message other than "Ready" is shown word for word, ahead of any permission reason.
    auto failedStart = noSoundLibrary;  // a message of the model's own stays the news
    failedStart.statusMessage = "Recording failed";

    const std::vector<Row> rows = {
        {"ready", idle(), "録音できます"},
        {"no sound library", noSoundLibrary, "サウンドシステムを利用できません"},  // the banner's title: one line
        {"no microphone", noMicrophone, "マイク録音にはマイク権限が必要です"},
        {"requesting", requesting, "権限を確認しています"},
        {"other message", failedStart, "Recording failed"},
    };
    for (const auto& row : rows) {
        const auto view = menuBarViewState(row.in);
        EXPECT_EQ(view.header.title, "待機中") << row.name;
        EXPECT_EQ(view.header.detailText, row.detail) << row.name;
        // The title is only checked when the button is disabled. The ready row is enabled and
        // shows 録音を開始 instead.
        if (!view.primaryButton.isEnabled) {
            EXPECT_EQ(view.primaryButton.title, "権限が必要") << row.name;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
