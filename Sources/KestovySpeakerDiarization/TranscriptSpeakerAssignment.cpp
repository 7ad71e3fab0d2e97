/*
 * Labels transcript segments with per-channel speaker IDs of the form "spk:<channel>:<n>" by their
 * time overlap with diarization turns, and can split segments where the speaker changes. Each
 * entry point first smooths the turns: it drops empty ones, sorts them, absorbs turns shorter than
 * 0.45 s into neighbours and fuses same-speaker turns whose gap is at most 0.35 s. It then numbers
 * speakers by first start, and TurnIndex votes for the speaker with the largest summed overlap.
 * The splitting entry points vote per token, clean up the runs and rebuild segments from them,
 * falling back to a whole-segment vote on turns smoothed twice.
 */
#include "KestovySpeakerDiarization/TranscriptSpeakerAssignment.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyCore/TranscriptTimedTextSplitter.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace kestovy::TranscriptSpeakerAssignment {

namespace {

// Spans and gaps are in seconds, except shortTextLimit, which counts grapheme clusters. A short
// sentence is trimmed text of at most shortTextLimit graphemes ending in a terminator, and gaps up
// to gapLimit count as touching.
constexpr double shortTurnLimit = 0.45;
constexpr double gapLimit = 0.35;
constexpr double fillSpan = 1.5;
constexpr double leadSpan = 1.5;
constexpr double shortRunSpan = 0.5;
constexpr double limitedTurnMin = 0.6;
constexpr double limitedTurnMax = 2.2;
constexpr double stableAlternateSpan = 2.2;
constexpr std::size_t shortTextLimit = 18;
constexpr double boundaryTolerance = 0.05;

using Tokens = std::vector<TranscriptTimedToken>;

double duration(const SpeakerDiarizationSegment& turn) { return turn.endSeconds - turn.startSeconds; }

// Full-width and ASCII full stops, exclamation marks and question marks end a sentence; commas and
// other marks do not.
bool isTerminator(char32_t c) {
    switch (c) {
    case U'。': case U'．': case U'.': case U'!': case U'！': case U'?': case U'？': return true;
    default: return false;
    }
}

bool endsSentence(std::string_view text) {
    // Only the last scalar is tested, so trailing whitespace makes this false; the callers pass
    // trimmed text.
    const auto last = host::Text::lastScalar(text);
    return last && isTerminator(*last);
}

bool isPunctuationOnly(std::string_view text) {
    // Empty or whitespace-only text counts as punctuation-only, because no scalar fails the test.
    for (char32_t c : host::Text::scalars(text)) {
        if (!host::Text::isWhitespaceOrNewline(c) && !host::Text::isPunctuation(c)) return false;
    }
    return true;
}

// Trimmed text that is non-empty, short and ends a sentence.
bool isShortSentence(std::string_view text) {
    const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(text);
    // Example: "はい。" has 3 graphemes and ends in a terminator, so it is short; text of 19
    // graphemes, or text without a final terminator, is not.
    return !trimmed.empty() && host::Text::graphemeCount(trimmed) <= shortTextLimit && endsSentence(trimmed);
}

std::optional<double> span(const Tokens& tokens) {
    if (tokens.empty()) return std::nullopt;
    // Measured from the first token's start to the last token's end, so it relies on the tokens
    // being in time order, as timedTokens returns them.
    return tokens.back().endTime - tokens.front().startTime;
}

std::string joinedTokenText(Tokens::const_iterator begin, Tokens::const_iterator end) {
    std::string result;
    // Folds through joinedText, so neighbouring ASCII alphanumerics get one space and everything
    // else is glued: "hi" + "there" gives "hi there", while "は" + "い" gives "はい".
    for (auto it = begin; it != end; ++it) result = joinedText(result, it->text);
    return host::Text::trimmingWhitespaceAndNewlines(result);
}

std::string joinedTokenText(const Tokens& tokens) { return joinedTokenText(tokens.begin(), tokens.end()); }

// The smoothed turns with a lookup that visits only turns that can overlap a span:
// turns are in start order, so those starting before the span's end and whose
// running maximum end passes its start. Summation order is the full walk's.
class TurnIndex {
public:
    explicit TurnIndex(const Turns& turns) : turns_(turns) {
        // When the turns are not in start order the binary-search shortcut is not valid, and vote
        // scans every turn. prefixMaxEnd_[i] is the largest end among turns 0..i, so it never
        // decreases and upper_bound can search it.
        sorted_ = std::is_sorted(turns.begin(), turns.end(),
                                 [](const auto& a, const auto& b) { return a.startSeconds < b.startSeconds; });
        double running = -std::numeric_limits<double>::infinity();
        prefixMaxEnd_.reserve(turns.size());
        for (const auto& turn : turns) {
            running = std::max(running, turn.endSeconds);
            prefixMaxEnd_.push_back(running);
        }
    }

