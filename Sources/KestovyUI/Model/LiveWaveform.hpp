#pragma once

#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyUI/Model/LiveWaveformSnapshot.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace host {
class MainExecutor;
}

namespace kestovy {

// The ring of bar levels, oldest overwritten first.
struct LiveWaveformBuffer {
    static constexpr std::size_t capacity = LiveWaveformSnapshot::barCount;

    std::array<float, capacity> storage{};
    std::size_t writeIndex = 0;

    static LiveWaveformBuffer resting();
    // Writes the level limited to 0...1 and moves on.
    void append(float level);
    // Oldest first.
    std::array<float, capacity> snapshot() const;

    friend bool operator==(const LiveWaveformBuffer&, const LiveWaveformBuffer&) = default;
};

// Level samples in from the capture threads, bars out to the main executor. accept()
// never waits and never allocates: a sample that meets the lock held is dropped (the
// next comes within 0.08 s). Everything else waits for the lock, which nobody holds
// for more than a few arithmetic steps and one copy of 42 floats.
class LiveWaveformAggregator {
public:
    static constexpr std::size_t bucketCount = LiveWaveformSnapshot::barCount;

    LiveWaveformAggregator();

    // Only samples of this session count from now on; bars, level and counters restart.
    void start(const std::string& sessionID);
    // No session counts; bars and level rest. The counters keep their values.
    void stop();
    // Any thread. level = max(rms × 18, peak × 0.85), at least the floor 0.04, at most 1;
    // the highest since the last snapshot wins.
    void accept(const RecordingLevelSample& sample) noexcept;
    // The level decays by 0.82 per snapshot unless a sample was louder; it becomes the
    // newest bar and the peak.
    LiveWaveformSnapshot snapshot();

    std::uint64_t acceptedSampleCount() const;
    std::uint64_t ignoredSampleCount() const;
    std::uint64_t snapshotCount() const;

private:
    void restLocked();

    mutable std::mutex mutex_;
    std::optional<std::string> activeSessionID_;
    LiveWaveformBuffer buffer_;
    float currentLevel_ = LiveWaveformSnapshot::floorLevel;
    float pendingWindowPeak_ = LiveWaveformSnapshot::floorLevel;
    std::uint64_t acceptedSampleCount_ = 0;
    std::uint64_t ignoredSampleCount_ = 0;
    std::uint64_t snapshotCount_ = 0;
};

// What the capture controllers' level handler holds: the aggregator, never the model,
// so samples reach it without passing through the main executor.
class RecordingLevelBridge {
public:
    explicit RecordingLevelBridge(std::shared_ptr<LiveWaveformAggregator> aggregator)
        : aggregator_(std::move(aggregator)) {}

    const std::shared_ptr<LiveWaveformAggregator>& aggregator() const { return aggregator_; }
    RecordingLevelHandler handler() const;

private:
    std::shared_ptr<LiveWaveformAggregator> aggregator_;
};

// The published bars of the level strips. Main executor only. While live, a timer
// takes a snapshot about 15 times a second and publishes it unless it is within 0.004
// of the published one everywhere; the timer holds the view model weakly.
class LiveWaveformViewModel {
public:
    static constexpr std::chrono::nanoseconds publishInterval{66'666'667};
    static constexpr float publishTolerance = 0.004F;

    LiveWaveformViewModel(host::MainExecutor& executor, std::shared_ptr<LiveWaveformAggregator> aggregator);
    ~LiveWaveformViewModel();
    LiveWaveformViewModel(const LiveWaveformViewModel&) = delete;
    LiveWaveformViewModel& operator=(const LiveWaveformViewModel&) = delete;

    const LiveWaveformSnapshot& snapshot() const;
    std::uint64_t publishedSnapshotCount() const;
    const std::shared_ptr<LiveWaveformAggregator>& aggregator() const;
    bool isPublishing() const;

    // Rests the aggregator, ends the timer, publishes the resting snapshot.
    void reset();
    // Publishes the last live snapshot, then rests and publishes the resting snapshot.
    void stop();
    // Starts the aggregator for the session and the timer.
    void start(const std::string& sessionID);
    // One pass of the timer: snapshot, publish when it changed visibly.
    void tick();

    [[nodiscard]] ModelChangeNotifier::Subscription subscribe(ModelChangeNotifier::Observer observer);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kestovy
