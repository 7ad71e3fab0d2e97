/*
 * Tests of AVAudioEngineMicrophoneCaptureSession over the fake engine of MicrophoneSessionHarness.
 * Buffers delivered by the engine go through a writer queue into the track file, and stop waits
 * for that queue, finalizes the file and reports its info, metrics and warnings. From the test
 * thread, the tests drive the fake engine, the harness's steady clock and its retry scheduler.
 * This reproduces the first-audio wait, device changes, sound-server outages, a stalled writer and
 * failing restarts. Each test then reads the track back to check its length, where silence was
 * inserted, and which errors and MicCapture log messages came out.
 */
#include "MicrophoneCaptureTestSupport.hpp"

#include "Host/Log/LogSink.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::HasSubstr;
using testing::StartsWith;

// Keeps only messages logged under the MicCapture category, in log order.
std::vector<std::string> messages(const host::LogCapture& logs) {
    std::vector<std::string> result;
    for (const auto& record : logs.records()) {
        if (record.category == "MicCapture") result.push_back(record.message);
    }
    return result;
}

class MicrophoneCaptureSessionTest : public testing::Test {
protected:
    test::TempDirectory folder;
    test::MicrophoneSessionHarness harness;
    std::filesystem::path url = folder / "mic.caf";
};

TEST_F(MicrophoneCaptureSessionTest, WritesEveryQueuedBufferAndReportsTheTrack) {
    auto session = harness.makeSession(url);
    session->start();
    // A second start on a running session is refused with this message.
    EXPECT_EQ(test::captureErrorOf([&] { session->start(); }),
              CaptureControllerError::captureStartFailed("Microphone session is already started."));
    // 10 buffers of 4800 frames make 48000 frames.
    harness.feed(10, 4800);
    // Queued but not yet written when stop() is called: the stop waits for them.
    const std::vector<float> tail(4800, 0.5f);
    // Five more 4800-frame buffers give 15 × 4800 = 72000 frames, which is 1.5 s at 48 kHz.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(harness.engines->deliver(tail));
    const MicrophoneCaptureSessionResult result = session->stop();

    EXPECT_EQ(result.info.frameCount, 72000);
    EXPECT_EQ(result.info.sampleRate, 48000);
    EXPECT_EQ(result.info.bitsPerSample, 16);
    EXPECT_EQ(result.relativePath, "mic.caf");
    EXPECT_EQ(result.url, url);
    ASSERT_TRUE(result.levelSummary);
    EXPECT_EQ(result.metrics.frameCount, 72000);
    EXPECT_DOUBLE_EQ(result.metrics.durationSeconds, 1.5);
    EXPECT_NEAR(result.metrics.peak, 0.5, 1e-3);
    // The summary's byte count equals the finished file's size on disk.
    EXPECT_EQ(result.levelSummary->audioFileByteCount, static_cast<std::int64_t>(std::filesystem::file_size(url)));
    EXPECT_EQ(AudioFloatReader(url).descriptor().frameCount, 72000);

    // After stop the session is spent: stop finds no capture and start still says already started,
    // so a session runs only once.
    EXPECT_EQ(test::captureErrorOf([&] { session->stop(); }), CaptureControllerError::noActiveCapture());
    EXPECT_EQ(test::captureErrorOf([&] { session->start(); }),
              CaptureControllerError::captureStartFailed("Microphone session is already started."));
}

TEST_F(MicrophoneCaptureSessionTest, StopBeforeStartAndUnavailableInputFail) {
    // With the input unavailable, start throws before any track file exists.
    harness.engines->setDefaultScript(host::FakeAudioEngineScript::unavailable());
    auto session = harness.makeSession(url);
    // Stop before start is noActiveCapture, whatever the engine's state.
    EXPECT_EQ(test::captureErrorOf([&] { session->stop(); }), CaptureControllerError::noActiveCapture());
    EXPECT_EQ(test::captureErrorOf([&] { session->start(); }), CaptureControllerError::microphoneInputUnavailable());
    EXPECT_FALSE(std::filesystem::exists(url));
}

