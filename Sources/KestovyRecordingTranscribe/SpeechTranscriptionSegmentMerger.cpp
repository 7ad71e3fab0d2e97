/*
 * Merges one pass's finalized and preview segments. Both lists are deduplicated first. A finalized
 * segment with fewer than two timed tokens borrows the tokens of same-channel previews lying
 * inside its span, but only when their joined text matches its own after normalising. For each
 * preview, the parts of its span that no hinted finalized segment of its channel covers become
 * residual segments. A part is dropped when it is too short or looks like a boundary repeat of a
 * nearby finalized segment. The hinted segments and the residuals are then returned together in
 * segment order.
 */
#include "KestovyRecordingTranscribe/SpeechTranscriptionSegmentMerger.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyCore/TranscriptTimedTextSplitter.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

namespace kestovy {
namespace {

// Slack in seconds when testing whether a preview or token lies inside a finalized segment's span.
constexpr double containmentTolerance = 0.001;
// A finalized segment with at least this many timed tokens keeps its own timing and is never
// hinted.
constexpr std::size_t ownTimingTokenCount = 2;
// Uncovered pieces shorter than this, in seconds, are discarded rather than turned into residuals.
constexpr double minimumResidualSeconds = 0.2;
// A residual span this long or longer is never treated as a boundary duplicate.
constexpr double boundaryDuplicateSeconds = 0.45;
// Residual texts with more graphemes than this are never treated as boundary duplicates.
constexpr std::size_t boundaryDuplicateCharacters = 8;
// A finalized segment counts as adjacent when its end is within this many seconds of the
// residual's start, or its start is within it of the residual's end.
constexpr double boundaryAdjacencySeconds = 0.6;

using Interval = std::pair<double, double>;

std::string trimmed(std::string_view text) { return host::Text::trimmingWhitespaceAndNewlines(text); }

// Strict ordering by start, channel, end, then id. Previews sorted this way are ordered by start,
// which the binary searches below rely on.
bool segmentOrder(const TranscriptSegment& a, const TranscriptSegment& b) {
    if (a.startTime != b.startTime) return a.startTime < b.startTime;
    if (a.channelID != b.channelID) return a.channelID < b.channelID;
    if (a.endTime != b.endTime) return a.endTime < b.endTime;
    return a.id < b.id;
}

void sortSegments(std::vector<TranscriptSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), segmentOrder);
}

bool tokenOrder(const TranscriptTimedToken& a, const TranscriptTimedToken& b) {
    if (a.startTime != b.startTime) return a.startTime < b.startTime;
    return a.endTime < b.endTime;
}

// Rounds to whole milliseconds, so 1.0004 and 0.9996 both give "1000" and compare equal inside
// deduplication keys.
std::string milliseconds(double seconds) { return std::to_string(std::llround(seconds * 1000)); }

// An empty optional, as from a blank string, counts as not alphanumeric.
bool isASCIIAlphanumeric(std::optional<char32_t> c) {
    return c && ((*c >= U'0' && *c <= U'9') || (*c >= U'a' && *c <= U'z') || (*c >= U'A' && *c <= U'Z'));
}

// Folds the token texts through joinedText, so "Hello" and "world" give "Hello world" while kana
// tokens join with no space.
std::string joinedTexts(const std::vector<TranscriptTimedToken>& tokens) {
    std::string text;
    for (const TranscriptTimedToken& token : tokens) text = SpeechTranscriptionSegmentMerger::joinedText(text, token.text);
    return text;
}

// Drops whitespace, punctuation and symbols and then lowercases, so "Hello, World!" and "hello
// world" both become "helloworld".
std::string normalizedForTiming(std::string_view text) {
    std::string kept;
    for (const char32_t c : host::Text::scalars(text)) {
        if (host::Text::isWhitespaceOrNewline(c) || host::Text::isPunctuation(c) || host::Text::isSymbol(c)) continue;
        host::Text::appendUTF8(kept, c);
    }
    return host::Text::lowercased(kept);
}

