/*
 * Exercises the segmenter that turns timed text runs into transcript segments, and the helpers
 * that filter, pace and map speech analyzer progress. VirtualTimer drives the heartbeat and
 * monitor loops deterministically: each sleep moves a fake clock at once, so a test can run a loop
 * to its end and then read the values it reported and the time it used. The segmenter cases check
 * id numbering from a counter held by the caller and the fallback to one joined segment. The
 * progress cases check the reporter's filtering, the heartbeat curves, the range and result
 * fractions, and the duration fallbacks.
 */
#include "KestovyRecordingTranscribe/SpeechAnalyzerProgress.hpp"
#include "KestovyRecordingTranscribe/SpeechAttributedTextSegmenter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using host::SpeechTimedRun;
using host::SpeechTimeRange;

// Sleeps advance virtual time at once; sleeping past `stopAfterSeconds` counts as stopped.
class VirtualTimer final : public SpeechProgressTimer {
public:
    // The default limit of 1e9 s acts as unbounded, so loops end only on their own terms.
    explicit VirtualTimer(double stopAfterSeconds = 1e9) : stopAfter_(stopAfterSeconds) {}
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // The lock covers the whole check and advance, so the clock moves consistently between
    // concurrent sleepers; a stop request refuses the sleep before any time passes.
    bool sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop) const override {
        std::lock_guard lock(mutex_);
        if (stop.stop_requested()) return false;
        // The 1e-9 slack lets a sleep that lands exactly on the limit succeed, e.g. reaching 60 s
        // on a 60 s timer.
        if (std::chrono::duration<double>(now_ + duration - start_).count() > stopAfter_ + 1e-9) return false;
        now_ += duration;
        return true;
    }
    // Tests use this to assert the total time a loop slept, such as 120 s or 150 s.
    double elapsed() const { return std::chrono::duration<double>(now() - start_).count(); }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point start_{};
    // Mutable because now and sleepFor are const overrides yet must lock and advance the clock.
    mutable std::chrono::steady_clock::time_point now_{};
    double stopAfter_;
};

TEST(SpeechAttributedTextSegmenterTests, TimedRunsMakeOneSegmentEachAndAdvanceTheCounter) {
    std::int64_t counter = 0;
    // The untimed " " run yields no segment; the counter is bumped before each id, so 0 gives P-1
    // and then P-2.
    const auto segments = SpeechAttributedTextSegmenter::segments(
        {{"Good", SpeechTimeRange{1.0, 1.4}}, {" ", std::nullopt}, {"morning", SpeechTimeRange{1.4, 2.0}}},
        {1.0, 2.0}, std::nan(""), "mic", "P", std::nullopt, counter);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].id, "P-1");
    EXPECT_EQ(segments[0].text, "Good");
    EXPECT_DOUBLE_EQ(segments[0].startTime, 1.0);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 1.4);
    ASSERT_TRUE(segments[0].timedTokens);
    EXPECT_EQ(segments[0].timedTokens->size(), 1u);
    EXPECT_EQ(segments[1].id, "P-2");
    EXPECT_EQ(segments[1].text, "morning");
    EXPECT_EQ(counter, 2);
}

