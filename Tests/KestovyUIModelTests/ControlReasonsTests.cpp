/*
 * Checks that every control's view state pairs its enabled flag with a reason: a disabled control
 * carries a non-empty reason, and an enabled one carries an empty string. Small helpers build
 * inputs for the command bar, the menu bar popover, the updater settings and the proofreading
 * pane. Each calls the matching view-state function and reduces the result to a Control. A
 * table-driven test checks every case against both conditions at once. A second test checks the
 * titles and help text of running action pills in the detail pane. A third test drives an AppModel
 * through the fixture and checks that both windows repeat the model's own refusal and its
 * permission-check reason.
 */
#include "AppModelFixture.hpp"
#include "KestovyUI/Model/LibraryDetailViewState.hpp"
#include "KestovyUI/Model/LibraryWindowInputs.hpp"
#include "KestovyUI/Model/LibraryWindowState.hpp"
#include "KestovyUI/Model/MenuBarModelInputs.hpp"
#include "KestovyUI/Model/MenuBarViewState.hpp"
#include "KestovyUI/Model/PermissionBannerViewState.hpp"
#include "KestovyUI/Model/ProofreadingSettingsViewState.hpp"
#include "KestovyUI/Model/TranscriptionDictionaryViewState.hpp"
#include "KestovyUI/Model/UpdaterSettingsViewState.hpp"
#include "KestovyUpdater/AppUpdaterModel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Mic = MicrophonePermissionStatus;
using Speech = SpeechRecognitionPermissionStatus;
using Sys = SystemAudioCapturePermissionStatus;

// A control as its view state gives it: enabled, and why not.
struct Control {
    // A default Control is disabled with an empty reason, which the table's final check counts as
    // a mismatch.
    bool enabled = false;
    std::string reason;
};

// Takes the inputs by value and keeps only the command bar's record control.
Control commandBarRecord(CommandBarInputs in) {
    const CommandBarState s = commandBarState(in);
    return {s.recordEnabled, s.recordDisabledReason};
}

// Builds the whole menu bar view state but keeps only the popover's primary button.
Control menuPrimary(const MenuBarInputs& in) {
    const MenuPrimaryButtonState b = menuBarViewState(in).primaryButton;
    return {b.isEnabled, b.disabledReason};
}

// Builds an updater model from a fixed {"1.0", "1"} pair and the given values, then renders it
// with the ja_JP locale and UTC. which picks one control: 0 is check-now, 1 is automatic checks,
// and any other value is automatic downloads.
Control updaterControl(AppUpdaterModel::Values values, int which) {
    const AppUpdaterModel model({"1.0", "1"}, std::move(values));
    const UpdaterSettingsViewState s = updaterSettingsViewState(model, "ja_JP", host::TimeZone::utc());
    if (which == 0) return {s.canCheckNow, s.checkNowDisabledReason};
    if (which == 1) return {s.automaticChecksEditable, s.automaticChecksDisabledReason};
    return {s.automaticDownloadsEditable, s.automaticDownloadsDisabledReason};
}

// Sets only the proofreading fields the cases vary: the profile's model, the typed key, whether a
// key is stored and whether a connection test runs. which picks one control: 0 is test, 1 is
// save-only, and any other value is delete.
Control proofreadingControl(const std::string& model, const std::string& typedKey, bool stored, bool testing,
                            int which) {
    ProofreadingPaneInputs in;
    in.profile.model = model;
    in.typedKey = typedKey;
    in.apiKeyConfigured = stored;
    in.isTestingConnection = testing;
    const ProofreadingSettingsViewState s = proofreadingSettingsViewState(in);
    if (which == 0) return {s.testEnabled, s.testDisabledReason};
    if (which == 1) return {s.saveOnlyEnabled, s.saveOnlyDisabledReason};
    return {s.deleteEnabled, s.deleteDisabledReason};
}

