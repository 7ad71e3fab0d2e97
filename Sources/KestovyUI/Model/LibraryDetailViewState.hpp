#pragma once

#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyUI/Model/ProofreadingExport.hpp"
#include "KestovyUI/Model/RecordingContentPreview.hpp"
#include "KestovyUI/Model/RecordingOperationStatus.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// What the library window's detail pane shows of the selected recording: pure
// functions of the recording, its content preview and the model's flags.

class AppModel;

// --- The pane ----------------------------------------------------------------------

// The diagnostics section's rows, bounded whatever the record holds: the first
// `maxShownContentDiagnostics` visible diagnostics, each message cut after
// `maxContentDiagnosticMessageBytes` with an ellipsis, and the number of visible ones
// past them, which the section counts in one line.
inline constexpr std::size_t maxShownContentDiagnostics = 20;
inline constexpr std::size_t maxContentDiagnosticMessageBytes = 2000;
struct ContentDiagnosticsListing {
    std::vector<RecordingContentDiagnostic> shown;
    std::size_t moreCount = 0;

    friend bool operator==(const ContentDiagnosticsListing&, const ContentDiagnosticsListing&) = default;
};
ContentDiagnosticsListing contentDiagnosticsListing(const std::vector<RecordingContentDiagnostic>& diagnostics);
// "ほか123件": the line under the shown rows.
std::string moreContentDiagnosticsText(std::size_t count);
// The preview less its diagnostics, copied field by field: a record may hold them by
// the hundred thousand, and the window copies its inputs on every update.
RecordingContentPreview previewWithoutDiagnostics(const RecordingContentPreview& preview);

// The record less its capture warnings and notes, copied field by field: the pane shows
// them as the preview's diagnostics, and a record may hold them by the hundred thousand.
Recording recordingWithoutCaptureMessages(const Recording& recording);

// What besides the recording and the running operations keeps the pane's actions off.
struct ActionBlockers {
    bool captureActive = false;  // a capture starting, running or stopping
    bool proofreadingConfigured = false;
    // Why speech recognition may not be used; none while it is authorised.
    std::optional<std::string> speechPermissionMessage;

    friend bool operator==(const ActionBlockers&, const ActionBlockers&) = default;
};

// Everything the pane is built from, as the library window reads it off the model.
struct LibraryDetailInputs {
    // Set by libraryDetailInputs without the capture's warnings and notes.
    std::optional<Recording> recording;
    RecordingContentPreview contentPreview;
    std::optional<std::string> activeSessionID;
    bool canTranscribe = false, canSummarize = false, canProofread = false, canDiarize = false;
    bool isTranscribing = false, isSummarizing = false, isProofreading = false, isDiarizing = false;
    bool isExporting = false;
    std::optional<RecordingOperationStatus> operationStatus;
    bool canExport = false;  // for at least one of the recording's export channels
    bool canPlayAudio = false;
    bool canDelete = false;
    bool isStoppingRecording = false;
    // Set by libraryDetailInputs, whose preview then carries no diagnostics; inputs made
    // by hand may give the preview's diagnostics instead.
    std::optional<ContentDiagnosticsListing> diagnosticsListing;
    // Why transcription or a summary cannot run on this system as set up.
    std::optional<std::string> transcriptionUnavailableMessage;
    std::optional<std::string> summaryUnavailableMessage;
    ActionBlockers blockers;

    friend bool operator==(const LibraryDetailInputs&, const LibraryDetailInputs&) = default;
};
// The selected recording and the model's flags for it; all false without one. The four
// processing tests (canTranscribe ... canDiarize) are the caller's to fill in.
LibraryDetailInputs libraryDetailInputs(const AppModel& model);
// The same inputs with no recording and nothing of one: what the pane shows while the
// list hides the selection.
LibraryDetailInputs detailWithoutRecording(const LibraryDetailInputs& inputs);

struct LibraryDetailFlags {
    bool hasProofreading = false;  // the preview holds a proofreading revision
    bool isLive = false;           // this recording is being captured
    bool isSaving = false;         // this recording's capture is being stopped and saved

    friend bool operator==(const LibraryDetailFlags&, const LibraryDetailFlags&) = default;
};
LibraryDetailFlags libraryDetailFlags(const Recording& recording, const RecordingContentPreview& preview,
                                      const std::optional<std::string>& activeSessionID, bool isStoppingRecording);

// The diagnostics the pane lists: ids starting "summary-stale-" or "capture-", and
// every error, in the preview's order.
std::vector<RecordingContentDiagnostic> visibleContentDiagnostics(
    const std::vector<RecordingContentDiagnostic>& diagnostics);


// --- The header ------------------------------------------------------------------

struct DetailStat {
    std::string_view icon;
    std::string_view label;
    std::string value;

    friend bool operator==(const DetailStat&, const DetailStat&) = default;
};
// 長さ, 音声, 文字起こし, 要約, AI校正.
std::vector<DetailStat> detailStats(const Recording& recording, bool hasProofreading);