TEST(SpeechAttributedTextSegmenterTests, NumbersFollowTheCounterAndFallbacksTakeOneNumber) {
    struct Case {
        const char* name;
        std::vector<SpeechTimedRun> runs;
        double finalization;
        std::optional<std::int64_t> limit;
        std::vector<std::string> ids;
        std::vector<std::string> texts;
        std::int64_t counterAfter;
    };
    const std::vector<Case> cases{
        {"three timed runs",
         {{"a", SpeechTimeRange{0, 1}}, {"b", SpeechTimeRange{1, 2}}, {"c", SpeechTimeRange{2, 3}}},
         std::nan(""), std::nullopt, {"P-6", "P-7", "P-8"}, {"a", "b", "c"}, 8},
        {"untimed text between timed runs borrows their times",
         {{"a", SpeechTimeRange{0, 1}}, {"hello", std::nullopt}, {"world", std::nullopt}, {"c", SpeechTimeRange{2, 3}}},
         std::nan(""), std::nullopt, {"P-6", "P-7", "P-8"}, {"a", "hello world", "c"}, 8},
        {"untimed text with no room falls back to one segment",
         {{"a", SpeechTimeRange{0, 2}}, {"x", std::nullopt}, {"c", SpeechTimeRange{1, 3}}},
         std::nan(""), std::nullopt, {"P-6"}, {"axc"}, 6},
        {"a run at the finalization time falls back",
         {{"a", SpeechTimeRange{0, 1}}, {"b", SpeechTimeRange{4, 5}}}, 4.0, std::nullopt, {"P-6"}, {"ab"}, 6},
        {"a run past the limit falls back",
         {{"a", SpeechTimeRange{0, 1}}, {"b", SpeechTimeRange{4, 5}}}, std::nan(""), 3, {"P-6"}, {"ab"}, 6},
        {"words that carry their spaces keep them in the fallback",
         {{"the", SpeechTimeRange{0, 1}}, {" quarterly", SpeechTimeRange{4, 5}}, {" numbers", SpeechTimeRange{5, 6}}},
         4.0, std::nullopt, {"P-6"}, {"the quarterly numbers"}, 6},
        {"a zero-length run falls back", {{"a", SpeechTimeRange{-1, -2}}}, std::nan(""), std::nullopt, {"P-6"}, {"a"}, 6},
        {"only white space", {{"  \n", SpeechTimeRange{0, 1}}}, std::nan(""), std::nullopt, {}, {}, 5},
        {"Japanese runs join without a space", {{"こんにちは", std::nullopt}, {"世界", std::nullopt}}, std::nan(""),
         std::nullopt, {"P-6"}, {"こんにちは世界"}, 6},
        {"a letter and a full stop join without a space", {{"Yes", std::nullopt}, {".", std::nullopt}}, std::nan(""),
         std::nullopt, {"P-6"}, {"Yes."}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t counter = 5;
        const auto segments = SpeechAttributedTextSegmenter::segments(c.runs, {0.5, 5.0}, c.finalization, "mic", "P",
                                                                      c.limit, counter);
        std::vector<std::string> ids;
        std::vector<std::string> texts;
        for (const auto& s : segments) {
            ids.push_back(s.id);
            texts.push_back(s.text);
            // Every emitted segment must have positive length, fallbacks included.
            EXPECT_LT(s.startTime, s.endTime);
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(counter, c.counterAfter);
    }
}

TEST(SpeechAttributedTextSegmenterTests, FallbackIsDroppedWhenTheResultStartsPastTheBound) {
    std::int64_t counter = 0;
    // The range starts at the finalization time 4.0, so the fallback is discarded and the counter
    // is left untouched.
    const auto segments = SpeechAttributedTextSegmenter::segments({{"a", SpeechTimeRange{4, 5}}}, {4, 5}, 4.0, "mic",
                                                                  "P", std::nullopt, counter);
    EXPECT_TRUE(segments.empty());
    EXPECT_EQ(counter, 0);
}

TEST(SpeechAnalyzerChannelProgressReporterTests, ForwardsOnlyRisesOfHalfAPercentAndAlwaysOne) {
    std::vector<double> seen;
    SpeechAnalyzerChannelProgressReporter reporter([&](double v) { seen.push_back(v); });
    // Traced: -0.2 clamps to 0 and is sent; 0.504 rises only 0.004 and is dropped; 0.505 rises
    // 0.005 and is sent; 0.3 falls and is dropped; 1.3 clamps to 1.0; a second 1.0 is sent again;
    // NaN is dropped.
    reporter.report(-0.2);
    reporter.report(0.5);
    reporter.report(0.504);
    reporter.report(0.505);
    reporter.report(0.3);
    reporter.report(1.3);
    reporter.report(1.0);
    reporter.report(std::nan(""));
    EXPECT_EQ(seen, (std::vector<double>{0, 0.5, 0.505, 1.0, 1.0}));

    // With an empty callback, reports still update lastReportedProgress.
    SpeechAnalyzerChannelProgressReporter silent({});
    silent.report(0.4);
    EXPECT_DOUBLE_EQ(silent.lastReportedProgress(), 0.4);
}

TEST(SpeechRecognitionSetupProgressReporterTests, HeartbeatClimbsToAboutHalfwayAtOneMinuteAndStopsAtTheTop) {
    std::vector<double> seen;
    SpeechRecognitionSetupProgressReporter reporter([&](const TranscribeEvent& e) { seen.push_back(*e.progress); });
    VirtualTimer minute(60);
    SpeechAnalyzerProgress::runSetupHeartbeat(reporter, minute, {});
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.front(), 0.02);
    EXPECT_NEAR(seen.back(), 0.425, 0.01);
    // Each beat rises by at least 0.01; the 1e-12 absorbs floating-point rounding.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1] + 0.01 - 1e-12);

    seen.clear();
    SpeechRecognitionSetupProgressReporter again([&](const TranscribeEvent& e) { seen.push_back(*e.progress); });
    // The trailing underscore is there because long is a keyword.
    VirtualTimer long_;
    SpeechAnalyzerProgress::runSetupHeartbeat(again, long_, {});
    // Left unbounded, the heartbeat stops by itself at 120 s, near 0.85.
    EXPECT_NEAR(seen.back(), 0.85, 0.01);
    EXPECT_DOUBLE_EQ(long_.elapsed(), 120);
}

TEST(SpeechAnalyzerProgressTests, AnalysisHeartbeatFollowsTheExpectedTime) {
    // The results show a quarter of the audio length kept within 30 s and 1800 s: 600 gives 150,
    // 100 gives 30 rather than 25, and 10800 gives 1800 rather than 2700.
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::expectedAnalysisSeconds(600), 150);
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::expectedAnalysisSeconds(100), 30);
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::expectedAnalysisSeconds(0), 30);
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::expectedAnalysisSeconds(3 * 3600), 1800);

    SpeechAnalyzerChannelProgressReporter reporter({});
    VirtualTimer at75(75);
    SpeechAnalyzerProgress::runAnalysisHeartbeat(600, reporter, at75, {});
    // Stopped at 75 s, half the expected 150 s, progress is about 0.42; run to the end, it reaches
    // about 0.72.
    EXPECT_NEAR(reporter.lastReportedProgress(), 0.42, 0.005);

    SpeechAnalyzerChannelProgressReporter full({});
    VirtualTimer unbounded;
    SpeechAnalyzerProgress::runAnalysisHeartbeat(600, full, unbounded, {});
    EXPECT_NEAR(full.lastReportedProgress(), 0.72, 0.005);
    EXPECT_DOUBLE_EQ(unbounded.elapsed(), 150);
}