    std::optional<std::string> vote(double start, double end, const std::string& channelID,
                                    const SpeakerNumbers& numbers, double ratio) const {
        const double length = end - start;
        // A zero-length span, a reversed span or a NaN bound gets no vote.
        if (!(length > 0)) return std::nullopt;
        std::size_t lo = 0;
        std::size_t hi = turns_.size();
        if (sorted_) {
            // hi is the first turn starting at or after end; it and every later turn start no
            // earlier, so their overlap cannot be positive.
            hi = static_cast<std::size_t>(
                std::lower_bound(turns_.begin(), turns_.end(), end,
                                 [](const auto& turn, double value) { return turn.startSeconds < value; }) -
                turns_.begin());
            // lo is the first index whose running maximum end exceeds start, since every turn
            // before it ends at or before start. Example: turns 0–1, 1–3 and 2–2.5 give the prefix
            // 1, 3, 3, and the span 1.5–2.2 gives hi=3 and lo=1.
            lo = static_cast<std::size_t>(
                std::upper_bound(prefixMaxEnd_.begin(), prefixMaxEnd_.begin() + static_cast<std::ptrdiff_t>(hi),
                                 start) -
                prefixMaxEnd_.begin());
        }
        // Keys are views into turns_. Only a strictly larger total replaces the winner, so on a
        // tie the lexicographically first key wins.
        std::map<std::string_view, double> overlaps;
        for (std::size_t i = lo; i < hi; ++i) {
            const auto& turn = turns_[i];
            const double overlap = std::min(turn.endSeconds, end) - std::max(turn.startSeconds, start);
            if (overlap > 0) overlaps[turn.speakerKey] += overlap;
        }
        if (overlaps.empty()) return std::nullopt;
        auto winner = overlaps.begin();
        for (auto it = overlaps.begin(); it != overlaps.end(); ++it) {
            if (it->second > winner->second) winner = it;
        }
        // The ratio is taken over the whole span, not over the covered part: 0.6 s of overlap in a
        // 1.0 s span passes 0.5 but fails 0.7. The negated test also rejects NaN.
        if (!(winner->second / length >= ratio)) return std::nullopt;
        const auto number = numbers.find(std::string(winner->first));
        // A key missing from numbers gives no label at all.
        if (number == numbers.end()) return std::nullopt;
        return "spk:" + channelID + ":" + std::to_string(number->second);
    }

private:
    // Holds a reference to the caller's turns, so the index must not outlive them.
    const Turns& turns_;
    std::vector<double> prefixMaxEnd_;
    bool sorted_ = false;
};

// One call's prepared turns. The whole-segment vote of the splitting operations runs
// assign again on the smoothed turns, which smooths and numbers them once more; that
// second preparation is the same for every segment, so it is made once here.
struct Prepared {
    Turns turns;
    SpeakerNumbers numbers;
    // Left empty unless prepare is called with withBase.
    Turns baseTurns;
    SpeakerNumbers baseNumbers;
};

std::optional<Prepared> prepare(const Turns& diarization, bool withBase) {
    // Returns nullopt when there are no turns or none survive smoothing (all zero-length or
    // reversed); the entry points then return the segments unchanged.
    if (diarization.empty()) return std::nullopt;
    Prepared prepared;
    prepared.turns = smoothedDiarization(diarization);
    if (prepared.turns.empty()) return std::nullopt;
    prepared.numbers = firstAppearanceNumbers(prepared.turns);
    if (withBase) {
        prepared.baseTurns = smoothedDiarization(prepared.turns);
        prepared.baseNumbers = firstAppearanceNumbers(prepared.baseTurns);
    }
    return prepared;
}

struct Context {
    // Every member is borrowed for one call, so prepared and both indexes must outlive the
    // context; ratio is the caller's minimum overlap.
    const Prepared& prepared;
    const TurnIndex& index;
    const TurnIndex& baseIndex;
    const std::string& channelID;
    double ratio;

    std::optional<std::string> vote(double start, double end, double withRatio) const {
        return index.vote(start, end, channelID, prepared.numbers, withRatio);
    }
    // assign() of one segment, on the twice-prepared turns.
    TranscriptSegment base(const TranscriptSegment& segment) const {
        // The copy starts from the segment, so an existing speakerID survives when the base vote
        // fails.
        TranscriptSegment copy = segment;
        if (auto id = baseIndex.vote(segment.startTime, segment.endTime, channelID, prepared.baseNumbers, ratio)) {
            copy.speakerID = std::move(id);
        }
        return copy;
    }
};

std::vector<TokenSpeakerRun> tokenRuns(const Tokens& tokens, const Context& context) {
    // A token vote needs at least half the token's span, even when the caller's ratio is lower.
    const double tokenRatio = std::max(context.ratio, 0.5);
    std::vector<TokenSpeakerRun> runs;
    for (const auto& token : tokens) {
        auto speaker = context.vote(token.startTime, token.endTime, tokenRatio);
        // Consecutive tokens with equal votes go into one run, and two unlabelled tokens count as
        // equal.
        if (!runs.empty() && runs.back().speakerID == speaker) {
            runs.back().tokens.push_back(token);
        } else {
            runs.push_back({std::move(speaker), {token}});
        }
    }
    // Unlabelled short runs are filled first, so runs that become same-speaker neighbours merge
    // before the short-run collapse measures their spans.
    return collapseShortTokenRuns(fillUnassignedRuns(std::move(runs)));
}

// Runs to segments "<id>-spk-<k>"; fewer than two with text give the fallback.
std::vector<TranscriptSegment> segmentsFromRuns(const TranscriptSegment& segment,
                                                const std::vector<TokenSpeakerRun>& runs,
                                                const TranscriptSegment& fallback) {
    std::vector<TranscriptSegment> out;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const auto& run = runs[k];
        std::string text = run.text();
        // A run whose text is empty is skipped but k still advances, so the ids can skip numbers,
        // e.g. "-spk-1" followed by "-spk-3".
        if (text.empty()) continue;
        TranscriptSegment part;
        part.id = segment.id + "-spk-" + std::to_string(k + 1);
        part.channelID = segment.channelID;
        part.speakerID = run.speakerID;
        part.startTime = run.tokens.front().startTime;
        part.endTime = run.tokens.back().endTime;
        part.text = std::move(text);
        part.confidence = segment.confidence;
        part.timedTokens = run.tokens;
        out.push_back(std::move(part));
    }
    // A single surviving part would just be the segment relabelled, so the fallback is returned
    // instead.
    if (out.size() < 2) return {fallback};
    return out;
}

