/*
 * Tests the live waveform. LiveWaveformAggregator turns the level samples of one active session
 * into a peak and a 42-bar ring. LiveWaveformViewModel polls it on an executor timer and publishes
 * only visible changes. The aggregator cases pin the level formula, window maxima, per-snapshot
 * decay and the counting of foreign samples, and a threaded case runs two writers beside
 * snapshots. The view-model cases drive a ManualExecutor to check the publish interval, the change
 * threshold, stop and reset, and that the timer ends with the view model.
 */
#include "KestovyUI/Model/LiveWaveform.hpp"

#include "Host/Concurrency/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Builds a mic sample for a session with a default date; these tests never look at the date.
RecordingLevelSample sample(const std::string& session, float rms, float peak = 0) {
    return RecordingLevelSample{session, "mic", rms, peak, host::Date{}};
}

TEST(LiveWaveformAggregatorTest, SampleLevelsAreScaledFlooredAndLimited) {
    struct Case {
        float rms, peak, expected;
    };
    // Traced: the level is the larger of rms × 18 and peak × 0.85, raised to the floor 0.04 and
    // capped at 1. 0.2 × 18 = 3.6 caps to 1, and a NaN rms falls to the floor.
    const Case cases[] = {
        {0.01F, 0.02F, 0.18F},  // rms × 18 beats peak × 0.85
        {0.001F, 0.01F, 0.04F},  // both under the floor
        {0.2F, 0.0F, 1.0F},      // limited
        {0.0F, 0.5F, 0.425F},    // peak × 0.85
        {std::nanf(""), 0.0F, 0.04F},
    };
    for (const auto& c : cases) {
        // A fresh aggregator per case, so no earlier peak decays into the next one.
        LiveWaveformAggregator aggregator;
        aggregator.start("a");
        aggregator.accept(sample("a", c.rms, c.peak));
        EXPECT_NEAR(aggregator.snapshot().peak, c.expected, 1e-6) << c.rms << " " << c.peak;
    }
}

TEST(LiveWaveformAggregatorTest, LoudestOfAWindowShowsThenDecaysToTheFloor) {
    LiveWaveformAggregator aggregator;
    aggregator.start("a");
    aggregator.accept(sample("a", 0.02F));
    aggregator.accept(sample("a", 1.0F));
    aggregator.accept(sample("a", 0.01F));
    std::vector<float> peaks;
    for (int i = 0; i < 20; ++i) {
        peaks.push_back(aggregator.snapshot().peak);
    }
    EXPECT_FLOAT_EQ(peaks[0], 1.0F);  // the highest, not the mean
    // With no new samples, each snapshot multiplies the peak by 0.82: 1.0, then 0.82, then 0.82² =
    // 0.6724.
    EXPECT_FLOAT_EQ(peaks[1], 0.82F);
    EXPECT_FLOAT_EQ(peaks[2], 0.6724F);
    for (std::size_t i = 1; i < peaks.size(); ++i) {
        EXPECT_GE(peaks[i], 0.04F);
        EXPECT_LE(peaks[i], peaks[i - 1]);
    }
    // 0.82 to the 17th power is under 0.04, so by the 20th snapshot the peak has settled on the
    // floor.
    EXPECT_FLOAT_EQ(peaks.back(), 0.04F);

    // Samples of another session, or with none active, are counted and change nothing.
    aggregator.accept(sample("b", 1.0F));
    EXPECT_FLOAT_EQ(aggregator.snapshot().peak, 0.04F);
    aggregator.stop();
    aggregator.accept(sample("a", 1.0F));
    // After stop the snapshot is the resting values, with the floor as peak.
    EXPECT_EQ(aggregator.snapshot(), (LiveWaveformSnapshot{[] {
                  auto values = LiveWaveformSnapshot::resting().values;
                  return values;
              }(), 0.04F}));
    // The three "a" samples were accepted; the "b" sample and the one after stop were ignored.
    EXPECT_EQ(aggregator.acceptedSampleCount(), 3u);
    EXPECT_EQ(aggregator.ignoredSampleCount(), 2u);
}

TEST(LiveWaveformAggregatorTest, BarsKeepTheLast42LevelsInTimeOrder) {
    LiveWaveformAggregator aggregator;
    aggregator.start("a");
    LiveWaveformSnapshot last;
    for (int i = 0; i < 43; ++i) {
        // A distinct, rising level for each snapshot: (i + 3) / 50.
        aggregator.accept(sample("a", static_cast<float>(i + 3) / 50.0F / 18.0F));
        last = aggregator.snapshot();
    }
    for (std::size_t i = 0; i < 42; ++i) {
        // After 43 snapshots the ring holds levels 1 to 42, oldest first, so bar i shows level i +
        // 1, that is (i + 4) / 50.
        EXPECT_NEAR(last.values[i], static_cast<float>(i + 4) / 50.0F, 1e-6) << i;  // the first level is gone
    }
    EXPECT_EQ(aggregator.snapshotCount(), 43u);
}