TEST(SpeechAnalyzerProgressTests, VolatileRangesReportTheirEndOverTheLargerOfDurationAndLimit) {
    // The values fit 0.12 + 0.82 × end/denominator: 15/30 gives 0.53, and a larger limit of 60
    // gives 0.12 + 0.82 × 0.25 = 0.325.
    EXPECT_NEAR(*SpeechAnalyzerProgress::volatileRangeProgress(15, 30, std::nullopt), 0.53, 1e-12);
    EXPECT_NEAR(*SpeechAnalyzerProgress::volatileRangeProgress(15, 30, 60), 0.325, 1e-12);
    // Ends outside the duration clamp to the 0.12 floor and the 0.94 ceiling.
    EXPECT_DOUBLE_EQ(*SpeechAnalyzerProgress::volatileRangeProgress(-1, 30, std::nullopt), 0.12);
    EXPECT_DOUBLE_EQ(*SpeechAnalyzerProgress::volatileRangeProgress(90, 30, std::nullopt), 0.94);
    // An infinite end or a zero duration gives no value.
    EXPECT_FALSE(SpeechAnalyzerProgress::volatileRangeProgress(INFINITY, 30, std::nullopt));
    EXPECT_FALSE(SpeechAnalyzerProgress::volatileRangeProgress(5, 0, std::nullopt));
}

