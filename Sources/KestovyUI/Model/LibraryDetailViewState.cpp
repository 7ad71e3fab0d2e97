/*
 * Turns the application model into the library detail pane's state. libraryDetailInputs snapshots
 * the model into plain inputs, dropping capture messages and diagnostics, which are listed
 * separately, cut and capped. actionClusterInputs narrows those inputs to what the action pills
 * need. actionClusterState builds the pills, the export menus and, for each disabled pill, the
 * reason shown as help. Pills are read back by casting their index to ActionPillID, so the order
 * they are pushed in must match that enum. The rest are pure formatters for titles, stats, tiles,
 * playback chips and the summary section.
 */
#include "KestovyUI/Model/LibraryDetailViewState.hpp"

#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/AppPermissionMessages.hpp"
#include "KestovyUI/Model/LibraryPresentation.hpp"
#include "KestovyUI/Model/ProcessingStatusViewState.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace kestovy {

// Live only for the active session while its status is recording and no stop is under way. Saving
// covers the active session during a stop, whatever its status. Proofreading counts as present
// when the preview carries a revision id.
LibraryDetailFlags libraryDetailFlags(const Recording& recording, const RecordingContentPreview& preview,
                                      const std::optional<std::string>& activeSessionID, bool isStoppingRecording) {
    LibraryDetailFlags flags;
    flags.hasProofreading = preview.proofreadingRevisionID.has_value();
    const bool isActive = activeSessionID && *activeSessionID == recording.sessionID;
    flags.isLive = isActive && recording.status == RecordingStatus::recording && !isStoppingRecording;
    flags.isSaving = isActive && isStoppingRecording;
    return flags;
}

// Copies field by field instead of copying the whole and clearing, so from captureDiagnostics only
// the two times and the failure and recovery messages survive, and every other field stays at its
// default. A field added to Recording reaches the detail view only once it is copied here.
Recording recordingWithoutCaptureMessages(const Recording& recording) {
    Recording kept;
    kept.sessionID = recording.sessionID;
    kept.status = recording.status;
    kept.title = recording.title;
    kept.customTitle = recording.customTitle;
    kept.generatedTitle = recording.generatedTitle;
    kept.createdAt = recording.createdAt;
    kept.updatedAt = recording.updatedAt;
    kept.startedAt = recording.startedAt;
    kept.stoppedAt = recording.stoppedAt;
    kept.durationSeconds = recording.durationSeconds;
    kept.targetStorage = recording.targetStorage;
    kept.currentStorage = recording.currentStorage;
    kept.audio = recording.audio;
    kept.artifacts = recording.artifacts;
    const RecordingCaptureDiagnostics& capture = recording.captureDiagnostics;
    kept.captureDiagnostics.startedAt = capture.startedAt;
    kept.captureDiagnostics.stoppedAt = capture.stoppedAt;
    kept.captureDiagnostics.failureMessage = capture.failureMessage;
    kept.captureDiagnostics.recoveryMessage = capture.recoveryMessage;
    return kept;
}

// Keeps only the session-wide state, the set-up messages and the blockers. The recording, the
// preview and every per-recording flag return to their defaults.
LibraryDetailInputs detailWithoutRecording(const LibraryDetailInputs& inputs) {
    LibraryDetailInputs shown;
    shown.activeSessionID = inputs.activeSessionID;
    shown.isStoppingRecording = inputs.isStoppingRecording;
    shown.transcriptionUnavailableMessage = inputs.transcriptionUnavailableMessage;
    shown.summaryUnavailableMessage = inputs.summaryUnavailableMessage;
    shown.blockers = inputs.blockers;
    return shown;
}