std::vector<TranscriptSegment> finishRuns(const TranscriptSegment& segment, std::vector<TokenSpeakerRun> runs,
                                          const TranscriptSegment& fallback) {
    // Leading punctuation moves to the previous run first, and then runs that have become
    // same-speaker neighbours are joined.
    runs = mergeAdjacentTokenRuns(attachLeadingBoundaryTokensToPreviousRun(std::move(runs)));
    return segmentsFromRuns(segment, runs, fallback);
}

std::vector<TokenSliceSpeakerCandidate> shortSentenceCandidates(const Tokens& tokens, const Context& context,
                                                                const std::string& base) {
    // A sentence vote needs at least 0.55 of the sentence's span.
    const double sentenceRatio = std::max(context.ratio, 0.55);
    std::vector<TokenSliceSpeakerCandidate> candidates;
    std::size_t sentenceStart = 0;
    for (std::size_t j = 0; j < tokens.size(); ++j) {
        // A sentence ends at any token containing a terminator; tokens after the last terminator
        // never form a candidate.
        if (!containsSentenceTerminator(tokens[j].text)) continue;
        const std::size_t begin = sentenceStart;
        sentenceStart = j + 1;
        const double first = tokens[begin].startTime;
        const double last = tokens[j].endTime;
        const double length = last - first;
        // Only sentences lasting 0.6 to 2.2 s are considered. sentenceStart has already moved on,
        // so a sentence skipped here still closes the current one.
        if (length < limitedTurnMin || length > limitedTurnMax) continue;
        const auto offset = static_cast<std::ptrdiff_t>(begin);
        if (!isShortSentence(joinedTokenText(tokens.begin() + offset, tokens.begin() + static_cast<std::ptrdiff_t>(j + 1))))
            continue;
        auto speaker = context.vote(first, last, sentenceRatio);
        // Only a sentence voted to a speaker other than the segment's base speaker becomes a
        // candidate.
        if (speaker && *speaker != base) candidates.push_back({begin, j + 1, std::move(*speaker)});
    }
    return candidates;
}

std::vector<TranscriptSegment> splitByTokenSlices(const TranscriptSegment& segment, const Tokens& tokens,
                                                  std::vector<TokenSliceSpeakerCandidate> candidates,
                                                  const std::string& base, const TranscriptSegment& fallback) {
    // Sorting by start lets the cursor walk fill the gaps with base runs. A candidate starting
    // before the cursor overlaps one already taken and is skipped, as is one past the end of the
    // tokens.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.rangeStart < b.rangeStart; });
    std::vector<TokenSpeakerRun> runs;
    std::size_t cursor = 0;
    auto slice = [&](std::size_t from, std::size_t to) {
        return Tokens(tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.begin() + static_cast<std::ptrdiff_t>(to));
    };
    for (const auto& candidate : candidates) {
        if (candidate.rangeStart < cursor || candidate.rangeEnd > tokens.size()) continue;
        // Tokens between candidates keep the base speaker.
        if (cursor < candidate.rangeStart) runs.push_back({base, slice(cursor, candidate.rangeStart)});
        runs.push_back({candidate.speakerID, slice(candidate.rangeStart, candidate.rangeEnd)});
        cursor = candidate.rangeEnd;
    }
    if (cursor < tokens.size()) runs.push_back({base, slice(cursor, tokens.size())});
    return finishRuns(segment, std::move(runs), fallback);
}

