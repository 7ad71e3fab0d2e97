/*
 * Checks the coverage recovery that finds active audio stretches which no transcript segment
 * covers. It also flags segments with too little text for their active time, and splits long spans
 * into fixed or valley-aligned windows. Finally, it drops gap transcripts that repeat text already
 * transcribed. Helpers build amplitude buckets from level lists or from timed runs of 0.05 s
 * buckets.
 */
#include "KestovyRecordingTranscribe/TranscriptionCoverageRecovery.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Coverage = TranscriptionCoverageRecovery;
const TranscriptionCoveragePolicy policy{};

// Buckets of 100 frames whose RMS is the given level.
std::vector<AmplitudeBucket> buckets(const std::vector<double>& levels) {
    std::vector<AmplitudeBucket> out;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // The fourth value is level² × 100, the squared sum over the bucket's 100 frames, so the
        // bucket's RMS comes back to level.
        out.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(i * 100), 100,
                       levels[i] * levels[i] * 100, levels[i]});
    }
    return out;
}

// 0.05 s buckets: `pattern` of (seconds, level) runs.
std::vector<AmplitudeBucket> timeline(const std::vector<std::pair<double, double>>& pattern) {
    std::vector<double> levels;
    for (const auto& [seconds, level] : pattern) {
        // lround avoids losing a bucket to division error; 0.3 / 0.05 may come out as 5.999, which
        // would otherwise truncate to 5.
        for (int i = 0; i < static_cast<int>(std::lround(seconds / 0.05)); ++i) levels.push_back(level);
    }
    return buckets(levels);
}

TranscriptSegment segment(double start, double end, std::string text = "x") {
    return {.id = "s", .channelID = "mic", .startTime = start, .endTime = end, .text = std::move(text)};
}

TEST(TranscriptionCoverageRecoveryTests, ActivityThreshold) {
    std::vector<double> levels(900, 0.001);
    levels.resize(1000, 0.05);
    // 900 buckets at 0.001 and 100 at 0.05 give 0.003, three times the quiet floor. A flat 0.02
    // input and an empty input both give 0.002.
    EXPECT_NEAR(Coverage::activityThresholdRMS(buckets(levels), policy), 0.003, 1e-12);
    EXPECT_DOUBLE_EQ(Coverage::activityThresholdRMS(buckets(std::vector<double>(100, 0.02)), policy), 0.002);
    EXPECT_DOUBLE_EQ(Coverage::activityThresholdRMS({}, policy), 0.002);
}

TEST(TranscriptionCoverageRecoveryTests, RegionsMergeAcrossShortSilencesAndSubtractSegments) {
    struct Case {
        std::vector<std::pair<double, double>> pattern;
        std::vector<TranscriptSegment> segments;
        double active;
        std::vector<std::pair<double, double>> uncovered;
    };
    const Case cases[] = {
        {{{1, 0.1}, {0.3, 0}, {1, 0.1}, {20, 0}}, {}, 2.3, {{0, 2.3}}},
        {{{1, 0.1}, {0.5, 0}, {1, 0.1}, {20, 0}}, {}, 2.0, {{0, 1}, {1.5, 2.5}}},
        {{{0.7, 0.1}, {20, 0}}, {}, 0, {}},
        {{{0.8, 0.1}, {20, 0}}, {}, 0.8, {{0, 0.8}}},
        {{{10, 0.1}, {20, 0}}, {segment(2, 9)}, 10, {{0, 2}, {9, 10}}},
        {{{10, 0.1}, {20, 0}}, {segment(-1, 9.5), segment(5, 4)}, 10, {}},
    };
    for (const Case& c : cases) {
        const auto report = Coverage::report(timeline(c.pattern), 0.05, c.segments, std::nullopt, policy);
        EXPECT_NEAR(report.activeSeconds, c.active, 1e-9);
        ASSERT_EQ(report.uncoveredRegions.size(), c.uncovered.size());
        double uncoveredSum = 0;
        for (std::size_t i = 0; i < c.uncovered.size(); ++i) {
            EXPECT_NEAR(report.uncoveredRegions[i].startSeconds, c.uncovered[i].first, 1e-9);
            EXPECT_NEAR(report.uncoveredRegions[i].endSeconds, c.uncovered[i].second, 1e-9);
            EXPECT_NEAR(report.uncoveredRegions[i].activeRMS, 0.1, 1e-9);
            uncoveredSum += c.uncovered[i].second - c.uncovered[i].first;
        }
        // Covered time is always the active time minus the uncovered regions.
        EXPECT_NEAR(report.coveredActiveSeconds, c.active - uncoveredSum, 1e-9);
    }
    EXPECT_EQ(Coverage::report({}, 0.05, {}, std::nullopt, policy), Coverage::CoverageReport{});
    // No buckets, or a zero bucket duration, yields an empty default report.
    EXPECT_EQ(Coverage::report(timeline({{1, 0.1}}), 0, {}, std::nullopt, policy), Coverage::CoverageReport{});
}