LibraryDetailInputs libraryDetailInputs(const AppModel& model) {
    LibraryDetailInputs inputs;
    const Recording* selected = model.selectedRecording();
    if (selected != nullptr) inputs.recording = recordingWithoutCaptureMessages(*selected);
    // The preview goes in without its diagnostics, which arrive instead as the cut and capped
    // listing on the next line.
    inputs.contentPreview = previewWithoutDiagnostics(model.selectedContentPreview());
    inputs.diagnosticsListing = contentDiagnosticsListing(model.selectedContentPreview().diagnostics);
    inputs.activeSessionID = model.activeSessionID();
    inputs.isStoppingRecording = model.isStoppingRecording();
    // These and the blockers are filled before the selection check, so they hold even when nothing
    // is selected.
    inputs.transcriptionUnavailableMessage = model.speechTranscriptionUnavailableMessage();
    inputs.summaryUnavailableMessage = model.summaryUnavailableMessage();
    inputs.blockers.captureActive = model.isCaptureActive();
    inputs.blockers.proofreadingConfigured =
        model.proofreadingSettingsModel() && model.proofreadingSettingsModel()->isProofreadingConfigured();
    // A permission message is built only when speech recognition is not authorized. Its text
    // depends on the selected recording source and the whole snapshot.
    if (model.permissionSnapshot().speechRecognition != SpeechRecognitionPermissionStatus::authorized) {
        inputs.blockers.speechPermissionMessage =
            std::string(permissionBlockedMessage(model.selectedRecordingSource(), model.permissionSnapshot()));
    }
    if (selected == nullptr) return inputs;
    const Recording& recording = *selected;
    // Each in-flight set is checked for the selected session id, so a run on another recording
    // never marks this one as busy.
    const auto has = [&](const std::set<std::string>& ids) { return ids.contains(recording.sessionID); };
    inputs.isTranscribing = has(model.transcribingSessionIDs());
    inputs.isSummarizing = has(model.summarizingSessionIDs());
    inputs.isProofreading = has(model.proofreadingSessionIDs());
    inputs.isDiarizing = has(model.diarizingSessionIDs());
    inputs.isExporting = has(model.exportingSessionIDs());
    inputs.operationStatus = model.operationStatus(recording);
    // Export counts as possible when at least one of the recording's channels can be exported, and
    // the search stops at the first.
    for (const auto channel : exportChannels(recording)) {
        if (model.canExport(recording, channel)) {
            inputs.canExport = true;
            break;
        }
    }
    inputs.canPlayAudio = model.canPlayAudio(recording);
    inputs.canDelete = model.canDelete(recording);
    return inputs;
}

// Plain copy of the inputs the pills use. hasProofreading comes from the caller, since the inputs
// themselves do not carry it.
ActionClusterInputs actionClusterInputs(const LibraryDetailInputs& in, bool hasProofreading) {
    ActionClusterInputs out;
    out.hasProofreading = hasProofreading;
    out.canTranscribe = in.canTranscribe;
    out.canSummarize = in.canSummarize;
    out.canProofread = in.canProofread;
    out.canDiarize = in.canDiarize;
    out.isTranscribing = in.isTranscribing;
    out.isSummarizing = in.isSummarizing;
    out.isProofreading = in.isProofreading;
    out.isDiarizing = in.isDiarizing;
    out.isExporting = in.isExporting;
    out.operationStatus = in.operationStatus;
    out.canExport = in.canExport;
    out.canDelete = in.canDelete;
    out.transcriptionUnavailableMessage = in.transcriptionUnavailableMessage;
    out.summaryUnavailableMessage = in.summaryUnavailableMessage;
    out.blockers = in.blockers;
    return out;
}

namespace {

// Shown are ids starting "summary-stale-" or "capture-", plus any diagnostic of error severity.
// Everything else is hidden and not counted anywhere.
bool isVisibleContentDiagnostic(const RecordingContentDiagnostic& diagnostic) {
    const std::string_view id = diagnostic.id;
    return id.starts_with("summary-stale-") || id.starts_with("capture-")
           || diagnostic.severity == RecordingContentDiagnosticSeverity::error;
}

// Cut at a character boundary, so the shown text stays valid UTF-8.
std::string cutMessage(const std::string& message) {
    if (message.size() <= maxContentDiagnosticMessageBytes) return message;
    // When the byte just past the cap is a UTF-8 continuation byte (10xxxxxx), the cut would split
    // a character, so it steps back to that character's lead byte and excludes it. With a cap of
    // 10 and a three-byte character at bytes 9–11, end goes from 10 to 9. The ellipsis is added
    // after the cut, so the result can exceed the cap by its own bytes.
    std::size_t end = maxContentDiagnosticMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    return message.substr(0, end) + "…";
}

}  // namespace