std::vector<TranscriptSegment> limitedSplit(const TranscriptSegment& segment, const Context& context) {
    // The base label is the whole-segment vote on the twice-smoothed turns; without one, no split
    // is attempted.
    TranscriptSegment base = context.base(segment);
    if (!base.speakerID) return {base};
    const std::string baseSpeaker = *base.speakerID;
    const Tokens tokens = timedTokens(segment);
    if (tokens.empty()) return {base};
    const auto runs = tokenRuns(tokens, context);
    // A single run means every token agreed, or was collapsed into one run, so there is nothing to
    // split.
    if (runs.size() < 2) return {base};

    std::vector<bool> isCandidate(runs.size(), false);
    bool any = false;
    // Both kinds of candidate set the same flags, and any records whether either kind found one.
    for (auto i : limitedShortTurnCandidateIndices(runs, baseSpeaker)) isCandidate[i] = any = true;
    for (auto i : stableAlternateTurnCandidateIndices(runs, baseSpeaker)) isCandidate[i] = any = true;

    if (!any) {
        // With no run-level candidate, sentences are voted on directly instead.
        auto candidates = shortSentenceCandidates(tokens, context, baseSpeaker);
        if (candidates.empty()) return {base};
        return splitByTokenSlices(segment, tokens, std::move(candidates), baseSpeaker, base);
    }

    // Non-candidate runs pool into pending under the base speaker. Each candidate run flushes
    // pending before itself, and can take a short unlabelled lead-in from the end of the pool and
    // a lead-out from the front of the next run.
    std::vector<TokenSpeakerRun> rebuilt;
    Tokens pending;
    std::vector<std::size_t> taken(runs.size(), 0);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (!isCandidate[i]) {
            const auto& own = runs[i].tokens;
            // taken[i] counts tokens of run i already moved into the previous candidate as
            // lead-out, so they are not emitted twice; min keeps the skip within the run.
            const std::size_t skip = std::min(taken[i], own.size());
            pending.insert(pending.end(), own.begin() + static_cast<std::ptrdiff_t>(skip), own.end());
            continue;
        }
        Tokens candidateTokens = runs[i].tokens;
        if (i > 0 && !isCandidate[i - 1]) {
            if (auto leadIn = leadInSuffixTokensToAttach(runs[i - 1], runs[i], baseSpeaker);
                leadIn && pending.size() >= leadIn->size()) {
                pending.resize(pending.size() - leadIn->size());
                candidateTokens.insert(candidateTokens.begin(), leadIn->begin(), leadIn->end());
            }
        }
        if (i + 1 < runs.size() && !isCandidate[i + 1]) {
            if (auto leadOut = leadOutPrefixTokensToAttach(runs[i + 1], runs[i], baseSpeaker)) {
                candidateTokens.insert(candidateTokens.end(), leadOut->begin(), leadOut->end());
                // Records how many leading tokens of runs[i+1] went into this candidate, so that
                // run emits only the rest.
                taken[i + 1] = std::max(taken[i + 1], leadOut->size());
            }
        }
        if (!pending.empty()) {
            // Base-speaker tokens before a candidate become their own run, which keeps the time
            // order.
            rebuilt.push_back({baseSpeaker, std::move(pending)});
            pending.clear();
        }
        rebuilt.push_back({runs[i].speakerID, std::move(candidateTokens)});
    }
    if (!pending.empty()) rebuilt.push_back({baseSpeaker, std::move(pending)});
    // Falls back to the base-labelled segment when fewer than two parts with text remain.
    return finishRuns(segment, std::move(rebuilt), base);
}

struct TimedSpeakerPart {
    double start = 0;
    double end = 0;
    std::optional<std::string> speakerID;
};

std::vector<double> splitBoundaries(const TranscriptSegment& segment, const Turns& turns) {
    // The cut times are the segment's two ends plus each overlapping turn's start or end that lies
    // more than 0.05 s inside the segment. After sorting, a time closer than 0.05 s to the last
    // kept time is dropped. Example: a 0–4 segment with one turn ending at 2.03 and another
    // starting at 2.06 keeps 0, 2.03 and 4.
    std::vector<double> times{segment.startTime, segment.endTime};
    const double low = segment.startTime + boundaryTolerance;
    const double high = segment.endTime - boundaryTolerance;
    for (const auto& turn : turns) {
        if (!(std::min(turn.endSeconds, segment.endTime) > std::max(turn.startSeconds, segment.startTime))) continue;
        if (turn.startSeconds > low && turn.startSeconds < high) times.push_back(turn.startSeconds);
        if (turn.endSeconds > low && turn.endSeconds < high) times.push_back(turn.endSeconds);
    }
    std::sort(times.begin(), times.end());
    std::vector<double> kept;
    for (double time : times) {
        if (kept.empty() || !(time - kept.back() < boundaryTolerance)) kept.push_back(time);
    }
    return kept;
}

std::vector<TimedSpeakerPart> mergedAdjacentParts(const std::vector<TimedSpeakerPart>& parts) {
    std::vector<TimedSpeakerPart> out;
    for (const auto& part : parts) {
        // Neighbouring parts with the same label, including two unlabelled parts, fuse when the
        // gap between them is at most 0.05 s.
        if (!out.empty() && out.back().speakerID == part.speakerID &&
            part.start - out.back().end <= boundaryTolerance) {
            out.back().end = part.end;
        } else {
            out.push_back(part);
        }
    }
    return out;
}

std::vector<TranscriptSegment> splitTokenlessSegment(const TranscriptSegment& segment,
                                                     const std::vector<TimedSpeakerPart>& parts) {
    // Without tokens, TranscriptTimedTextSplitter divides the text across the part intervals, and
    // each non-empty slice becomes a piece carrying its part's times and label.
    std::vector<TranscriptTimedTextSplitter::Interval> intervals;
    for (const auto& part : parts) intervals.push_back({part.start, part.end});
    const auto slices = TranscriptTimedTextSplitter::slices(segment.text, segment.startTime, segment.endTime, intervals);
    std::vector<TranscriptSegment> out;
    // Pieces are made only for indexes present in both lists, and the ids follow k, so an empty
    // slice leaves a gap in the numbering.
    for (std::size_t k = 0; k < std::min(parts.size(), slices.size()); ++k) {
        if (slices[k].empty()) continue;
        TranscriptSegment piece;
        piece.id = segment.id + "-spk-" + std::to_string(k + 1);
        piece.channelID = segment.channelID;
        piece.speakerID = parts[k].speakerID;
        piece.startTime = parts[k].start;
        piece.endTime = parts[k].end;
        piece.text = slices[k];
        piece.confidence = segment.confidence;
        out.push_back(std::move(piece));
    }
    // If every slice is empty, the whole segment is returned with its label cleared.
    if (out.empty()) {
        TranscriptSegment alone = segment;
        alone.speakerID.reset();
        return {alone};
    }
    return out;
}

