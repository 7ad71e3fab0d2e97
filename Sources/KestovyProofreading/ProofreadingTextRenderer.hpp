#pragma once

#include "KestovyProofreading/ProofreadingModels.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

// A revision as plain corrected text: one line per segment in time order, optionally
// prefixed with a speaker label.
struct ProofreadingTextRenderer {
    using SpeakerLabelProvider = std::function<std::optional<std::string>(const ProofreadingRevisionSegment&)>;

    static std::vector<std::string> correctedBodyLines(const ProofreadingRevisionDocument& revision,
                                                       const SpeakerLabelProvider& speakerLabelProvider = {});
    static std::string correctedBodyText(const ProofreadingRevisionDocument& revision,
                                         const SpeakerLabelProvider& speakerLabelProvider, bool terminatingNewline);
};

// Revision segments in display order: start time, then segment identifier (stable).
std::vector<const ProofreadingRevisionSegment*> proofreadingSegmentsInTimeOrder(
    const std::vector<ProofreadingRevisionSegment>& segments);

}  // namespace kestovy
