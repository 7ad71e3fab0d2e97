/*
 * Builds permission snapshots from three pluggable providers and an optional sound-system check,
 * prompts for undetermined permissions, and maps a snapshot to the settings pane to open. The
 * providers here take the microphone state from whether a capture source exists, and can reuse the
 * last answer for a set time. They report speech recognition as always authorized and read
 * system-audio readiness from a bundle setting. System-audio capture is never prompted for: its
 * status comes from the caller's remembered denial and the bundle's usage description.
 */
#include "KestovyPlatform/AppPermissionProvider.hpp"

#include "Host/Bundle/Bundle.hpp"

#include <utility>

namespace kestovy {

PermissionSettingsPane SystemPermissionSettingsOpener::settingsPane(const AppPermissionSnapshot& snapshot,
                                                                    AppPermissionRequirements requirements) {
    // No pane lifts what a missing sound system blocks.
    if (snapshot.soundSystemUnavailable) requirements = {false, requirements.requiresSpeechRecognition, false};
    // The order is microphone, speech recognition, then system audio. When several are refused,
    // only the first one's pane is returned; for example, a denied microphone with a restricted
    // speech recognition gives the microphone pane.
    if (requirements.requiresMicrophone && snapshot.microphone == MicrophonePermissionStatus::denied) {
        return PermissionSettingsPane::microphone;
    }
    if (requirements.requiresSpeechRecognition &&
        (snapshot.speechRecognition == SpeechRecognitionPermissionStatus::denied ||
         snapshot.speechRecognition == SpeechRecognitionPermissionStatus::restricted)) {
        return PermissionSettingsPane::speechRecognition;
    }
    if (requirements.requiresSystemAudioCapture &&
        snapshot.systemAudioCapture == SystemAudioCapturePermissionStatus::denied) {
        return PermissionSettingsPane::screenCapture;
    }
    return PermissionSettingsPane::privacy;
}

std::string_view SystemPermissionSettingsOpener::anchor(PermissionSettingsPane pane) {
    switch (pane) {
        case PermissionSettingsPane::microphone: return "Privacy_Microphone";
        case PermissionSettingsPane::speechRecognition: return "Privacy_SpeechRecognition";
        case PermissionSettingsPane::screenCapture: return "Privacy_ScreenCapture";
        case PermissionSettingsPane::privacy: break;
    }
    // Reached for privacy and for any value outside the enumeration.
    return "Privacy";
}

DefaultAppPermissionProvider::DefaultAppPermissionProvider(
    std::shared_ptr<MicrophonePermissionProviding> microphoneProvider,
    std::shared_ptr<SpeechRecognitionPermissionProviding> speechRecognitionProvider,
    std::shared_ptr<SystemAudioCaptureReadinessProviding> systemAudioReadinessProvider,
    PermissionSettingsOpening settingsOpener, SoundSystemAvailabilityCheck soundSystemCheck)
    : microphoneProvider_(std::move(microphoneProvider)),
      speechRecognitionProvider_(std::move(speechRecognitionProvider)),
      systemAudioReadinessProvider_(std::move(systemAudioReadinessProvider)),
      settingsOpener_(std::move(settingsOpener)),
      soundSystemCheck_(std::move(soundSystemCheck)) {}

SystemAudioCapturePermissionStatus DefaultAppPermissionProvider::systemAudioStatus(
    bool systemAudioCaptureDenied) const {
    // The caller's denial is checked first, so it is reported even when the bundle also lacks the
    // usage description.
    if (systemAudioCaptureDenied) return SystemAudioCapturePermissionStatus::denied;
    if (systemAudioReadinessProvider_->readiness() == SystemAudioCaptureReadiness::missingUsageDescriptionKey) {
        return SystemAudioCapturePermissionStatus::missingUsageDescriptionKey;
    }
    return SystemAudioCapturePermissionStatus::undetermined;
}

AppPermissionSnapshot DefaultAppPermissionProvider::snapshot(bool systemAudioCaptureDenied,
                                                             AppPermissionRequirements) const {
    AppPermissionSnapshot result;
    // An unset check means the sound system counts as usable.
    result.soundSystemUnavailable = soundSystemCheck_ ? soundSystemCheck_() : std::nullopt;
    result.microphone = microphoneProvider_->status();
    result.speechRecognition = speechRecognitionProvider_->status();
    result.systemAudioCapture = systemAudioStatus(systemAudioCaptureDenied);
    return result;
}

AppPermissionSnapshot DefaultAppPermissionProvider::requestPermissions(bool systemAudioCaptureDenied,
                                                                       AppPermissionRequirements requirements) {
    AppPermissionSnapshot result;
    result.soundSystemUnavailable = soundSystemCheck_ ? soundSystemCheck_() : std::nullopt;
    result.microphone = microphoneProvider_->status();
    // No microphone prompt is made while the sound system is unavailable, and the status read just
    // above is kept. Speech recognition is still prompted for whatever the sound system's state.
    if (requirements.requiresMicrophone && !result.soundSystemUnavailable &&
        result.microphone == MicrophonePermissionStatus::undetermined) {
        result.microphone = microphoneProvider_->request();
    }
    result.speechRecognition = speechRecognitionProvider_->status();
    if (requirements.requiresSpeechRecognition &&
        result.speechRecognition == SpeechRecognitionPermissionStatus::undetermined) {
        result.speechRecognition = speechRecognitionProvider_->request();
    }
    result.systemAudioCapture = systemAudioStatus(systemAudioCaptureDenied);
    return result;
}

void DefaultAppPermissionProvider::openPermissionSettings(const AppPermissionSnapshot& snapshot,
                                                          AppPermissionRequirements requirements) {
    // With no opener, nothing happens and no pane is computed.
    if (settingsOpener_) settingsOpener_(SystemPermissionSettingsOpener::settingsPane(snapshot, requirements));
}

SystemMicrophonePermissionProvider::SystemMicrophonePermissionProvider(std::function<bool()> captureSourceExists,
                                                                       std::chrono::milliseconds reuseFor, Now now)
    : captureSourceExists_(std::move(captureSourceExists)), reuseFor_(reuseFor), now_(std::move(now)) {}

MicrophonePermissionStatus SystemMicrophonePermissionProvider::status() const {
    // A zero or negative reuseFor turns reuse off, so every status() call asks again.
    if (reuseFor_.count() > 0) {
        const std::lock_guard lock(mutex_);
        // The answer is reused while it is younger than reuseFor. For example, with 500 ms, an
        // answer taken at t=0 is reused at 499 ms and asked again at 500 ms.
        if (last_ && now_() - last_->first < reuseFor_) return last_->second;
    }
    return ask();
}

// Skips the reuse window, so the stored answer is always refreshed.
MicrophonePermissionStatus SystemMicrophonePermissionProvider::request() { return ask(); }

MicrophonePermissionStatus SystemMicrophonePermissionProvider::ask() const {
    // The callback runs outside the lock, so concurrent callers may each ask, and the last one to
    // finish is stored. An empty callback counts as no source and gives denied. Undetermined is
    // never returned, so requestPermissions never calls request() on this provider.
    const MicrophonePermissionStatus answer = captureSourceExists_ && captureSourceExists_()
                                                  ? MicrophonePermissionStatus::granted
                                                  : MicrophonePermissionStatus::denied;
    const std::lock_guard lock(mutex_);
    // The time is taken after the answer, so the reuse window starts when the check has finished.
    last_.emplace(now_(), answer);
    return answer;
}

SpeechRecognitionPermissionStatus SystemSpeechRecognitionPermissionProvider::status() const {
    return SpeechRecognitionPermissionStatus::authorized;
}

// Returns the same fixed answer, so nothing is ever prompted.
SpeechRecognitionPermissionStatus SystemSpeechRecognitionPermissionProvider::request() { return status(); }

BundleSystemAudioCaptureReadinessProvider::BundleSystemAudioCaptureReadinessProvider(const host::Bundle& bundle)
    : bundle_(bundle) {}

SystemAudioCaptureReadiness BundleSystemAudioCaptureReadinessProvider::readiness() const {
    const auto description = bundle_.string("NSAudioCaptureUsageDescription");
    return description && !description->empty() ? SystemAudioCaptureReadiness::ready
                                                : SystemAudioCaptureReadiness::missingUsageDescriptionKey;
}

}  // namespace kestovy
