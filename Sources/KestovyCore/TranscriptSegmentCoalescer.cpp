#include "KestovyCore/TranscriptSegmentCoalescer.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy::TranscriptSegmentCoalescer {
namespace {

using host::Text::graphemeCount;
using host::Text::trimmingWhitespaceAndNewlines;

// A sentence end in the next piece is looked for only this close to its start.
constexpr double maxSentenceEndDelaySeconds = 8.0;
constexpr std::size_t maxSentenceEndCharacters = 48;
// Pieces this close together count as one continuing sentence.
constexpr double maxContinuationGapSeconds = 0.4;
constexpr double maxContinuationOverlapSeconds = 0.05;
// Overlap that still counts as contact when merging.
constexpr double maxMergeOverlapSeconds = 0.2;
// A revision starts at almost the same time as the piece it replaces.
constexpr double maxRevisionStartShiftSeconds = 0.5;
// Fragment rule of the timestamp-fragments policy.
constexpr std::size_t substantialCharacters = 5;
constexpr double substantialSeconds = 0.5;
// A tail this short is merged whatever the span.
constexpr std::size_t shortTailCharacters = 4;

// A character takes at least one byte, so short texts need no counting.
bool hasMoreCharactersThan(std::string_view text, std::size_t limit) {
    return text.size() > limit && graphemeCount(text) > limit;
}

// Sorts stably by `less` moving each segment once (segments are large to move).
template <typename Less>
std::vector<TranscriptSegment> stablySorted(std::vector<TranscriptSegment> segments, Less less) {
    std::vector<std::size_t> order(segments.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return less(segments[a], segments[b]); });
    std::vector<TranscriptSegment> sorted;
    sorted.reserve(segments.size());
    for (const std::size_t i : order) sorted.push_back(std::move(segments[i]));
    return sorted;
}

// Starts may be NaN in a damaged document; order those last so sorting stays a
// strict weak ordering.
bool timeLess(double a, double b) {
    if (std::isnan(b)) return !std::isnan(a);
    if (std::isnan(a)) return false;
    return a < b;
}

bool isASCIILetterOrDigit(char32_t scalar) {
    return scalar < 128 && (host::Text::isLetter(scalar) || host::Text::isDecimalDigit(scalar));
}

bool isASCIISentencePunctuation(char32_t scalar) {
    return scalar == U'.' || scalar == U'?' || scalar == U'!' || scalar == U',';
}

// Both texts trimmed and non-empty: English words and sentences get one space,
// any non-ASCII boundary (Japanese) is joined directly.
bool shouldInsertSpace(std::string_view left, std::string_view right) {
    const char32_t l = *host::Text::lastScalar(left);
    const char32_t r = *host::Text::firstScalar(right);
    return !host::Text::isPunctuation(r) && (isASCIILetterOrDigit(l) || isASCIISentencePunctuation(l)) &&
           isASCIILetterOrDigit(r);
}

std::string joinedText(std::string_view left, std::string_view right) {
    std::string l = trimmingWhitespaceAndNewlines(left);
    std::string r = trimmingWhitespaceAndNewlines(right);
    if (l.empty()) return r;
    if (r.empty()) return l;
    if (shouldInsertSpace(l, r)) l += ' ';
    l += r;
    return l;
}

std::string joinedText(const std::vector<TranscriptTimedToken>& tokens, std::size_t begin, std::size_t end) {
    std::string result;
    for (std::size_t i = begin; i < end; ++i) result = joinedText(result, tokens[i].text);
    return result;
}

constexpr std::u32string_view sentenceTerminators = U"\u3002\uFF0E.!\uFF01?\uFF1F";
constexpr std::u32string_view closingMarks = U"\u300D\u300F\uFF09)]\uFF3D}\"'\u201D\u2019";

// Whether the character is exactly one of the listed scalars.
bool isOneOf(std::string_view character, std::u32string_view set) {
    const std::u32string scalars = host::Text::scalars(character);
    return scalars.size() == 1 && set.find(scalars.front()) != std::u32string_view::npos;
}

