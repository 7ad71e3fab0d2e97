/*
 * Turns a list of timed text runs into transcript segments: one per fragment when timing allows,
 * otherwise one segment for the whole text. runFragments trims runs and merges neighbouring
 * untimed ones. segments then gives each fragment its own audio range, or borrows the nearest
 * timed neighbours' edges with the supplied range as fallback, and clips every span through
 * Bounds. If any fragment cannot be timed or is clipped away, the per-fragment result is dropped
 * and the whole text becomes a single segment. The caller's nextIndex counter numbers segment ids
 * and moves past the ones returned.
 */
#include "KestovyRecordingTranscribe/SpeechAttributedTextSegmenter.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyRecordingTranscribe/SpeechTranscriptionSegmentMerger.hpp"

#include <cmath>

namespace kestovy {

namespace {

using host::speechTimeCounts;

std::optional<double> previousTimedEnd(std::size_t index,
                                       const std::vector<SpeechAttributedTextSegmenter::RunFragment>& fragments) {
    // Walks backwards from index-1 down to 0, so with index 0 the body never runs. Returns the end
    // of the nearest earlier fragment whose range end passes speechTimeCounts.
    for (std::size_t i = index; i-- > 0;) {
        if (fragments[i].audioRange && speechTimeCounts(fragments[i].audioRange->end)) return fragments[i].audioRange->end;
    }
    return std::nullopt;
}

std::optional<double> nextTimedStart(std::size_t index,
                                     const std::vector<SpeechAttributedTextSegmenter::RunFragment>& fragments) {
    // Mirror of previousTimedEnd, scanning forward from index+1 for the nearest usable start.
    for (std::size_t i = index + 1; i < fragments.size(); ++i) {
        if (fragments[i].audioRange && speechTimeCounts(fragments[i].audioRange->start)) {
            return fragments[i].audioRange->start;
        }
    }
    return std::nullopt;
}

// Times at millisecond resolution, as a made-up range is expressed.
double milliseconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// finalization caps spans at the results' finalization time and limit caps them at the
// transcription limit; either may be absent.
struct Bounds {
    std::optional<double> finalization;
    std::optional<double> limit;