// Uses the segment's own tokens when there are any. Otherwise it makes one token with the trimmed
// text over the whole span, or none when the text is blank or the span is not positive.
std::vector<TranscriptTimedToken> sourceTokens(const TranscriptSegment& segment) {
    if (segment.timedTokens && !segment.timedTokens->empty()) return *segment.timedTokens;
    std::string text = trimmed(segment.text);
    if (text.empty() || !(segment.startTime < segment.endTime)) return {};
    return {{std::move(text), segment.startTime, segment.endTime, segment.confidence}};
}

// Keeps tokens with a strictly positive overlap with the interval. A token (2,3) is left out of
// interval (1,2) because touching at an endpoint is not enough.
std::vector<TranscriptTimedToken> timedTokens(const TranscriptSegment& segment, const Interval& interval) {
    std::vector<TranscriptTimedToken> tokens;
    for (TranscriptTimedToken& token : sourceTokens(segment)) {
        if (std::min(interval.second, token.endTime) > std::max(interval.first, token.startTime)) {
            tokens.push_back(std::move(token));
        }
    }
    std::stable_sort(tokens.begin(), tokens.end(), tokenOrder);
    return tokens;
}

// `previews` are in segment order, so those starting inside the segment's span form
// one run found by binary search.
TranscriptSegment withPreviewTimingHints(const TranscriptSegment& segment,
                                         const std::vector<TranscriptSegment>& previews) {
    if (segment.timedTokens && segment.timedTokens->size() >= ownTimingTokenCount) return segment;
    const auto inside = [&](double start, double end) {
        return start >= segment.startTime - containmentTolerance && end <= segment.endTime + containmentTolerance;
    };
    std::vector<TranscriptTimedToken> tokens;
    // Finds the first preview starting at or after the segment's start minus the tolerance; the
    // loop ends once starts pass the segment's end plus the tolerance.
    auto it = std::lower_bound(previews.begin(), previews.end(), segment.startTime - containmentTolerance,
                               [](const TranscriptSegment& p, double start) { return p.startTime < start; });
    for (; it != previews.end() && it->startTime <= segment.endTime + containmentTolerance; ++it) {
        const TranscriptSegment& preview = *it;
        if (preview.channelID != segment.channelID || !inside(preview.startTime, preview.endTime)) continue;
        for (TranscriptTimedToken& token : sourceTokens(preview)) {
            if (inside(token.startTime, token.endTime)) tokens.push_back(std::move(token));
        }
    }
    std::stable_sort(tokens.begin(), tokens.end(), tokenOrder);
    // A single token would add nothing beyond the segment's own span, so at least two are needed.
    if (tokens.size() <= 1) return segment;
    // Borrowed tokens are used only when their joined text reproduces the segment's text after
    // normalisation.
    if (normalizedForTiming(joinedTexts(tokens)) != normalizedForTiming(segment.text)) return segment;
    TranscriptSegment hinted = segment;
    hinted.timedTokens = std::move(tokens);
    return hinted;
}

// Subtracts each covering span from [start, end] in turn, dropping any piece under
// minimumResidualSeconds. For example, (0,5) minus (1,3) leaves (0,1) and (3,5), while minus
// (0.1,4.9) leaves nothing. With nothing covering, the whole span comes back whatever its length.
std::vector<Interval> uncoveredIntervals(double start, double end, std::vector<const TranscriptSegment*> covering) {
    if (start >= end) return {};
    std::vector<Interval> remaining{{start, end}};
    std::stable_sort(covering.begin(), covering.end(),
                     [](const TranscriptSegment* a, const TranscriptSegment* b) { return segmentOrder(*a, *b); });
    for (const TranscriptSegment* c : covering) {
        std::vector<Interval> next;
        for (const auto& [h, l] : remaining) {
            if (std::max(h, c->startTime) < std::min(l, c->endTime)) {
                const Interval left{h, std::max(h, c->startTime)};
                const Interval right{std::min(l, c->endTime), l};
                if (left.second - left.first >= minimumResidualSeconds) next.push_back(left);
                if (right.second - right.first >= minimumResidualSeconds) next.push_back(right);
            } else {
                next.emplace_back(h, l);
            }
        }
        remaining = std::move(next);
        if (remaining.empty()) break;
    }
    return remaining;
}