bool endsWithSentenceTerminator(std::string_view text) {
    const std::string trimmed = trimmingWhitespaceAndNewlines(text);
    // A text whose last scalar is neither cannot end in such a character.
    const std::optional<char32_t> last = host::Text::lastScalar(trimmed);
    if (!last || (sentenceTerminators.find(*last) == std::u32string_view::npos &&
                  closingMarks.find(*last) == std::u32string_view::npos))
        return false;
    const std::vector<std::size_t> bounds = host::Text::graphemeBoundaries(trimmed);
    for (std::size_t i = bounds.size() - 1; i > 0; --i) {
        const std::string_view character(trimmed.data() + bounds[i - 1], bounds[i] - bounds[i - 1]);
        if (isOneOf(character, closingMarks)) continue;
        return isOneOf(character, sentenceTerminators);
    }
    return false;
}

void sortTokens(std::vector<TranscriptTimedToken>& tokens) {
    const auto less = [](const TranscriptTimedToken& a, const TranscriptTimedToken& b) {
        if (timeLess(a.startTime, b.startTime)) return true;
        if (timeLess(b.startTime, a.startTime)) return false;
        return timeLess(a.endTime, b.endTime);
    };
    // Recogniser tokens nearly always come in order; skip the sort's buffer then.
    if (!std::is_sorted(tokens.begin(), tokens.end(), less)) std::stable_sort(tokens.begin(), tokens.end(), less);
}

// B's tokens appended to A's (absent counts as empty), ordered; an empty result is absent.
void mergeTimedTokens(std::optional<std::vector<TranscriptTimedToken>>& a,
                      const std::optional<std::vector<TranscriptTimedToken>>& b) {
    if (b && !b->empty()) {
        if (!a) a.emplace();
        a->insert(a->end(), b->begin(), b->end());
    }
    if (a && a->empty()) a.reset();
    if (a) sortTokens(*a);
}