// Same filter as the listing, without cap or cutting.
std::vector<RecordingContentDiagnostic> visibleContentDiagnostics(
    const std::vector<RecordingContentDiagnostic>& diagnostics) {
    std::vector<RecordingContentDiagnostic> visible;
    for (const auto& diagnostic : diagnostics) {
        if (isVisibleContentDiagnostic(diagnostic)) visible.push_back(diagnostic);
    }
    return visible;
}

// Visible diagnostics are kept in input order up to maxShownContentDiagnostics, with messages cut.
// Later visible ones are only counted. With a cap of 3 and five visible entries, three are shown
// and moreCount is 2.
ContentDiagnosticsListing contentDiagnosticsListing(const std::vector<RecordingContentDiagnostic>& diagnostics) {
    ContentDiagnosticsListing listing;
    for (const auto& diagnostic : diagnostics) {
        if (!isVisibleContentDiagnostic(diagnostic)) continue;
        if (listing.shown.size() == maxShownContentDiagnostics) {
            ++listing.moreCount;
            continue;
        }
        listing.shown.emplace_back(cutMessage(diagnostic.message), diagnostic.severity, diagnostic.id);
    }
    return listing;
}

// Copies every field of the preview except its diagnostics, which the pane receives through
// contentDiagnosticsListing instead.
RecordingContentPreview previewWithoutDiagnostics(const RecordingContentPreview& preview) {
    RecordingContentPreview kept;
    kept.sessionID = preview.sessionID;
    kept.isLoading = preview.isLoading;
    kept.transcriptSegments = preview.transcriptSegments;
    kept.transcriptSegmentCount = preview.transcriptSegmentCount;
    kept.hasDiarizedSpeakers = preview.hasDiarizedSpeakers;
    kept.summaryTitle = preview.summaryTitle;
    kept.summarySections = preview.summarySections;
    kept.summaryMarkdown = preview.summaryMarkdown;
    kept.waveformBuckets = preview.waveformBuckets;
    kept.proofreadingRevisionID = preview.proofreadingRevisionID;
    kept.proofreadingText = preview.proofreadingText;
    kept.proofreadingSpeakerText = preview.proofreadingSpeakerText;
    kept.proofreadingSegments = preview.proofreadingSegments;
    kept.proofreadingUtterances = preview.proofreadingUtterances;
    kept.proofreadingHasSpeakerStraddle = preview.proofreadingHasSpeakerStraddle;
    kept.errorMessage = preview.errorMessage;
    // The preview's fields as copied above: a field added there must be copied here too.
    struct CopiedFields {
        std::optional<std::string> a;
        bool b;
        std::vector<RecordingTranscriptPreviewSegment> c;
        std::size_t d;
        bool e;
        std::optional<std::string> f;
        std::vector<RecordingSummarySection> g;
        std::optional<std::string> h;
        std::vector<float> i;
        std::optional<std::string> j, k, l;
        std::vector<RecordingProofreadingPreviewSegment> m;
        std::vector<RecordingProofreadingUtterancePreview> n;
        bool o;
        std::vector<RecordingContentDiagnostic> p;
        std::optional<std::string> q;
    };
    // Compares the total size, so the mirror above also lists the diagnostics vector that is
    // deliberately not copied.
    static_assert(sizeof(CopiedFields) == sizeof(RecordingContentPreview), "copy the preview's new field above");
    return kept;
}

// For example, 2 gives "ほか2件".
std::string moreContentDiagnosticsText(std::size_t count) { return "ほか" + std::to_string(count) + "件"; }

// Five rows in fixed order. Transcript and summary rows follow the artifacts, and the proofreading
// row follows the flag the caller passes.
std::vector<DetailStat> detailStats(const Recording& recording, bool hasProofreading) {
    const auto made = [](bool present) { return std::string(present ? "作成済み" : "未作成"); };
    return {
        {"timer", "長さ", durationText(recording)},
        {"waveform", "音声", audioDescriptor(recording)},
        {"doc.text", "文字起こし", made(recording.artifacts.transcript.has_value())},
        {"text.badge.checkmark", "要約", made(recording.artifacts.summary.has_value())},
        {"wand.and.sparkles", "AI校正", made(hasProofreading)},
    };
}