// The title shown: the effective title, else the default display title.
std::string detailTitle(const Recording& recording);
// Where an edit starts: the custom title when set (even blank), else the effective title.
std::string titleDraftForEditing(const Recording& recording);
// What a cancelled edit, a new session or the first showing leaves in the draft.
std::string titleDraftAtRest(const Recording& recording);
// "AIタイトルに戻す" is offered over a custom title only where a generated title waits
// beneath it: reverting clears the custom and stored titles, and without a generated
// one an imported file's name would give way to the date title for good.
bool offersAITitleRevert(const Recording& recording);

// --- The action cluster ------------------------------------------------------------

enum class ActionPillEmphasis { primary, secondary, utility };

struct ActionPillState {
    std::string title;
    std::string_view symbol;
    ColorRole tint = ColorRole::accent;
    ActionPillEmphasis emphasis = ActionPillEmphasis::secondary;
    bool enabled = true;
    std::string help;  // why a disabled action cannot run, or that it runs; empty while it can run

    friend bool operator==(const ActionPillState&, const ActionPillState&) = default;
};

struct ActionClusterInputs {
    bool hasProofreading = false;
    bool canTranscribe = false, canSummarize = false, canProofread = false, canDiarize = false;
    bool isTranscribing = false, isSummarizing = false, isProofreading = false, isDiarizing = false;
    bool isExporting = false;
    std::optional<RecordingOperationStatus> operationStatus;
    bool canExport = false;
    bool canDelete = false;
    std::optional<std::string> transcriptionUnavailableMessage;
    std::optional<std::string> summaryUnavailableMessage;
    ActionBlockers blockers;
};

struct ExportMenuItem {
    // Exactly one of the two: an artifact channel, or a proofreading format.
    std::optional<RecordingArtifactChannel> channel;
    std::optional<ProofreadingExportFormat> proofreadingFormat;
    std::string title;
    std::string_view symbol;  // empty: a plain item
    bool dividerBefore = false;

    friend bool operator==(const ExportMenuItem&, const ExportMenuItem&) = default;
};

enum class ActionPillID { transcribe, summarize, proofread, diarize, audioExport, textExport, reveal, remove };

struct ActionClusterState {
    // In order: transcribe, summarize, proofread, diarize, audio menu, text menu
    // (the primary actions), reveal, delete (the utility actions).
    std::vector<ActionPillState> pills;
    std::vector<ExportMenuItem> audioMenu;
    std::vector<ExportMenuItem> textMenu;
    // Why transcription or summaries cannot run on this system as set up, one reason a
    // line; the pane shows it under the pills (empty: nothing to tell).
    std::string setupNote;

    const ActionPillState& pill(ActionPillID id) const { return pills[static_cast<std::size_t>(id)]; }
};
ActionClusterState actionClusterState(const Recording& recording, const ActionClusterInputs& inputs);
ActionClusterInputs actionClusterInputs(const LibraryDetailInputs& inputs, bool hasProofreading);

// The export menu's text of a channel; the transcript items name the text before
// proofreading when a revision exists.
std::string_view exportMenuTitle(RecordingArtifactChannel channel, bool hasProofreading);

inline constexpr std::string_view audioExportHelp = "音声を書き出す";
// Why an action is off, where the reason is not the system's set-up.
inline constexpr std::string_view actionBlockedByCaptureReason = "録音中は実行できません";
inline constexpr std::string_view actionBlockedByOperationReason = "この録音は別の処理中です";
inline constexpr std::string_view proofreadingNotConfiguredReason =
    "AI校正の設定が未完了です。「設定」の「AI校正」タブでモデルとAPIキーを設定してください。";
inline constexpr std::string_view textExportHelp = "テキストを書き出す";

// --- Playback chips --------------------------------------------------------------

struct PlaybackChipState {
    std::string_view title;
    std::string_view symbol;
    bool isActive = false;
    bool isLoading = false;

    friend bool operator==(const PlaybackChipState&, const PlaybackChipState&) = default;
};
PlaybackChipState playbackChipState(RecordingArtifactChannel channel,
                                    std::optional<RecordingArtifactChannel> preparingChannel, bool isCurrent,
                                    bool isPaused);
// Why the playback row's chips are off while a channel's audio is being prepared.
inline constexpr std::string_view playbackPreparingReason = "音声を準備しています";
inline constexpr PlaybackChipState restartChip{"最初から", "backward.end.fill", false, false};
inline constexpr PlaybackChipState stopChip{"停止", "stop.fill", false, false};

// --- The artifact rail -----------------------------------------------------------

struct ArtifactTile {
    std::string_view title;
    std::string_view systemImage;
    bool isAvailable = false;

    friend bool operator==(const ArtifactTile&, const ArtifactTile&) = default;
};
std::vector<ArtifactTile> artifactTiles(const Recording& recording, bool hasProofreading);
// As many 150-wide columns with 10 between them as fit; at least one.
int artifactRailColumns(double width);

// --- The summary section ---------------------------------------------------------

enum class SummarySectionState { loading, summary, unreadable, hidden };
SummarySectionState summarySectionState(const Recording& recording, const RecordingContentPreview& preview);

}  // namespace kestovy