TEST(TranscriptionCoverageRecoveryTests, SparseSegments) {
    const auto levels = timeline({{4, 0.1}, {2, 0}, {20, 0}});
    const std::pair<std::string, bool> cases[] = {
        {"abcdefghijkl", true},          // 12 / 4 s = 3 per second
        {"abcdefghij klmnopqrst", false},  // 20 letters: 5 per second
    };
    for (const auto& [text, sparse] : cases) {
        EXPECT_EQ(Coverage::sparseSegments({segment(0, 6, text)}, levels, 0.05, policy).size(), sparse ? 1u : 0u);
    }
    const auto shorter = timeline({{2.9, 0.1}, {20, 0}});
    // With only 2.9 s active, even a one-letter segment is not flagged.
    EXPECT_TRUE(Coverage::sparseSegments({segment(0, 6, "a")}, shorter, 0.05, policy).empty());
}

TEST(TranscriptionCoverageRecoveryTests, Windows) {
    // Windows are 3.5 s long, start every 3 s so neighbours overlap by 0.5 s, and the last one is
    // clipped to the end.
    const std::vector<TranscriptionSpan> fixed{{0, 3.5}, {3, 6.5}, {6, 9.5}, {9, 10}};
    EXPECT_EQ(Coverage::windowSpans(0, 10, policy), fixed);
    EXPECT_TRUE(Coverage::windowSpans(5, 5, policy).empty());
    const auto flat = timeline({{30, 0.1}});
    EXPECT_EQ(Coverage::valleyAlignedWindowSpans(0, 5, flat, 0.05, policy),
              (std::vector<TranscriptionSpan>{{0, 5}}));
    const auto spans = Coverage::valleyAlignedWindowSpans(0, 12, flat, 0.05, policy);
    ASSERT_GE(spans.size(), 2u);
    // Flat audio offers no quiet valley, so the first 0–12 s window is expected to end at 2.125 s.
    EXPECT_NEAR(spans[0].endSeconds, 2.125, 1e-9);
    // With no buckets, valley alignment falls back to the fixed windows.
    EXPECT_EQ(Coverage::valleyAlignedWindowSpans(0, 12, {}, 0.05, policy), Coverage::windowSpans(0, 12, policy));
}

TEST(TranscriptionCoverageRecoveryTests, ValleyWindowsAlwaysAdvanceWithLongBuckets) {
    // 5 s buckets: the quietest bucket's middle can lie before the window start or past the end.
    const auto coarse = buckets({0.1, 0.0, 0.1, 0.1, 0.1, 0.1});
    for (const auto& [a, b] : {std::pair{6.0, 30.0}, std::pair{0.0, 14.0}, std::pair{11.0, 29.0}}) {
        const auto spans = Coverage::valleyAlignedWindowSpans(a, b, coarse, 5.0, policy);
        ASSERT_FALSE(spans.empty());
        EXPECT_DOUBLE_EQ(spans.front().startSeconds, a);
        EXPECT_DOUBLE_EQ(spans.back().endSeconds, b);
        // The spans must tile [a, b]: each span is non-empty and starts where the previous one
        // ended.
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_LT(spans[i].startSeconds, spans[i].endSeconds) << a << "-" << b << " #" << i;
            if (i > 0) {
                EXPECT_DOUBLE_EQ(spans[i].startSeconds, spans[i - 1].endSeconds);
            }
        }
    }
}

TEST(TranscriptionCoverageRecoveryTests, RedundantGapSegments) {
    struct Case {
        std::string existing;
        std::string candidate;
        double start;
        bool kept;
    };
    const Case cases[] = {
        {"はい、そうです", "そうです", 0, false},
        {"はい、そうです", "はい。", 0, true},
        {"はいそうですよ", "そうですね", 0, false},
        {"はいそうですよ", "、 。", 0, false},
        {"はいそうですよ", "別の話", 10, true},
        {"はいそうですよ", "雨", 0, true},
    };
    for (const Case& c : cases) {
        const auto kept = Coverage::filterRedundantGapSegments({segment(c.start, c.start + 1, c.candidate)},
                                                               {segment(0, 2, c.existing)}, 0.6);
        EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.candidate;
    }
    // Padding a 0.1–9.9 s span is clamped to the file's 0–10 s bounds.
    EXPECT_EQ(Coverage::paddedSpan({0.1, 9.9, 0}, 10, policy), (TranscriptionSpan{0, 10}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