std::vector<TranscriptSegment> fullSplit(const TranscriptSegment& segment, const Context& context) {
    // An empty or reversed segment is returned untouched.
    if (!(segment.startTime < segment.endTime)) return {segment};
    const auto times = splitBoundaries(segment, context.prepared.turns);
    if (times.size() < 2) return {context.base(segment)};
    std::vector<TimedSpeakerPart> parts;
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        if (times[i] < times[i + 1]) {
            // Each part is voted with the caller's ratio, and unlabelled parts stay as parts.
            parts.push_back({times[i], times[i + 1], context.vote(times[i], times[i + 1], context.ratio)});
        }
    }
    parts = mergedAdjacentParts(parts);
    auto whole = [&](std::optional<std::string> speaker) {
        TranscriptSegment alone = segment;
        // A single part's label is reused; if it has none, the whole segment is voted on instead,
        // which can still give no label.
        alone.speakerID = speaker ? std::move(speaker) : context.vote(segment.startTime, segment.endTime, context.ratio);
        return std::vector<TranscriptSegment>{alone};
    };
    if (parts.size() < 2) return whole(parts.empty() ? std::nullopt : parts.front().speakerID);
    const Tokens tokens = timedTokens(segment);
    if (tokens.empty()) return splitTokenlessSegment(segment, parts);
    const auto runs = tokenRuns(tokens, context);
    if (runs.size() >= 2) {
        TranscriptSegment unlabelled = segment;
        unlabelled.speakerID.reset();
        // The token runs decide the split. Their fallback has its label cleared, so a split that
        // yields fewer than two parts returns the segment unlabelled instead of keeping an earlier
        // speakerID.
        return segmentsFromRuns(segment, runs, unlabelled);
    }
    return whole(runs.empty() ? std::nullopt : runs.front().speakerID);
}

template <class PerSegment>
std::vector<TranscriptSegment> forEachSegment(const std::vector<TranscriptSegment>& segments, const Turns& diarization,
                                              const std::string& channelID, double ratio, PerSegment perSegment) {
    // Prepares the base turns as well, because both per-segment operations fall back on them; with
    // no usable turns the segments come back unchanged.
    const auto prepared = prepare(diarization, true);
    if (!prepared) return segments;
    const TurnIndex index(prepared->turns);
    const TurnIndex baseIndex(prepared->baseTurns);
    const Context context{*prepared, index, baseIndex, channelID, ratio};
    std::vector<TranscriptSegment> out;
    out.reserve(segments.size());
    for (const auto& segment : segments) {
        // Each input segment yields one or more pieces, kept in input order.
        for (auto& piece : perSegment(segment, context)) out.push_back(std::move(piece));
    }
    return out;
}

}  // namespace

// --- entry points -----------------------------------------------------------------------

std::vector<TranscriptSegment> assign(const std::vector<TranscriptSegment>& segments, const Turns& diarization,
                                      const std::string& channelID, double minimumOverlapRatio) {
    const auto prepared = prepare(diarization, false);
    if (!prepared) return segments;
    const TurnIndex index(prepared->turns);
    std::vector<TranscriptSegment> out = segments;
    for (auto& segment : out) {
        // A segment without a vote keeps whatever speakerID it already had.
        if (auto id = index.vote(segment.startTime, segment.endTime, channelID, prepared->numbers, minimumOverlapRatio)) {
            segment.speakerID = std::move(id);
        }
    }
    return out;
}

std::vector<TranscriptSegment> assignWithLimitedShortTurnSplits(const std::vector<TranscriptSegment>& segments,
                                                                const Turns& diarization,
                                                                const std::string& channelID,
                                                                double minimumOverlapRatio) {
    return forEachSegment(segments, diarization, channelID, minimumOverlapRatio, limitedSplit);
}

std::vector<TranscriptSegment> splitAndAssign(const std::vector<TranscriptSegment>& segments,
                                              const Turns& diarization, const std::string& channelID,
                                              double minimumOverlapRatio) {
    return forEachSegment(segments, diarization, channelID, minimumOverlapRatio, fullSplit);
}

// --- shared preparation ---------------------------------------------------------------

Turns mergeNearbySameSpeakerTurns(const Turns& sortedTurns) {
    // Expects start order. Only the last output turn is compared, so same-speaker neighbours with
    // a gap of at most 0.35 s, or an overlap, fuse: A 0–1 and A 1.3–2 become A 0–2.
    Turns out;
    out.reserve(sortedTurns.size());
    for (const auto& turn : sortedTurns) {
        if (!out.empty() && out.back().speakerKey == turn.speakerKey &&
            turn.startSeconds - out.back().endSeconds <= gapLimit) {
            out.back().endSeconds = std::max(out.back().endSeconds, turn.endSeconds);
        } else {
            out.push_back(turn);
        }
    }
    return out;
}

