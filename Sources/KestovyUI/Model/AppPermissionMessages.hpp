#pragma once

#include "KestovyPlatform/AppPermission.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"

#include <string_view>

namespace kestovy {

// The reason a recording of `source` is blocked, first that applies: no sound system
// (soundSystemUnavailableMessage), system audio without its usage description, system
// audio unsupported, the microphone not granted, system audio not ready, else the
// general "録音と文字起こしには権限が必要です". Also the reason a grey record button gives.
std::string_view permissionBlockedMessage(RecordingSource source, const AppPermissionSnapshot& snapshot);

// The sound server's client library cannot be used: recording and playback fail, and
// no permission is to blame.
inline constexpr std::string_view soundSystemUnavailableMessage =
    "サウンドシステム（PulseAudioのライブラリ libpulse）を利用できません";

// Status lines of a permission request.
inline constexpr std::string_view permissionRequestCheckingMessage = "権限を確認しています";
inline constexpr std::string_view permissionRequestSystemAudioMessage = "PC音声の権限を確認しています";

}  // namespace kestovy
