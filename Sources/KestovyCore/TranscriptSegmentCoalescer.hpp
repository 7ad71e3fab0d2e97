#pragma once

// Turns the recogniser's many short, sometimes overlapping pieces of text into
// readable segments: finishes a sentence left open at the end of one piece with the
// words that start the next, drops a piece that a longer revision of it replaces,
// and merges neighbouring pieces of one channel and speaker within a policy's limits.

#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyCore/TranscriptSegmentList.hpp"

#include <optional>
#include <span>
#include <vector>

namespace kestovy {

struct TranscriptSegmentCoalescingPolicy {
    // Largest silence between two neighbours that may still be merged.
    double maxGapSeconds = 0;
    // Longest span a merged segment may cover, earliest start to latest end.
    double maxDurationSeconds = 0;
    // Most characters (grapheme clusters) a merged text may have.
    int maxCharacterCount = 0;

    // For transcript.json, text export and previews.
    static const TranscriptSegmentCoalescingPolicy display;
    // For summaries: only short or brief fragments are joined.
    static const TranscriptSegmentCoalescingPolicy timestampFragments;

    friend bool operator==(const TranscriptSegmentCoalescingPolicy&,
                           const TranscriptSegmentCoalescingPolicy&) = default;
};

inline constexpr TranscriptSegmentCoalescingPolicy TranscriptSegmentCoalescingPolicy::display{1.2, 18.0, 180};
inline constexpr TranscriptSegmentCoalescingPolicy
    TranscriptSegmentCoalescingPolicy::timestampFragments{0.35, 18.0, 180};

// Stateless; safe to call from any number of threads at once.
namespace TranscriptSegmentCoalescer {

// One sentence-continuation step: the earlier segment with the words that finish its
// sentence, and what is left of the later one (absent when it was taken over whole).
struct SentenceContinuationRebalance {
    TranscriptSegment previous;
    std::optional<TranscriptSegment> next;
};

// The coalesced segments ordered by start time, then channel. Never fails.
std::vector<TranscriptSegment> coalesce(std::vector<TranscriptSegment> segments,
                                        const TranscriptSegmentCoalescingPolicy& policy);
// The same for segments the caller keeps: only the segments that come out unchanged
// are copied.
std::vector<TranscriptSegment> coalesced(std::span<const TranscriptSegment> segments,
                                         const TranscriptSegmentCoalescingPolicy& policy);
// The same as a list that copies nothing, for callers that only read them: segments
// that come out unchanged are borrowed from `segments`, which must outlive the list
// unchanged; merged ones are the list's own.
TranscriptSegmentList coalescedList(std::span<const TranscriptSegment> segments,
                                    const TranscriptSegmentCoalescingPolicy& policy);

}  // namespace TranscriptSegmentCoalescer
}  // namespace kestovy
