/*
 * Checks the two validator entry points on the microphone-cleaning record inside
 * RecordingArtifacts: validateCompletedOutput lists what keeps the job from counting as a finished
 * clean track, and validateNonCompletedState lists what is wrong with a record whose status is not
 * completed. Each case starts from a finished or a running baseline, applies one change, and
 * compares the full issue list, so the order in which issues are reported is fixed. The stored
 * issue texts are pinned as well.
 */
#include "KestovyCore/RecordingMicCleanProcessingValidator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::MicCleanProcessingBackend;
using kestovy::RecordingArtifacts;
using kestovy::RecordingMicCleanProcessingMetadata;
using kestovy::RecordingMicCleanProcessingReasonCode;
using kestovy::RecordingMicCleanProcessingValidator;
using Issue = kestovy::RecordingMicCleanProcessingValidationIssue;
using Status = kestovy::RecordingMicCleanProcessingStatus;
using Issues = std::vector<Issue>;

// A cleaned track as a finished job leaves it: record and artifacts agree.
RecordingArtifacts completedArtifacts() {
    // Every path is set and the record's outputAudioPath equals micCleanAudioPath, so both
    // validators report nothing for this baseline.
    RecordingArtifacts artifacts;
    artifacts.micAudioPath = "mic.caf";
    artifacts.speakerAudioPath = "speaker.caf";
    artifacts.micCleanAudioPath = "mic-clean.wav";
    artifacts.micCleanProcessing = RecordingMicCleanProcessingMetadata{
        .backend = MicCleanProcessingBackend::webRTCAEC3,
        .mode = kestovy::RecordingMicProcessingMode::webRTCAEC3,
        .sourceMicAudioPath = "mic.caf",
        .sourceSpeakerAudioPath = "speaker.caf",
        .outputAudioPath = "mic-clean.wav",
        .status = Status::completed,
        .jobID = "job",
        .startedAt = host::Date{1741046712},
        .completedAt = host::Date{1741046742},
        .processedDurationSeconds = 60,
    };
    return artifacts;
}

// A job as it is while running: no output yet.
RecordingArtifacts runningArtifacts() {
    RecordingArtifacts artifacts = completedArtifacts();
    // Drops everything a running job has not yet produced, while the source paths and jobID stay.
    artifacts.micCleanAudioPath.reset();
    auto& record = *artifacts.micCleanProcessing;
    record.status = Status::running;
    record.backend.reset();
    record.outputAudioPath.reset();
    record.completedAt.reset();
    record.processedDurationSeconds.reset();
    return artifacts;
}

// One row: a factory for its artifacts and the issues expected from each validator, in order.
struct ValidationCase {
    const char* name;
    std::function<RecordingArtifacts()> artifacts;
    Issues completedOutput;
    Issues nonCompletedState;
};