std::optional<double> lowerConfidence(const std::optional<double>& a, const std::optional<double>& b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

// Merges B into A in place; A keeps its identifier, channel and speaker. `text` is
// the joined text of the two.
void mergeInto(TranscriptSegment& a, const TranscriptSegment& b, std::string text) {
    a.startTime = std::min(a.startTime, b.startTime);
    a.endTime = std::max(a.endTime, b.endTime);
    a.text = std::move(text);
    a.confidence = lowerConfidence(a.confidence, b.confidence);
    mergeTimedTokens(a.timedTokens, b.timedTokens);
}

TranscriptSegment merge(const TranscriptSegment& a, const TranscriptSegment& b) {
    TranscriptSegment merged = a;
    mergeInto(merged, b, joinedText(a.text, b.text));
    return merged;
}

bool sameChannelAndSpeaker(const TranscriptSegment& a, const TranscriptSegment& b) {
    return a.channelID == b.channelID && a.speakerID == b.speakerID;
}

// A trimmed text with its character count and last character, kept for the segment
// being built so that each merge counts only the characters it adds.
struct CountedText {
    std::string text;
    std::size_t characterCount = 0;
    std::string lastCharacter;  // empty for an empty text
};

CountedText countedText(std::string text) {
    const std::vector<std::size_t> bounds = host::Text::graphemeBoundaries(text);
    CountedText counted{std::move(text), bounds.size() - 1, {}};
    if (counted.characterCount > 0) counted.lastCharacter = counted.text.substr(bounds[bounds.size() - 2]);
    return counted;
}

// joinedText(left, right), counted. Appending text moves character boundaries only
// from the left text's last character on: a rule that joins characters looks back
// no further than the character it extends (a lone regional indicator, an emoji
// with a joiner, a base before its marks).
CountedText joinedCountedText(const CountedText& left, std::string_view right) {
    std::string trimmedRight = trimmingWhitespaceAndNewlines(right);
    if (left.text.empty()) return countedText(std::move(trimmedRight));
    if (trimmedRight.empty()) return left;
    const bool space = shouldInsertSpace(left.text, trimmedRight);
    CountedText junction = countedText(left.lastCharacter + (space ? " " : "") + trimmedRight);
    CountedText joined;
    joined.text.reserve(left.text.size() + 1 + trimmedRight.size());
    joined.text = left.text;
    if (space) joined.text += ' ';
    joined.text += trimmedRight;
    joined.characterCount = left.characterCount - 1 + junction.characterCount;
    joined.lastCharacter = std::move(junction.lastCharacter);
    return joined;
}

// Same channel and speaker, and close enough in time to be merged.
bool areNeighbours(const TranscriptSegment& prev, const TranscriptSegment& next,
                   const TranscriptSegmentCoalescingPolicy& policy) {
    if (!sameChannelAndSpeaker(prev, next)) return false;
    const double gap = next.startTime - prev.endTime;
    return gap >= -maxMergeOverlapSeconds && gap <= policy.maxGapSeconds;
}

// For neighbours: the merged text when the policy lets them merge. `prevText` is
// prev's text trimmed and counted.
std::optional<CountedText> mergedText(const TranscriptSegment& prev, const CountedText& prevText,
                                      const TranscriptSegment& next, const TranscriptSegmentCoalescingPolicy& policy) {
    const std::string nextText = trimmingWhitespaceAndNewlines(next.text);
    if (policy == TranscriptSegmentCoalescingPolicy::timestampFragments &&
        prevText.characterCount >= substantialCharacters && prev.endTime - prev.startTime > substantialSeconds &&
        hasMoreCharactersThan(nextText, substantialCharacters - 1) &&
        next.endTime - next.startTime > substantialSeconds)
        return std::nullopt;
    if (policy.maxCharacterCount < 0) return std::nullopt;
    CountedText joined = joinedCountedText(prevText, nextText);
    if (joined.characterCount > static_cast<std::size_t>(policy.maxCharacterCount)) return std::nullopt;
    const bool shortTail = !hasMoreCharactersThan(nextText, shortTailCharacters - 1);
    if (shortTail ||
        std::max(prev.endTime, next.endTime) - std::min(prev.startTime, next.startTime) <= policy.maxDurationSeconds)
        return joined;
    return std::nullopt;
}

// A later piece that starts at almost the same time, covers the earlier one and has
// at least as much text is the recogniser's revision of it.
bool supersedes(const TranscriptSegment& cur, const TranscriptSegment& prev,
                const TranscriptSegmentCoalescingPolicy& policy) {
    return sameChannelAndSpeaker(prev, cur) &&
           std::abs(prev.startTime - cur.startTime) <= maxRevisionStartShiftSeconds && prev.endTime <= cur.endTime &&
           std::min(prev.endTime, cur.endTime) > std::max(prev.startTime, cur.startTime) &&
           cur.endTime - prev.startTime <= policy.maxDurationSeconds &&
           graphemeCount(cur.text) >= graphemeCount(prev.text);
}

std::optional<std::size_t> leadingSentenceEndIndex(const std::vector<TranscriptTimedToken>& tokens,
                                                   double segmentStart) {
    std::string text;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        text = joinedText(text, tokens[i].text);
        if (tokens[i].endTime - segmentStart > maxSentenceEndDelaySeconds ||
            hasMoreCharactersThan(text, maxSentenceEndCharacters))
            return std::nullopt;
        if (endsWithSentenceTerminator(text)) return i;
    }
    return std::nullopt;
}

