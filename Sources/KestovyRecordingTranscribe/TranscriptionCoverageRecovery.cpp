/*
 * Measures how much of a channel's above-noise audio its transcript segments cover, and prepares
 * retries for what they miss. Every entry point that reads buckets first derives one activity
 * threshold from their RMS distribution. It then either groups active buckets into regions and
 * subtracts the merged segment intervals to find uncovered stretches, or scores each segment's
 * text density against its active time. The window functions cut long stretches into retry spans,
 * and the redundancy filter drops retry results that an overlapping existing segment already says.
 * All functions are stateless and work on start/end pairs in seconds.
 */
#include "KestovyRecordingTranscribe/TranscriptionCoverageRecovery.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace kestovy {
namespace {

using Interval = std::pair<double, double>;

// Sorts by start and fuses intervals that overlap or touch, after dropping intervals whose start
// is not below their end, NaN endpoints included. Example: (3,4),(0,1),(1,2) gives (0,2),(3,4).
std::vector<Interval> mergedIntervals(std::vector<Interval> intervals) {
    std::erase_if(intervals, [](const Interval& i) { return !(i.first < i.second); });
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const Interval& a, const Interval& b) { return a.first < b.first; });
    std::vector<Interval> merged;
    for (const Interval& interval : intervals) {
        if (!merged.empty() && interval.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, interval.second);
        } else {
            merged.push_back(interval);
        }
    }
    return merged;
}

// `covered` is merged: sorted, disjoint. Only the intervals that reach into the region
// can cut it, so the walk starts at the first one ending after the region's start, and
// one pass keeps what lies between them: linear however many segments a region holds.
std::vector<Interval> subtract(const Interval& region, const std::vector<Interval>& covered) {
    std::vector<Interval> pieces;
    double cursor = region.first;
    // The predicate finds the first covered interval ending after the region start. Merged
    // intervals are disjoint and sorted, so their ends are sorted too, which lower_bound requires.
    auto it = std::lower_bound(covered.begin(), covered.end(), region.first,
                               [](const Interval& interval, double start) { return interval.second <= start; });
    // Example: region (0,10) with covered (2,3),(5,12) yields the pieces (0,2) and (3,5). The loop
    // stops at the first interval that starts at or after the region end.
    for (; it != covered.end() && it->first < region.second; ++it) {
        if (cursor < it->first) pieces.emplace_back(cursor, it->first);
        cursor = std::max(cursor, it->second);
    }
    if (cursor < region.second) pieces.emplace_back(cursor, region.second);
    return pieces;
}

// Clamps zero and negative positions to index 0, since converting a negative double to an unsigned
// type is undefined.
std::size_t truncatedIndex(double value) { return value <= 0 ? 0 : static_cast<std::size_t>(value); }

bool hasAlphanumeric(std::string_view text) {
    for (const char32_t c : host::Text::scalars(text)) {
        if (host::Text::isAlphanumeric(c)) return true;
    }
    return false;
}

std::string normalizedText(std::string_view text) {
    std::string out;
    for (const char32_t c : host::Text::scalars(text)) {
        if (!host::Text::isWhitespaceOrNewline(c)) host::Text::appendUTF8(out, c);
    }
    return out;
}

// Each bigram is two adjacent grapheme clusters, so a combined character counts as one unit. Fewer
// than three boundaries give an empty set.
std::set<std::string> bigrams(std::string_view text) {
    std::set<std::string> result;
    const std::vector<std::size_t> bounds = host::Text::graphemeBoundaries(text);
    for (std::size_t i = 0; i + 2 < bounds.size(); ++i) {
        result.emplace(text.substr(bounds[i], bounds[i + 2] - bounds[i]));
    }
    return result;
}

// Returns the share of n's distinct bigrams that also occur in m. Example: n "abc" has {ab, bc};
// against m "abx" one is shared, giving 0.5. When n has no bigram, a plain substring test returns
// 1 or 0.
double bigramContainmentRatio(std::string_view n, std::string_view m) {
    const std::set<std::string> own = bigrams(n);
    if (own.empty()) return m.find(n) != std::string_view::npos ? 1.0 : 0.0;
    const std::set<std::string> other = bigrams(m);
    std::size_t shared = 0;
    for (const std::string& bigram : own) shared += other.count(bigram);
    return static_cast<double>(shared) / static_cast<double>(own.size());
}

}  // namespace

