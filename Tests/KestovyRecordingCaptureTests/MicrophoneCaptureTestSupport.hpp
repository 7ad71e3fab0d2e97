#pragma once

#include "Host/AudioDevice/FakeAudioCaptureEngine.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestovy::test {

// The CaptureControllerError `function` throws; a test failure when it throws none.
template <class Function>
CaptureControllerError captureErrorOf(Function function) {
    try {
        function();
    } catch (const CaptureControllerError& error) {
        return error;
    }
    ADD_FAILURE() << "no CaptureControllerError was thrown";
    return CaptureControllerError::captureStartFailed("(nothing thrown)");
}

// Delayed work that runs only when the test fires it.
class ManualScheduler {
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> work);
    // Blocks until `count` works were scheduled in all; false after ten seconds.
    bool waitForScheduled(std::size_t count);
    // Runs the oldest scheduled work that has not run; false when there is none.
    bool fireNext();
    std::vector<std::chrono::milliseconds> delays() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable scheduled_;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> works_;
    std::size_t fired_ = 0;
};

// Collects level samples and lets a test wait for the writer queue to reach a buffer.
class LevelRecorder {
public:
    RecordingLevelHandler handler();
    bool waitForCount(std::size_t count);
    std::vector<RecordingLevelSample> samples() const;

private:
    std::shared_ptr<struct LevelRecorderState> state_ = std::make_shared<LevelRecorderState>();
};

struct LevelRecorderState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecordingLevelSample> samples;
};

// A microphone session over the fake engine, a virtual clock and a manual retry timer.
struct MicrophoneSessionHarness {
    std::shared_ptr<host::FakeAudioCaptureEngineFactory> engines =
        std::make_shared<host::FakeAudioCaptureEngineFactory>();
    std::shared_ptr<host::VirtualClock> clock =
        std::make_shared<host::VirtualClock>(host::Date::fromSecondsSince1970(1'700'000'000));
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    LevelRecorder levels;

    MicrophoneCaptureSessionEnvironment environment() const;
    // A configuration writing `url` with every buffer measured (interval 0), so that
    // the level samples show how far the writer queue got.
    MicrophoneCaptureSessionConfiguration configuration(const std::filesystem::path& url);
    std::unique_ptr<AVAudioEngineMicrophoneCaptureSession> makeSession(const std::filesystem::path& url);

    // Hands `count` buffers of `frames` frames of `value` to the running engine, moving
    // the clock by each buffer's length and waiting until the writer measured it.
    void feed(std::size_t count, std::size_t frames, float value = 0.25f, double sampleRate = 48000,
              std::size_t channels = 1);
    // Makes every new engine unavailable, posts a device change and fires the five
    // retries that follow (the first retry scheduled from now on is the first fired).
    void loseTheInputForGood();
};

}  // namespace kestovy::test
