#pragma once

#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/RawValueEnum.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestovy {

enum class MicrophonePermissionStatus { undetermined, granted, denied };
enum class SpeechRecognitionPermissionStatus { undetermined, authorized, denied, restricted };
enum class SystemAudioCapturePermissionStatus { undetermined, ready, missingUsageDescriptionKey, denied, unsupported };
// Whether the bundle carries the usage description that system-audio capture needs.
enum class SystemAudioCaptureReadiness { ready, missingUsageDescriptionKey };

template <>
struct EnumRawValues<MicrophonePermissionStatus> {
    static constexpr std::string_view typeName = "MicrophonePermissionStatus";
    static constexpr std::array<std::pair<MicrophonePermissionStatus, std::string_view>, 3> table{{
        {MicrophonePermissionStatus::undetermined, "undetermined"},
        {MicrophonePermissionStatus::granted, "granted"},
        {MicrophonePermissionStatus::denied, "denied"},
    }};
};

template <>
struct EnumRawValues<SpeechRecognitionPermissionStatus> {
    static constexpr std::string_view typeName = "SpeechRecognitionPermissionStatus";
    static constexpr std::array<std::pair<SpeechRecognitionPermissionStatus, std::string_view>, 4> table{{
        {SpeechRecognitionPermissionStatus::undetermined, "undetermined"},
        {SpeechRecognitionPermissionStatus::authorized, "authorized"},
        {SpeechRecognitionPermissionStatus::denied, "denied"},
        {SpeechRecognitionPermissionStatus::restricted, "restricted"},
    }};
};

template <>
struct EnumRawValues<SystemAudioCapturePermissionStatus> {
    static constexpr std::string_view typeName = "SystemAudioCapturePermissionStatus";
    static constexpr std::array<std::pair<SystemAudioCapturePermissionStatus, std::string_view>, 5> table{{
        {SystemAudioCapturePermissionStatus::undetermined, "undetermined"},
        {SystemAudioCapturePermissionStatus::ready, "ready"},
        {SystemAudioCapturePermissionStatus::missingUsageDescriptionKey, "missingUsageDescriptionKey"},
        {SystemAudioCapturePermissionStatus::denied, "denied"},
        {SystemAudioCapturePermissionStatus::unsupported, "unsupported"},
    }};
};

// Which permissions an action needs.
struct AppPermissionRequirements {
    bool requiresMicrophone = false;
    bool requiresSpeechRecognition = false;
    bool requiresSystemAudioCapture = false;

    static constexpr AppPermissionRequirements all() { return {true, true, true}; }

    friend bool operator==(const AppPermissionRequirements&, const AppPermissionRequirements&) = default;
};

// The three permission states at one moment. A permission that the requirement set
// does not name never counts in the rules.
struct AppPermissionSnapshot {
    MicrophonePermissionStatus microphone = MicrophonePermissionStatus::undetermined;
    SpeechRecognitionPermissionStatus speechRecognition = SpeechRecognitionPermissionStatus::undetermined;
    SystemAudioCapturePermissionStatus systemAudioCapture = SystemAudioCapturePermissionStatus::undetermined;
    // Why no audio can be captured at all, whatever the permissions: the sound server's
    // client library cannot be used (its reason names the library and the file to
    // blame). While set, the microphone and system-audio states say nothing: no request
    // can change them and no settings pane helps.
    std::optional<std::string> soundSystemUnavailable{};

    // A required permission is not granted/authorized/ready, or the sound system a
    // required capture needs is unavailable: recording must not start.
    bool hasBlockingIssue(AppPermissionRequirements requirements = AppPermissionRequirements::all()) const;
    // A required permission is still undetermined, so asking from within the app can help.
    bool canRequestInApp(AppPermissionRequirements requirements = AppPermissionRequirements::all()) const;
    // A required permission was refused: only the system's settings can lift it.
    bool shouldOpenSystemSettings(AppPermissionRequirements requirements = AppPermissionRequirements::all()) const;
    // A required capture (microphone or system audio) has no sound system to run on.
    bool lacksSoundSystem(AppPermissionRequirements requirements = AppPermissionRequirements::all()) const;

    // {"microphone": ..., "speechRecognition": ..., "systemAudioCapture": ...}, each the
    // status's case name; all three keys are required when reading (the sound system's
    // state is the running process's, never stored).
    static AppPermissionSnapshot decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;

    friend bool operator==(const AppPermissionSnapshot&, const AppPermissionSnapshot&) = default;
};

}  // namespace kestovy
