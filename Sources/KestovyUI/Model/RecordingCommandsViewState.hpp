#pragma once

#include <string>

namespace kestovy {

// What the "録音" commands read of the application model at one moment.
struct RecordingCommandInputs {
    bool isStartingRecording = false;
    bool isRecording = false;
    bool isStoppingRecording = false;
    bool canStartRecording = false;
    bool isRequestingPermissions = false;
};

struct RecordingCommandState {
    std::string title;
    bool enabled = true;

    friend bool operator==(const RecordingCommandState&, const RecordingCommandState&) = default;
};

// The application's commands, shared by the tray menu and every window.
struct RecordingCommandsViewState {
    RecordingCommandState openLibrary;  // "録音一覧を開く", always enabled
    RecordingCommandState recording;    // its title follows the capture
    // What the recording command does when triggered now: a running capture stops,
    // otherwise one starts.
    bool recordingStops = false;
    RecordingCommandState requestPermissions;  // "権限を確認"
    RecordingCommandState openSettings;        // "設定..."

    friend bool operator==(const RecordingCommandsViewState&, const RecordingCommandsViewState&) = default;
};

// The recording command reads "録音を保存中" while a capture stops, else "録音を準備中"
// while one starts, else "録音を停止" while one runs, else "録音を開始"; it is disabled
// while a capture starts or stops, and, with no capture running, while no recording
// can start. "権限を確認" is disabled while a permission request runs.
RecordingCommandsViewState recordingCommandsViewState(const RecordingCommandInputs& inputs);

}  // namespace kestovy
