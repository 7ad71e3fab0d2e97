#pragma once

#include "KestovyPlatform/AppPermission.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <string>
#include <vector>

namespace kestovy {

// The banners' fixed texts.
inline constexpr const char* permissionBannerTitle = "権限の設定が必要です";
inline constexpr const char* permissionBannerMessage = "録音と文字起こしに必要な権限をまとめて確認します。";
inline constexpr const char* permissionBannerSystemAudioTrialNote =
    "このシステムに許可ダイアログはなく、マイクは入力デバイスがあれば許可済みです。"
    "「権限を付与」はPC音声（既定の出力のモニター）を数秒試し録りして確かめます。";
// While the sound server's client library cannot be used: no permission is at fault,
// nothing can be granted, and the kept PC音声 confirmation stands.
inline constexpr const char* soundSystemUnavailableTitle = "サウンドシステムを利用できません";
inline constexpr const char* soundSystemUnavailableRow = "PulseAudioのライブラリ（libpulse）を読み込めません";
inline constexpr const char* soundSystemBannerMessage =
    "録音と再生にはPulseAudioのライブラリが必要です。ライブラリを修復してからアプリを起動し直してください。";
inline constexpr const char* bannerSymbol = "exclamationmark.triangle.fill";
inline constexpr const char* transcriptionUnavailableTitle = "文字起こしは利用できません";
inline constexpr const char* transcriptionUnavailableSymbol = "text.bubble";

// One line of the permission list.
struct PermissionSetupRow {
    std::string id;  // "microphone", "speech", "system-audio" or "sound-system"
    std::string title;
    std::string systemImage;
    ColorRole tint = ColorRole::secondary;

    static PermissionSetupRow microphone(MicrophonePermissionStatus status);
    static PermissionSetupRow speech(SpeechRecognitionPermissionStatus status);
    static PermissionSetupRow systemAudio(SystemAudioCapturePermissionStatus status);

    friend bool operator==(const PermissionSetupRow&, const PermissionSetupRow&) = default;
};

// A row for each required permission, in the order microphone, speech, system audio,
// whatever its status.
std::vector<PermissionSetupRow> permissionRows(const AppPermissionSnapshot& snapshot,
                                               const AppPermissionRequirements& requirements);

// The banner's one button: a spinner and "確認中", disabled, while a request runs;
// otherwise "権限を付与" when the system can still ask, else "設定を開く".
struct PermissionButtonState {
    std::string title;
    std::string systemImage;  // empty while the spinner shows
    bool showsSpinner = false;
    bool isEnabled = true;
    std::string disabledReason{};  // why it is off; empty while enabled

    friend bool operator==(const PermissionButtonState&, const PermissionButtonState&) = default;
};

PermissionButtonState permissionButtonState(const AppPermissionSnapshot& snapshot,
                                            const AppPermissionRequirements& requirements,
                                            bool isRequesting);

// The two banners differ only in their inner padding.
enum class BannerStyle { menu, library };
int bannerPadding(BannerStyle style);

struct PermissionBannerState {
    std::vector<PermissionSetupRow> rows;
    PermissionButtonState button;
    // The fixed text, and while system audio is unconfirmed what confirming it does.
    std::string message;
    std::string title = permissionBannerTitle;
    // False while the sound system is unavailable: no request or settings pane helps.
    bool showsButton = true;

    friend bool operator==(const PermissionBannerState&, const PermissionBannerState&) = default;
};

// The permission banner; while a required capture lacks its sound system, the sound
// system's banner instead: its title, one red row naming the library, what to do and
// the library's own reason (naming the file to blame), and no button.
PermissionBannerState permissionBannerState(const AppPermissionSnapshot& snapshot,
                                            const AppPermissionRequirements& requirements,
                                            bool isRequesting);

}  // namespace kestovy
