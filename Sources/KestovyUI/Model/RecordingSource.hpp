#pragma once

#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyPlatform/AppPermission.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace kestovy {

// What a recording captures. `systemAudio` is the system audio together with the
// microphone; the system audio alone is `systemAudioOnly`. The raw value is the
// identifier the settings store.
enum class RecordingSource { microphone, systemAudioOnly, systemAudio };

template <>
struct EnumRawValues<RecordingSource> {
    static constexpr std::string_view typeName = "RecordingSource";
    static constexpr std::array<std::pair<RecordingSource, std::string_view>, 3> table{{
        {RecordingSource::microphone, "microphone"},
        {RecordingSource::systemAudioOnly, "systemAudioOnly"},
        {RecordingSource::systemAudio, "systemAudio"},
    }};
};

// The three sources in picker order.
constexpr std::array<RecordingSource, 3> allRecordingSources() { return enumAllCases<RecordingSource>(); }
// The identifier: "microphone", "systemAudioOnly", "systemAudio".
constexpr std::string_view id(RecordingSource source) { return enumRawValue(source); }
// Exactly one of the three identifiers; anything else gives nothing.
constexpr std::optional<RecordingSource> recordingSourceFromRawValue(std::string_view rawValue) {
    return enumFromRawValue<RecordingSource>(rawValue);
}

// The Japanese picker label: "マイク", "PC音声", "PC音声 + マイク".
std::string_view title(RecordingSource source);
// The English wording of start messages: "microphone", "system audio",
// "system audio + microphone".
std::string_view statusName(RecordingSource source);
// The permissions a capture of the source needs.
AppPermissionRequirements permissionRequirements(RecordingSource source);
// True for every source but the microphone alone.
bool usesSystemAudioCapture(RecordingSource source);

}  // namespace kestovy
