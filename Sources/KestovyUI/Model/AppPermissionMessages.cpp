/*
 * Picks one Japanese line saying why recording from a source is blocked, testing a permission
 * snapshot in a fixed order so the most basic cause is the one reported.
 */
#include "KestovyUI/Model/AppPermissionMessages.hpp"

namespace kestovy {

std::string_view permissionBlockedMessage(RecordingSource source, const AppPermissionSnapshot& snapshot) {
    const bool systemAudio = usesSystemAudioCapture(source);
    // Every source except systemAudioOnly records the microphone, so a source that uses both is
    // checked against both permissions.
    const bool microphone = source != RecordingSource::systemAudioOnly;
    if (snapshot.soundSystemUnavailable) return soundSystemUnavailableMessage;
    if (systemAudio && snapshot.systemAudioCapture == SystemAudioCapturePermissionStatus::missingUsageDescriptionKey) {
        return "Info.plistにPC音声録音の説明がありません";
    }
    if (systemAudio && snapshot.systemAudioCapture == SystemAudioCapturePermissionStatus::unsupported) {
        return "PC音声録音にはサウンドサーバーの出力モニターが必要です";
    }
    if (microphone && snapshot.microphone != MicrophonePermissionStatus::granted) {
        return "マイク録音にはマイク権限が必要です";
    }
    if (systemAudio && snapshot.systemAudioCapture != SystemAudioCapturePermissionStatus::ready) {
        return "PC音声録音にはPC音声の権限が必要です";
    }
    return "録音と文字起こしには権限が必要です";
}

}  // namespace kestovy