std::optional<SentenceContinuationRebalance> sentenceContinuationRebalance(
    const TranscriptSegment& previous, const TranscriptSegment& next, const TranscriptSegmentCoalescingPolicy& policy) {
    if (!sameChannelAndSpeaker(previous, next)) return std::nullopt;
    const double gap = next.startTime - previous.endTime;
    if (!(gap >= -maxContinuationOverlapSeconds && gap <= std::min(policy.maxGapSeconds, maxContinuationGapSeconds)))
        return std::nullopt;
    if (!next.timedTokens || next.timedTokens->empty()) return std::nullopt;
    if (endsWithSentenceTerminator(previous.text)) return std::nullopt;

    std::vector<TranscriptTimedToken> tokens = *next.timedTokens;
    sortTokens(tokens);
    const std::optional<std::size_t> k = leadingSentenceEndIndex(tokens, next.startTime);
    if (!k) return std::nullopt;

    const std::size_t headEnd = *k + 1;
    if (!(tokens.front().startTime < tokens[*k].endTime)) return std::nullopt;
    std::string headText = joinedText(tokens, 0, headEnd);
    if (headText.empty()) return std::nullopt;

    TranscriptSegment prefix = next;
    prefix.startTime = tokens.front().startTime;
    prefix.endTime = tokens[*k].endTime;
    prefix.text = std::move(headText);
    prefix.timedTokens =
        std::vector<TranscriptTimedToken>(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(headEnd));

    std::string tailText = joinedText(tokens, headEnd, tokens.size());
    // Words after the sentence end whose times span nothing cannot stand as a segment
    // of their own; dropping them would lose them, so the pair is left as it is.
    if (!tailText.empty() && !(tokens[headEnd].startTime < tokens.back().endTime)) return std::nullopt;

    SentenceContinuationRebalance result{merge(previous, prefix), std::nullopt};
    if (!tailText.empty()) {
        TranscriptSegment rest = next;
        rest.startTime = tokens[headEnd].startTime;
        rest.endTime = std::max(tokens.back().endTime, next.endTime);
        rest.text = std::move(tailText);
        rest.timedTokens =
            std::vector<TranscriptTimedToken>(tokens.begin() + static_cast<std::ptrdiff_t>(headEnd), tokens.end());
        result.next = std::move(rest);
    }
    return result;
}

std::vector<TranscriptSegment> rebalanceSentenceContinuations(std::vector<TranscriptSegment> segments,
                                                              const TranscriptSegmentCoalescingPolicy& policy) {
    std::vector<TranscriptSegment> output;
    output.reserve(segments.size());
    for (TranscriptSegment& segment : segments) {
        if (!output.empty()) {
            if (auto rebalanced = sentenceContinuationRebalance(output.back(), segment, policy)) {
                output.back() = std::move(rebalanced->previous);
                if (rebalanced->next) output.push_back(std::move(*rebalanced->next));
                continue;
            }
        }
        output.push_back(std::move(segment));
    }
    return output;
}

}  // namespace

std::vector<TranscriptSegment> coalesce(std::vector<TranscriptSegment> segments,
                                        const TranscriptSegmentCoalescingPolicy& policy) {
    segments = stablySorted(std::move(segments), [](const TranscriptSegment& a, const TranscriptSegment& b) {
        if (a.channelID != b.channelID) return a.channelID < b.channelID;
        if (timeLess(a.startTime, b.startTime)) return true;
        if (timeLess(b.startTime, a.startTime)) return false;
        return a.id < b.id;
    });

    std::vector<TranscriptSegment> output;
    output.reserve(segments.size());
    std::optional<CountedText> lastText;  // of output.back(), once needed
    for (TranscriptSegment& cur : rebalanceSentenceContinuations(std::move(segments), policy)) {
        if (!output.empty()) {
            TranscriptSegment& prev = output.back();
            if (supersedes(cur, prev, policy)) {
                prev = std::move(cur);
                lastText.reset();
                continue;
            }
            if (areNeighbours(prev, cur, policy)) {
                if (!lastText) lastText = countedText(trimmingWhitespaceAndNewlines(prev.text));
                if (auto joined = mergedText(prev, *lastText, cur, policy)) {
                    mergeInto(prev, cur, joined->text);
                    lastText = std::move(joined);
                    continue;
                }
            }
        }
        output.push_back(std::move(cur));
        lastText.reset();
    }

    return stablySorted(std::move(output), [](const TranscriptSegment& a, const TranscriptSegment& b) {
        if (timeLess(a.startTime, b.startTime)) return true;
        if (timeLess(b.startTime, a.startTime)) return false;
        return a.channelID < b.channelID;
    });
}

}  // namespace kestovy::TranscriptSegmentCoalescer