TEST_F(MicrophoneCaptureSessionTest, EngineThatWillNotStartLeavesNoFile) {
    harness.engines->setDefaultScript(host::FakeAudioEngineScript::failingStart({48000, 1}, "device busy"));
    auto session = harness.makeSession(url);
    // The session throws the engine's own AudioDeviceError here, which the controller tests see as
    // captureStartFailed.
    EXPECT_THROW(session->start(), host::AudioDeviceError);
    EXPECT_FALSE(std::filesystem::exists(url));
    // A failed start leaves the engine stopped and creates no track file.
    EXPECT_FALSE(harness.engines->isRunning());
}

TEST_F(MicrophoneCaptureSessionTest, VoiceProcessingIsTurnedOnForTheCaptureAndItsFailureNamed) {
    auto configuration = harness.configuration(url);
    configuration.voiceProcessingEnabled = true;
    {
        AVAudioEngineMicrophoneCaptureSession session(configuration, harness.environment());
        session.start();
        EXPECT_TRUE(harness.engines->voiceProcessingEnabled());
        harness.feed(1, 480);
        session.stop();
        // Stop turns voice processing off again on the engine.
        EXPECT_FALSE(harness.engines->voiceProcessingEnabled());
    }
    harness.engines->setDefaultScript(host::FakeAudioEngineScript::failingVoiceProcessing({48000, 1}, "no processing here"));
    AVAudioEngineMicrophoneCaptureSession refused(configuration, harness.environment());
    // A failure to enable voice processing is a start failure that names the engine's reason.
    EXPECT_EQ(test::captureErrorOf([&] { refused.start(); }),
              CaptureControllerError::captureStartFailed(
                  "Microphone voice processing did not enable: no processing here"));
}

// The recording only counts as started once the microphone delivers: what is said from
// then on is in the track. Under load a stream's first audio came seconds after it
// connected, and the start had already returned.
TEST_F(MicrophoneCaptureSessionTest, StartWithAFirstAudioWaitReturnsOnceTheInputDelivers) {
    auto configuration = harness.configuration(url);
    // The wait is long enough that only delivered audio, not the timeout, can end the start.
    configuration.firstAudioWaitSeconds = 600;
    AVAudioEngineMicrophoneCaptureSession session(configuration, harness.environment());
    auto started = std::async(std::launch::async, [&] { session.start(); });
    // The engine runs while start is still waiting for audio.
    ASSERT_TRUE(harness.engines->waitForRunning(true));
    // An empty buffer is not audio.
    ASSERT_TRUE(harness.engines->deliver(std::span<const float>()));
    // After 50 ms with only an empty buffer delivered, start has not returned.
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(harness.engines->deliver(std::vector<float>(480, 0.5f)));
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    started.get();
    // The empty buffer added no frames, so only the 480-frame buffer is in the track.
    EXPECT_EQ(session.stop().info.frameCount, 480);
}

TEST_F(MicrophoneCaptureSessionTest, SilentInputEndsTheWaitAndLateAudioIsStillRecorded) {
    host::LogCapture logs;
    auto configuration = harness.configuration(url);
    // Ending the 0.1 s wait with no delivery logs a message instead of failing the start.
    configuration.firstAudioWaitSeconds = 0.1;
    AVAudioEngineMicrophoneCaptureSession session(configuration, harness.environment());
    session.start();
    EXPECT_THAT(messages(logs),
                testing::Contains("The microphone delivered no audio within 0.1s of its start; recording goes on."));
    ASSERT_TRUE(harness.engines->deliver(std::vector<float>(480, 0.5f)));
    // A buffer delivered after the wait ended is still recorded.
    EXPECT_EQ(session.stop().info.frameCount, 480);
}

// Each reading of the wall clock is one buffer processed by the writer queue, 0.085 s
// after the previous one.
class BufferStepClock final : public host::Clock {
public:
    host::Date now() const override {
        // The counter advances under the mutex, so concurrent readings get distinct times.
        const std::lock_guard lock(mutex_);
        return host::Date::fromSecondsSince1970(1000 + 0.085 * static_cast<double>(readings_++));
    }
    // Monotonic time stays constant, so only the wall time moves.
    MonotonicTime monotonicNow() const override { return {}; }

private:
    mutable std::mutex mutex_;
    mutable int readings_ = 0;
};