// Effective title first, then the default display title, whose formatting of the creation time may
// throw, and finally the session id.
std::string detailTitle(const Recording& recording) {
    if (auto title = recording.effectiveTitle()) return std::move(*title);
    try {
        return recording.defaultDisplayTitle();
    } catch (const std::exception&) {
        // A creation time with no calendar form: nothing better to show than the id.
        return recording.sessionID;
    }
}

// Editing starts from the custom title when there is one, else from the effective title, else
// empty.
std::string titleDraftForEditing(const Recording& recording) {
    if (recording.customTitle) return *recording.customTitle;
    return recording.effectiveTitle().value_or("");
}

std::string titleDraftAtRest(const Recording& recording) { return recording.effectiveTitle().value_or(""); }

// Reverting to the generated title is offered only when a custom title exists and the generated
// one normalizes to a value.
bool offersAITitleRevert(const Recording& recording) {
    return recording.hasCustomTitle() && Recording::normalizedTitle(recording.generatedTitle).has_value();
}

// When a proofreading exists, the transcript labels say "before proofreading" to tell them apart
// from the proofread exports added to the same menu. An empty string is returned only for a value
// outside the enum.
std::string_view exportMenuTitle(RecordingArtifactChannel channel, bool hasProofreading) {
    switch (channel) {
        case RecordingArtifactChannel::mic: return "マイク音声";
        case RecordingArtifactChannel::speaker: return "PC音声";
        case RecordingArtifactChannel::micClean: return "エコー補正マイク音声";
        case RecordingArtifactChannel::playbackMix: return "全体音声";
        case RecordingArtifactChannel::transcript:
            return hasProofreading ? "文字起こしテキスト（校正前）" : "文字起こしテキスト";
        case RecordingArtifactChannel::transcriptSpeakers:
            return hasProofreading ? "文字起こしテキスト（校正前・自分/PC音声付き）" : "文字起こしテキスト（自分/PC音声付き）";
        case RecordingArtifactChannel::summary: return "要約テキスト";
    }
    return "";
}