// Each pass absorbs at most one short turn (under 0.45 s) and then re-merges same-speaker
// neighbours; the loop stops after a pass that absorbed nothing.
Turns smoothedDiarization(const Turns& turns) {
    Turns t;
    for (const auto& turn : turns) {
        if (turn.startSeconds < turn.endSeconds) t.push_back(turn);
    }
    // The stable sort keeps input order among turns with equal start and end.
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) {
        return std::tie(a.startSeconds, a.endSeconds) < std::tie(b.startSeconds, b.endSeconds);
    });
    t = mergeNearbySameSpeakerTurns(t);
    while (t.size() >= 2) {
        bool absorbed = false;
        // Only the first turn is tested here. A short first turn with a gap above 0.35 s falls
        // through to the scan, which starts at index 1, so it stays.
        if (duration(t[0]) < shortTurnLimit && t[1].startSeconds - t[0].endSeconds <= gapLimit) {
            t[1].startSeconds = std::min(t[0].startSeconds, t[1].startSeconds);
            t.erase(t.begin());
            absorbed = true;
        } else {
            for (std::size_t i = 1; i < t.size(); ++i) {
                if (!(duration(t[i]) < shortTurnLimit)) continue;
                const double gapBefore = t[i].startSeconds - t[i - 1].endSeconds;
                const auto at = t.begin() + static_cast<std::ptrdiff_t>(i);
                // A short last turn joins its predecessor only when the gap before it is small;
                // either way the scan stops, because it is the last index.
                if (i + 1 == t.size()) {
                    if (gapBefore <= gapLimit) {
                        t[i - 1].endSeconds = std::max(t[i - 1].endSeconds, t[i].endSeconds);
                        t.erase(at);
                        absorbed = true;
                    }
                    break;
                }
                const double gapAfter = t[i + 1].startSeconds - t[i].endSeconds;
                // A short turn that is far from both neighbours is left as it is.
                if (gapBefore > gapLimit && gapAfter > gapLimit) continue;
                // With the same speaker on both sides and small gaps, the short turn and the next
                // one fold into the previous turn: A 0–2, B 2.1–2.4 and A 2.5–4 become A 0–4.
                if (t[i - 1].speakerKey == t[i + 1].speakerKey && gapBefore <= gapLimit && gapAfter <= gapLimit) {
                    t[i - 1].endSeconds = std::max(t[i - 1].endSeconds, t[i + 1].endSeconds);
                    t.erase(at, at + 2);
                } else if (gapBefore <= gapAfter) {
                    t[i - 1].endSeconds = std::max(t[i - 1].endSeconds, t[i].endSeconds);
                    t.erase(at);
                } else {
                    t[i + 1].startSeconds = std::min(t[i].startSeconds, t[i + 1].startSeconds);
                    t.erase(at);
                }
                absorbed = true;
                break;
            }
        }
        t = mergeNearbySameSpeakerTurns(t);
        // Every absorbing pass removes at least one turn, so the loop ends.
        if (!absorbed) break;
    }
    return t;
}

SpeakerNumbers firstAppearanceNumbers(const Turns& smoothedTurns) {
    // Numbers start at 1 in the order of each key's earliest start; sorting the pairs orders equal
    // starts by key text.
    std::map<std::string, double> firstStart;
    for (const auto& turn : smoothedTurns) {
        auto [it, inserted] = firstStart.try_emplace(turn.speakerKey, turn.startSeconds);
        if (!inserted) it->second = std::min(it->second, turn.startSeconds);
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [key, start] : firstStart) order.emplace_back(start, key);
    std::sort(order.begin(), order.end());
    SpeakerNumbers numbers;
    for (std::size_t i = 0; i < order.size(); ++i) numbers[order[i].second] = static_cast<std::int64_t>(i + 1);
    return numbers;
}

std::optional<std::string> speakerID(double start, double end, const Turns& smoothedTurns,
                                     const std::string& channelID, const SpeakerNumbers& speakerNumberByKey,
                                     double minimumOverlapRatio) {
    // Builds a new index on every call, so each call recomputes the prefix maxima and the sort
    // check.
    return TurnIndex(smoothedTurns).vote(start, end, channelID, speakerNumberByKey, minimumOverlapRatio);
}

// --- token runs ---------------------------------------------------------------------------

std::string TokenSpeakerRun::text() const { return joinedTokenText(tokens); }

std::vector<TranscriptTimedToken> timedTokens(const TranscriptSegment& segment) {
    // Drops zero-length, reversed and blank tokens, then sorts by start and end. A segment without
    // timed tokens gives an empty list.
    Tokens tokens;
    if (segment.timedTokens) {
        for (const auto& token : *segment.timedTokens) {
            if (token.startTime < token.endTime && !host::Text::isBlank(token.text)) tokens.push_back(token);
        }
    }
    std::stable_sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) {
        return std::tie(a.startTime, a.endTime) < std::tie(b.startTime, b.endTime);
    });
    return tokens;
}

std::vector<TokenSpeakerRun> stableTokenSpeakerRuns(const std::vector<TranscriptTimedToken>& tokens,
                                                    const Turns& smoothedTurns, const std::string& channelID,
                                                    const SpeakerNumbers& speakerNumberByKey,
                                                    double minimumOverlapRatio) {
    // The caller's turns are used as given, with no further smoothing. The same index also fills
    // the base slot, which tokenRuns does not read.
    Prepared prepared{smoothedTurns, speakerNumberByKey, {}, {}};
    const TurnIndex index(prepared.turns);
    const Context context{prepared, index, index, channelID, minimumOverlapRatio};
    return tokenRuns(tokens, context);
}

std::vector<TokenSpeakerRun> mergeAdjacentTokenRuns(std::vector<TokenSpeakerRun> runs) {
    std::vector<TokenSpeakerRun> out;
    for (auto& run : runs) {
        // Runs with equal speakerID join, two unlabelled runs count as equal, and token order is
        // kept.
        if (!out.empty() && out.back().speakerID == run.speakerID) {
            out.back().tokens.insert(out.back().tokens.end(), run.tokens.begin(), run.tokens.end());
        } else {
            out.push_back(std::move(run));
        }
    }
    return out;
}

