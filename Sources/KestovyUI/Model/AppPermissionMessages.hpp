#pragma once

#include "KestovyPlatform/AppPermission.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"

#include <string_view>

namespace kestovy {

// The reason a recording of `source` is blocked, first that applies:
// system audio without its usage description, system audio unsupported, the microphone
// not granted, system audio not ready, else the general "録音と文字起こしには権限が必要です".
std::string_view permissionBlockedMessage(RecordingSource source, const AppPermissionSnapshot& snapshot);

// Status lines of a permission request.
inline constexpr std::string_view permissionRequestCheckingMessage = "権限を確認しています";
inline constexpr std::string_view permissionRequestSystemAudioMessage = "PC音声の権限を確認しています";

}  // namespace kestovy