namespace {

// These four go to the audio menu, and every other channel goes to the text menu.
bool isAudioChannel(RecordingArtifactChannel channel) {
    return channel == RecordingArtifactChannel::mic || channel == RecordingArtifactChannel::speaker
           || channel == RecordingArtifactChannel::micClean || channel == RecordingArtifactChannel::playbackMix;
}

// "文字起こし中 2/5" while the operation runs with a step; no trailing blank without one.
std::string runningTitle(std::string_view running, const std::optional<RecordingOperationStatus>& status) {
    std::string text(running);
    if (status && status->stepText) text += " " + *status->stepText;
    return text;
}

// Any of the four channel paths or the recording's own audio path counts as audio to transcribe.
bool hasAnyAudio(const Recording& recording) {
    const RecordingArtifacts& a = recording.artifacts;
    return a.micAudioPath || a.speakerAudioPath || a.micCleanAudioPath || a.playbackMixAudioPath ||
           recording.audio.relativePath;
}

// "要約できるのは状態が「文字起こし済み」「要約済み」の録音です（この録音は「保存済み」）"
std::string statusRuleReason(std::string_view action, std::initializer_list<RecordingStatus> allowed,
                             RecordingStatus status) {
    std::string text(action);
    text += "できるのは状態が";
    // Each allowed status appears as its badge text in brackets, in the order given.
    for (const RecordingStatus each : allowed) text += "「" + std::string(statusBadgeStyle(each).text) + "」";
    text += "の録音です（この録音は「" + std::string(statusBadgeStyle(status).text) + "」）";
    return text;
}

// "文字起こしを実行中です（文字起こししています 5/6）": the running pill's own reason, with
// the step the operation reports when it is this one.
std::string runningReason(std::string_view action, RecordingOperationKind kind,
                          const std::optional<RecordingOperationStatus>& status) {
    std::string text = std::string(action) + "を実行中です";
    // The detail and step are added only when the reported operation is this kind, so one pill
    // never shows another operation's progress, and only when the detail is not empty.
    if (status && status->kind == kind && !status->detail.empty()) {
        text += "（" + status->detail;
        if (status->stepText) text += " " + *status->stepText;
        text += "）";
    }
    return text;
}

// Why a disabled pill cannot run: the first of its rules the recording fails, the
// system's set-up first as it holds for every recording; a running pill says it runs.
// Empty while it can run.
std::string disabledReason(ActionPillID id, const ActionPillState& pill, const Recording& recording,
                           const ActionClusterInputs& in, bool hasAudioMenu, bool hasTextMenu) {
    if (pill.enabled) return {};
    const auto& progress = in.operationStatus;
    // Any running operation on the recording blocks every pill through common(), not just the pill
    // for that operation.
    const bool running = in.isTranscribing || in.isSummarizing || in.isProofreading || in.isDiarizing || in.isExporting;
    const bool hasTranscript = recording.artifacts.transcript.has_value();
    const RecordingStatus status = recording.status;
    const bool transcribed = status == RecordingStatus::transcribed || status == RecordingStatus::summarized;
    // An active capture outranks a running operation, and both outrank a pill's own rules.
    const auto common = [&]() -> std::string {
        if (in.blockers.captureActive) return std::string(actionBlockedByCaptureReason);
        if (running) return std::string(actionBlockedByOperationReason);
        return {};
    };
    // The three that read a transcript.
    const auto onTranscript = [&](std::string_view action, std::string_view missing) -> std::string {
        if (std::string reason = common(); !reason.empty()) return reason;
        if (!hasTranscript) return std::string(missing);
        if (!transcribed) {
            return statusRuleReason(action, {RecordingStatus::transcribed, RecordingStatus::summarized}, status);
        }
        return {};
    };
    switch (id) {
        case ActionPillID::transcribe: {
            // Order for transcription: its own run, the set-up message, capture or another
            // operation, missing audio, speech permission, then the status rule. The generic last
            // line covers a recording that passes all of these but is still disabled.
            if (in.isTranscribing) return runningReason("文字起こし", RecordingOperationKind::transcribing, progress);
            if (in.transcriptionUnavailableMessage) return *in.transcriptionUnavailableMessage;
            if (std::string reason = common(); !reason.empty()) return reason;
            if (!hasAnyAudio(recording)) return "文字起こしできる音声がありません";
            if (in.blockers.speechPermissionMessage) return *in.blockers.speechPermissionMessage;
            if (status != RecordingStatus::ready && !transcribed) {
                return statusRuleReason(
                    "文字起こし", {RecordingStatus::ready, RecordingStatus::transcribed, RecordingStatus::summarized},
                    status);
            }
            return "文字起こしできる状態ではありません";
        }
        case ActionPillID::summarize:
            if (in.isSummarizing) return runningReason("要約", RecordingOperationKind::summarizing, progress);
            if (in.summaryUnavailableMessage) return *in.summaryUnavailableMessage;
            return onTranscript("要約", "要約には文字起こしが必要です");
        case ActionPillID::proofread:
            if (in.isProofreading) return runningReason("AI校正", RecordingOperationKind::proofreading, progress);
            if (!in.blockers.proofreadingConfigured) return std::string(proofreadingNotConfiguredReason);
            return onTranscript("AI校正", "AI校正には文字起こしが必要です");
        case ActionPillID::diarize:
            if (in.isDiarizing) return runningReason("話者分離", RecordingOperationKind::diarizing, progress);
            return onTranscript("話者分離", "話者分離には文字起こしが必要です");
        case ActionPillID::audioExport:
        case ActionPillID::textExport: {
            if (in.isExporting) return runningReason("書き出し", RecordingOperationKind::exporting, progress);
            if (std::string reason = common(); !reason.empty()) return reason;
            // Returns empty when the matching menu has entries, so a pill disabled only by
            // canExport gets no help text.
            if (id == ActionPillID::audioExport) return hasAudioMenu ? std::string() : "書き出せる音声がありません";
            return hasTextMenu ? std::string() : "書き出せるテキストがありません";
        }
        case ActionPillID::reveal:
        // Reveal is always enabled, so it returns empty early. Delete reports only capture or a
        // running operation.
        case ActionPillID::remove: return common();
    }
    return {};
}

}  // namespace

