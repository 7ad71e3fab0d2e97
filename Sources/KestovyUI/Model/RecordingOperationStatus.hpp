#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/RawValueEnum.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestovy {

// The kind of one long operation on one recording.
enum class RecordingOperationKind {
    saving,
    transcribing,
    summarizing,
    proofreading,
    diarizing,
    exporting,
    preparingPlaybackMix,
};

template <>
struct EnumRawValues<RecordingOperationKind> {
    static constexpr std::string_view typeName = "RecordingOperationKind";
    static constexpr std::array<std::pair<RecordingOperationKind, std::string_view>, 7> table{{
        {RecordingOperationKind::saving, "saving"},
        {RecordingOperationKind::transcribing, "transcribing"},
        {RecordingOperationKind::summarizing, "summarizing"},
        {RecordingOperationKind::proofreading, "proofreading"},
        {RecordingOperationKind::diarizing, "diarizing"},
        {RecordingOperationKind::exporting, "exporting"},
        {RecordingOperationKind::preparingPlaybackMix, "preparingPlaybackMix"},
    }};
};

// "保存中", "文字起こし中", "要約中", "AI校正中", "話者分離中", "書き出し中", "全体音声を準備中".
std::string_view title(RecordingOperationKind kind);
// The symbol name the views map to an icon ("externaldrive", "text.bubble", ...).
std::string_view systemImage(RecordingOperationKind kind);

// The progress of one long operation on one recording, as the views show it.
struct RecordingOperationStatus {
    std::string sessionID;
    RecordingOperationKind kind = RecordingOperationKind::saving;
    std::string detail;                     // the current step, for the user
    std::optional<double> progress{};       // 0...1; none is indeterminate
    std::optional<std::string> stepText{};  // e.g. "1/5"
    host::Date startedAt{};

    friend bool operator==(const RecordingOperationStatus&, const RecordingOperationStatus&) = default;
};

}  // namespace kestovy
