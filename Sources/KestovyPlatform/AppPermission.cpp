/*
 * Applies a permission snapshot to a set of requirements and reads or writes the snapshot as JSON.
 * Each rule looks only at the permissions that the requirements name. An unavailable sound system
 * blocks any required capture outright. It also removes microphone and system-audio capture from
 * the in-app request and settings decisions, which leaves only speech recognition to judge.
 * Encoding writes only the three statuses, so soundSystemUnavailable is always empty after
 * decoding.
 */
#include "KestovyPlatform/AppPermission.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy {

namespace {

// Without a sound system the capture permissions cannot be asked for or lifted: only
// speech recognition's state still means something.
AppPermissionRequirements withoutCaptures(AppPermissionRequirements requirements) {
    // Keeps only the speech-recognition flag; for example, {true, true, true} becomes {false,
    // true, false}.
    return {false, requirements.requiresSpeechRecognition, false};
}

}  // namespace

bool AppPermissionSnapshot::lacksSoundSystem(AppPermissionRequirements requirements) const {
    // True only when a reason is set and a capture is required; a requirement of speech
    // recognition alone never needs the sound system.
    return soundSystemUnavailable.has_value() &&
           (requirements.requiresMicrophone || requirements.requiresSystemAudioCapture);
}

bool AppPermissionSnapshot::hasBlockingIssue(AppPermissionRequirements requirements) const {
    if (lacksSoundSystem(requirements)) return true;
    // Anything short of granted, authorized or ready blocks. An undetermined microphone, or system
    // audio that is missingUsageDescriptionKey or unsupported, blocks as much as a denial.
    return (requirements.requiresMicrophone && microphone != MicrophonePermissionStatus::granted) ||
           (requirements.requiresSpeechRecognition &&
            speechRecognition != SpeechRecognitionPermissionStatus::authorized) ||
           (requirements.requiresSystemAudioCapture &&
            systemAudioCapture != SystemAudioCapturePermissionStatus::ready);
}

bool AppPermissionSnapshot::canRequestInApp(AppPermissionRequirements requirements) const {
    if (soundSystemUnavailable) requirements = withoutCaptures(requirements);
    // Only undetermined statuses count. Denied and restricted go to shouldOpenSystemSettings,
    // while missingUsageDescriptionKey and unsupported fall under neither rule.
    return (requirements.requiresMicrophone && microphone == MicrophonePermissionStatus::undetermined) ||
           (requirements.requiresSpeechRecognition &&
            speechRecognition == SpeechRecognitionPermissionStatus::undetermined) ||
           (requirements.requiresSystemAudioCapture &&
            systemAudioCapture == SystemAudioCapturePermissionStatus::undetermined);
}

bool AppPermissionSnapshot::shouldOpenSystemSettings(AppPermissionRequirements requirements) const {
    if (soundSystemUnavailable) requirements = withoutCaptures(requirements);
    // A restricted speech recognition counts as refused here, the same as denied.
    return (requirements.requiresMicrophone && microphone == MicrophonePermissionStatus::denied) ||
           (requirements.requiresSpeechRecognition &&
            (speechRecognition == SpeechRecognitionPermissionStatus::denied ||
             speechRecognition == SpeechRecognitionPermissionStatus::restricted)) ||
           (requirements.requiresSystemAudioCapture &&
            systemAudioCapture == SystemAudioCapturePermissionStatus::denied);
}

AppPermissionSnapshot AppPermissionSnapshot::decode(const ObjectReader& reader) {
    // The designated initializers leave soundSystemUnavailable at its empty default.
    return AppPermissionSnapshot{
        .microphone = reader.required<MicrophonePermissionStatus>("microphone"),
        .speechRecognition = reader.required<SpeechRecognitionPermissionStatus>("speechRecognition"),
        .systemAudioCapture = reader.required<SystemAudioCapturePermissionStatus>("systemAudioCapture"),
    };
}

void AppPermissionSnapshot::encode(ObjectWriter& writer) const {
    writer.required("microphone", microphone);
    writer.required("speechRecognition", speechRecognition);
    writer.required("systemAudioCapture", systemAudioCapture);
}

}  // namespace kestovy