TEST_F(MicrophoneCaptureSessionTest, LevelsAreCappedAndTakenAcrossChannelsAtMostOncePerInterval) {
    harness.engines->setDefaultScript(host::FakeAudioEngineScript::running({48000, 2}));
    struct Case {
        double interval;
        std::vector<std::size_t> measuredBuffers;
    };
    // At 0.08 s every buffer, 0.085 s apart, is past the interval. At 0.2 s a sample is taken at
    // buffers 0, 3 and 6 (0, 0.255 and 0.51 s), because 0.17 s after the last sample is still
    // short of 0.2.
    for (const Case& c : {Case{0.08, {0, 1, 2, 3, 4, 5, 6}}, Case{0.2, {0, 3, 6}}}) {
        SCOPED_TRACE(c.interval);
        test::LevelRecorder levels;
        auto configuration = harness.configuration(folder / ("mic-" + std::to_string(c.interval) + ".caf"));
        configuration.levelHandler = levels.handler();
        configuration.levelSampleIntervalSeconds = c.interval;
        auto environment = harness.environment();
        environment.clock = std::make_shared<BufferStepClock>();
        AVAudioEngineMicrophoneCaptureSession session(configuration, environment);
        session.start();
        // Deinterleaved: left 0.5, right 2.0 (clipped input).
        std::vector<float> buffer(4080 * 2, 0.5f);
        std::fill(buffer.begin() + 4080, buffer.end(), 2.0f);
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(harness.engines->deliver(buffer, host::AudioSampleLayout::deinterleaved));
        const auto result = session.stop();
        // Seven buffers of 4080 frames each.
        EXPECT_EQ(result.info.frameCount, 7 * 4080);
        const auto samples = levels.samples();
        ASSERT_EQ(samples.size(), c.measuredBuffers.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_DOUBLE_EQ(samples[i].capturedAt.secondsSince1970, 1000 + 0.085 * c.measuredBuffers[i]);
            EXPECT_EQ(samples[i].channelID, "mic");
            EXPECT_EQ(samples[i].sessionID, "20250101-000000-TEST0001");
            // The peak is capped at 1 because the right channel holds 2.0.
            EXPECT_EQ(samples[i].peak, 1.0f);
            EXPECT_EQ(samples[i].rms, 1.0f);  // sqrt((0.25 + 4) / 2) is above 1
        }
        // Written interleaved: frame by frame, left then right.
        const auto written = AudioFloatReader(configuration.url).readWindow(0, 1);
        // One frame of two channels reads back as two values.
        ASSERT_EQ(written.frames.size(), 2u);
        EXPECT_NEAR(written.frames[0], 0.5f, 1e-3);
        // The right channel's 2.0 is written clipped to full scale.
        EXPECT_NEAR(written.frames[1], 1.0f, 1e-3);
    }
}

TEST_F(MicrophoneCaptureSessionTest, WithoutAHandlerNoLevelsAreMeasured) {
    auto configuration = harness.configuration(url);
    // Clearing the handler means the harness's recorder, checked below, receives nothing.
    configuration.levelHandler = nullptr;
    AVAudioEngineMicrophoneCaptureSession session(configuration, harness.environment());
    session.start();
    ASSERT_TRUE(harness.engines->deliver(std::vector<float>(480, 0.5f)));
    EXPECT_EQ(session.stop().info.frameCount, 480);
    EXPECT_TRUE(harness.levels.samples().empty());
}

