/*
 * Turns one snapshot of capture flags into the titles and enabled states of the shared recording
 * commands. It keeps no state, so a caller recomputes it whenever any flag changes and can compare
 * results with the defaulted equality.
 */
#include "KestovyUI/Model/RecordingCommandsViewState.hpp"

namespace kestovy {

RecordingCommandsViewState recordingCommandsViewState(const RecordingCommandInputs& inputs) {
    RecordingCommandsViewState state;
    state.openLibrary = {"録音一覧を開く", true};

    const char* title = "録音を開始";
    // The title checks run from stopping down, so a snapshot with both isStoppingRecording and
    // isRecording set reads 録音を保存中.
    if (inputs.isStoppingRecording) {
        title = "録音を保存中";
    } else if (inputs.isStartingRecording) {
        title = "録音を準備中";
    } else if (inputs.isRecording) {
        title = "録音を停止";
    }
    // While the start runs the command stops what is starting.
    const bool disabled = inputs.isStoppingRecording ||
                          (!inputs.isRecording && !inputs.isStartingRecording && !inputs.canStartRecording);
    state.recording = {title, !disabled};
    state.recordingStops = inputs.isRecording || inputs.isStartingRecording;

    state.requestPermissions = {"権限を確認", !inputs.isRequestingPermissions};
    state.openSettings = {"設定...", true};
    return state;
}

}  // namespace kestovy