TEST(LiveWaveformAggregatorTest, TwoWritersFlatOutBesideSnapshots) {
    auto aggregator = std::make_shared<LiveWaveformAggregator>();
    aggregator->start("a");
    // Samples go through the bridge's handler rather than straight into accept.
    const auto handler = RecordingLevelBridge(aggregator).handler();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            // Writer 0 feeds the active session and writer 1 another one, so both the accepted and
            // the ignored counts rise.
            const auto s = sample(w == 0 ? "a" : "b", 0.5F);
            while (!stop.load(std::memory_order_relaxed)) {
                handler(s);
            }
        });
    }
    // Snapshots beside the writers until both have been at it for a while.
    while (aggregator->acceptedSampleCount() < 10'000 || aggregator->ignoredSampleCount() < 10'000) {
        const auto snapshot = aggregator->snapshot();
        for (const float value : snapshot.values) {
            // 0.5 × 18 caps at 1, so every bar must stay between floor and cap while writes race
            // with snapshots.
            ASSERT_GE(value, 0.04F);
            ASSERT_LE(value, 1.0F);
        }
    }
    // stop is set only after the snapshot loop, and the writers are joined before the aggregator
    // and handler leave scope.
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
}

TEST(LiveWaveformViewModelTest, PublishesVisibleChangesAtFifteenHertz) {
    host::ManualExecutor executor;
    auto aggregator = std::make_shared<LiveWaveformAggregator>();
    LiveWaveformViewModel viewModel(executor, aggregator);
    int changed = 0;
    auto subscription = viewModel.subscribe([&] { ++changed; });

    viewModel.start("a");
    EXPECT_TRUE(viewModel.isPublishing());
    // The first pass shows the floor as the current level (the resting peak is 0).
    executor.advance(LiveWaveformViewModel::publishInterval);
    // Two publications after start and the first interval; the latest carries the floor.
    EXPECT_EQ(viewModel.publishedSnapshotCount(), 2u);
    EXPECT_FLOAT_EQ(viewModel.snapshot().peak, 0.04F);
    changed = 0;
    // Silence: the ring turns but nothing visible changes.
    executor.advance(LiveWaveformViewModel::publishInterval * 3);
    // The view model takes one aggregator snapshot per interval, four after four intervals.
    // Published stays at two because nothing visible changed.
    EXPECT_EQ(aggregator->snapshotCount(), 4u);
    EXPECT_EQ(viewModel.publishedSnapshotCount(), 2u);
    EXPECT_EQ(changed, 0);

    // A level 0.003 above the floor stays unpublished; 0.005 above is published.
    aggregator->accept(sample("a", (0.04F + 0.003F) / 18.0F));
    executor.advance(LiveWaveformViewModel::publishInterval);
    EXPECT_EQ(changed, 0);
    aggregator->accept(sample("a", (0.04F + 0.005F) / 18.0F));
    executor.advance(LiveWaveformViewModel::publishInterval);
    EXPECT_EQ(changed, 1);
    EXPECT_NEAR(viewModel.snapshot().peak, 0.045F, 1e-6);

    // stop(): the last live snapshot, then the resting one; one change heard.
    aggregator->accept(sample("a", 0.5F));
    const auto before = viewModel.publishedSnapshotCount();
    viewModel.stop();
    // stop() publishes twice at once: the last live snapshot, then the resting one.
    EXPECT_EQ(viewModel.publishedSnapshotCount(), before + 2);
    EXPECT_EQ(viewModel.snapshot(), LiveWaveformSnapshot::resting());
    executor.runUntilIdle();
    // The listener hears the two publications as one change, once the executor has run.
    EXPECT_EQ(changed, 2) << "two publications, one change heard";
    EXPECT_FALSE(viewModel.isPublishing());
    const auto snapshots = aggregator->snapshotCount();
    executor.advance(std::chrono::seconds(1));
    EXPECT_EQ(aggregator->snapshotCount(), snapshots) << "the timer ended";
}

TEST(LiveWaveformViewModelTest, ResetRestsAndTheTimerNeverOutlivesTheViewModel) {
    host::ManualExecutor executor;
    auto aggregator = std::make_shared<LiveWaveformAggregator>();
    {
        LiveWaveformViewModel viewModel(executor, aggregator);
        viewModel.start("a");
        aggregator->accept(sample("a", 0.5F));
        executor.advance(LiveWaveformViewModel::publishInterval);
        EXPECT_NE(viewModel.snapshot(), LiveWaveformSnapshot::resting());
        viewModel.reset();
        EXPECT_EQ(viewModel.snapshot(), LiveWaveformSnapshot::resting());
        // After reset the count is 1 and the resting snapshot is shown.
        EXPECT_EQ(viewModel.publishedSnapshotCount(), 1u);
        aggregator->accept(sample("a", 0.5F));
        // Reset also ends the aggregator's session, so this second sample is ignored.
        EXPECT_EQ(aggregator->acceptedSampleCount(), 1u) << "no session after reset";
        // Starting again just before destruction checks that the destructor, not stop(), ends the
        // timer.
        viewModel.start("b");
    }
    const auto snapshots = aggregator->snapshotCount();
    executor.advance(std::chrono::seconds(1));
    EXPECT_EQ(aggregator->snapshotCount(), snapshots);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