bool isOnlyWhitespaceOrPunctuation(std::string_view text) {
    for (const char32_t c : host::Text::scalars(text)) {
        if (!host::Text::isWhitespaceOrNewline(c) && !host::Text::isPunctuation(c)) return false;
    }
    return true;
}

// Checks run in order. Blank text is a duplicate. Spans of 0.45 s or more are not.
// Punctuation-only text is a duplicate. Text over 8 graphemes is not. Anything else is a duplicate
// only when it occurs inside the trimmed text of an adjacent finalized segment of the same
// channel.
bool isLikelyBoundaryDuplicate(std::string_view text, const Interval& interval,
                               const std::vector<const TranscriptSegment*>& finalized) {
    const std::string residual = trimmed(text);
    if (residual.empty()) return true;
    if (interval.second - interval.first >= boundaryDuplicateSeconds) return false;
    if (isOnlyWhitespaceOrPunctuation(residual)) return true;
    if (host::Text::graphemeCount(residual) > boundaryDuplicateCharacters) return false;
    for (const TranscriptSegment* segment : finalized) {
        const bool adjacent = std::abs(segment->endTime - interval.first) <= boundaryAdjacencySeconds ||
                              std::abs(segment->startTime - interval.second) <= boundaryAdjacencySeconds;
        if (adjacent && trimmed(segment->text).find(residual) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Both sides are trimmed first. An empty side returns the other. "abc" and "def" give "abc def",
// while a kana end next to "abc" gets no space.
std::string SpeechTranscriptionSegmentMerger::joinedText(std::string_view a, std::string_view b) {
    std::string left = trimmed(a);
    std::string right = trimmed(b);
    if (left.empty()) return right;
    if (right.empty()) return left;
    const bool spaced = isASCIIAlphanumeric(host::Text::lastScalar(left)) &&
                        isASCIIAlphanumeric(host::Text::firstScalar(right));
    return left + (spaced ? " " : "") + right;
}

// Sorting first means that of equal channel, rounded times and trimmed text, the first in segment
// order is kept. The key fields are joined by the 0x1f byte.
std::vector<TranscriptSegment> SpeechTranscriptionSegmentMerger::deduplicated(std::vector<TranscriptSegment> segments) {
    sortSegments(segments);
    std::unordered_set<std::string> seen;
    seen.reserve(segments.size());
    std::vector<TranscriptSegment> kept;
    kept.reserve(segments.size());
    for (TranscriptSegment& segment : segments) {
        std::string key = segment.channelID;
        key += '\x1f';
        key += milliseconds(segment.startTime);
        key += '\x1f';
        key += milliseconds(segment.endTime);
        key += '\x1f';
        key += trimmed(segment.text);
        if (seen.insert(std::move(key)).second) kept.push_back(std::move(segment));
    }
    return kept;
}

std::vector<TranscriptSegment> SpeechTranscriptionSegmentMerger::mergeFinalizedWithResidualPreviews(
    const std::vector<TranscriptSegment>& finalized, const std::vector<TranscriptSegment>& previews) {
    const std::vector<TranscriptSegment> f = deduplicated(finalized);
    const std::vector<TranscriptSegment> p = deduplicated(previews);
    // With no finalized segments, the deduplicated previews are returned unchanged and unhinted,
    // and the reverse holds when there are no previews.
    if (f.empty()) return p;
    if (p.empty()) return f;
    std::vector<TranscriptSegment> hinted;
    hinted.reserve(f.size());
    // Hinting never changes start, end, channel or id, so hinted keeps f's segment order.
    for (const TranscriptSegment& segment : f) hinted.push_back(withPreviewTimingHints(segment, p));

    // Per channel, the hinted and the final segments in segment order, with the longest
    // span, so each preview looks only at the segments that can reach it.
    struct ChannelSegments {
        std::vector<const TranscriptSegment*> hinted;
        std::vector<const TranscriptSegment*> finals;
        double longest = 0;
    };
    // The pointers point into hinted and f, which stay unchanged until hinted is moved after the
    // preview loop.
    std::map<std::string, ChannelSegments, std::less<>> byChannel;
    for (const TranscriptSegment& h : hinted) {
        ChannelSegments& group = byChannel[h.channelID];
        group.hinted.push_back(&h);
        group.longest = std::max(group.longest, h.endTime - h.startTime);
    }
    for (const TranscriptSegment& segment : f) byChannel[segment.channelID].finals.push_back(&segment);

    std::vector<TranscriptSegment> residuals;
    for (const TranscriptSegment& preview : p) {
        std::vector<const TranscriptSegment*> covering;
        static const std::vector<const TranscriptSegment*> none;
        const auto group = byChannel.find(preview.channelID);
        const std::vector<const TranscriptSegment*>& channelFinals = group == byChannel.end() ? none : group->second.finals;
        if (group != byChannel.end()) {
            // A segment that overlaps nothing of the preview's span leaves every piece as it is.
            const auto& candidates = group->second.hinted;
            // A segment starting before preview start minus the channel's longest span must end
            // before the preview starts, so the search can begin there.
            auto it = std::lower_bound(candidates.begin(), candidates.end(), preview.startTime - group->second.longest,
                                       [](const TranscriptSegment* c, double start) { return c->startTime < start; });
            for (; it != candidates.end() && (*it)->startTime < preview.endTime; ++it) {
                if ((*it)->endTime > preview.startTime) covering.push_back(*it);
            }
        }
        const std::vector<Interval> intervals = uncoveredIntervals(preview.startTime, preview.endTime, covering);
        for (std::size_t k = 0; k < intervals.size(); ++k) {
            const Interval& interval = intervals[k];
            // Also drops a whole preview shorter than 0.2 s that nothing covers, since
            // uncoveredIntervals returns such a span untrimmed.
            if (interval.second - interval.first < minimumResidualSeconds) continue;
            std::vector<TranscriptTimedToken> tokens = timedTokens(preview, interval);
            // Without tokens, the text for the interval comes from the splitter cutting the
            // preview's text by the preview's and the interval's times.
            const std::string text =
                tokens.empty() ? TranscriptTimedTextSplitter::slice(preview.text, preview.startTime, preview.endTime,
                                                                    interval.first, interval.second)
                               : joinedTexts(tokens);
            if (text.empty() || isLikelyBoundaryDuplicate(text, interval, channelFinals)) continue;
            TranscriptSegment residual;
            // Numbered by piece index, so a skipped piece leaves a gap: "p-residual-1" and then
            // "p-residual-3".
            residual.id = preview.id + "-residual-" + std::to_string(k + 1);
            residual.channelID = preview.channelID;
            residual.speakerID = preview.speakerID;
            residual.confidence = preview.confidence;
            residual.startTime = interval.first;
            residual.endTime = interval.second;
            residual.text = text;
            if (!tokens.empty()) residual.timedTokens = std::move(tokens);
            residuals.push_back(std::move(residual));
        }
    }
    // The final sort interleaves the residuals among the hinted segments.
    std::vector<TranscriptSegment> result = deduplicated(std::move(hinted));
    result.insert(result.end(), std::make_move_iterator(residuals.begin()), std::make_move_iterator(residuals.end()));
    sortSegments(result);
    return result;
}

}  // namespace kestovy
