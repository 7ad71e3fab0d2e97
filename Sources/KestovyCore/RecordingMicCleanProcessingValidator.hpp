#pragma once

#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyCore/RecordingArtifacts.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

// Ways a cleaning job record and the artifacts' cleaned-track path disagree. The
// raw texts go into transcription diagnostics.
enum class RecordingMicCleanProcessingValidationIssue {
    metadataMissing,
    notCompleted,
    backendMissing,
    outputPathMissing,
    outputPathMismatch,
    completedAtMissing,
    processedDurationMissing,
    sourceMicPathMissing,
    sourceSpeakerPathMissing,
    reasonCodeMissing,
    finalPathPresentForNonCompletedStatus,
};

template <>
struct EnumRawValues<RecordingMicCleanProcessingValidationIssue> {
    using Issue = RecordingMicCleanProcessingValidationIssue;
    static constexpr std::string_view typeName = "RecordingMicCleanProcessingValidationIssue";
    static constexpr std::array<std::pair<Issue, std::string_view>, 11> table{{
        {Issue::metadataMissing, "metadata_missing"},
        {Issue::notCompleted, "not_completed"},
        {Issue::backendMissing, "backend_missing"},
        {Issue::outputPathMissing, "output_path_missing"},
        {Issue::outputPathMismatch, "output_path_mismatch"},
        {Issue::completedAtMissing, "completed_at_missing"},
        {Issue::processedDurationMissing, "processed_duration_missing"},
        {Issue::sourceMicPathMissing, "source_mic_path_missing"},
        {Issue::sourceSpeakerPathMissing, "source_speaker_path_missing"},
        {Issue::reasonCodeMissing, "reason_code_missing"},
        {Issue::finalPathPresentForNonCompletedStatus, "final_path_present_for_non_completed_status"},
    }};
};

struct RecordingMicCleanProcessingValidation {
    std::vector<RecordingMicCleanProcessingValidationIssue> issues{};  // in the order found

    bool isValidCompletedOutput() const noexcept { return issues.empty(); }

    friend bool operator==(const RecordingMicCleanProcessingValidation&,
                           const RecordingMicCleanProcessingValidation&) = default;
};

// Checks only the artifacts' micCleanAudioPath and micCleanProcessing record; no
// file is touched. Never fails: every problem is an issue in the result.
struct RecordingMicCleanProcessingValidator {
    RecordingMicCleanProcessingValidator() = delete;

    // Whether the cleaned track may be used: a completed record with a backend,
    // both sources, a completion time, a duration and an output path equal to the
    // artifacts' cleaned-track path.
    static RecordingMicCleanProcessingValidation validateCompletedOutput(const RecordingArtifacts& artifacts);

    // Whether a job that did not complete left no cleaned-track path behind and,
    // once finished (skipped and later cases), recorded a reason.
    static RecordingMicCleanProcessingValidation validateNonCompletedState(const RecordingArtifacts& artifacts);
};

}  // namespace kestovy
