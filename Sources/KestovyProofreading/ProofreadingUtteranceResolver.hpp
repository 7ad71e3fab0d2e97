#pragma once

#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyProofreading/ProofreadingModels.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestovy {

struct ResolvedProofreadingUtterance {
    std::string segmentID{};  // a split part adds "#" and its 1-based number
    double startTime = 0;
    double endTime = 0;
    std::string originalText{};
    std::string correctedText{};
    std::optional<std::string> badgeLabel{};
    std::optional<std::string> speakerID{};
    std::optional<std::string> channelID{};
    bool straddlesSpeakers = false;
    bool hasChange = false;

    const std::string& id() const noexcept { return segmentID; }
    friend bool operator==(const ResolvedProofreadingUtterance&, const ResolvedProofreadingUtterance&) = default;
};

// Lays a revision over its transcript for display: one utterance per revision segment,
// split into per-channel or per-speaker runs where a segment straddles them. Copes with
// members renamed by diarization ("-spk-" parts). Pure; never fails.
struct ProofreadingUtteranceResolver {
    static std::vector<ResolvedProofreadingUtterance> resolve(const ProofreadingRevisionDocument& revision,
                                                              const TranscriptDocument& transcript);
};

}  // namespace kestovy