double TranscriptionCoverageRecovery::activityThresholdRMS(const std::vector<AmplitudeBucket>& buckets,
                                                           const TranscriptionCoveragePolicy& policy) {
    if (buckets.empty()) return policy.activityFloorRMS;
    std::vector<double> levels;
    levels.reserve(buckets.size());
    for (const AmplitudeBucket& bucket : buckets) levels.push_back(bucket.rms());
    const std::size_t n = levels.size();
    const std::size_t index =
        std::min(n - 1, truncatedIndex(policy.noiseFloorPercentile * static_cast<double>(n - 1)));
    // Only the one order statistic is needed; the shares below are plain counts.
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(index), levels.end());
    double threshold = std::max(policy.activityFloorRMS, levels[index] * policy.noiseFloorMultiplier);
    const auto countFrom = [&](double level) {
        return static_cast<double>(std::count_if(levels.begin(), levels.end(), [&](double v) { return v >= level; }));
    };
    const double above = countFrom(threshold) / static_cast<double>(n);
    const double floorShare = countFrom(policy.activityFloorRMS) / static_cast<double>(n);
    // The scaled threshold falls back to the floor when fewer than 5% of buckets reach it but more
    // than half reach the floor.
    if (above < 0.05 && floorShare > 0.5) threshold = policy.activityFloorRMS;
    return threshold;
}

// Groups active buckets into regions and drops short ones, then subtracts the merged segment
// spans. Each remaining piece of at least minimumRegionSeconds is reported with the mean RMS of
// its active buckets; coveredActiveSeconds is active time minus those pieces.
TranscriptionCoverageRecovery::CoverageReport TranscriptionCoverageRecovery::report(
    const std::vector<AmplitudeBucket>& buckets, double bucketDurationSeconds,
    const std::vector<TranscriptSegment>& segments, std::optional<double> durationLimitSeconds,
    const TranscriptionCoveragePolicy& policy) {
    CoverageReport result;
    // A zero, negative or NaN bucket duration, or an empty bucket list, yields an all-zero report.
    if (!(bucketDurationSeconds > 0) || buckets.empty()) return result;
    const double threshold = activityThresholdRMS(buckets, policy);
    const double limit = durationLimitSeconds.value_or(bucketDurationSeconds * static_cast<double>(buckets.size()));

    std::vector<Interval> regions;
    std::optional<Interval> open;
    for (const AmplitudeBucket& bucket : buckets) {
        // Start times come from each bucket's own index, and the break at the limit assumes
        // buckets arrive in ascending index order.
        const double start = bucketDurationSeconds * static_cast<double>(bucket.index);
        if (start >= limit) break;
        if (bucket.rms() >= threshold) {
            if (!open) open = Interval{start, start};
            open->second = std::min(start + bucketDurationSeconds, limit);
        } else if (open && start - open->second > policy.mergeGapSeconds) {
            regions.push_back(*open);
            open.reset();
        }
    }
    if (open) regions.push_back(*open);
    std::erase_if(regions, [&](const Interval& r) { return r.second - r.first < policy.minimumRegionSeconds; });

    std::vector<Interval> covered;
    covered.reserve(segments.size());
    for (const TranscriptSegment& segment : segments) {
        // A segment's end is raised to its start, so a reversed segment becomes empty and
        // mergedIntervals drops it; starts before zero are clamped to zero.
        covered.emplace_back(std::max(0.0, segment.startTime), std::max(segment.startTime, segment.endTime));
    }
    covered = mergedIntervals(std::move(covered));

    double uncovered = 0;
    for (const Interval& region : regions) {
        result.activeSeconds += region.second - region.first;
        for (const auto& [u, v] : subtract(region, covered)) {
            if (v - u < policy.minimumRegionSeconds) continue;
            // Here buckets are looked up by vector position, spanning every bucket the piece
            // touches: the start is truncated down and the end rounded up. Pieces skipped above
            // are neither reported nor subtracted from the covered total.
            const std::size_t first = truncatedIndex(u / bucketDurationSeconds);
            const std::size_t last = std::min(buckets.size(), truncatedIndex(std::ceil(v / bucketDurationSeconds)));
            double sum = 0;
            std::size_t active = 0;
            for (std::size_t i = first; i < last; ++i) {
                const double rms = buckets[i].rms();
                if (rms >= threshold) {
                    sum += rms;
                    ++active;
                }
            }
            result.uncoveredRegions.push_back({u, v, active > 0 ? sum / static_cast<double>(active) : 0.0});
            uncovered += v - u;
        }
    }
    result.coveredActiveSeconds = std::max(0.0, result.activeSeconds - uncovered);
    return result;
}

