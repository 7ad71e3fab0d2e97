#pragma once

#include "KestovyCore/RawValueEnum.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace kestovy {

// The long per-session work that may run on a session at one time; at most one per
// session. The raw strings appear in RecordingStoreError descriptions.
enum class RecordingStoreSessionOperation {
    transcribing,
    summarizing,
    proofreading,
    exporting,
    preparingPlaybackMix,
    repairingMicClean,
    editing,
};

template <>
struct EnumRawValues<RecordingStoreSessionOperation> {
    static constexpr std::string_view typeName = "RecordingStoreSessionOperation";
    static constexpr std::array<std::pair<RecordingStoreSessionOperation, std::string_view>, 7> table{{
        {RecordingStoreSessionOperation::transcribing, "transcribing"},
        {RecordingStoreSessionOperation::summarizing, "summarizing"},
        {RecordingStoreSessionOperation::proofreading, "proofreading"},
        {RecordingStoreSessionOperation::exporting, "exporting"},
        {RecordingStoreSessionOperation::preparingPlaybackMix, "preparing-playback-mix"},
        {RecordingStoreSessionOperation::repairingMicClean, "repairing-mic-clean"},
        {RecordingStoreSessionOperation::editing, "editing"},
    }};
};

}  // namespace kestovy
