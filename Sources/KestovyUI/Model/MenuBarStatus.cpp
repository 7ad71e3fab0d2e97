/*
 * Resolves the tray status from the capture flags and an attention flag, then maps each status to
 * a system image name, an accessibility label and whether the recording indicator shows. Capture
 * phases are checked before attention, so stopping with attention set still gives saving.
 */
#include "KestovyUI/Model/MenuBarStatus.hpp"

namespace kestovy {

MenuBarStatus resolveMenuBarStatus(bool hasAttention, bool isStartingRecording, bool isRecording,
                                   bool isStoppingRecording) {
    if (isStoppingRecording) {
        return MenuBarStatus::saving;
    }
    if (isStartingRecording) {
        return MenuBarStatus::starting;
    }
    if (isRecording) {
        return MenuBarStatus::recording;
    }
    return hasAttention ? MenuBarStatus::attention : MenuBarStatus::idle;
}

std::string_view systemImage(MenuBarStatus status) {
    switch (status) {
    case MenuBarStatus::idle:
        return "waveform.circle";
    case MenuBarStatus::starting:
        return "dot.radiowaves.left.and.right";
    case MenuBarStatus::recording:
        return "record.circle.fill";
    case MenuBarStatus::saving:
        return "hourglass";
    case MenuBarStatus::attention:
        return "exclamationmark.triangle.fill";
    }
    // An enum value outside the listed cases yields an empty view.
    return {};
}

std::string_view accessibilityLabel(MenuBarStatus status) {
    switch (status) {
    case MenuBarStatus::idle:
        return "Kestovy 待機中";
    case MenuBarStatus::starting:
        return "Kestovy 録音準備中";
    case MenuBarStatus::recording:
        return "Kestovy 録音中";
    case MenuBarStatus::saving:
        return "Kestovy 保存中";
    case MenuBarStatus::attention:
        return "Kestovy 確認が必要";
    }
    return {};
}

bool showsRecordingIndicator(MenuBarStatus status) { return status == MenuBarStatus::recording; }

}  // namespace kestovy
