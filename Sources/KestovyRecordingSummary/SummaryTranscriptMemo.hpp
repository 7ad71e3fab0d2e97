#pragma once

// A summary run asks the same questions of its transcript several times: the
// generator, its retry, the topic outline and the checks of a stored summary each
// want the fingerprint and the primary language, and on a long meeting each answer
// costs a pass over megabytes of text. While a memo for a transcript lives on a
// thread, those answers are computed once for that transcript object. The transcript
// must not change while its memo lives; other transcripts and other threads are
// answered as without a memo.

#include "KestovyCore/TranscriptDocument.hpp"

#include <optional>
#include <string>

namespace kestovy {

class SummaryTranscriptMemo {
public:
    explicit SummaryTranscriptMemo(const TranscriptDocument& transcript) noexcept;
    ~SummaryTranscriptMemo();
    SummaryTranscriptMemo(const SummaryTranscriptMemo&) = delete;
    SummaryTranscriptMemo& operator=(const SummaryTranscriptMemo&) = delete;

    // TranscriptSummaryTextUtilities::transcriptFingerprint.
    static std::string fingerprint(const TranscriptDocument& transcript);
    // TranscriptLanguageDetector::primaryLanguage.
    static std::optional<std::string> primaryLanguage(const TranscriptDocument& transcript);

private:
    static SummaryTranscriptMemo* find(const TranscriptDocument& transcript) noexcept;

    const TranscriptDocument& transcript_;
    SummaryTranscriptMemo* enclosing_;
    std::optional<std::string> fingerprint_;
    std::optional<std::optional<std::string>> primaryLanguage_;
};

}  // namespace kestovy
