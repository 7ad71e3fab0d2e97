/*
 * Turns a permission snapshot and the set of required permissions into the permission banner's
 * rows, button and message. Each status enum goes through a per-kind factory that gives a row with
 * a fixed id, symbol and label prefix. The tint is red for the statuses the user has to resolve
 * and secondary otherwise. permissionBannerState first checks for a missing sound system and
 * builds that banner in place of the permission one. Otherwise it combines permissionRows and
 * permissionButtonState. The isRequesting flag affects only the button.
 */
#include "KestovyUI/Model/PermissionBannerViewState.hpp"

#include "KestovyUI/Model/AppPermissionMessages.hpp"

namespace kestovy {
namespace {

// These status words are shared by the factories, so an undetermined, granted or denied status
// reads the same in every row.
constexpr const char* undeterminedText = "未確認";
constexpr const char* grantedText = "許可済み";
constexpr const char* deniedText = "拒否されています";

// The title is the prefix followed directly by the status text, with no separator added. The id
// and symbol pass through unchanged.
PermissionSetupRow row(const char* id, const char* symbol, const char* prefix, const char* status,
                       ColorRole tint) {
    return {id, std::string(prefix) + status, symbol, tint};
}

}  // namespace

PermissionSetupRow PermissionSetupRow::microphone(MicrophonePermissionStatus status) {
    // The lambda fixes the microphone's id, symbol and prefix, so the cases below differ only in
    // text and tint.
    const auto make = [](const char* text, ColorRole tint) {
        return row("microphone", "mic", "マイク: ", text, tint);
    };
    switch (status) {
        // Undetermined and granted stay secondary; only denied is tinted red.
        case MicrophonePermissionStatus::undetermined: return make(undeterminedText, ColorRole::secondary);
        case MicrophonePermissionStatus::granted: return make(grantedText, ColorRole::secondary);
        case MicrophonePermissionStatus::denied: return make(deniedText, ColorRole::red);
    }
    // This is reached only for a value outside the listed enumerators, which falls back to the
    // undetermined row.
    return make(undeterminedText, ColorRole::secondary);
}

PermissionSetupRow PermissionSetupRow::speech(SpeechRecognitionPermissionStatus status) {
    const auto make = [](const char* text, ColorRole tint) {
        return row("speech", "text.bubble", "音声認識: ", text, tint);
    };
    switch (status) {
        case SpeechRecognitionPermissionStatus::undetermined: return make(undeterminedText, ColorRole::secondary);
        case SpeechRecognitionPermissionStatus::authorized: return make(grantedText, ColorRole::secondary);
        case SpeechRecognitionPermissionStatus::denied: return make(deniedText, ColorRole::red);
        // Restricted is red like denied, but it has its own text rather than deniedText.
        case SpeechRecognitionPermissionStatus::restricted: return make("このPCでは制限されています", ColorRole::red);
    }
    return make(undeterminedText, ColorRole::secondary);
}

PermissionSetupRow PermissionSetupRow::systemAudio(SystemAudioCapturePermissionStatus status) {
    const auto make = [](const char* text, ColorRole tint) {
        return row("system-audio", "speaker.wave.2", "PC音声: ", text, tint);
    };
    switch (status) {
        case SystemAudioCapturePermissionStatus::undetermined: return make(undeterminedText, ColorRole::secondary);
        // Ready uses its own word rather than grantedText. The missing-usage-description, denied
        // and unsupported statuses are all red.
        case SystemAudioCapturePermissionStatus::ready: return make("準備済み", ColorRole::secondary);
        case SystemAudioCapturePermissionStatus::missingUsageDescriptionKey:
            return make("説明キーがありません", ColorRole::red);
        case SystemAudioCapturePermissionStatus::denied: return make("サウンド設定の確認が必要です", ColorRole::red);
        case SystemAudioCapturePermissionStatus::unsupported:
            return make("このシステムでは利用できません", ColorRole::red);
    }
    // An unlisted value falls back to the undetermined row here as well.
    return make(undeterminedText, ColorRole::secondary);
}

std::vector<PermissionSetupRow> permissionRows(const AppPermissionSnapshot& snapshot,
                                               const AppPermissionRequirements& requirements) {
    // Rows are appended in the fixed order microphone, speech, system audio. A permission that is
    // not required gets no row, so no requirements gives an empty vector.
    std::vector<PermissionSetupRow> rows;
    if (requirements.requiresMicrophone) rows.push_back(PermissionSetupRow::microphone(snapshot.microphone));
    if (requirements.requiresSpeechRecognition) {
        rows.push_back(PermissionSetupRow::speech(snapshot.speechRecognition));
    }
    if (requirements.requiresSystemAudioCapture) {
        rows.push_back(PermissionSetupRow::systemAudio(snapshot.systemAudioCapture));
    }
    return rows;
}

PermissionButtonState permissionButtonState(const AppPermissionSnapshot& snapshot,
                                            const AppPermissionRequirements& requirements,
                                            bool isRequesting) {
    // While a request runs, the button is disabled, shows the spinner with an empty symbol and
    // gives permissionRequestCheckingMessage as its reason. This check comes before
    // canRequestInApp.
    if (isRequesting) return {"確認中", "", true, false, std::string(permissionRequestCheckingMessage)};
    // Both remaining buttons are enabled with an empty disabled reason. canRequestInApp chooses
    // between granting in the app and opening settings.
    if (snapshot.canRequestInApp(requirements)) return {"権限を付与", "checkmark.shield", false, true};
    return {"設定を開く", "gearshape", false, true};
}

// The menu style gives 10 and every other style gives 12.
int bannerPadding(BannerStyle style) { return style == BannerStyle::menu ? 10 : 12; }

PermissionBannerState permissionBannerState(const AppPermissionSnapshot& snapshot,
                                            const AppPermissionRequirements& requirements,
                                            bool isRequesting) {
    // The sound-system check runs first, so while it holds no permission rows are built.
    if (snapshot.lacksSoundSystem(requirements)) {
        PermissionBannerState state;
        state.title = soundSystemUnavailableTitle;
        // One red row stands in for all the permission rows.
        state.rows = {{"sound-system", soundSystemUnavailableRow, "speaker.slash", ColorRole::red}};
        // The button is still filled in, but setting showsButton to false below keeps it hidden.
        state.button = permissionButtonState(snapshot, requirements, isRequesting);
        // The message is the fixed text, a newline, then the snapshot's reason. This relies on
        // soundSystemUnavailable holding a value whenever lacksSoundSystem is true.
        state.message = std::string(soundSystemBannerMessage) + "\n" + *snapshot.soundSystemUnavailable;
        state.showsButton = false;
        return state;
    }
    // Aggregate order is rows, button, message. The title keeps its default permissionBannerTitle
    // and showsButton stays true.
    PermissionBannerState state{permissionRows(snapshot, requirements),
                                permissionButtonState(snapshot, requirements, isRequesting), permissionBannerMessage};
    // What the button does here, where no system dialog asks the user.
    if (requirements.requiresSystemAudioCapture &&
        snapshot.systemAudioCapture == SystemAudioCapturePermissionStatus::undetermined) {
        // The note is appended straight after the fixed message with no separator. This happens
        // only when system audio is required and its status is still undetermined.
        state.message += permissionBannerSystemAudioTrialNote;
    }
    return state;
}

}  // namespace kestovy
