/*
 * Carries audio levels from the capture threads to the live level strips. The bridge's handler
 * passes each sample to a shared aggregator, which keeps the loudest level since its last
 * snapshot; the view model, on the main executor, calls snapshot on a repeating timer, folds that
 * level into a ring of bars and publishes through a change notifier when the bars differ visibly.
 * The aggregator's mutex guards the only state touched from several threads. Samples count only
 * after start names their session, and the timer holds the view model's state weakly, so a firing
 * after destruction does nothing.
 */
#include "KestovyUI/Model/LiveWaveform.hpp"

#include "Host/Concurrency/MainExecutor.hpp"

#include <algorithm>

namespace kestovy {

namespace {
constexpr float floorLevel = LiveWaveformSnapshot::floorLevel;
}

LiveWaveformBuffer LiveWaveformBuffer::resting() {
    LiveWaveformBuffer buffer;
    // Filling with the floor makes a fresh strip show flat low bars rather than zeros.
    buffer.storage.fill(floorLevel);
    return buffer;
}

void LiveWaveformBuffer::append(float level) {
    // Out-of-range input is clamped, so 1.3 is stored as 1 and -0.2 as 0.
    storage[writeIndex] = std::clamp(level, 0.0F, 1.0F);
    // After the step writeIndex names the oldest entry, the next to be overwritten.
    writeIndex = (writeIndex + 1) % capacity;
}

std::array<float, LiveWaveformBuffer::capacity> LiveWaveformBuffer::snapshot() const {
    std::array<float, capacity> values{};
    // Copies from writeIndex to the end first, then the start up to writeIndex: with writeIndex 5,
    // storage[5..41] fill values[0..36] and storage[0..4] fill values[37..41].
    const auto tail = std::copy(storage.begin() + static_cast<std::ptrdiff_t>(writeIndex), storage.end(), values.begin());
    std::copy(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(writeIndex), tail);
    return values;
}

LiveWaveformAggregator::LiveWaveformAggregator() : buffer_(LiveWaveformBuffer::resting()) {}

// Caller must hold mutex_. The counters are left alone here, which is why stop keeps them and
// start zeroes them itself.
void LiveWaveformAggregator::restLocked() {
    buffer_ = LiveWaveformBuffer::resting();
    currentLevel_ = floorLevel;
    pendingWindowPeak_ = floorLevel;
}

void LiveWaveformAggregator::start(const std::string& sessionID) {
    const std::lock_guard lock(mutex_);
    activeSessionID_ = sessionID;
    restLocked();
    acceptedSampleCount_ = 0;
    ignoredSampleCount_ = 0;
    snapshotCount_ = 0;
}

void LiveWaveformAggregator::stop() {
    const std::lock_guard lock(mutex_);
    activeSessionID_.reset();
    restLocked();
}

void LiveWaveformAggregator::accept(const RecordingLevelSample& sample) noexcept {
    // A sample that finds the lock busy is dropped without being counted as accepted or ignored.
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    // With no active session every sample is ignored.
    if (!activeSessionID_ || *activeSessionID_ != sample.sessionID) {
        ++ignoredSampleCount_;
        return;
    }
    ++acceptedSampleCount_;
    // rms 0.02 gives 0.36 and peak 0.3 gives 0.255, so the level is 0.36.
    float level = std::max(sample.rms * 18.0F, sample.peak * 0.85F);
    // NaN compares false everywhere: it lands on the floor like silence.
    level = level > floorLevel ? std::min(level, 1.0F) : floorLevel;
    pendingWindowPeak_ = std::max(pendingWindowPeak_, level);
}

LiveWaveformSnapshot LiveWaveformAggregator::snapshot() {
    const std::lock_guard lock(mutex_);
    // Decay example: current 0.5 with no louder sample gives 0.41 as the new level; repeated quiet
    // snapshots sink toward 0.04 and stop there.
    const float decayed = std::max(currentLevel_ * 0.82F, floorLevel);
    const float level = std::max(pendingWindowPeak_, decayed);
    // Resetting the pending peak starts the next window, so one loud sample sets at most one bar
    // directly.
    pendingWindowPeak_ = floorLevel;
    currentLevel_ = level;
    ++snapshotCount_;
    buffer_.append(level);
    return LiveWaveformSnapshot{buffer_.snapshot(), level};
}

std::uint64_t LiveWaveformAggregator::acceptedSampleCount() const {
    const std::lock_guard lock(mutex_);
    return acceptedSampleCount_;
}

std::uint64_t LiveWaveformAggregator::ignoredSampleCount() const {
    const std::lock_guard lock(mutex_);
    return ignoredSampleCount_;
}

std::uint64_t LiveWaveformAggregator::snapshotCount() const {
    const std::lock_guard lock(mutex_);
    return snapshotCount_;
}

RecordingLevelHandler RecordingLevelBridge::handler() const {
    // The lambda holds its own shared_ptr, so the aggregator lives as long as any copy of the
    // handler.
    return [aggregator = aggregator_](const RecordingLevelSample& sample) { aggregator->accept(sample); };
}

struct LiveWaveformViewModel::State {
    State(host::MainExecutor& executor, std::shared_ptr<LiveWaveformAggregator> aggregator)
        : executor(executor), aggregator(std::move(aggregator)), changes(executor) {}

