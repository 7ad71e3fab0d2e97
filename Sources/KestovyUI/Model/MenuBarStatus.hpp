#pragma once

#include <string_view>

namespace kestovy {

// What the tray icon tells at a glance.
enum class MenuBarStatus { idle, starting, recording, saving, attention };

// The first that holds: stopping → saving, starting → starting, recording →
// recording, attention → attention, else idle. A running capture is never hidden by a
// missing permission.
MenuBarStatus resolveMenuBarStatus(bool hasAttention, bool isStartingRecording, bool isRecording,
                                   bool isStoppingRecording);

// "waveform.circle", "dot.radiowaves.left.and.right", "record.circle.fill", "hourglass",
// "exclamationmark.triangle.fill".
std::string_view systemImage(MenuBarStatus status);
// "Kestovy 待機中", "Kestovy 録音準備中", "Kestovy 録音中", "Kestovy 保存中", "Kestovy 確認が必要".
std::string_view accessibilityLabel(MenuBarStatus status);
// Only while recording.
bool showsRecordingIndicator(MenuBarStatus status);

}  // namespace kestovy