TEST_F(MicrophoneCaptureSessionTest, FailureMidCaptureKeepsWhatWasWrittenAndReportsTheFirstError) {
    host::LogCapture logs;
    auto session = harness.makeSession(url);
    session->start();
    // Five 4800-frame buffers make 24000 frames before the change.
    harness.feed(5, 4800);
    // A 65-channel device after a change: no converter takes it to the start's format.
    std::vector<float> odd(65 * 10, 0.1f);
    // The next engine made after the change reports 65 channels.
    harness.engines->enqueueScript(host::FakeAudioEngineScript::running({48000, 65}));
    ASSERT_TRUE(harness.engines->postConfigurationChange());
    ASSERT_TRUE(harness.engines->waitForRunning(true));
    // Two start attempts: the original one and the one after the change.
    ASSERT_TRUE(harness.engines->waitForStartAttempts(2));
    // This buffer cannot be converted, and the failure ends the capture and stops the engine.
    harness.engines->deliver(odd);
    // The teardown stops the engine; buffers after it are dropped.
    ASSERT_TRUE(harness.engines->waitForRunning(false));
    // Delivered after the engine stopped, so it is dropped and the count stays at 24000.
    harness.engines->deliver(odd);

    const auto error = test::captureErrorOf([&] { session->stop(); });
    EXPECT_EQ(error.errorCase(), CaptureControllerError::Case::microphoneReconfigurationFailed);
    EXPECT_THAT(error.payload(), StartsWith("Audio converter was not created for 65 ch, 48000.0 Hz"));
    // Only the 24000 frames written before the failure are in the file.
    EXPECT_EQ(AudioFloatReader(url).descriptor().frameCount, 24000);
    EXPECT_THAT(messages(logs), testing::Contains("Finalized partial microphone audio after capture failure: 24000 "
                                                  "frames salvaged."));
    // The failure left the session idle.
    EXPECT_EQ(test::captureErrorOf([&] { session->stop(); }), CaptureControllerError::noActiveCapture());
}

// The writer stalls while the microphone keeps delivering: the ring holds 1,024 buffers,
// and what it could not hold is written as silence where it was lost, so the track
// keeps all its time.
TEST_F(MicrophoneCaptureSessionTest, SpanTheRingCouldNotHoldIsWrittenAsSilence) {
    host::LogCapture logs;
    std::promise<void> stalled;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    // Only the first measured buffer stalls the writer, through this flag.
    std::atomic<bool> first{true};
    auto configuration = harness.configuration(url);
    configuration.levelHandler = [&stalled, resumed, &first, measured = harness.levels.handler()](
                                     const RecordingLevelSample& sample) {
        measured(sample);
        // The first level callback blocks until the test resumes it, which holds up the writer
        // queue behind it.
        if (first.exchange(false)) {
            stalled.set_value();
            resumed.wait();
        }
    };
    auto session = AVAudioEngineMicrophoneCaptureSession::factory(harness.environment())(configuration);
    session->start();
    const std::vector<float> buffer(480, 0.25f);
    // 1400 buffers of 480 frames, each 10 ms apart on the harness clock. The ring keeps 1024 of
    // them, so 376 are lost: 376 × 480 = 180480 frames.
    for (int i = 0; i < 1400; ++i) {
        harness.clock->advance(std::chrono::milliseconds(10));
        ASSERT_TRUE(harness.engines->deliver(buffer));
        // Waiting after the first delivery makes sure the writer is stalled before the rest
        // arrive.
        if (i == 0) stalled.get_future().wait();
    }
    resume.set_value();
    // 1024 measured buffers are the ones the ring kept.
    ASSERT_TRUE(harness.levels.waitForCount(1024));
    harness.feed(100, 480);
    const auto result = session->stop();

    // (1400 + 100) × 480 = 720000, so the lost span was filled and the track keeps all its time.
    EXPECT_EQ(result.info.frameCount, 720000);
    // The window runs from the last kept frame, 1024 × 480 − 1 = 491519, through the 180480 silent
    // frames to the first frame after them, at 672000.
    const auto lost = AudioFloatReader(url).readWindow(491519, 180482).frames;
    EXPECT_NEAR(lost.front(), 0.25f, 1e-3);
    EXPECT_EQ(*std::max_element(lost.begin() + 1, lost.end() - 1), 0.0f);
    EXPECT_NEAR(lost.back(), 0.25f, 1e-3);
    const auto all = messages(logs);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& m) { return m.find("fell behind") != std::string::npos; }),
              1);
    EXPECT_THAT(all, testing::Contains("Microphone capture fell behind; 180480 frame(s) were written as silence."));
}

