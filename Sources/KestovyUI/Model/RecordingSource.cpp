/*
 * Maps each recording source to its Japanese picker label, its English status wording and the
 * permissions its capture needs. Each switch names all three enumerators, so the trailing returns
 * are reached only by a value outside them.
 */
#include "KestovyUI/Model/RecordingSource.hpp"

namespace kestovy {

std::string_view title(RecordingSource source) {
    switch (source) {
    case RecordingSource::microphone:
        return "マイク";
    case RecordingSource::systemAudioOnly:
        return "PC音声";
    case RecordingSource::systemAudio:
        return "PC音声 + マイク";
    }
    // A value outside the enumerators gives an empty view instead of a label.
    return {};
}

std::string_view statusName(RecordingSource source) {
    switch (source) {
    case RecordingSource::microphone:
        return "microphone";
    case RecordingSource::systemAudioOnly:
        return "system audio";
    case RecordingSource::systemAudio:
        return "system audio + microphone";
    }
    return {};
}

AppPermissionRequirements permissionRequirements(RecordingSource source) {
    switch (source) {
    case RecordingSource::microphone:
        return {.requiresMicrophone = true, .requiresSpeechRecognition = true, .requiresSystemAudioCapture = false};
    case RecordingSource::systemAudioOnly:
        return {.requiresMicrophone = false, .requiresSpeechRecognition = true, .requiresSystemAudioCapture = true};
    case RecordingSource::systemAudio:
        return AppPermissionRequirements::all();
    }
    // A value outside the enumerators asks for every permission, the same as the combined source.
    return AppPermissionRequirements::all();
}

// Because the test is against microphone, both systemAudioOnly and systemAudio answer true.
bool usesSystemAudioCapture(RecordingSource source) { return source != RecordingSource::microphone; }

}  // namespace kestovy
