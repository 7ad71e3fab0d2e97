/*
 * Builds the popover's view state from MenuBarInputs: the recording phase, the primary button, a
 * header with one detail line, an optional second row, a permission banner, the source picker lock
 * and a card for the latest recording. menuBarViewState builds the button before the header
 * because the header's detail may take the button's disabled reason. Phase precedence matches the
 * tray status: stopping, then starting, then recording, else idle.
 */
#include "KestovyUI/Model/MenuBarViewState.hpp"

#include "KestovyUI/Model/MenuStatusText.hpp"
#include "KestovyUI/Model/ProcessingStatusViewState.hpp"

namespace kestovy {

MenuRecordingState menuRecordingState(bool isStartingRecording, bool isRecording, bool isStoppingRecording) {
    if (isStoppingRecording) return MenuRecordingState::saving;
    if (isStartingRecording) return MenuRecordingState::starting;
    if (isRecording) return MenuRecordingState::recording;
    return MenuRecordingState::idle;
}

namespace {

MenuHeaderState header(MenuRecordingState state, std::string detailText) {
    switch (state) {
        case MenuRecordingState::idle:
            return {state, "待機中", "record.circle", ColorRole::secondary, std::move(detailText)};
        case MenuRecordingState::starting:
            return {state, "準備中", "clock", ColorRole::orange, std::move(detailText)};
        case MenuRecordingState::recording:
            return {state, "録音中", "record.circle.fill", ColorRole::red, std::move(detailText)};
        case MenuRecordingState::saving:
            return {state, "保存中", "hourglass", ColorRole::secondary, std::move(detailText)};
    }
    // Reached only with an enum value outside the cases; it falls back to the idle header.
    return {state, "待機中", "record.circle", ColorRole::secondary, std::move(detailText)};
}

}  // namespace

MenuOperationLine menuOperationLine(const RecordingOperationStatus& status) {
    // The step text follows the detail after one space: detail "A" with step "B" reads "A B".
    MenuOperationLine line{status.detail, status.progress};
    if (status.stepText) line.text += " " + *status.stepText;
    line.failed = isFailedOperation(status);
    return line;
}

MenuPrimaryButtonState menuPrimaryButtonState(bool isRecording, bool isStartingRecording,
                                              bool isStoppingRecording, bool canStartRecording,
                                              const RecordingStartContext& startContext) {
    MenuPrimaryButtonState button;
    // While the start runs the button stops what is starting.
    button.action = isRecording || isStartingRecording ? MenuPrimaryAction::stop : MenuPrimaryAction::start;
    button.isEnabled = !isStoppingRecording && (isRecording || isStartingRecording || canStartRecording);
    bool labelRecording = false;
    if (isStoppingRecording) {
        button.title = "保存中";
        button.symbol = "hourglass";
        labelRecording = isRecording;
    } else if (isRecording) {
        button.title = "録音を停止";
        button.symbol = "stop.fill";
        labelRecording = true;
    } else if (isStartingRecording) {
        button.title = "準備中";
        button.symbol = "record.circle";
    } else if (canStartRecording) {
        button.title = "録音を開始";
        button.symbol = "record.circle";
    } else {
        button.title = "権限が必要";
        button.symbol = "lock";
    }
    button.showsSpinner = isStartingRecording || isStoppingRecording;
    // The spinner's grey beats red; red appears only when recording and not stopping, and every
    // other state, the permission-needed one included, fills blue.
    button.fill = button.showsSpinner ? ColorRole::secondary : labelRecording ? ColorRole::red : ColorRole::recordBlue;
    // A disabled button is dimmed to 0.45 and loses its shadow.
    button.fillOpacity = button.isEnabled ? 1.0 : 0.45;
    button.shadowOpacity = button.isEnabled ? 0.22 : 0.0;
    button.disabledReason = recordControlDisabledReason(button.isEnabled, isStoppingRecording, startContext);
    return button;
}

MenuBarViewState menuBarViewState(const MenuBarInputs& in, std::string_view localeID, const host::TimeZone& zone) {
    MenuBarViewState view;
    const auto state = menuRecordingState(in.isStartingRecording, in.isRecording, in.isStoppingRecording);
    view.primaryButton =
        menuPrimaryButtonState(in.isRecording, in.isStartingRecording, in.isStoppingRecording, in.canStartRecording,
                               {in.isRequestingPermissions, in.selectedRecordingSource, in.permissionSnapshot});
    // "Ready" reads 録音できます, which a grey 権限が必要 under it contradicts: the header
    // then says what the button's own reason says, in a form its one line holds.
    const bool readyButBlocked = state == MenuRecordingState::idle && !view.primaryButton.isEnabled &&
                                 in.statusMessage == "Ready" && !view.primaryButton.disabledReason.empty();
    // Normal case takes the phase status text; a blocked ready state shows the sound-system title
    // when that is the cause, else the button's own reason.
    std::string detail = !readyButBlocked ? menuStatusText(in.isStoppingRecording, in.isStartingRecording,
                                                           in.isRecording, in.statusMessage)
                         : in.permissionSnapshot.soundSystemUnavailable ? std::string(soundSystemUnavailableTitle)
                                                                        : view.primaryButton.disabledReason;
    view.header = header(state, std::move(detail));

    // A failure stays the news only until later work writes its own outcome: the
    // failure's text is the status message it wrote.
    const bool operationIsNews = in.activeOperationStatus && (!isFailedOperation(*in.activeOperationStatus) ||
                                                              in.activeOperationStatus->detail == in.statusMessage);
    // The level strip wins while recording even if an operation is news; otherwise the operation,
    // then a standing saving line, else no second row.
    if (state == MenuRecordingState::recording) {
        view.secondRow = MenuSecondRow::levelStrip;
    } else if (operationIsNews) {
        view.secondRow = MenuSecondRow::operation;
        view.operation = menuOperationLine(*in.activeOperationStatus);
    } else if (state == MenuRecordingState::saving) {
        view.secondRow = MenuSecondRow::operation;
        // The standing saving line has no progress value.
        view.operation = {menu_text::standBySavingDetail, std::nullopt};
    }

    // The banner appears only for a blocking issue and is checked against every required
    // permission.
    if (in.hasBlockingPermissionIssue) {
        view.permissionBanner =
            permissionBannerState(in.permissionSnapshot, AppPermissionRequirements::all(), in.isRequestingPermissions);
    }
    view.capabilityMessage = in.speechTranscriptionUnavailableMessage;
    view.selectedSource = in.selectedRecordingSource;
    view.isPickerLocked = in.isStartingRecording || in.isRecording || in.isStoppingRecording;
    view.pickerDisabledReason = std::string(sourcePickerDisabledReason(view.isPickerLocked));
    // A missing list or one with no latest recording leaves the card unset.
    if (in.recordings != nullptr) {
        if (const Recording* latest = latestRecording(*in.recordings)) {
            view.latestRecording = recentRecordingCard(*latest, localeID, zone);
        }
    }
    return view;
}

}  // namespace kestovy