// A device change ten seconds in whose new device needs two seconds: the hole is filled
// with silence and the track is as long as the time since the start.
TEST_F(MicrophoneCaptureSessionTest, DeviceChangeGapIsFilledWithSilence) {
    host::LogCapture logs;
    auto session = harness.makeSession(url);
    session->start();
    // 1000 buffers of 480 frames make 480000 frames.
    harness.feed(1000, 480);  // 10 s
    ASSERT_TRUE(harness.engines->postConfigurationChange());
    ASSERT_TRUE(harness.engines->waitForStartAttempts(2));
    ASSERT_TRUE(harness.engines->waitForRunning(true));
    // Two seconds pass on the harness clock before the new device delivers.
    harness.clock->advance(std::chrono::seconds(2));
    harness.feed(100, 480);  // 1 s from the new device
    const auto result = session->stop();

    // 10 s before, 2 s of silence and 1 s after make 13 × 48000 frames, within one buffer.
    EXPECT_NEAR(static_cast<double>(result.info.frameCount), 13.0 * 48000, 480);
    EXPECT_THAT(messages(logs), testing::Contains("Inserted 2.000000s of silence to bridge a device change."));
    EXPECT_THAT(messages(logs),
                testing::Contains("Microphone engine restarted after configuration change: 48000.000000Hz/1ch"));
    // From 480000, where the first device's audio ends, 95000 frames stay inside the 96000-frame
    // gap.
    const auto hole = AudioFloatReader(url).readWindow(480000, 95000);
    EXPECT_EQ(*std::max_element(hole.frames.begin(), hole.frames.end()), 0.0f);
    // Frame 600000 lies past 480000 + 96000 = 576000, so it holds the new device's audio.
    const auto after = AudioFloatReader(url).readWindow(600000, 10);
    EXPECT_NEAR(after.frames[0], 0.25f, 1e-3);
}

TEST_F(MicrophoneCaptureSessionTest, QuickDeviceChangeInsertsNothingAndDisarms) {
    host::LogCapture logs;
    auto session = harness.makeSession(url);
    session->start();
    harness.feed(100, 480);
    ASSERT_TRUE(harness.engines->postConfigurationChange());
    ASSERT_TRUE(harness.engines->waitForRunning(true));
    ASSERT_TRUE(harness.engines->waitForStartAttempts(2));
    // 200 ms passes before the new device delivers, and no silence is inserted for it.
    harness.clock->advance(std::chrono::milliseconds(200));
    harness.feed(24, 480);
    // Disarmed after 24 probes: a later stall is not filled.
    harness.clock->advance(std::chrono::seconds(3));
    harness.feed(1, 480);
    const auto result = session->stop();
    // 100 + 24 + 1 buffers with nothing inserted: neither the 200 ms gap nor the later 3 s stall
    // was filled.
    EXPECT_EQ(result.info.frameCount, 125 * 480);
    EXPECT_THAT(messages(logs), testing::Not(testing::Contains(StartsWith("Inserted"))));
}

TEST_F(MicrophoneCaptureSessionTest, StopAfterARestartFillsTheGapUpToTheStop) {
    auto session = harness.makeSession(url);
    session->start();
    harness.feed(100, 480);
    ASSERT_TRUE(harness.engines->postConfigurationChange());
    ASSERT_TRUE(harness.engines->waitForStartAttempts(2));
    ASSERT_TRUE(harness.engines->waitForRunning(true));
    harness.clock->advance(std::chrono::seconds(1));
    // 100 buffers (1 s) before the change plus the 1 s since the restart, filled up to the stop,
    // make 96000 frames.
    EXPECT_EQ(session->stop().info.frameCount, 2 * 48000);
}