// Every grey control outside the detail pane says why, in the words of the model's own
// refusals where it has them; an enabled one says nothing.
TEST(ControlReasons, EveryDisabledControlSaysWhy) {
    // Each snapshot leaves exactly one permission short: the microphone denied, system audio
    // denied, or system audio unsupported.
    const AppPermissionSnapshot micDenied{Mic::denied, Speech::authorized, Sys::ready};
    const AppPermissionSnapshot systemAudioUnconfirmed{Mic::granted, Speech::authorized, Sys::denied};
    const AppPermissionSnapshot noMonitor{Mic::granted, Speech::authorized, Sys::unsupported};
    // Positional builder whose argument order follows CommandBarInputs. context defaults to an
    // empty RecordingStartContext, which the cases that do not involve permissions rely on.
    const auto bar = [](bool recording, bool starting, bool stopping, bool importing, bool canStart, bool canImport,
                        RecordingStartContext context = {}) {
        return CommandBarInputs{recording, starting, stopping, importing, canStart, canImport, context};
    };
    // MenuBarInputs is filled field by field, so the context's request flag, source and snapshot
    // are copied across one at a time. Unlike bar, this builder has no import flags.
    const auto menu = [](bool recording, bool starting, bool stopping, bool canStart, RecordingStartContext context) {
        MenuBarInputs in;
        in.isRecording = recording;
        in.isStartingRecording = starting;
        in.isStoppingRecording = stopping;
        in.canStartRecording = canStart;
        in.isRequestingPermissions = context.isRequestingPermissions;
        in.selectedRecordingSource = context.source;
        in.permissionSnapshot = context.permissionSnapshot;
        return in;
    };
    // Baseline updater values, with checking allowed and both automatic settings on. Each updater
    // case differs from this baseline in a single change.
    AppUpdaterModel::Values fine;
    fine.canCheckForUpdates = true;
    fine.automaticallyChecksForUpdates = true;
    fine.allowsAutomaticUpdates = true;
    // Copies the baseline and applies one change, so fine itself is never modified.
    const auto with = [&](const std::function<void(AppUpdaterModel::Values&)>& change) {
        AppUpdaterModel::Values values = fine;
        change(values);
        return values;
    };
    // Marks the feed as unavailable with a message and turns checking off. All three updater
    // controls are then expected to show that same message as their reason.
    const auto unconfigured = [](AppUpdaterModel::Values& v) {
        v.availability = AppUpdaterAvailability::disabled("アップデートフィードが未設定です。");
        v.canCheckForUpdates = false;
    };
    // Three drafts: a blank new entry, an edit whose surface is only an ideographic space and an
    // ASCII space, and a filled entry. The first two expect reasons that differ only in their add
    // versus save wording, so white space counts as blank.
    const TranscriptionDictionaryDraft blankNew("ja-JP");
    TranscriptionDictionaryDraft blankEdit("ja-JP");
    blankEdit.isEditing = true;
    blankEdit.surface = "\u3000 ";
    TranscriptionDictionaryDraft filled("ja-JP");
    filled.surface = "Kestovy";

    // what labels failures, and control builds the Control lazily when the loop runs. An empty
    // reason means the control must be enabled.
    struct Case {
        const char* what;
        std::function<Control()> control;
        std::string reason;
    };
    const Case cases[] = {
        // The library's record control.
        {"録音 idle", [&] { return commandBarRecord(bar(false, false, false, false, true, true)); }, ""},
        {"停止 while recording", [&] { return commandBarRecord(bar(true, false, false, false, false, false)); }, ""},
        // Starting leaves the control on: it stops what is starting.
        {"準備中", [&] { return commandBarRecord(bar(false, true, false, false, false, false)); }, ""},
        {"保存中", [&] { return commandBarRecord(bar(true, false, true, false, false, false)); }, "録音を保存しています"},
        {"権限, the microphone denied",
         [&] {
             // canStart is false here, so the reason must come from the context's source and
             // snapshot: the microphone source combined with a denied microphone.
             return commandBarRecord(
                 bar(false, false, false, false, false, true, {false, RecordingSource::microphone, micDenied}));
         },
         "マイク録音にはマイク権限が必要です"},
        {"権限, system audio not confirmed",
         [&] {
             return commandBarRecord(bar(false, false, false, false, false, true,
                                         {false, RecordingSource::systemAudioOnly, systemAudioUnconfirmed}));
         },
         "PC音声録音にはPC音声の権限が必要です"},
        {"権限 during a permission check",
         [&] {
             // A running permission request with an empty snapshot gives the checking reason, not
             // a reason about a specific permission.
             return commandBarRecord(bar(false, false, false, false, false, true, {true, RecordingSource::microphone, {}}));
         },
         "権限を確認しています"},
        // The popover's record control: the same reasons under its own titles.
        {"popover 準備中", [&] { return menuPrimary(menu(false, true, false, false, {})); }, ""},
        {"popover 権限が必要, no monitor",
         [&] {
             // The popover reports unsupported system audio with its own wording, separate from
             // the command bar's wording for denied system audio.
             return menuPrimary(menu(false, false, false, false, {false, RecordingSource::systemAudio, noMonitor}));
         },
         "PC音声録音にはサウンドサーバーの出力モニターが必要です"},
        {"popover 権限が必要 during a check",
         [&] { return menuPrimary(menu(false, false, false, false, {true, RecordingSource::microphone, micDenied})); },
         "権限を確認しています"},
        {"popover 録音を停止", [&] { return menuPrimary(menu(true, false, false, false, {})); }, ""},
        // The source pickers.
        {"picker while recording",
         [&] {
             // The same recording state read for the picker instead of the record control: the
             // source is locked while recording.
             const CommandBarState s = commandBarState(bar(true, false, false, false, false, false));
             return Control{s.pickerEnabled, s.pickerDisabledReason};
         },
         "録音中は録音する音を変更できません"},
        {"popover picker while starting",
         [&] {
             const MenuBarViewState s = menuBarViewState(menu(false, true, false, false, {}));
             // The menu state exposes a lock flag rather than an enabled flag, so it is negated to
             // fit Control. Starting a recording already locks the picker.
             return Control{!s.isPickerLocked, s.pickerDisabledReason};
         },
         "録音中は録音する音を変更できません"},
        {"picker with a permission missing",
         [&] {
             // canStart is false with a default context, yet the picker stays enabled with no
             // reason. A start being impossible does not lock the source choice.
             const CommandBarState s = commandBarState(bar(false, false, false, false, false, true));
             return Control{s.pickerEnabled, s.pickerDisabledReason};
         },
         ""},
        // 読み込み.
        {"読み込み while recording",
         [&] {
             // Recording disables import with a reason, even though the import flags are otherwise
             // off.
             const CommandBarState s = commandBarState(bar(true, false, false, false, false, false));
             return Control{s.importEnabled, s.importDisabledReason};
         },
         "録音中は読み込めません"},
        {"読み込み中",
         [&] {
             // The importing flag gives the progress reason; canStart being true does not
             // re-enable import.
             const CommandBarState s = commandBarState(bar(false, false, false, true, true, false));
             return Control{s.importEnabled, s.importDisabledReason};
         },
         "音声を読み込んでいます"},
        // The permission banner's button while a request runs.
        {"確認中",
         [&] {
             // The third argument is the request-in-progress flag. With it set, the banner button
             // is disabled with the checking reason; the next case clears it and expects the
             // button enabled.
             const PermissionButtonState b = permissionButtonState({}, AppPermissionRequirements::all(), true);
             return Control{b.isEnabled, b.disabledReason};
         },
         "権限を確認しています"},
        {"権限を付与",
         [&] {
             const PermissionButtonState b = permissionButtonState({}, AppPermissionRequirements::all(), false);
             return Control{b.isEnabled, b.disabledReason};
         },
         ""},
        // 設定 › 辞書.
        {"辞書 追加, blank",
         [&] {
             // A new draft with an empty surface gets the add wording.
             const DictionaryEditorState s = dictionaryEditorState(blankNew);
             return Control{s.saveEnabled, s.saveDisabledReason};
         },
         "追加には正式表記が必要です"},
        {"辞書 保存, white space only",
         [&] {
             // An editing draft whose surface is only white space gets the save wording.
             const DictionaryEditorState s = dictionaryEditorState(blankEdit);
             return Control{s.saveEnabled, s.saveDisabledReason};
         },
         "保存には正式表記が必要です"},
        {"辞書 追加, filled",
         [&] {
             // A non-blank surface enables saving with no reason.
             const DictionaryEditorState s = dictionaryEditorState(filled);
             return Control{s.saveEnabled, s.saveDisabledReason};
         },
         ""},
        // 設定 › AI校正: the test's reasons are what a test run would fail with.
        {"通信テスト, no key", [&] { return proofreadingControl("gpt-5.5", "", false, false, 0); },
         "AI校正のAPIキーが未設定です。"},
        {"通信テスト, no model", [&] { return proofreadingControl(" ", "sk-typed", true, false, 0); },
         "AI校正のモデル設定が未完了です。"},
        {"通信テスト, running", [&] { return proofreadingControl("gpt-5.5", "", true, true, 0); },
         "AI校正APIへ接続しています"},
        {"通信テスト, stored key", [&] { return proofreadingControl("gpt-5.5", "", true, false, 0); }, ""},
        {"保存のみ, nothing typed", [&] { return proofreadingControl("gpt-5.5", "\n ", true, false, 1); },
         "保存するAPIキーが入力されていません"},
        {"保存のみ, typed during a test", [&] { return proofreadingControl("gpt-5.5", "sk-typed", false, true, 1); }, ""},
        {"APIキーを削除, none stored", [&] { return proofreadingControl("gpt-5.5", "sk-typed", false, false, 2); },
         "保存済みのAPIキーがありません"},
        // 設定 › アップデート.
        {"今すぐ確認, unconfigured", [&] { return updaterControl(with(unconfigured), 0); },
         "アップデートフィードが未設定です。"},
        {"今すぐ確認, checking",
         [&] { return updaterControl(with([](auto& v) { v.status = AppUpdaterStatus::checking(); }), 0); },
         "アップデート情報を確認しています"},
        {"今すぐ確認, the updater busy",
         [&] { return updaterControl(with([](auto& v) { v.canCheckForUpdates = false; }), 0); },
         "アップデート情報を確認しています"},
        {"今すぐ確認, idle", [&] { return updaterControl(fine, 0); }, ""},
        {"自動確認, unconfigured", [&] { return updaterControl(with(unconfigured), 1); },
         "アップデートフィードが未設定です。"},
        {"自動ダウンロード, unconfigured", [&] { return updaterControl(with(unconfigured), 2); },
         "アップデートフィードが未設定です。"},
        {"自動ダウンロード, installs are the package manager's",
         [&] { return updaterControl(with([](auto& v) { v.allowsAutomaticUpdates = false; }), 2); },
         "アップデートはパッケージマネージャーで行うため、自動ダウンロードはありません"},
        {"自動ダウンロード, checks off",
         [&] { return updaterControl(with([](auto& v) { v.automaticallyChecksForUpdates = false; }), 2); },
         "「自動でアップデートを確認」がオフです"},
        {"自動ダウンロード, editable", [&] { return updaterControl(fine, 2); }, ""},
    };
    // Each case's lambda runs once. The reason must match exactly, and enabled must be true
    // exactly when the expected reason is empty, so a control can be neither grey without a reason
    // nor enabled with a leftover reason.
    for (const Case& c : cases) {
        const Control control = c.control();
        EXPECT_EQ(control.reason, c.reason) << c.what;
        EXPECT_EQ(control.enabled, c.reason.empty()) << c.what;
    }
}