std::vector<TokenSpeakerRun> fillUnassignedRuns(std::vector<TokenSpeakerRun> runs) {
    // An unlabelled run that is empty, spans at most 1.5 s or holds only punctuation takes the
    // next run's label when the previous run has none. When the previous run has a label, it takes
    // that label only if the next run is unlabelled or has the same speaker. Filling goes left to
    // right, so a run just filled counts as labelled for the run after it.
    if (runs.size() < 2) return runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto& run = runs[i];
        if (run.speakerID) continue;
        const auto runSpan = span(run.tokens);
        if (!(run.tokens.empty() || *runSpan <= fillSpan || isPunctuationOnly(run.text()))) continue;
        const std::optional<std::string> next = i + 1 < runs.size() ? runs[i + 1].speakerID : std::nullopt;
        const std::optional<std::string> previous = i > 0 ? runs[i - 1].speakerID : std::nullopt;
        if (!previous) {
            if (next) run.speakerID = next;
        } else if (!next || *next == *previous) {
            run.speakerID = previous;
        }
    }
    return mergeAdjacentTokenRuns(std::move(runs));
}

std::vector<TokenSpeakerRun> collapseShortTokenRuns(std::vector<TokenSpeakerRun> runs) {
    // Folds runs shorter than 0.5 s into neighbours, whatever their labels. A short first run
    // joins the next one, an inner run between same-speaker runs fuses all three, any other inner
    // run joins the neighbour with the longer span (previous on ties), and a short last run joins
    // the previous one.
    auto isShort = [](const TokenSpeakerRun& run) { return run.tokens.empty() || *span(run.tokens) < shortRunSpan; };
    auto append = [](Tokens& to, const Tokens& from) { to.insert(to.end(), from.begin(), from.end()); };
    auto prepend = [](Tokens& to, const Tokens& from) { to.insert(to.begin(), from.begin(), from.end()); };
    runs = mergeAdjacentTokenRuns(std::move(runs));
    // Each change removes at least one run, so the loop ends when no short run is left or only one
    // run remains.
    while (runs.size() >= 2) {
        bool changed = false;
        if (isShort(runs[0])) {
            prepend(runs[1].tokens, runs[0].tokens);
            runs.erase(runs.begin());
            changed = true;
        } else {
            for (std::size_t i = 1; i < runs.size(); ++i) {
                if (!isShort(runs[i])) continue;
                const auto at = runs.begin() + static_cast<std::ptrdiff_t>(i);
                if (i + 1 < runs.size()) {
                    if (runs[i - 1].speakerID == runs[i + 1].speakerID) {
                        append(runs[i - 1].tokens, runs[i].tokens);
                        append(runs[i - 1].tokens, runs[i + 1].tokens);
                        runs.erase(at, at + 2);
                    } else {
                        const double previousSpan = span(runs[i - 1].tokens).value_or(0);
                        const double nextSpan = span(runs[i + 1].tokens).value_or(0);
                        if (previousSpan >= nextSpan) {
                            append(runs[i - 1].tokens, runs[i].tokens);
                        } else {
                            prepend(runs[i + 1].tokens, runs[i].tokens);
                        }
                        runs.erase(at);
                    }
                } else {
                    append(runs[i - 1].tokens, runs[i].tokens);
                    runs.erase(at);
                }
                changed = true;
                break;
            }
        }
        runs = mergeAdjacentTokenRuns(std::move(runs));
        if (!changed) break;
    }
    return runs;
}

std::vector<TokenSpeakerRun> attachLeadingBoundaryTokensToPreviousRun(std::vector<TokenSpeakerRun> runs) {
    // Leading punctuation-only tokens of each run move to the end of the run before it, so a split
    // part never starts with, say, a stray "。". Runs left empty are then removed.
    if (runs.size() >= 2) {
        for (std::size_t i = 1; i < runs.size(); ++i) {
            auto& tokens = runs[i].tokens;
            while (!tokens.empty() && isPunctuationOnly(tokens.front().text)) {
                runs[i - 1].tokens.push_back(tokens.front());
                tokens.erase(tokens.begin());
            }
        }
    }
    std::erase_if(runs, [](const auto& run) { return run.tokens.empty(); });
    return runs;
}

std::string candidateText(const std::vector<TokenSpeakerRun>& runs, std::size_t index) {
    // The text judged for a candidate run. When the next run is unlabelled and spans at most 1.5
    // s, the next run's first sentence is appended if it is short. Otherwise only the next run's
    // leading punctuation-only tokens are appended. This lets a run whose terminator landed in the
    // next run still read as a sentence.
    std::string text = runs[index].text();
    if (index + 1 >= runs.size()) return text;
    const auto& next = runs[index + 1];
    if (!next.speakerID && (next.tokens.empty() || *span(next.tokens) <= leadSpan)) {
        auto end = std::find_if(next.tokens.begin(), next.tokens.end(),
                                [](const auto& token) { return containsSentenceTerminator(token.text); });
        if (end != next.tokens.end()) ++end;
        const std::string tail = joinedTokenText(next.tokens.begin(), end);
        if (isShortSentence(tail)) return text + tail;
    }
    for (const auto& token : next.tokens) {
        if (!isPunctuationOnly(token.text)) break;
        text += token.text;
    }
    return text;
}

