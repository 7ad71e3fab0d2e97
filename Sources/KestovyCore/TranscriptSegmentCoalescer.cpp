#include "KestovyCore/TranscriptSegmentCoalescer.hpp"

#include "Host/Text/Text.hpp"
#include "Host/Text/Utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

// Merges B's times, confidence and tokens into A; A keeps its identifier, channel,
// speaker and text.
void mergeInto(TranscriptSegment& a, const TranscriptSegment& b) {
    a.startTime = std::min(a.startTime, b.startTime);
    a.endTime = std::max(a.endTime, b.endTime);
    a.confidence = lowerConfidence(a.confidence, b.confidence);
    mergeTimedTokens(a.timedTokens, b.timedTokens);
}

TranscriptSegment merge(const TranscriptSegment& a, const TranscriptSegment& b) {
    TranscriptSegment merged = a;
    merged.text = joinedText(a.text, b.text);
    mergeInto(merged, b);
    return merged;
}

bool sameChannelAndSpeaker(const TranscriptSegment& a, const TranscriptSegment& b) {
    return a.channelID == b.channelID && a.speakerID == b.speakerID;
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


// The text without leading and trailing white space, as trimmingWhitespaceAndNewlines
// gives it, but looking only at the ends: a view into `text`, or into `storage` for
// ill-formed text, which that function repairs.
std::string_view trimmedView(std::string_view text, std::string& storage, bool* inText = nullptr) {
    const bool valid = host::Text::isValidUTF8(text);
    if (inText) *inText = valid;
    if (!valid) {
        storage = trimmingWhitespaceAndNewlines(text);
        return storage;
    }
    std::size_t begin = 0;
    while (begin < text.size()) {
        const host::utf8::Decoded d = host::utf8::decode(text, begin);
        if (!host::Text::isWhitespaceOrNewline(d.scalar)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!host::Text::isWhitespaceOrNewline(host::utf8::decode(text, start).scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The character count and last character of the text of the segment being built, so
// that each merge counts only the characters it adds.
struct CountedText {
    std::size_t characterCount = 0;
    std::string lastCharacter;  // empty for an empty text
};

CountedText countedText(std::string_view text) {
    std::size_t lastStart = 0;
    CountedText counted{graphemeCount(text, lastStart), {}};
    if (counted.characterCount > 0) counted.lastCharacter = std::string(text.substr(lastStart));
    return counted;
}

// A merge decided: the joined text is the left text, `space` and `right`.
struct Junction {
    CountedText counted;
    bool space = false;
    std::string_view right;  // trimmed
};

// Counts joinedText(left, right). Appending text moves character boundaries only from
// the left text's last character on: a rule that joins characters looks back no
// further than the character it extends (a lone regional indicator, an emoji with a
// joiner, a base before its marks). `buffer` is scratch space.
Junction joinedCount(const CountedText& left, std::string_view right, std::string& buffer) {
    if (left.characterCount == 0) return {countedText(right), false, right};
    if (right.empty()) return {left, false, right};
    const bool space = shouldInsertSpace(left.lastCharacter, right);
    buffer.assign(left.lastCharacter);
    if (space) buffer += ' ';
    buffer.append(right);
    CountedText junction = countedText(buffer);
    return {{left.characterCount - 1 + junction.characterCount, std::move(junction.lastCharacter)}, space, right};
}

// Same channel and speaker, and close enough in time to be merged.
bool areNeighbours(const TranscriptSegment& prev, const TranscriptSegment& next,
                   const TranscriptSegmentCoalescingPolicy& policy) {
    if (!sameChannelAndSpeaker(prev, next)) return false;
    const double gap = next.startTime - prev.endTime;
    return gap >= -maxMergeOverlapSeconds && gap <= policy.maxGapSeconds;
}

// For neighbours: the junction when the policy lets them merge. `prevText` counts
// prev's trimmed text, `nextText` is next's trimmed text. Characters are counted only
// where a rule needs them.
std::optional<Junction> mergedText(const TranscriptSegment& prev, const CountedText& prevText,
                                   const TranscriptSegment& next, std::string_view nextText,
                                   const TranscriptSegmentCoalescingPolicy& policy, std::string& buffer) {
    if (policy == TranscriptSegmentCoalescingPolicy::timestampFragments &&
        prevText.characterCount >= substantialCharacters && prev.endTime - prev.startTime > substantialSeconds &&
        next.endTime - next.startTime > substantialSeconds &&
        hasMoreCharactersThan(nextText, substantialCharacters - 1))
        return std::nullopt;
    if (policy.maxCharacterCount < 0) return std::nullopt;
    Junction joined = joinedCount(prevText, nextText, buffer);
    if (joined.counted.characterCount > static_cast<std::size_t>(policy.maxCharacterCount)) return std::nullopt;
    if (std::max(prev.endTime, next.endTime) - std::min(prev.startTime, next.startTime) <= policy.maxDurationSeconds ||
        !hasMoreCharactersThan(nextText, shortTailCharacters - 1))
        return joined;
    return std::nullopt;
}

// The segments being coalesced: the caller's, borrowed until one changes, and the
// ones built here. Borrowing keeps a long transcript from being copied, since most
// segments end up merged into others.
class Pieces {
public:
    struct Ref {
        std::uint32_t index = 0;
        bool owned = false;
    };

    explicit Pieces(std::span<const TranscriptSegment> input) : input_(input) {}

    const TranscriptSegment& operator[](Ref ref) const { return ref.owned ? *ownedAt_[ref.index] : input_[ref.index]; }
    std::span<const TranscriptSegment> input() const { return input_; }
    std::deque<TranscriptSegment>& owned() { return owned_; }
    TranscriptSegment& owned(std::uint32_t index) { return *ownedAt_[index]; }

    Ref add(TranscriptSegment segment) {
        ownedAt_.push_back(&owned_.emplace_back(std::move(segment)));
        return {static_cast<std::uint32_t>(owned_.size() - 1), true};
    }

    // The segment behind `ref`, made the pieces' own with the text `text`.
    TranscriptSegment& own(Ref& ref, std::string text) {
        if (ref.owned) {
            ownedAt_[ref.index]->text = std::move(text);
            return *ownedAt_[ref.index];
        }
        const TranscriptSegment& source = input_[ref.index];
        TranscriptSegment copy;
        copy.id = source.id;
        copy.channelID = source.channelID;
        copy.speakerID = source.speakerID;
        copy.startTime = source.startTime;
        copy.endTime = source.endTime;
        copy.text = std::move(text);
        copy.confidence = source.confidence;
        copy.timedTokens = source.timedTokens;
        ref = add(std::move(copy));
        return *ownedAt_[ref.index];
    }

private:
    std::span<const TranscriptSegment> input_;
    std::deque<TranscriptSegment> owned_;  // stays in place as it grows
    std::vector<TranscriptSegment*> ownedAt_;  // owned_[i], without the deque's index arithmetic
};

using Ref = Pieces::Ref;

bool inputLess(const TranscriptSegment& a, const TranscriptSegment& b) {
    if (a.channelID != b.channelID) return a.channelID < b.channelID;
    if (timeLess(a.startTime, b.startTime)) return true;
    if (timeLess(b.startTime, a.startTime)) return false;
    return a.id < b.id;
}

bool outputLess(const TranscriptSegment& a, const TranscriptSegment& b) {
    if (timeLess(a.startTime, b.startTime)) return true;
    if (timeLess(b.startTime, a.startTime)) return false;
    return a.channelID < b.channelID;
}

// Sorts `refs` stably by `less`. Transcripts come as a few channels each in time
// order, so the runs already in order are found and merged, stably, left to right;
// anything more mixed is sorted outright.
template <typename Less>
void stablySort(std::vector<Ref>& refs, const Pieces& pieces, Less less) {
    const auto refLess = [&](Ref a, Ref b) { return less(pieces[a], pieces[b]); };
    std::vector<std::size_t> runEnds;
    for (std::size_t i = 1; i < refs.size(); ++i) {
        if (refLess(refs[i], refs[i - 1])) runEnds.push_back(i);
        if (runEnds.size() > 16) {
            std::stable_sort(refs.begin(), refs.end(), refLess);
            return;
        }
    }
    runEnds.push_back(refs.size());
    for (std::size_t r = 1; r < runEnds.size(); ++r)
        std::inplace_merge(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(runEnds[r - 1]),
                           refs.begin() + static_cast<std::ptrdiff_t>(runEnds[r]), refLess);
}

// The input in order of channel, start and identifier: each channel's segments taken
// in stored order (a stable partition), then sorted within the channel.
std::vector<Ref> inputOrder(const Pieces& pieces) {
    const std::span<const TranscriptSegment> input = pieces.input();
    std::vector<Ref> refs(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) refs[i] = {static_cast<std::uint32_t>(i), false};
    std::vector<const std::string*> channels;  // distinct, in order of appearance
    std::vector<std::uint32_t> channelOf(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        std::size_t c = 0;
        while (c < channels.size() && *channels[c] != input[i].channelID) ++c;
        if (c == channels.size()) {
            if (channels.size() == 16) {
                std::stable_sort(refs.begin(), refs.end(),
                                 [&](Ref a, Ref b) { return inputLess(pieces[a], pieces[b]); });
                return refs;
            }
            channels.push_back(&input[i].channelID);
        }
        channelOf[i] = static_cast<std::uint32_t>(c);
    }
    std::vector<std::uint32_t> rank(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) rank[c] = static_cast<std::uint32_t>(c);
    std::sort(rank.begin(), rank.end(), [&](std::uint32_t a, std::uint32_t b) { return *channels[a] < *channels[b]; });
    std::vector<std::size_t> groupStart(channels.size() + 1, 0);
    std::vector<std::size_t> groupOf(channels.size());
    for (std::size_t r = 0; r < rank.size(); ++r) groupOf[rank[r]] = r;
    for (std::size_t i = 0; i < input.size(); ++i) ++groupStart[groupOf[channelOf[i]] + 1];
    for (std::size_t g = 1; g < groupStart.size(); ++g) groupStart[g] += groupStart[g - 1];
    std::vector<std::size_t> next(groupStart.begin(), groupStart.end() - 1);
    for (std::size_t i = 0; i < input.size(); ++i)
        refs[next[groupOf[channelOf[i]]]++] = {static_cast<std::uint32_t>(i), false};
    for (std::size_t g = 0; g + 1 < groupStart.size(); ++g) {
        const auto begin = refs.begin() + static_cast<std::ptrdiff_t>(groupStart[g]);
        const auto end = refs.begin() + static_cast<std::ptrdiff_t>(groupStart[g + 1]);
        // One channel: by start, then identifier.
        const auto less = [&](Ref a, Ref b) {
            const TranscriptSegment& x = pieces[a];
            const TranscriptSegment& y = pieces[b];
            if (timeLess(x.startTime, y.startTime)) return true;
            if (timeLess(y.startTime, x.startTime)) return false;
            return x.id < y.id;
        };
        if (!std::is_sorted(begin, end, less)) std::stable_sort(begin, end, less);
    }
    return refs;
}

std::vector<Ref> rebalanceSentenceContinuations(Pieces& pieces, const std::vector<Ref>& ordered,
                                                const TranscriptSegmentCoalescingPolicy& policy) {
    std::vector<Ref> output;
    output.reserve(ordered.size());
    for (const Ref ref : ordered) {
        if (!output.empty()) {
            if (auto rebalanced = sentenceContinuationRebalance(pieces[output.back()], pieces[ref], policy)) {
                output.back() = pieces.add(std::move(rebalanced->previous));
                if (rebalanced->next) output.push_back(pieces.add(std::move(*rebalanced->next)));
                continue;
            }
        }
        output.push_back(ref);
    }
    return output;
}

// The coalesced segments as references, in output order.
std::vector<Ref> coalescedRefs(Pieces& pieces, const TranscriptSegmentCoalescingPolicy& policy) {
    const std::vector<Ref> rebalanced = rebalanceSentenceContinuations(pieces, inputOrder(pieces), policy);

    std::vector<Ref> output;
    output.reserve(rebalanced.size());
    // Of output.back(), once needed: its trimmed text counted, and whether its text is
    // already that trimmed text.
    std::optional<CountedText> lastText;
    bool lastTextIsTrimmed = false;
    std::string scratch;
    std::string repairedPrev;
    std::string repairedNext;
    // output.back()'s trimmed text, a view into its own text, when trimmed already.
    std::string_view backText;
    bool backTextKnown = false;
    for (const Ref curRef : rebalanced) {
        std::string_view curText;
        bool curTextKnown = false;
        if (!output.empty()) {
            const TranscriptSegment& prev = pieces[output.back()];
            const TranscriptSegment& cur = pieces[curRef];
            if (supersedes(cur, prev, policy)) {
                output.back() = curRef;
                lastText.reset();
                backTextKnown = false;
                continue;
            }
            if (areNeighbours(prev, cur, policy)) {
                if (!lastText) {
                    const std::string_view prevText = backTextKnown ? backText : trimmedView(prev.text, repairedPrev);
                    lastText = countedText(prevText);
                    lastTextIsTrimmed = prevText.data() == prev.text.data() && prevText.size() == prev.text.size();
                }
                bool nextInText = false;
                const std::string_view nextText = trimmedView(cur.text, repairedNext, &nextInText);
                if (nextInText) {
                    curText = nextText;
                    curTextKnown = true;
                }
                if (auto joined = mergedText(prev, *lastText, cur, nextText, policy, scratch)) {
                    std::string text;
                    if (lastTextIsTrimmed && output.back().owned) {
                        text = std::move(pieces.owned(output.back().index).text);
                    } else {
                        const std::string_view prevText =
                            lastTextIsTrimmed ? std::string_view(prev.text) : trimmedView(prev.text, repairedPrev);
                        text.reserve(prevText.size() + 1 + joined->right.size());
                        text = prevText;
                    }
                    if (joined->space) text += ' ';
                    text += joined->right;
                    mergeInto(pieces.own(output.back(), std::move(text)), cur);
                    lastText = std::move(joined->counted);
                    lastTextIsTrimmed = true;
                    backTextKnown = false;
                    continue;
                }
            }
        }
        output.push_back(curRef);
        lastText.reset();
        backText = curText;
        backTextKnown = curTextKnown;
    }

    stablySort(output, pieces, outputLess);
    return output;
}

// The coalesced segments, those that come out unchanged taken from the input by `take`.
template <typename Take>
std::vector<TranscriptSegment> collected(std::span<const TranscriptSegment> segments,
                                         const TranscriptSegmentCoalescingPolicy& policy, Take take) {
    Pieces pieces(segments);
    const std::vector<Ref> refs = coalescedRefs(pieces, policy);
    std::vector<TranscriptSegment> result;
    result.reserve(refs.size());
    for (const Ref ref : refs) result.push_back(ref.owned ? std::move(pieces.owned(ref.index)) : take(ref.index));
    return result;
}

}  // namespace

std::vector<TranscriptSegment> coalesce(std::vector<TranscriptSegment> segments,
                                        const TranscriptSegmentCoalescingPolicy& policy) {
    return collected(segments, policy, [&](std::uint32_t i) { return std::move(segments[i]); });
}

std::vector<TranscriptSegment> coalesced(std::span<const TranscriptSegment> segments,
                                         const TranscriptSegmentCoalescingPolicy& policy) {
    return collected(segments, policy, [&](std::uint32_t i) { return segments[i]; });
}

TranscriptSegmentList coalescedList(std::span<const TranscriptSegment> segments,
                                    const TranscriptSegmentCoalescingPolicy& policy) {
    Pieces pieces(segments);
    const std::vector<Ref> refs = coalescedRefs(pieces, policy);
    std::shared_ptr<const std::deque<TranscriptSegment>> owned;
    if (!pieces.owned().empty()) owned = std::make_shared<const std::deque<TranscriptSegment>>(std::move(pieces.owned()));
    std::vector<const TranscriptSegment*> items;
    items.reserve(refs.size());
    for (const Ref ref : refs) items.push_back(ref.owned ? &(*owned)[ref.index] : &segments[ref.index]);
    return {std::move(items), std::move(owned)};
}

}  // namespace kestovy::TranscriptSegmentCoalescer