// The detail pane's running pill says that it runs, with the step its operation reports.
TEST(ControlReasons, RunningPillsSayTheyRun) {
    // A transcribing recording with a microphone file, so the transcribe pill has something to act
    // on.
    Recording recording;
    recording.sessionID = "s";
    recording.status = RecordingStatus::transcribing;
    recording.artifacts.micAudioPath = "mic.caf";
    ActionClusterInputs in;
    in.isTranscribing = true;
    // The operation belongs to session "s", matching the recording. It is of the transcribing
    // kind, with a message, a 0.6 value and a "5/6" step.
    in.operationStatus = RecordingOperationStatus{"s", RecordingOperationKind::transcribing, "文字起こししています",
                                                  0.6, "5/6", {}};
    ActionClusterState state = actionClusterState(recording, in);
    // The running title appends the step. The help wraps the message and the step in full-width
    // parentheses.
    EXPECT_EQ(state.pill(ActionPillID::transcribe).title, "文字起こし中 5/6");
    EXPECT_FALSE(state.pill(ActionPillID::transcribe).enabled);
    EXPECT_EQ(state.pill(ActionPillID::transcribe).help, "文字起こしを実行中です（文字起こししています 5/6）");
    // A different pill on the same recording is told that another operation is running.
    EXPECT_EQ(state.pill(ActionPillID::summarize).help, "この録音は別の処理中です");

    // Without a step of its own kind, the pill says only that it runs.
    in.operationStatus->kind = RecordingOperationKind::saving;
    // With the operation's kind changed to saving, its message and step no longer match the
    // transcribe pill, so the help is left bare.
    EXPECT_EQ(actionClusterState(recording, in).pill(ActionPillID::transcribe).help, "文字起こしを実行中です");
    in = {};
    in.isExporting = true;
    // An export with no progress value and no step: the help carries only the message, and both
    // export pills share the same text.
    in.operationStatus = RecordingOperationStatus{"s", RecordingOperationKind::exporting, "全体音声を書き出しています",
                                                  std::nullopt, std::nullopt, {}};
    state = actionClusterState(recording, in);
    EXPECT_EQ(state.pill(ActionPillID::audioExport).help, "書き出しを実行中です（全体音声を書き出しています）");
    EXPECT_EQ(state.pill(ActionPillID::textExport).help, "書き出しを実行中です（全体音声を書き出しています）");
}