TEST(SpeechAnalyzerProgressTests, PreparationMonitorCreepsWithoutAProgressObjectAndFollowsOne) {
    std::vector<double> seen;
    SpeechAnalyzerChannelProgressReporter reporter([&](double v) { seen.push_back(v); });
    reporter.report(0.01);
    VirtualTimer fiveSeconds(5);
    // With no progress object, the monitor creeps up in 0.008 steps from 0.01 and stops rising at
    // 0.04 until the five virtual seconds run out.
    SpeechAnalyzerProgress::runPreparationMonitor([] { return nullptr; }, reporter, fiveSeconds, {});
    // A later real report of 0.1 still passes the reporter's filter.
    reporter.report(0.1);
    ASSERT_EQ(seen.size(), 6u);
    const std::vector<double> expected{0.01, 0.018, 0.026, 0.034, 0.04, 0.1};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-12);

    auto progress = std::make_shared<host::SpeechPreparationProgress>();
    // A preparation object that is already complete maps to 0.1, and the monitor returns after 0.5
    // s.
    progress->setFractionCompleted(1.0);
    SpeechAnalyzerChannelProgressReporter other({});
    VirtualTimer unbounded;
    SpeechAnalyzerProgress::runPreparationMonitor([&] { return progress; }, other, unbounded, {});
    EXPECT_DOUBLE_EQ(other.lastReportedProgress(), 0.1);
    EXPECT_DOUBLE_EQ(unbounded.elapsed(), 0.5);
}

TEST(SpeechAnalyzerProgressTests, ResultFractionsAndEffectiveDurations) {
    host::SpeechResult result;
    result.range = {0, 30};
    // End 30 over duration 60 gives 0.5; a limit of 120, being larger, halves it to 0.25; a zero
    // duration gives no value.
    EXPECT_DOUBLE_EQ(*SpeechAnalyzerProgress::progressFraction(result, 60, std::nullopt), 0.5);
    EXPECT_DOUBLE_EQ(*SpeechAnalyzerProgress::progressFraction(result, 60, 120), 0.25);
    EXPECT_FALSE(SpeechAnalyzerProgress::progressFraction(result, 0, std::nullopt));
    result.resultsFinalizationTime = 60;
    // A finalization time that reaches the duration reports 0.99 rather than 1.
    EXPECT_DOUBLE_EQ(*SpeechAnalyzerProgress::progressFraction(result, 60, std::nullopt), 0.99);
    result.range.end = std::nan("");
    result.resultsFinalizationTime = std::nan("");
    // With both the end and the finalization time NaN, no fraction is produced.
    EXPECT_FALSE(SpeechAnalyzerProgress::progressFraction(result, 60, std::nullopt));

    TranscriptionAudioChannel ninety;
    ninety.durationSeconds = 90;
    TranscriptionAudioChannel unknown;
    Recording recording;
    recording.durationSeconds = 40;
    // The limit 60 wins over the 90 s channel; when the channel is unknown, a negative or absent
    // limit gives 0 unless a recording supplies its 40 s.
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::effectiveTranscriptionDuration(ninety, nullptr, 60), 60);
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::effectiveTranscriptionDuration(unknown, nullptr, 60), 60);
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::effectiveTranscriptionDuration(unknown, nullptr, std::nullopt), 0);
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::effectiveTranscriptionDuration(unknown, nullptr, -5), 0);
    EXPECT_DOUBLE_EQ(SpeechAnalyzerProgress::effectiveTranscriptionDuration(unknown, &recording, std::nullopt), 40);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
