/*
 * Checks a cleaning job record against the artifacts' cleaned-track path in two ways, each
 * returning every issue it finds in a fixed order. A completed record yields no issues from
 * validateNonCompletedState, so its output is judged only by validateCompletedOutput.
 */
#include "KestovyCore/RecordingMicCleanProcessingValidator.hpp"

#include "Host/Text/Text.hpp"

namespace kestovy {

using Issue = RecordingMicCleanProcessingValidationIssue;
using Status = RecordingMicCleanProcessingStatus;

RecordingMicCleanProcessingValidation RecordingMicCleanProcessingValidator::validateCompletedOutput(
    const RecordingArtifacts& artifacts) {
    const BoxedOptional<RecordingMicCleanProcessingMetadata>& record = artifacts.micCleanProcessing;
    const std::optional<std::string>& cleanPath = artifacts.micCleanAudioPath;
    if (!record) {
        return {{Issue::metadataMissing}};
    }
    RecordingMicCleanProcessingValidation result;
    auto& issues = result.issues;
    // A failing check does not stop the rest. A failed record with every field set and a matching
    // path gives just [notCompleted].
    if (record->status != Status::completed) {
        issues.push_back(Issue::notCompleted);
    }
    if (!record->backend) {
        issues.push_back(Issue::backendMissing);
    }
    if (!record->sourceMicAudioPath) {
        issues.push_back(Issue::sourceMicPathMissing);
    }
    if (!record->sourceSpeakerAudioPath) {
        issues.push_back(Issue::sourceSpeakerPathMissing);
    }
    // A missing output path ends the check, so completedAt and processedDurationSeconds go
    // unchecked. A record lacking both the path and completedAt, with the artifacts path
    // "mic-clean.wav", gives [outputPathMissing, outputPathMismatch].
    if (!record->outputAudioPath) {
        issues.push_back(Issue::outputPathMissing);
        if (cleanPath) {
            issues.push_back(Issue::outputPathMismatch);
        }
        return result;
    }
    // Plain text comparison, no path normalisation ("./mic-clean.wav" differs).
    if (!cleanPath || !host::Text::isCanonicallyEquivalent(*cleanPath, *record->outputAudioPath)) {
        issues.push_back(Issue::outputPathMismatch);
    }
    if (!record->completedAt) {
        issues.push_back(Issue::completedAtMissing);
    }
    if (!record->processedDurationSeconds) {
        issues.push_back(Issue::processedDurationMissing);
    }
    return result;
}

RecordingMicCleanProcessingValidation RecordingMicCleanProcessingValidator::validateNonCompletedState(
    const RecordingArtifacts& artifacts) {
    const BoxedOptional<RecordingMicCleanProcessingMetadata>& record = artifacts.micCleanProcessing;
    if (!record) {
        return {{Issue::metadataMissing}};
    }
    RecordingMicCleanProcessingValidation result;
    if (record->status == Status::completed) {
        return result;
    }
    // This is reported for pending and running records as well as finished ones.
    if (artifacts.micCleanAudioPath) {
        result.issues.push_back(Issue::finalPathPresentForNonCompletedStatus);
    }
    // The four finished statuses are named here one by one, so a status added to the enum is not
    // counted until it is listed here.
    const bool finished = record->status == Status::skipped || record->status == Status::failed
                          || record->status == Status::cancelled || record->status == Status::interrupted;
    if (finished && !record->reasonCode) {
        result.issues.push_back(Issue::reasonCodeMissing);
    }
    return result;
}

}  // namespace kestovy