TEST(RecordingMicCleanProcessingValidatorTest, RulesInOrder) {
    // Wraps a baseline and a change into a factory, so each row builds fresh artifacts when the
    // loop calls it.
    const auto changed = [](RecordingArtifacts (*base)(), std::function<void(RecordingArtifacts&)> change) {
        return [base, change] {
            RecordingArtifacts artifacts = base();
            change(artifacts);
            return artifacts;
        };
    };
    // Without a record only metadataMissing is reported. For a record not completed, the
    // completed-output check gives notCompleted, then missing backend, source paths and output,
    // then outputPathMismatch, but never missing times; a mismatch counts when one of
    // micCleanAudioPath and outputAudioPath is absent, not when both are. Paths otherwise match
    // only exactly: extension, ./ prefix and case all count.
    const ValidationCase cases[] = {
        {"noRecord", [] { return RecordingArtifacts{}; }, {Issue::metadataMissing}, {Issue::metadataMissing}},
        {"noRecordButPath", changed(completedArtifacts, [](auto& a) { a.micCleanProcessing.reset(); }),
         {Issue::metadataMissing}, {Issue::metadataMissing}},
        {"completed", completedArtifacts, {}, {}},
        {"running", runningArtifacts,
         {Issue::notCompleted, Issue::backendMissing, Issue::outputPathMissing}, {}},
        {"runningWithPath", changed(runningArtifacts, [](auto& a) { a.micCleanAudioPath = "mic-clean.wav"; }),
         {Issue::notCompleted, Issue::backendMissing, Issue::outputPathMissing, Issue::outputPathMismatch},
         {Issue::finalPathPresentForNonCompletedStatus}},
        {"runningWithoutSources",
         changed(runningArtifacts,
                 [](auto& a) {
                     a.micCleanProcessing->sourceMicAudioPath.reset();
                     a.micCleanProcessing->sourceSpeakerAudioPath.reset();
                 }),
         {Issue::notCompleted, Issue::backendMissing, Issue::sourceMicPathMissing, Issue::sourceSpeakerPathMissing,
          Issue::outputPathMissing},
         {}},
        {"otherExtension", changed(completedArtifacts, [](auto& a) { a.micCleanAudioPath = "mic-clean.m4a"; }),
         {Issue::outputPathMismatch}, {}},
        {"dotSlashIsNotNormalised", changed(completedArtifacts, [](auto& a) { a.micCleanAudioPath = "./mic-clean.wav"; }),
         {Issue::outputPathMismatch}, {}},
        {"caseCounts", changed(completedArtifacts, [](auto& a) { a.micCleanAudioPath = "Mic-clean.wav"; }),
         {Issue::outputPathMismatch}, {}},
        {"artifactPathAbsent", changed(completedArtifacts, [](auto& a) { a.micCleanAudioPath.reset(); }),
         {Issue::outputPathMismatch}, {}},
        {"emptyPathsArePresent",
         changed(completedArtifacts,
                 [](auto& a) {
                     // Empty strings are present values: no missing-path issue and no mismatch,
                     // since both paths are equal.
                     a.micCleanAudioPath = "";
                     a.micCleanProcessing->outputAudioPath = "";
                     a.micCleanProcessing->sourceMicAudioPath = "";
                 }),
         {}, {}},
        {"canonicallyEquivalentPaths",
         changed(completedArtifacts,
                 [](auto& a) {
                     // Precomposed é against e followed by a combining acute accent: canonically
                     // equivalent forms count as the same path.
                     a.micCleanAudioPath = "caf\u00E9.wav";
                     a.micCleanProcessing->outputAudioPath = "cafe\u0301.wav";
                 }),
         {}, {}},
        {"completedWithoutTimes",
         changed(completedArtifacts,
                 [](auto& a) {
                     a.micCleanProcessing->completedAt.reset();
                     a.micCleanProcessing->processedDurationSeconds.reset();
                 }),
         {Issue::completedAtMissing, Issue::processedDurationMissing}, {}},
        {"failedWithoutReason", changed(runningArtifacts, [](auto& a) { a.micCleanProcessing->status = Status::failed; }),
         {Issue::notCompleted, Issue::backendMissing, Issue::outputPathMissing}, {Issue::reasonCodeMissing}},
        {"failedWithReason",
         changed(runningArtifacts,
                 [](auto& a) {
                     // A skipped status with a reason code leaves only the completed-output issues
                     // and no non-completed issue.
                     a.micCleanProcessing->status = Status::skipped;
                     a.micCleanProcessing->reasonCode = RecordingMicCleanProcessingReasonCode::noEchoDetected;
                 }),
         {Issue::notCompleted, Issue::backendMissing, Issue::outputPathMissing}, {}},
        {"interruptedWithPathWithoutReason",
         changed(runningArtifacts,
                 [](auto& a) {
                     // When both apply, finalPathPresentForNonCompletedStatus is reported before
                     // reasonCodeMissing.
                     a.micCleanProcessing->status = Status::interrupted;
                     a.micCleanAudioPath = "mic-clean.wav";
                 }),
         {Issue::notCompleted, Issue::backendMissing, Issue::outputPathMissing, Issue::outputPathMismatch},
         {Issue::finalPathPresentForNonCompletedStatus, Issue::reasonCodeMissing}},
        {"pendingNeedsNoReason", changed(runningArtifacts, [](auto& a) { a.micCleanProcessing->status = Status::pending; }),
         {Issue::notCompleted, Issue::backendMissing, Issue::outputPathMissing}, {}},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingArtifacts artifacts = c.artifacts();
        const auto completed = RecordingMicCleanProcessingValidator::validateCompletedOutput(artifacts);
        EXPECT_EQ(completed.issues, c.completedOutput);
        // isValidCompletedOutput must agree with an empty issue list in every row.
        EXPECT_EQ(completed.isValidCompletedOutput(), c.completedOutput.empty());
        EXPECT_EQ(RecordingMicCleanProcessingValidator::validateNonCompletedState(artifacts).issues,
                  c.nonCompletedState);
    }
}

// completed is in the loop too: on a completed record the non-completed check reports nothing, and
// pending and running need no reason.
TEST(RecordingMicCleanProcessingValidatorTest, EveryFinishedStatusNeedsAReason) {
    for (const Status status : kestovy::enumAllCases<Status>()) {
        SCOPED_TRACE(std::string(kestovy::enumRawValue(status)));
        RecordingArtifacts artifacts = runningArtifacts();
        artifacts.micCleanProcessing->status = status;
        const bool needsReason = status == Status::skipped || status == Status::failed
                                 || status == Status::cancelled || status == Status::interrupted;
        EXPECT_EQ(RecordingMicCleanProcessingValidator::validateNonCompletedState(artifacts).issues,
                  needsReason ? Issues{Issue::reasonCodeMissing} : Issues{});
    }
}

TEST(RecordingMicCleanProcessingValidatorTest, IssueRawTexts) {
    const std::pair<Issue, const char*> rows[] = {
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
    };
    // Asserting the count first means a new issue case fails here until a row for it is added.
    ASSERT_EQ(kestovy::enumAllCases<Issue>().size(), std::size(rows));
    for (const auto& [issue, text] : rows) {
        EXPECT_EQ(kestovy::enumRawValue(issue), text);
        // Each text must also parse back to the same case, so reading and writing agree.
        EXPECT_EQ(kestovy::enumFromRawValue<Issue>(text), issue);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