    // The clamped span, or nothing when the bounds rule it out.
    std::optional<std::pair<double, double>> apply(double start, double end) const {
        // A NaN or negative start becomes 0, and an end that is NaN or before the start collapses
        // onto the start. For example, start 3, end 9, finalization 7, limit 5 gives (3, 5), while
        // start 6 with limit 5 gives nothing.
        double s = (std::isnan(start) || start < 0) ? 0 : start;
        double e = (std::isnan(end) || end < s) ? s : end;
        if (finalization) {
            if (s >= *finalization) return std::nullopt;
            e = std::min(e, *finalization);
        }
        if (limit) {
            if (s >= *limit) return std::nullopt;
            e = std::min(e, *limit);
        }
        // A span that collapsed above, such as an end before its start, has zero length and yields
        // nothing.
        if (s >= e) return std::nullopt;
        return std::pair{s, e};
    }
};

}  // namespace

std::vector<SpeechAttributedTextSegmenter::RunFragment> SpeechAttributedTextSegmenter::runFragments(
    const std::vector<host::SpeechTimedRun>& text) {
    std::vector<RunFragment> fragments;
    for (const host::SpeechTimedRun& run : text) {
        std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(run.text);
        if (trimmed.empty()) continue;
        // Only consecutive untimed runs merge. A timed run always starts its own fragment, and so
        // does an untimed run that follows a timed one.
        if (!run.audioRange && !fragments.empty() && !fragments.back().audioRange) {
            fragments.back().text = SpeechTranscriptionSegmentMerger::joinedText(fragments.back().text, trimmed);
        } else {
            fragments.push_back({std::move(trimmed), run.audioRange});
        }
    }
    return fragments;
}

std::vector<TranscriptSegment> SpeechAttributedTextSegmenter::segments(
    const std::vector<host::SpeechTimedRun>& text, host::SpeechTimeRange fallbackRange, double resultsFinalizationTime,
    const std::string& channelID, const std::string& idPrefix, std::optional<std::int64_t> transcriptionLimitSeconds,
    std::int64_t& nextIndex) {
    Bounds bounds;
    // A finalization time that fails speechTimeCounts leaves that bound absent.
    if (speechTimeCounts(resultsFinalizationTime)) bounds.finalization = resultsFinalizationTime;
    if (transcriptionLimitSeconds) bounds.limit = static_cast<double>(*transcriptionLimitSeconds);

    const std::vector<RunFragment> fragments = runFragments(text);
    if (fragments.empty()) return {};
    // Ids run base+1, base+2 and so on; nextIndex itself changes only on a non-empty return.
    const std::int64_t base = nextIndex;
    const auto makeSegment = [&](std::int64_t number, std::string segmentText, double s, double e) {
        TranscriptSegment segment;
        segment.id = idPrefix + "-" + std::to_string(number);
        segment.channelID = channelID;
        segment.startTime = s;
        segment.endTime = e;
        segment.text = std::move(segmentText);
        return segment;
    };

    bool anyTimed = false;
    // With no timed fragment at all, the code goes straight to the single whole-text segment.
    for (const RunFragment& fragment : fragments) anyTimed = anyTimed || fragment.audioRange.has_value();
    if (anyTimed) {
        std::vector<TranscriptSegment> made;
        bool abandoned = false;
        for (std::size_t i = 0; i < fragments.size() && !abandoned; ++i) {
            const RunFragment& fragment = fragments[i];
            double start = 0;
            double end = 0;
            if (fragment.audioRange) {
                start = fragment.audioRange->start;
                end = fragment.audioRange->end;
            } else {
                // An untimed fragment spans from the previous timed end to the next timed start.
                // For example, fragments timed 1–2, untimed, then 4–5 give the middle one 2–4. A
                // missing neighbour is replaced by the matching edge of fallbackRange.
                const std::optional<double> before = previousTimedEnd(i, fragments);
                const std::optional<double> after = nextTimedStart(i, fragments);
                const double s = before ? *before : fallbackRange.start;
                const double e = after ? *after : fallbackRange.end;
                // One untimable fragment abandons the whole per-fragment pass, not just itself.
                if (!speechTimeCounts(s) || !speechTimeCounts(e) || !(e > s)) {
                    abandoned = true;
                    break;
                }
                start = milliseconds(s);
                end = milliseconds(e);
            }
            // A fragment clipped to nothing also abandons the pass. For example, with limit 10 and
            // fragments at 2–4 and 12–13, the second fails, and the result is one whole-text
            // segment over the clamped fallback range if that range survives.
            const auto span = bounds.apply(start, end);
            if (!span) {
                abandoned = true;
                break;
            }
            TranscriptSegment segment =
                makeSegment(base + static_cast<std::int64_t>(i) + 1, fragment.text, span->first, span->second);
            // Only fragments with their own audio range get a timed token, and that token spans
            // the whole clamped segment.
            if (fragment.audioRange) {
                segment.timedTokens = std::vector<TranscriptTimedToken>{
                    {segment.text, segment.startTime, segment.endTime, std::nullopt}};
            }
            made.push_back(std::move(segment));
        }
        if (!abandoned) {
            // Advances the counter by the fragment count, which equals the highest id used.
            nextIndex = base + static_cast<std::int64_t>(fragments.size());
            return made;
        }
    }

    std::string whole;
    // Joins the raw run texts as given, with no separator and before trimming, unlike the fragment
    // path, which trims each run and uses joinedText.
    for (const host::SpeechTimedRun& run : text) whole += run.text;
    whole = host::Text::trimmingWhitespaceAndNewlines(whole);
    if (whole.empty()) return {};
    // The whole text takes the fallback range, clamped by the same bounds; nothing is returned if
    // that range is ruled out.
    const auto span = bounds.apply(fallbackRange.start, fallbackRange.end);
    if (!span) return {};
    nextIndex = base + 1;
    return {makeSegment(base + 1, std::move(whole), span->first, span->second)};
}

}  // namespace kestovy