    host::MainExecutor& executor;
    std::shared_ptr<LiveWaveformAggregator> aggregator;
    ModelChangeNotifier changes;
    LiveWaveformSnapshot snapshot = LiveWaveformSnapshot::resting();
    std::uint64_t publishedSnapshotCount = 0;
    host::TimerHandle publishTimer;
    bool publishing = false;

    // The count grows on every call, but observers are told only when the snapshot differs
    // exactly.
    void publish(const LiveWaveformSnapshot& next) {
        ++publishedSnapshotCount;
        if (next != snapshot) {
            snapshot = next;
            changes.markChanged();
        }
    }

    void endTimer() {
        // The handle is reset after cancelling so a later endTimer cancels nothing stale.
        publishTimer.cancel();
        publishTimer = {};
        publishing = false;
    }

    void tick() {
        const auto next = aggregator->snapshot();
        // A skipped tick still advanced the aggregator's ring; later ticks compare against the
        // last published snapshot, so small drifts are published once they add up past the
        // tolerance.
        if (!next.matches(snapshot, publishTolerance)) {
            publish(next);
        }
    }
};

LiveWaveformViewModel::LiveWaveformViewModel(host::MainExecutor& executor,
                                             std::shared_ptr<LiveWaveformAggregator> aggregator)
    : state_(std::make_shared<State>(executor, std::move(aggregator))) {}

// Ending the timer here stops it from firing, while the weak capture covers a firing already
// queued.
LiveWaveformViewModel::~LiveWaveformViewModel() { state_->endTimer(); }

const LiveWaveformSnapshot& LiveWaveformViewModel::snapshot() const { return state_->snapshot; }
std::uint64_t LiveWaveformViewModel::publishedSnapshotCount() const { return state_->publishedSnapshotCount; }
const std::shared_ptr<LiveWaveformAggregator>& LiveWaveformViewModel::aggregator() const { return state_->aggregator; }
bool LiveWaveformViewModel::isPublishing() const { return state_->publishing; }

void LiveWaveformViewModel::reset() {
    state_->aggregator->stop();
    state_->endTimer();
    // publish increments the count, so after reset it reads 1.
    state_->publishedSnapshotCount = 0;
    state_->publish(LiveWaveformSnapshot::resting());
}

void LiveWaveformViewModel::stop() {
    // The final live snapshot must be taken before the aggregator stops, because stop rests its
    // bars and level.
    state_->publish(state_->aggregator->snapshot());
    state_->aggregator->stop();
    state_->endTimer();
    state_->publish(LiveWaveformSnapshot::resting());
}

void LiveWaveformViewModel::start(const std::string& sessionID) {
    state_->aggregator->start(sessionID);
    state_->publishedSnapshotCount = 0;
    state_->publish(LiveWaveformSnapshot::resting());
    // Ending any earlier timer first keeps a repeated start from leaving two timers running.
    state_->endTimer();
    state_->publishing = true;
    // Each firing locks the weak pointer and, like tick(), runs the state's tick inside a notifier
    // Turn.
    state_->publishTimer = state_->executor.postRepeating(publishInterval, [weak = std::weak_ptr(state_)] {
        if (const auto state = weak.lock()) {
            ModelChangeNotifier::Turn turn(state->changes);
            state->tick();
        }
    });
}

void LiveWaveformViewModel::tick() {
    ModelChangeNotifier::Turn turn(state_->changes);
    state_->tick();
}

ModelChangeNotifier::Subscription LiveWaveformViewModel::subscribe(ModelChangeNotifier::Observer observer) {
    return state_->changes.subscribe(std::move(observer));
}

}  // namespace kestovy