// A sound server that goes away is no device change: the engine reaches it again on its
// own, for as long as a restart takes. Back after 2.5 s, the track holds that time as
// silence and says so; gone for good, the track fails at once, with no rebuilds, the
// recording is told, and what was written is kept.
TEST_F(MicrophoneCaptureSessionTest, ServerOutageIsBridgedOrEndsTheTrackAtOnce) {
    using Phase = host::AudioServerOutage::Phase;
    // The same flow runs for an outage that ends and for one that is declared lost.
    for (const bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "comes back" : "stays away");
        const std::filesystem::path track = folder / (comesBack ? "back.caf" : "gone.caf");
        std::vector<CaptureEndReason> ends;
        auto configuration = harness.configuration(track);
        configuration.endHandler = [&](CaptureEndReason reason) { ends.push_back(reason); };
        // The engine count before the session shows the outage made no engine beyond the session's
        // own.
        const std::size_t enginesBefore = harness.engines->enginesMade();
        AVAudioEngineMicrophoneCaptureSession session(configuration, harness.environment());
        session.start();
        harness.feed(100, 480);
        ASSERT_TRUE(harness.engines->postServerOutage({Phase::began, {}, {}}));
        harness.clock->advance(std::chrono::milliseconds(2500));
        if (comesBack) {
            // Resumed after 2500 ms, matching the clock time that passed.
            ASSERT_TRUE(harness.engines->postServerOutage({Phase::resumed, std::chrono::milliseconds(2500), {}}));
            harness.feed(100, 480);
            const auto result = session.stop();
            // 1 s before, 2.5 s of silence and 1 s after make 4.5 × 48000 frames.
            EXPECT_NEAR(static_cast<double>(result.info.frameCount), 4.5 * 48000, 480);
            // The silence runs from frame 48000 to 168000, which is 2.5 s, and 119000 frames from
            // 48000 stay inside it.
            const auto hole = AudioFloatReader(track).readWindow(48000, 119000).frames;
            EXPECT_EQ(*std::max_element(hole.begin(), hole.end()), 0.0f);
            // One buffer past the silence, the second batch of audio is there.
            EXPECT_NEAR(AudioFloatReader(track).readWindow(168000 + 480, 1).frames[0], 0.25f, 1e-3);
            EXPECT_EQ(result.warnings, std::vector<std::string>{"The sound server was away for 2.5s; the microphone "
                                                                "track holds silence for that time."});
            // A bridged outage does not call the end handler.
            EXPECT_TRUE(ends.empty());
        } else {
            // The server is declared lost after 10 s, with its reason.
            ASSERT_TRUE(harness.engines->postServerOutage({Phase::lost, std::chrono::seconds(10), "Connection refused"}));
            try {
                session.stop();
                ADD_FAILURE() << "the stop did not fail";
            } catch (const host::AudioDeviceError& error) {
                EXPECT_STREQ(error.what(), "Recording did not resume within 10s of losing the sound server "
                                           "(Connection refused); microphone recording ended early.");
            }
            // A lost server ends the track and calls the end handler once with soundServerLost.
            EXPECT_EQ(ends, std::vector<CaptureEndReason>{CaptureEndReason::soundServerLost});
            // Only the 48000 frames from before the outage are kept.
            EXPECT_EQ(AudioFloatReader(track).descriptor().frameCount, 48000);
        }
        // Either way only one engine was made, so the outage was not handled by rebuilding.
        EXPECT_EQ(harness.engines->enginesMade(), enginesBefore + 1);
        // No retry was scheduled in either case.
        EXPECT_TRUE(harness.scheduler->delays().empty());
    }
}

TEST_F(MicrophoneCaptureSessionTest, InputThatStaysUnavailableFailsAfterFiveRetries) {
    host::LogCapture logs;
    std::vector<CaptureEndReason> ends;
    auto configuration = harness.configuration(url);
    configuration.endHandler = [&](CaptureEndReason reason) { ends.push_back(reason); };
    auto session = std::make_unique<AVAudioEngineMicrophoneCaptureSession>(configuration, harness.environment());
    session->start();
    harness.feed(100, 480);
    // The input stays unavailable for every retry.
    harness.loseTheInputForGood();
    const auto error = test::captureErrorOf([&] { session->stop(); });
    // The recording was told, and why.
    EXPECT_EQ(ends, std::vector<CaptureEndReason>{CaptureEndReason::sourceLost});
    EXPECT_EQ(error, CaptureControllerError::microphoneReconfigurationFailed(
                         "Reconfiguration did not succeed after 5 attempts; last failure: input device is not "
                         "available yet"));
    // Five retries, each scheduled 300 ms out.
    EXPECT_EQ(harness.scheduler->delays(), std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(300)));
    std::vector<std::string> retries;
    for (const auto& message : messages(logs)) {
        if (message.find("did not complete") != std::string::npos) retries.push_back(message);
    }
    ASSERT_EQ(retries.size(), 5u);
    EXPECT_EQ(retries[0], "Microphone reconfiguration attempt 1/5 did not complete (input device is not available "
                          "yet); retrying.");
    EXPECT_THAT(retries[4], StartsWith("Microphone reconfiguration attempt 5/5"));
    // The partial track was finalised and is readable.
    EXPECT_EQ(AudioFloatReader(url).descriptor().frameCount, 48000);
    // Nothing runs after the failure: a late retry or notification changes nothing.
    EXPECT_FALSE(harness.scheduler->fireNext());
}