// Pills are pushed in ActionPillID order (transcribe, summarize, proofread, diarize, audio export,
// text export, reveal, remove), and the help loop at the end relies on that order.
ActionClusterState actionClusterState(const Recording& recording, const ActionClusterInputs& in) {
    ActionClusterState state;
    const bool hasTranscript = recording.artifacts.transcript.has_value();
    const bool hasSummary = recording.artifacts.summary.has_value();
    const auto primary = ActionPillEmphasis::primary;
    const auto secondary = ActionPillEmphasis::secondary;
    const auto utility = ActionPillEmphasis::utility;
    const auto hourglass = std::string_view("hourglass");

    state.pills.push_back({in.isTranscribing ? runningTitle("文字起こし中", in.operationStatus)
                                             : std::string(hasTranscript ? "再文字起こし" : "文字起こし"),
                           in.isTranscribing ? hourglass : "text.bubble", ColorRole::accent, primary,
                           in.canTranscribe, {}});
    state.pills.push_back({in.isSummarizing ? runningTitle("要約中", in.operationStatus)
                                            : std::string(hasSummary ? "再要約" : "要約"),
                           in.isSummarizing ? hourglass : "text.badge.checkmark", ColorRole::accent, secondary,
                           in.canSummarize, {}});
    // The set-up's reasons are shown under the pills as well.
    if (!in.canTranscribe && !in.isTranscribing && in.transcriptionUnavailableMessage) {
        state.setupNote = *in.transcriptionUnavailableMessage;
    }
    if (!in.canSummarize && !in.isSummarizing && in.summaryUnavailableMessage) {
        if (!state.setupNote.empty()) state.setupNote += "\n";
        state.setupNote += *in.summaryUnavailableMessage;
    }
    state.pills.push_back({in.isProofreading ? runningTitle("校正中", in.operationStatus)
                                             : std::string(in.hasProofreading ? "再校正" : "AI校正"),
                           in.isProofreading ? hourglass : "wand.and.sparkles", ColorRole::accent, secondary,
                           in.canProofread, {}});
    state.pills.push_back({in.isDiarizing ? "話者分離中" : "話者分離", in.isDiarizing ? hourglass : "person.2.wave.2",
                           ColorRole::accent, secondary, in.canDiarize, {}});

    // The channel entries are listed first, split by kind into the two menus in the order
    // exportChannels gives them.
    for (const auto channel : exportChannels(recording)) {
        ExportMenuItem item{channel, std::nullopt, std::string(exportMenuTitle(channel, in.hasProofreading)), {}, false};
        (isAudioChannel(channel) ? state.audioMenu : state.textMenu).push_back(std::move(item));
    }
    const bool hasTextChannels = !state.textMenu.empty();
    // Proofread exports are appended after the transcript channels. Only the first of them carries
    // a symbol, and its flag is set only when channel entries come before it.
    if (in.hasProofreading) {
        state.textMenu.push_back(
            {std::nullopt, ProofreadingExportFormat::text, "AI校正後テキスト", "wand.and.sparkles", hasTextChannels});
        state.textMenu.push_back(
            {std::nullopt, ProofreadingExportFormat::speakerText, "AI校正後テキスト（自分/PC音声付き）", {}, false});
        state.textMenu.push_back({std::nullopt, ProofreadingExportFormat::json, "AI校正JSON", {}, false});
    }
    const std::string exportingTitle = "書き出し中";
    // Audio export needs export permission, a non-empty audio menu and no export in progress.
    state.pills.push_back({in.isExporting ? exportingTitle : "音声", "waveform", ColorRole::accent, secondary,
                           in.canExport && !state.audioMenu.empty() && !in.isExporting, {}});
    // Text export is also enabled by a proofreading alone, since proofread exports do not depend
    // on canExport.
    state.pills.push_back({in.isExporting ? exportingTitle : "テキスト", "doc.text", ColorRole::accent, secondary,
                           !in.isExporting && ((in.canExport && hasTextChannels) || in.hasProofreading), {}});
    // The folder opens in the desktop's file manager.
    state.pills.push_back({"フォルダ", "folder", ColorRole::secondary, utility, true, {}});
    state.pills.push_back({"削除", "trash", ColorRole::danger, utility, in.canDelete, {}});
    // Help is computed after every pill and menu exists, because the export reasons need the
    // finished menus. Each index is cast straight to ActionPillID.
    for (std::size_t i = 0; i < state.pills.size(); ++i) {
        ActionPillState& pill = state.pills[i];
        pill.help = disabledReason(static_cast<ActionPillID>(i), pill, recording, in, !state.audioMenu.empty(),
                                   !state.textMenu.empty());
    }
    return state;
}

