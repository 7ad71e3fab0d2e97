/*
 * Gives the summary records their behaviour: user-facing text for each run outcome, an error whose
 * description prefix depends on its kind, a generator that always reports the model as
 * unavailable, and the default language detector. A status's kind selects which stored reason is
 * read.
 */
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

#include "KestovyRecordingSummary/SummaryTranscriptMemo.hpp"

namespace kestovy {

// Reads skip_ only for skipped and failure_ only for failed, so the matching reason must be set
// for those kinds. Any value not handled by the switches yields an empty string.
std::string RecordingSummaryRunStatus::message() const {
    switch (kind_) {
    case Kind::generated:
        return "Summary saved";
    case Kind::skipped:
        switch (*skip_) {
        case RecordingSummarySkipReason::alreadySummarizing:
            return "Summary is already running";
        case RecordingSummarySkipReason::alreadyExists:
            return "Summary already exists";
        case RecordingSummarySkipReason::transcriptTooShort:
            return "Transcript is too short for summary";
        case RecordingSummarySkipReason::keptExistingAfterRegenerationFailure:
            return "Existing summary kept because regenerated summary was lower quality";
        }
        break;
    case Kind::failed:
        switch (*failure_) {
        case RecordingSummaryFailureReason::transcriptMissing:
            return "Transcript is missing";
        case RecordingSummaryFailureReason::transcriptUnreadable:
            return "Transcript could not be read";
        case RecordingSummaryFailureReason::modelUnavailable:
            return "Summary model is unavailable";
        case RecordingSummaryFailureReason::summaryGenerationFailed:
            return "Summary could not be generated";
        case RecordingSummaryFailureReason::summaryWriteFailed:
            return "Summary could not be written";
        }
        break;
    }
    return {};
}

MeetingSummaryGenerationError::MeetingSummaryGenerationError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    // For example, modelUnavailable with "x" gives "Summary model is unavailable: x"; every other
    // kind gets the "Summary generation failed: " prefix.
    description_ = (kind_ == Kind::modelUnavailable ? "Summary model is unavailable: " : "Summary generation failed: ") +
                   message_;
}

RecordingSummaryDocument UnavailableMeetingSummaryGenerator::generateSummary(const TranscriptDocument&,
                                                                             const std::vector<TranscriptSummaryChunk>&,
                                                                             host::Date) const {
    // Ignores its inputs and always throws, so callers take the modelUnavailable failure path with
    // the stored reason.
    throw MeetingSummaryGenerationError::modelUnavailable(reason_);
}

TranscriptPrimaryLanguageDetector transcriptLanguageDetector() {
    // The lambda captures nothing and delegates each call to
    // SummaryTranscriptMemo::primaryLanguage.
    return [](const TranscriptDocument& document) { return SummaryTranscriptMemo::primaryLanguage(document); };
}

}  // namespace kestovy
