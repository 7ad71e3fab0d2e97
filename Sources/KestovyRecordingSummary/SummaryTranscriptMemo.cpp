/*
 * Keeps a per-thread stack of memos, linked innermost first through enclosing_. The constructor
 * pushes and the destructor pops, so memos on one thread must end in reverse order of creation.
 * The static queries look for the innermost memo made for that very transcript object, matched by
 * address, and fill its cache on first use; without one they compute afresh each time.
 */
#include "KestovyRecordingSummary/SummaryTranscriptMemo.hpp"

#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"
#include "KestovyRecordingTranscribe/TranscriptLanguageDetector.hpp"

namespace kestovy {

namespace {
thread_local SummaryTranscriptMemo* innermost = nullptr;
}  // namespace

SummaryTranscriptMemo::SummaryTranscriptMemo(const TranscriptDocument& transcript) noexcept
    : transcript_(transcript), enclosing_(innermost) {
    innermost = this;
}

SummaryTranscriptMemo::~SummaryTranscriptMemo() { innermost = enclosing_; }

SummaryTranscriptMemo* SummaryTranscriptMemo::find(const TranscriptDocument& transcript) noexcept {
    for (auto* memo = innermost; memo; memo = memo->enclosing_)
        if (&memo->transcript_ == &transcript) return memo;
    return nullptr;
}

std::string SummaryTranscriptMemo::fingerprint(const TranscriptDocument& transcript) {
    auto* memo = find(transcript);
    if (!memo) return TranscriptSummaryTextUtilities::transcriptFingerprint(transcript);
    if (!memo->fingerprint_) memo->fingerprint_ = TranscriptSummaryTextUtilities::transcriptFingerprint(transcript);
    return *memo->fingerprint_;
}

std::optional<std::string> SummaryTranscriptMemo::primaryLanguage(const TranscriptDocument& transcript) {
    auto* memo = find(transcript);
    if (!memo) return TranscriptLanguageDetector::primaryLanguage(transcript);
    // The outer optional records that the detector ran, so a transcript with no primary language
    // is not asked again.
    if (!memo->primaryLanguage_) memo->primaryLanguage_ = TranscriptLanguageDetector::primaryLanguage(transcript);
    return *memo->primaryLanguage_;
}

}  // namespace kestovy