TEST_F(MicrophoneCaptureSessionTest, RestartAfterTwoFailuresResetsTheRetryCount) {
    auto session = harness.makeSession(url);
    session->start();
    harness.feed(10, 480);
    // The first retry finds no input and the second a start that fails. The engine after them uses
    // the default script and runs.
    harness.engines->enqueueScript(host::FakeAudioEngineScript::unavailable());
    harness.engines->enqueueScript(host::FakeAudioEngineScript::failingStart({48000, 1}, "busy"));
    ASSERT_TRUE(harness.engines->postConfigurationChange());
    // Each failed attempt schedules the next retry, and firing it runs that attempt.
    ASSERT_TRUE(harness.scheduler->waitForScheduled(1));
    ASSERT_TRUE(harness.scheduler->fireNext());
    ASSERT_TRUE(harness.scheduler->waitForScheduled(2));
    ASSERT_TRUE(harness.scheduler->fireNext());
    ASSERT_TRUE(harness.engines->waitForRunning(true));
    // A second change gets a full set of retries again.
    harness.engines->setDefaultScript(host::FakeAudioEngineScript::unavailable());
    ASSERT_TRUE(harness.engines->postConfigurationChange());
    // Scheduler counts go on from the first change's two, so attempts 3 to 7 are five new retries.
    // They happen only because the count was reset after the restart.
    for (std::size_t attempt = 3; attempt <= 7; ++attempt) {
        ASSERT_TRUE(harness.scheduler->waitForScheduled(attempt));
        ASSERT_TRUE(harness.scheduler->fireNext());
    }
    // After those five failures the capture fails as a failed reconfiguration.
    EXPECT_EQ(test::captureErrorOf([&] { session->stop(); }).errorCase(),
              CaptureControllerError::Case::microphoneReconfigurationFailed);
}

TEST_F(MicrophoneCaptureSessionTest, VoiceProcessingThatCannotReturnEndsTheCaptureWithoutRetry) {
    auto configuration = harness.configuration(url);
    configuration.voiceProcessingEnabled = true;
    AVAudioEngineMicrophoneCaptureSession session(configuration, harness.environment());
    session.start();
    harness.feed(10, 480);
    // After the change the engine refuses to enable voice processing.
    harness.engines->setDefaultScript(host::FakeAudioEngineScript::failingVoiceProcessing({48000, 1}, "gone"));
    ASSERT_TRUE(harness.engines->postConfigurationChange());
    EXPECT_EQ(test::captureErrorOf([&] { session.stop(); }),
              CaptureControllerError::microphoneReconfigurationFailed("Voice processing did not re-enable: gone"));
    // This failure is not retried: nothing was scheduled.
    EXPECT_TRUE(harness.scheduler->delays().empty());
}

TEST_F(MicrophoneCaptureSessionTest, NotificationsAfterStopChangeNothing) {
    auto session = harness.makeSession(url);
    session->start();
    harness.feed(1, 480);
    session->stop();
    // Engines made up to and including the stop.
    const std::size_t made = harness.engines->enginesMade();
    EXPECT_FALSE(harness.engines->postConfigurationChange());  // the handler was removed
    // A change posted after stop makes no new engine.
    EXPECT_EQ(harness.engines->enginesMade(), made);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
