/*
 * Declares the coverage policy, the region, span and report records, and the stateless functions
 * that find speech left untranscribed or transcribed too thinly and split it into retry spans.
 * Each function that takes buckets computes its activity threshold from them afresh. Passing the
 * same buckets and policy therefore yields the same threshold in every call.
 */
#pragma once

// How much of a channel's speech activity its segments cover, which segments hold too
// little text for their audio, and how to split stretches for retries. Pure functions.

#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyCore/TranscriptDocument.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

// Thresholds and limits for the coverage functions. The first six fields govern activity
// detection, region grouping and padding; the sparse fields govern density checks and retry
// windows.
struct TranscriptionCoveragePolicy {
    double activityFloorRMS = 0.002;
    double noiseFloorMultiplier = 3.0;
    // A fraction from 0 to 1 of the way through the ordered bucket levels; 0.1 picks the tenth
    // percentile as the noise estimate.
    double noiseFloorPercentile = 0.1;
    // Quiet time longer than this ends an active region.
    double mergeGapSeconds = 0.4;
    // This is both the shortest active region kept and the shortest uncovered piece reported.
    double minimumRegionSeconds = 0.75;
    double paddingSeconds = 0.3;
    std::int64_t maximumGapCount = 16;
    double minimumResidualReportSeconds = 1.0;
    double gapTargetRMS = 0.08;
    double maximumGapGain = 8.0;
    bool insertsGapRecoverySegments = false;
    double sparseMinimumActiveSeconds = 3.0;
    double sparseDensityFloorCharsPerActiveSecond = 4.5;
    double sparseWindowSeconds = 3.5;
    double sparseWindowOverlapSeconds = 0.5;
    std::int64_t maximumSparseSegmentCount = 8;
    double redundancyOverlapRatio = 0.6;
    bool insertsSparseRecoverySegments = false;

    friend bool operator==(const TranscriptionCoveragePolicy&, const TranscriptionCoveragePolicy&) = default;
};

// activeRMS is the mean level of the piece's above-threshold buckets, or 0 when none reached it.
struct TranscriptionUncoveredRegion {
    double startSeconds = 0;
    double endSeconds = 0;
    double activeRMS = 0;

    double durationSeconds() const noexcept { return endSeconds - startSeconds; }
    friend bool operator==(const TranscriptionUncoveredRegion&, const TranscriptionUncoveredRegion&) = default;
};

struct TranscriptionSpan {
    double startSeconds = 0;
    double endSeconds = 0;

    friend bool operator==(const TranscriptionSpan&, const TranscriptionSpan&) = default;
};

struct TranscriptionCoverageRecovery {
    TranscriptionCoverageRecovery() = delete;

    // activeSeconds sums the kept active regions. coveredActiveSeconds subtracts only the reported
    // uncovered pieces and never goes below zero.
    struct CoverageReport {
        double activeSeconds = 0;
        double coveredActiveSeconds = 0;
        std::vector<TranscriptionUncoveredRegion> uncoveredRegions{};

        friend bool operator==(const CoverageReport&, const CoverageReport&) = default;
    };

    // The RMS from which a bucket counts as active.
    static double activityThresholdRMS(const std::vector<AmplitudeBucket>& buckets,
                                       const TranscriptionCoveragePolicy& policy);
    // durationLimitSeconds clips regions to a known length; when it is absent, the buckets' total
    // span is used.
    static CoverageReport report(const std::vector<AmplitudeBucket>& buckets, double bucketDurationSeconds,
                                 const std::vector<TranscriptSegment>& segments,
                                 std::optional<double> durationLimitSeconds, const TranscriptionCoveragePolicy& policy);
    static std::vector<TranscriptSegment> sparseSegments(const std::vector<TranscriptSegment>& segments,
                                                         const std::vector<AmplitudeBucket>& buckets,
                                                         double bucketDurationSeconds,
                                                         const TranscriptionCoveragePolicy& policy);
    // Overlapping fixed windows; the last one is clipped at endSeconds.
    static std::vector<TranscriptionSpan> windowSpans(double startSeconds, double endSeconds,
                                                      const TranscriptionCoveragePolicy& policy);
    // Windows cut at the quietest bucket near each boundary; always advancing, each cut
    // strictly inside the stretch.
    static std::vector<TranscriptionSpan> valleyAlignedWindowSpans(double startSeconds, double endSeconds,
                                                                   const std::vector<AmplitudeBucket>& buckets,
                                                                   double bucketDurationSeconds,
                                                                   const TranscriptionCoveragePolicy& policy);
    static TranscriptionSpan paddedSpan(const TranscriptionUncoveredRegion& region, double totalDurationSeconds,
                                        const TranscriptionCoveragePolicy& policy);
    // Drops candidates that are blank or already said by an overlapping existing segment, and
    // keeps the rest in their order.
    static std::vector<TranscriptSegment> filterRedundantGapSegments(const std::vector<TranscriptSegment>& candidates,
                                                                     const std::vector<TranscriptSegment>& existing,
                                                                     double redundancyOverlapRatio);
};

}  // namespace kestovy
