/*
 * Turns a control's enabled flag and the capture's flags into the text shown while a recording
 * control is off. Each function returns the first cause that applies, in a fixed order.
 */
#include "KestovyUI/Model/RecordingControlReasons.hpp"

#include "KestovyUI/Model/AppPermissionMessages.hpp"

namespace kestovy {

std::string recordControlDisabledReason(bool isEnabled, bool isStoppingRecording, const RecordingStartContext& context) {
    if (isEnabled) return {};
    // A stop under way is named before any permission state. The permission check or the blocked
    // message shows only when nothing is being saved.
    if (isStoppingRecording) return std::string(recordingSavingReason);
    if (context.isRequestingPermissions) return std::string(permissionRequestCheckingMessage);
    return std::string(permissionBlockedMessage(context.source, context.permissionSnapshot));
}

std::string_view sourcePickerDisabledReason(bool isLocked) {
    return isLocked ? sourcePickerLockedReason : std::string_view();
}

std::string_view importDisabledReason(bool canImportAudio, bool isCaptureActive, bool isImportingAudio) {
    if (canImportAudio) return {};
    if (isCaptureActive) return importBlockedByCaptureReason;
    if (isImportingAudio) return importRunningReason;
    return {};
}

}  // namespace kestovy