std::vector<std::size_t> limitedShortTurnCandidateIndices(const std::vector<TokenSpeakerRun>& runs,
                                                          const std::string& baseSpeakerID) {
    std::vector<std::size_t> out;
    // The first and last runs never qualify. A candidate sits between two base-speaker runs, has a
    // different label, spans 0.6 to 2.2 s and, together with its continuation, reads as a short
    // sentence.
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
        const auto& run = runs[i];
        if (runs[i - 1].speakerID != baseSpeakerID || runs[i + 1].speakerID != baseSpeakerID) continue;
        if (!run.speakerID || *run.speakerID == baseSpeakerID) continue;
        const auto runSpan = span(run.tokens);
        if (!runSpan || *runSpan < limitedTurnMin || *runSpan > limitedTurnMax) continue;
        if (isShortSentence(candidateText(runs, i))) out.push_back(i);
    }
    return out;
}

std::vector<std::size_t> stableAlternateTurnCandidateIndices(const std::vector<TokenSpeakerRun>& runs,
                                                             const std::string& baseSpeakerID) {
    std::vector<std::size_t> out;
    // Any run can qualify, including the first or last, if it has a non-base label, spans at least
    // 2.2 s and its text ends a sentence with more than 18 graphemes.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        if (!run.speakerID || *run.speakerID == baseSpeakerID) continue;
        const auto runSpan = span(run.tokens);
        if (!runSpan || *runSpan < stableAlternateSpan) continue;
        const std::string text = host::Text::trimmingWhitespaceAndNewlines(candidateText(runs, i));
        if (host::Text::graphemeCount(text) > shortTextLimit && endsSentence(text)) out.push_back(i);
    }
    return out;
}

std::optional<std::vector<TranscriptTimedToken>> leadInSuffixTokensToAttach(const TokenSpeakerRun& previous,
                                                                            const TokenSpeakerRun& candidate,
                                                                            const std::string& baseSpeakerID) {
    // Applies only when the previous run is unlabelled and spans at most 1.5 s, and the candidate
    // has a non-base label.
    if (previous.speakerID || !candidate.speakerID || *candidate.speakerID == baseSpeakerID) return std::nullopt;
    if (previous.tokens.empty() || *span(previous.tokens) > leadSpan) return std::nullopt;
    std::vector<std::size_t> terminators;
    for (std::size_t i = 0; i < previous.tokens.size(); ++i) {
        if (containsSentenceTerminator(previous.tokens[i].text)) terminators.push_back(i);
    }
    // Starts after the second-to-last terminator, so "a。", "b。", "c。" yields "c。". With fewer than
    // two terminators the whole run is taken, and it must still form a short sentence.
    const std::size_t from = terminators.size() >= 2 ? terminators[terminators.size() - 2] + 1 : 0;
    Tokens leadIn(previous.tokens.begin() + static_cast<std::ptrdiff_t>(from), previous.tokens.end());
    if (!isShortSentence(joinedTokenText(leadIn))) return std::nullopt;
    return leadIn;
}

std::optional<std::vector<TranscriptTimedToken>> leadOutPrefixTokensToAttach(const TokenSpeakerRun& next,
                                                                             const TokenSpeakerRun& candidate,
                                                                             const std::string& baseSpeakerID) {
    if (next.speakerID || !candidate.speakerID || *candidate.speakerID == baseSpeakerID) return std::nullopt;
    // An empty next run passes this check but gives empty text, which isShortSentence rejects.
    if (!next.tokens.empty() && *span(next.tokens) > leadSpan) return std::nullopt;
    auto end = std::find_if(next.tokens.begin(), next.tokens.end(),
                            [](const auto& token) { return containsSentenceTerminator(token.text); });
    // Takes the tokens up to and including the first terminator, or all of them if there is none.
    if (end != next.tokens.end()) ++end;
    Tokens leadOut(next.tokens.begin(), end);
    if (!isShortSentence(joinedTokenText(leadOut))) return std::nullopt;
    return leadOut;
}

// --- text ---------------------------------------------------------------------------------

std::string joinedText(std::string_view first, std::string_view second) {
    // Both sides are trimmed, and one space is added only between ASCII letters or digits: "ok" +
    // "42" gives "ok 42", and "ok" + "," gives "ok,".
    std::string a = host::Text::trimmingWhitespaceAndNewlines(first);
    std::string b = host::Text::trimmingWhitespaceAndNewlines(second);
    if (a.empty()) return b;
    if (b.empty()) return a;
    auto asciiAlnum = [](std::optional<char32_t> c) {
        return c && *c < 128 && ((*c >= U'0' && *c <= U'9') || (*c >= U'a' && *c <= U'z') || (*c >= U'A' && *c <= U'Z'));
    };
    if (asciiAlnum(host::Text::lastScalar(a)) && asciiAlnum(host::Text::firstScalar(b))) return a + " " + b;
    return a + b;
}

std::string joinedText(const std::vector<std::string>& texts) {
    std::string result;
    for (const auto& text : texts) result = joinedText(result, text);
    return host::Text::trimmingWhitespaceAndNewlines(result);
}

bool containsSentenceTerminator(std::string_view text) {
    // Any scalar counts, not just the last, so "3.5" contains a terminator because of its ASCII
    // period.
    for (char32_t c : host::Text::scalars(text)) {
        if (isTerminator(c)) return true;
    }
    return false;
}

}  // namespace kestovy::TranscriptSpeakerAssignment