// Returns segments whose alphanumeric characters per active second fall below
// sparseDensityFloorCharsPerActiveSecond, judging only segments with at least
// sparseMinimumActiveSeconds of active audio. Example: 20 active 0.2 s buckets give 4 s; 12
// characters make 3 per second, below the 4.5 default, so the segment is returned.
std::vector<TranscriptSegment> TranscriptionCoverageRecovery::sparseSegments(
    const std::vector<TranscriptSegment>& segments, const std::vector<AmplitudeBucket>& buckets,
    double bucketDurationSeconds, const TranscriptionCoveragePolicy& policy) {
    std::vector<TranscriptSegment> result;
    if (!(bucketDurationSeconds > 0) || buckets.empty() || segments.empty()) return result;
    const double threshold = activityThresholdRMS(buckets, policy);
    for (const TranscriptSegment& segment : segments) {
        const double first = std::trunc(segment.startTime / bucketDurationSeconds);
        const double last = std::ceil(segment.endTime / bucketDurationSeconds);
        const std::size_t from = first <= 0 ? 0 : static_cast<std::size_t>(first);
        const std::size_t to = last <= 0 ? 0 : std::min(buckets.size(), static_cast<std::size_t>(last));
        if (from >= to) continue;
        std::size_t active = 0;
        for (std::size_t i = from; i < to; ++i) active += buckets[i].rms() >= threshold ? 1 : 0;
        const double activeSeconds = bucketDurationSeconds * static_cast<double>(active);
        if (activeSeconds < policy.sparseMinimumActiveSeconds) continue;
        std::size_t characters = 0;
        for (const char32_t c : host::Text::scalars(segment.text)) characters += host::Text::isAlphanumeric(c) ? 1 : 0;
        if (static_cast<double>(characters) / activeSeconds < policy.sparseDensityFloorCharsPerActiveSecond) {
            result.push_back(segment);
        }
    }
    return result;
}

// Builds fixed windows of sparseWindowSeconds (at least 1 s), advancing by the window minus the
// overlap but by no less than 0.5 s. Example: 0 to 10 s with 3.5 and 0.5 steps by 3:
// (0,3.5),(3,6.5),(6,9.5),(9,10). An empty or reversed stretch gives no span.
std::vector<TranscriptionSpan> TranscriptionCoverageRecovery::windowSpans(double startSeconds, double endSeconds,
                                                                          const TranscriptionCoveragePolicy& policy) {
    std::vector<TranscriptionSpan> spans;
    if (startSeconds >= endSeconds) return spans;
    const double window = policy.sparseWindowSeconds < 1 ? 1.0 : policy.sparseWindowSeconds;
    if (endSeconds - startSeconds <= window) return {{startSeconds, endSeconds}};
    const double step = std::max(window - policy.sparseWindowOverlapSeconds, 0.5);
    double a = startSeconds;
    while (true) {
        spans.push_back({a, std::min(a + window, endSeconds)});
        a += step;
        if (!(spans.back().endSeconds < endSeconds && a < endSeconds)) break;
    }
    return spans;
}