// Preparing outranks everything, and its symbol still reflects whether the channel is playing.
// Next come resume for the current channel when paused, then pause when it plays, then a
// per-channel play label. Text channels fall to the plain "再生".
PlaybackChipState playbackChipState(RecordingArtifactChannel channel,
                                    std::optional<RecordingArtifactChannel> preparingChannel, bool isCurrent,
                                    bool isPaused) {
    const bool loading = preparingChannel && *preparingChannel == channel;
    const bool playing = isCurrent && !isPaused;
    if (loading) return {"準備中", playing ? "pause.fill" : "play.fill", playing, true};
    if (isCurrent && isPaused) return {"再開", "play.fill", false, false};
    if (playing) return {"一時停止", "pause.fill", true, false};
    switch (channel) {
        case RecordingArtifactChannel::mic: return {"マイクを再生", "play.fill", false, false};
        case RecordingArtifactChannel::speaker: return {"PC音声を再生", "play.fill", false, false};
        case RecordingArtifactChannel::micClean: return {"エコー補正マイクを再生", "play.fill", false, false};
        case RecordingArtifactChannel::playbackMix: return {"全体を再生", "play.fill", false, false};
        default: return {"再生", "play.fill", false, false};
    }
}

// Seven tiles in fixed order, each lit by the matching artifact, except proofreading, which
// follows the passed flag.
std::vector<ArtifactTile> artifactTiles(const Recording& recording, bool hasProofreading) {
    const auto& a = recording.artifacts;
    return {
        {"マイク", "mic", a.micAudioPath.has_value()},
        {"PC音声", "speaker.wave.2", a.speakerAudioPath.has_value()},
        {"エコー補正マイク", "wand.and.stars", a.micCleanAudioPath.has_value()},
        {"音声レベル", "waveform.path.ecg", a.waveform.has_value()},
        {"文字起こし", "doc.text", a.transcript.has_value()},
        {"要約", "text.badge.checkmark", a.summary.has_value()},
        {"AI校正", "wand.and.sparkles", hasProofreading},
    };
}

// Gives n columns once width ≥ 160n − 10, so 309 gives 1 and 310 gives 2. The min with 1000 keeps
// huge widths from overflowing the int conversion, and a non-finite or non-positive width gives 1.
int artifactRailColumns(double width) {
    if (!std::isfinite(width) || width <= 0) return 1;
    return std::max(1, static_cast<int>(std::min(std::floor((width + 10) / 160), 1000.0)));
}

// Loading outranks everything. The summary shows when the preview has sections or non-empty
// markdown. Unreadable means the artifact exists but the preview holds none, and hidden means no
// summary at all.
SummarySectionState summarySectionState(const Recording& recording, const RecordingContentPreview& preview) {
    if (preview.isLoading) return SummarySectionState::loading;
    const bool hasSummary =
        !preview.summarySections.empty() || (preview.summaryMarkdown && !preview.summaryMarkdown->empty());
    if (hasSummary) return SummarySectionState::summary;
    if (recording.artifacts.summary) return SummarySectionState::unreadable;
    return SummarySectionState::hidden;
}

}  // namespace kestovy
