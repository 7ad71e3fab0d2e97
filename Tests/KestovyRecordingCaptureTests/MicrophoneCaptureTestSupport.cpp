/*
 * Test helpers that drive a microphone capture session step by step. ManualScheduler stores
 * delayed work until the test fires it. LevelRecorder collects the level samples the session
 * reports, from whatever thread calls its handler. MicrophoneSessionHarness wires the fake engine
 * factory, the virtual clock and the scheduler into a session. Every wait is a condition-variable
 * wait bounded by ten seconds, so a stalled session fails the test instead of hanging it. feed and
 * loseTheInputForGood treat one more level sample, or one more scheduled work, as the sign that
 * the session has caught up.
 */
#include "MicrophoneCaptureTestSupport.hpp"

#include <gtest/gtest.h>

namespace kestovy::test {

using namespace std::chrono_literals;

void ManualScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    // The delay is only recorded for delays(). Nothing waits on it, so a work runs only when
    // fireNext reaches it.
    works_.emplace_back(delay, std::move(work));
    scheduled_.notify_all();
}

bool ManualScheduler::waitForScheduled(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The count is a running total over every work ever scheduled, fired or not, so callers pass a
    // total such as before + attempt.
    return scheduled_.wait_for(lock, 10s, [&] { return works_.size() >= count; });
}

bool ManualScheduler::fireNext() {
    std::function<void()> work;
    {
        const std::lock_guard lock(mutex_);
        // fired_ indexes works_ and nothing is erased. Works therefore run in the order they were
        // scheduled, and delays() still lists every one.
        if (fired_ >= works_.size()) return false;
        work = works_[fired_++].second;
    }
    // The work runs after the lock is released, so it can schedule further work without blocking
    // on this non-recursive mutex.
    work();
    return true;
}

std::vector<std::chrono::milliseconds> ManualScheduler::delays() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> result;
    for (const auto& work : works_) result.push_back(work.first);
    return result;
}

RecordingLevelHandler LevelRecorder::handler() {
    // The handler captures the shared state rather than this, so it keeps the state alive for as
    // long as the session holds the handler.
    return [state = state_](const RecordingLevelSample& sample) {
        const std::lock_guard lock(state->mutex);
        state->samples.push_back(sample);
        state->changed.notify_all();
    };
}

bool LevelRecorder::waitForCount(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 10s, [&] { return state_->samples.size() >= count; });
}

std::vector<RecordingLevelSample> LevelRecorder::samples() const {
    const std::lock_guard lock(state_->mutex);
    return state_->samples;
}

MicrophoneCaptureSessionEnvironment MicrophoneSessionHarness::environment() const {
    // The scheduler pointer is captured by value, so the session's timer stays usable even after
    // the harness that made the environment is gone.
    return {engines, clock, [scheduler = scheduler](std::chrono::milliseconds delay, std::function<void()> work) {
                scheduler->schedule(delay, std::move(work));
            }};
}

MicrophoneCaptureSessionConfiguration MicrophoneSessionHarness::configuration(const std::filesystem::path& url) {
    MicrophoneCaptureSessionConfiguration configuration;
    configuration.sessionID = "20250101-000000-TEST0001";
    configuration.url = url;
    configuration.relativePath = url.filename().string();
    configuration.tapBufferSize = 4096;
    configuration.levelHandler = levels.handler();
    configuration.levelSampleIntervalSeconds = 0;
    return configuration;
}

std::unique_ptr<AVAudioEngineMicrophoneCaptureSession> MicrophoneSessionHarness::makeSession(
    const std::filesystem::path& url) {
    return std::make_unique<AVAudioEngineMicrophoneCaptureSession>(configuration(url), environment());
}

void MicrophoneSessionHarness::feed(std::size_t count, std::size_t frames, float value, double sampleRate,
                                    std::size_t channels) {
    const std::vector<float> samples(frames * channels, value);
    // The buffer length in nanoseconds is frames / rate, e.g. 4800 frames at 48000 Hz give 1e8 ns,
    // which is 100 ms.
    const auto length = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(frames) / sampleRate));
    for (std::size_t i = 0; i < count; ++i) {
        // The count is taken before delivery so the wait below returns only once this buffer has
        // produced a new sample.
        const std::size_t before = levels.samples().size();
        clock->advance(length);  // a buffer arrives once its audio has been heard
        ASSERT_TRUE(engines->deliver(samples));
        ASSERT_TRUE(levels.waitForCount(before + 1));
    }
}

void MicrophoneSessionHarness::loseTheInputForGood() {
    engines->setDefaultScript(host::FakeAudioEngineScript::unavailable());
    // The schedules made so far are counted, so the retries this call waits for are counted from
    // here on.
    const std::size_t before = scheduler->delays().size();
    ASSERT_TRUE(engines->postConfigurationChange());
    // Each round waits until the session has scheduled its next retry and then fires it. Because
    // the default script makes every new engine unavailable, each fired retry fails again, and
    // five rounds run five retries.
    for (std::size_t attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(scheduler->waitForScheduled(before + attempt));
        ASSERT_TRUE(scheduler->fireNext());
    }
}

}  // namespace kestovy::test