// The record controls of both windows take their reason from the model as it is: the
// permission it refuses a start for, and a permission check that runs.
TEST(ControlReasons, RecordControlsFollowTheModelsPermissions) {
    test::AppModelFixture fixture;
    // The snapshot is set before make, so the model starts out with the microphone already denied.
    fixture.permissions->current = {Mic::denied, Speech::authorized, Sys::ready};
    AppModel& model = fixture.make();
    // Recomputes both windows' reasons from the model's current state on every call.
    const auto reasons = [&] {
        return std::pair{commandBarState(libraryWindowInputs(model, {}).commandBar).recordDisabledReason,
                         menuBarViewState(menuBarInputs(model)).primaryButton.disabledReason};
    };
    // Guards the rest of the test: if a start were possible, startRecording would begin recording
    // and no refusal would be recorded.
    ASSERT_FALSE(model.canStartRecording());
    model.startRecording();
    // The refusal is taken from the model's status message after the failed start, and both
    // controls must show exactly that text.
    const std::string refusal = model.statusMessage();
    EXPECT_EQ(refusal, "マイク録音にはマイク権限が必要です");
    EXPECT_EQ(reasons(), std::pair(refusal, refusal));

    // The gate holds the permission request open so the in-progress state can be observed.
    // afterRequest is the snapshot the request ends with, still with the microphone denied.
    const auto gate = fixture.gate();
    fixture.permissions->requestGate = gate;
    fixture.permissions->afterRequest = {Mic::denied, Speech::authorized, Sys::ready};
    model.requestRequiredPermissions();
    ASSERT_TRUE(model.isRequestingPermissions());
    EXPECT_EQ(reasons(), std::pair(std::string("権限を確認しています"), std::string("権限を確認しています")));
    // Releasing the gate lets the request finish. settle waits until the model stops requesting,
    // and because the permissions are unchanged the reasons return to the same refusal.
    gate->release();
    fixture.settle([&] { return !model.isRequestingPermissions(); });
    EXPECT_EQ(reasons(), std::pair(refusal, refusal));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
