#pragma once

// The summary's view of proofreading: the transcript with the newest revision's
// corrections laid in, when that revision still belongs to the transcript.

#include "KestovyCore/TranscriptDocument.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestovy {

class RecordingStore;

// A transcript to summarise in place of the stored one, with one note for the
// summary's diagnostics.
struct ProofreadingSummaryTranscriptSubstitute {
    TranscriptDocument document{};
    std::vector<std::string> diagnostics{};

    friend bool operator==(const ProofreadingSummaryTranscriptSubstitute&,
                           const ProofreadingSummaryTranscriptSubstitute&) = default;
};

class ProofreadingSummaryTranscriptSourceProvider {
public:
    // Never throws: an unreadable revision (logged), one made for another transcript
    // (logged) or one without usable corrections gives no substitute.
    std::optional<ProofreadingSummaryTranscriptSubstitute> transcriptForSummary(
        const std::string& sessionID, const TranscriptDocument& originalTranscript, RecordingStore& store) const;
};

}  // namespace kestovy
