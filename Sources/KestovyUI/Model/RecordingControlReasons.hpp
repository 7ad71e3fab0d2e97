#pragma once

#include "KestovyPlatform/AppPermission.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"

#include <string>
#include <string_view>

namespace kestovy {

// Why the recording controls of the popover and the library's command bar are off, in
// the words of the detail pane's reasons. Every function gives an empty text while its
// control is enabled.

inline constexpr std::string_view recordingSavingReason = "録音を保存しています";
inline constexpr std::string_view sourcePickerLockedReason = "録音中は録音する音を変更できません";
inline constexpr std::string_view importBlockedByCaptureReason = "録音中は読み込めません";
inline constexpr std::string_view importRunningReason = "音声を読み込んでいます";

// What besides the capture's flags keeps a start from being offered.
struct RecordingStartContext {
    bool isRequestingPermissions = false;
    RecordingSource source = RecordingSource::microphone;
    AppPermissionSnapshot permissionSnapshot{};

    friend bool operator==(const RecordingStartContext&, const RecordingStartContext&) = default;
};

// The record/stop control, when off: the stop under way (a start under way leaves it on,
// to stop what is starting), else the running permission check or the permission the
// source lacks, as the model says when it refuses a start.
std::string recordControlDisabledReason(bool isEnabled, bool isStoppingRecording, const RecordingStartContext& context);

// The source picker, locked from the start of a capture until its stop has ended.
std::string_view sourcePickerDisabledReason(bool isLocked);

// The import button: a capture starting, running or stopping, else an import running.
std::string_view importDisabledReason(bool canImportAudio, bool isCaptureActive, bool isImportingAudio);

}  // namespace kestovy
