#pragma once

#include "KestovyCore/TranscriptDocument.hpp"

#include <vector>

namespace kestovy {

// Turns one pass's final and preview results into segments: repeats dropped, token
// timing lent from previews, and speech only previews heard recovered. Pure.
struct SpeechTranscriptionSegmentMerger {
    SpeechTranscriptionSegmentMerger() = delete;

    // Ordered by start, channel, end, id.
    static std::vector<TranscriptSegment> mergeFinalizedWithResidualPreviews(
        const std::vector<TranscriptSegment>& finalized, const std::vector<TranscriptSegment>& previews);
    static std::vector<TranscriptSegment> deduplicated(std::vector<TranscriptSegment> segments);
    // Joins with one space only between ASCII letters or digits.
    static std::string joinedText(std::string_view a, std::string_view b);
};

}  // namespace kestovy
