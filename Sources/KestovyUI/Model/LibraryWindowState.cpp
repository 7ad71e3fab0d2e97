/*
 * Turns model values into plain view state for the library window: one list row per recording, the
 * command bar's record, brand, picker and import controls, the choice between diarizing at once or
 * showing an introduction sheet, and the text for a folder that could not be revealed. Each
 * function reads only its arguments and returns a value type with defaulted equality. The command
 * bar reads its flags in a fixed precedence, stopping before recording before starting before
 * permission, but the title and the symbol apply it differently.
 */
#include "KestovyUI/Model/LibraryWindowState.hpp"

#include "Host/Time/LocalTime.hpp"
#include "KestovyUI/Model/LibraryPresentation.hpp"

namespace kestovy {

RecordingRowState recordingRowState(const Recording& recording, bool isSelected,
                                    std::optional<RecordingOperationStatus> operationStatus, std::string_view localeID,
                                    const host::TimeZone& zone) {
    RecordingRowState row;
    // A throw from either shownTitle or displayTitle lands here, so a bad title never fails the
    // whole row.
    try {
        row.title = shownTitle(recording.displayTitle());
    } catch (const std::exception&) {
        row.title = recording.sessionID;  // no calendar form for its start: the identifier names it
    }
    try {
        // A failed format leaves the clock text empty rather than failing the row.
        row.clockText = host::formatDateFromSkeleton(recording.createdAt, "jmm", localeID, zone);
    } catch (const std::exception&) {
        row.clockText.clear();
    }
    // A recording in progress and a failed one share the danger dot; every other status gets the
    // accent colour.
    row.dotColor = recording.status == RecordingStatus::recording || recording.status == RecordingStatus::failed
                       ? ColorRole::danger
                       : ColorRole::accent;
    row.status = recording.status;
    row.durationText = durationText(recording);
    row.audioDescriptor = audioDescriptor(recording);
    // The status was taken by value, so it is moved into the row.
    row.operationStatus = std::move(operationStatus);
    row.isSelected = isSelected;
    return row;
}

CommandBarState commandBarState(const CommandBarInputs& in) {
    CommandBarState state;
    const bool isProcessing = in.isStartingRecording || in.isStoppingRecording;
    // Title precedence: stopping, then recording, then starting, then no permission, else the
    // plain record title.
    if (in.isStoppingRecording) {
        state.recordTitle = "保存中";
    } else if (in.isRecording) {
        state.recordTitle = "停止";
    } else if (in.isStartingRecording) {
        state.recordTitle = "準備中";
    } else if (!in.canStartRecording) {
        state.recordTitle = "権限";
    } else {
        state.recordTitle = "録音";
    }
    // The lock test comes before the recording test here but after the starting test in the title
    // chain, so starting without permission reads 準備中 with the lock symbol.
    if (in.isStoppingRecording) {
        state.recordSymbol = "hourglass";
    } else if (!in.isRecording && !in.canStartRecording) {
        state.recordSymbol = "lock";
    } else if (in.isRecording) {
        state.recordSymbol = "stop.fill";
    } else {
        state.recordSymbol = "record.circle";
    }
    state.recordShowsSpinner = isProcessing;
    // While the start runs the control stops what is starting.
    state.recordEnabled = !in.isStoppingRecording && (in.isRecording || in.isStartingRecording || in.canStartRecording);
    // A processing phase overrides recording, so stopping a recording fills grey, not danger.
    state.recordFill = isProcessing ? ColorRole::secondary : in.isRecording ? ColorRole::danger : ColorRole::accent;
    // True while starting too, matching recordEnabled, so the same click cancels a start in
    // progress.
    state.recordStops = in.isRecording || in.isStartingRecording;
    // The reason is derived from the final enabled flag, so it stays empty whenever the control is
    // on.
    state.recordDisabledReason = recordControlDisabledReason(state.recordEnabled, in.isStoppingRecording, in.startContext);

    state.brandShowsSpinner = in.isStoppingRecording;
    state.brandSymbol = in.isRecording ? "record.circle.fill" : "waveform";
    state.brandSymbolColor = in.isRecording ? ColorRole::danger : ColorRole::accent;
    state.brandStateText = in.isStoppingRecording   ? "録音を保存しています"
                           : in.isStartingRecording ? "録音を開始しています"
                           : in.isRecording         ? "録音しています"
                                                    : "録音管理";
    // isRecording can still be true while stopping; the strip hides as soon as the stop begins.
    state.showsLiveStrip = in.isRecording && !in.isStoppingRecording;

    // Any capture phase locks the source picker, including the start before recording begins.
    state.pickerEnabled = !(in.isRecording || in.isStartingRecording || in.isStoppingRecording);
    state.importTitle = in.isImportingAudio ? "読み込み中" : "読み込み";
    state.pickerDisabledReason = std::string(sourcePickerDisabledReason(!state.pickerEnabled));
    // Enabling follows canImportAudio alone; the busy flags only choose the reason text passed
    // next.
    state.importEnabled = in.canImportAudio;
    state.importDisabledReason = std::string(importDisabledReason(
        in.canImportAudio, in.isRecording || in.isStartingRecording || in.isStoppingRecording, in.isImportingAudio));
    return state;
}

bool offersMicSelfOnlyOption(const Recording& recording) {
    const RecordingArtifacts& a = recording.artifacts;
    // Needs the system-audio track plus at least one microphone track, raw or cleaned; a
    // microphone alone gives false.
    return a.speakerAudioPath.has_value() && (a.micAudioPath.has_value() || a.micCleanAudioPath.has_value());
}

DiarizationDecision diarizationDecision(const std::string& sessionID, bool showsMicSelfOnlyOption,
                                        const ModelAssetState& state, bool isLowMemoryMachine) {
    // Any asset state other than installed gets the download sheet, carrying the option flag for
    // the sheet to use later.
    if (!std::holds_alternative<ModelAssetInstalled>(state)) {
        return DiarizationIntroItem{sessionID, DiarizationIntroMode::download, showsMicSelfOnlyOption};
    }
    // Only installed, no option and not low memory diarizes at once: 16 GiB with no option goes
    // straight on, while exactly 8 GiB counts as low and gets the options sheet.
    if (!showsMicSelfOnlyOption && !isLowMemoryMachine) return DiarizeNow{sessionID};
    return DiarizationIntroItem{sessionID, DiarizationIntroMode::options, showsMicSelfOnlyOption};
}

std::string revealFailureMessage(const RevealFailure& failure) {
    // Without a folder the failure's own description is shown unchanged.
    if (!failure.folder) return failure.description;
    return "ファイルマネージャーで開けませんでした。\n録音のフォルダ:\n" + failure.folder->string();
}

}  // namespace kestovy
