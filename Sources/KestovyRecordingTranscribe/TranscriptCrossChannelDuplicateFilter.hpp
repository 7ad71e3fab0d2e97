/*
 * Settings and result of the cross-channel duplicate filter, plus its two entry points, which run
 * the same filter on a copied or a moved document.
 */
#pragma once

#include "KestovyCore/TranscriptDocument.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestovy {

struct TranscriptCrossChannelDuplicateFilterPolicy {
    // Both texts need at least this many letters and digits after normalisation to be compared.
    std::int64_t minimumCharacterCount = 12;
    // Overlap is measured as a fraction of the shorter segment's duration.
    double minimumTimeOverlapRatio = 0.8;
    // Reaching either this Dice score or the containment score below is enough for a match.
    double minimumDiceCoefficient = 0.92;
    double minimumContainmentCoefficient = 0.94;

    friend bool operator==(const TranscriptCrossChannelDuplicateFilterPolicy&,
                           const TranscriptCrossChannelDuplicateFilterPolicy&) = default;
};

struct TranscriptCrossChannelDuplicateFilterResult {
    TranscriptDocument document{};
    std::vector<std::string> notes{};

    friend bool operator==(const TranscriptCrossChannelDuplicateFilterResult&,
                           const TranscriptCrossChannelDuplicateFilterResult&) = default;
};

// Removes "mic" segments that repeat an overlapping "speaker" segment. Pure.
struct TranscriptCrossChannelDuplicateFilter {
    TranscriptCrossChannelDuplicateFilter() = delete;

    static TranscriptCrossChannelDuplicateFilterResult filter(const TranscriptDocument& document,
                                                              const TranscriptCrossChannelDuplicateFilterPolicy& policy);
    // The same, taking the document's segments instead of copying them.
    static TranscriptCrossChannelDuplicateFilterResult filter(TranscriptDocument&& document,
                                                              const TranscriptCrossChannelDuplicateFilterPolicy& policy);
};

}  // namespace kestovy