std::vector<TranscriptionSpan> TranscriptionCoverageRecovery::valleyAlignedWindowSpans(
    double startSeconds, double endSeconds, const std::vector<AmplitudeBucket>& buckets, double bucketDurationSeconds,
    const TranscriptionCoveragePolicy& policy) {
    if (!(bucketDurationSeconds > 0) || buckets.empty()) return windowSpans(startSeconds, endSeconds, policy);
    const double window = policy.sparseWindowSeconds;
    const double longest = 1.5 * window;
    const double shortest = std::max(0.6 * window, 1.0);
    // Stretches up to 1.5 windows stay whole. With the 3.5 s default, longest is 5.25 s and
    // shortest 2.1 s, so each cut is sought among the buckets 2.1 to 5.25 s past the current
    // start.
    if (endSeconds - startSeconds <= longest) {
        if (startSeconds < endSeconds) return {{startSeconds, endSeconds}};
        return {};
    }
    std::vector<TranscriptionSpan> spans;
    double a = startSeconds;
    while (true) {
        const std::size_t from = truncatedIndex((a + shortest) / bucketDurationSeconds);
        const double lastPosition = std::trunc(std::min(a + longest, endSeconds) / bucketDurationSeconds);
        const std::size_t to = std::min(buckets.size() - 1, truncatedIndex(lastPosition));
        double cut = a + window;
        if (from <= to && lastPosition >= 0) {
            std::size_t quietest = from;
            for (std::size_t i = from + 1; i <= to; ++i) {
                if (buckets[i].rms() < buckets[quietest].rms()) quietest = i;
            }
            // Cuts at the quietest bucket's midpoint; on ties the earliest bucket wins.
            cut = bucketDurationSeconds * (static_cast<double>(quietest) + 0.5);
        }
        // Buckets that do not cover the stretch can put the valley outside it; cutting
        // there would never advance or would reverse a window.
        if (!(cut > a) || cut > endSeconds) cut = std::min(a + window, endSeconds);
        spans.push_back({a, cut});
        // Once the remainder after a cut is at most 1.5 windows, it becomes the final span instead
        // of being split further.
        if (endSeconds - cut > longest) {
            a = cut;
        } else {
            spans.push_back({cut, endSeconds});
            break;
        }
    }
    return spans;
}

// Widens the region by paddingSeconds on both sides, kept within 0 and the total duration.
// Example: 1.0 to 2.0 with 0.3 padding gives 0.7 to 2.3.
TranscriptionSpan TranscriptionCoverageRecovery::paddedSpan(const TranscriptionUncoveredRegion& region,
                                                            double totalDurationSeconds,
                                                            const TranscriptionCoveragePolicy& policy) {
    return {std::max(0.0, region.startSeconds - policy.paddingSeconds),
            std::min(region.endSeconds + policy.paddingSeconds, totalDurationSeconds)};
}

// Keeps a candidate only if its whitespace-free text holds a letter or digit and no
// time-overlapping existing segment already says it. An existing segment says it when its text
// contains the candidate's, or shares at least redundancyOverlapRatio of the candidate's bigrams.
// Whitespace is removed on both sides so spacing differences do not matter.
std::vector<TranscriptSegment> TranscriptionCoverageRecovery::filterRedundantGapSegments(
    const std::vector<TranscriptSegment>& candidates, const std::vector<TranscriptSegment>& existing,
    double redundancyOverlapRatio) {
    std::vector<TranscriptSegment> kept;
    for (const TranscriptSegment& candidate : candidates) {
        const std::string n = normalizedText(candidate.text);
        if (!hasAlphanumeric(n)) continue;
        bool redundant = false;
        for (const TranscriptSegment& other : existing) {
            // Segments that only touch, one ending exactly where the other starts, do not overlap
            // and are not compared.
            if (!(std::min(candidate.endTime, other.endTime) > std::max(candidate.startTime, other.startTime))) continue;
            const std::string m = normalizedText(other.text);
            if (m.find(n) != std::string::npos || bigramContainmentRatio(n, m) >= redundancyOverlapRatio) {
                redundant = true;
                break;
            }
        }
        if (!redundant) kept.push_back(candidate);
    }
    return kept;
}

}  // namespace kestovy
