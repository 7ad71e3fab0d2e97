#include "MicrophoneCaptureTestSupport.hpp"

#include "Host/Log/LogSink.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;
using testing::HasSubstr;

class SystemAudioCaptureSessionTest : public testing::Test {
protected:
    test::TempDirectory folder;
    std::filesystem::path url = folder / "speaker.caf";
    std::shared_ptr<host::FakeAudioCaptureEngineFactory> engines =
        std::make_shared<host::FakeAudioCaptureEngineFactory>(host::FakeAudioEngineScript::running({44100, 2}));
    std::shared_ptr<host::VirtualClock> clock =
        std::make_shared<host::VirtualClock>(host::Date::fromSecondsSince1970(1'700'000'000));
    test::LevelRecorder levels;

    SystemAudioCaptureSessionConfiguration configuration(double watchdogSeconds = 0, double interval = 0) {
        return {"S1", url, "speaker.caf", "Kestovy System Audio", watchdogSeconds, true, levels.handler(), interval, {}};
    }
    std::unique_ptr<SystemAudioCaptureSessioning> makeSession(const SystemAudioCaptureSessionConfiguration& c) {
        return SystemAudioCaptureSession::factory({engines, clock})(c);
    }
    // Hands `count` buffers of 10 ms of 0.5 (48 kHz mono) to the running engine, moving
    // the clock by each and waiting until the writer measured it.
    void feed(int count) {
        const std::vector<float> buffer(480, 0.5f);
        for (int i = 0; i < count; ++i) {
            clock->advance(10ms);
            const std::size_t before = levels.samples().size();
            ASSERT_TRUE(engines->deliver(buffer));
            ASSERT_TRUE(levels.waitForCount(before + 1));
        }
    }
};

TEST_F(SystemAudioCaptureSessionTest, RecordsTheMonitorInItsOwnFormatAndStopsOnce) {
    auto session = makeSession(configuration());
    session->start();
    EXPECT_EQ(engines->lastSource(), host::AudioCaptureSource::defaultOutputMonitor);
    EXPECT_EQ(test::captureErrorOf([&] { session->start(); }),
              CaptureControllerError::captureStartFailed("System audio session is already started."));

    // Interleaved, then channel after channel: both land as left/right frames.
    ASSERT_TRUE(engines->deliver(std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f}));
    ASSERT_TRUE(engines->deliver(std::vector<float>{0.3f, 0.4f, -0.3f, -0.4f}, host::AudioSampleLayout::deinterleaved));
    ASSERT_TRUE(levels.waitForCount(2));
    const SystemAudioCaptureSessionResult result = session->stop();

    EXPECT_EQ(result.info.frameCount, 4);
    EXPECT_EQ(result.info.sampleRate, 44100);
    EXPECT_EQ(result.info.channelCount, 2u);
    EXPECT_EQ(result.relativePath, "speaker.caf");
    ASSERT_TRUE(result.levelSummary);
    EXPECT_EQ(result.metrics.frameCount, 4);
    const std::vector<float> written = AudioFloatReader(url).read().frames;
    const std::vector<float> expected{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f, 0.4f, -0.4f};
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(written[i], expected[i], 1e-4) << i;
    for (const auto& sample : levels.samples()) {
        EXPECT_EQ(sample.channelID, "speaker");
        EXPECT_EQ(sample.sessionID, "S1");
    }
    EXPECT_FALSE(engines->isRunning());

    EXPECT_EQ(test::captureErrorOf([&] { session->stop(); }), CaptureControllerError::noActiveCapture());
    EXPECT_EQ(test::captureErrorOf([&] { session->start(); }),
              CaptureControllerError::captureStartFailed("System audio session is already started."));
}

// An output with nothing playing runs and plays silence: its monitor's first audio may
// come seconds later, and the start neither waits for it nor fails. Only a suspended
// output that stays silent for the watchdog is refused.
TEST_F(SystemAudioCaptureSessionTest, WatchdogRefusesOnlyASuspendedSilentOutputAndZeroMeansNoWait) {
    {
        auto session = makeSession(configuration(5));
        const auto before = std::chrono::steady_clock::now();
        session->start();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
        EXPECT_TRUE(engines->isRunning());
        EXPECT_EQ(session->stop().info.frameCount, 0);
    }
    {
        engines->enqueueScript(host::FakeAudioEngineScript::suspended({44100, 2}));
        auto session = makeSession(configuration(0.05));
        EXPECT_EQ(test::captureErrorOf([&] { session->start(); }),
                  CaptureControllerError::noSystemAudioFramesWithinWatchdog());
        EXPECT_FALSE(engines->isRunning());
        // The finalised (empty) file stays for the record to point at.
        EXPECT_EQ(AudioFloatReader(url).descriptor().frameCount, 0);
        EXPECT_EQ(test::captureErrorOf([&] { session->start(); }),
                  CaptureControllerError::captureStartFailed("System audio session is already started."));
    }
    auto session = makeSession(configuration(0));
    EXPECT_EQ(test::captureErrorOf([&] { session->stop(); }), CaptureControllerError::noActiveCapture());
    session->start();
    EXPECT_EQ(session->stop().info.frameCount, 0);
}

// An output hands its monitor no sound it rendered before the stream joined, and a
// stream the server runs may deliver nothing at all: the track opens with (or is)
// silence either way, and the result says so rather than leave it unexplained. A start
// slower than a reach of the server, or a stop before the source's latency and a margin
// passed, is nothing to warn of.
TEST_F(SystemAudioCaptureSessionTest, WarnsOfSystemAudioThatBeganLateOrNeverCame) {
    struct Case {
        const char* name;
        host::FakeAudioEngineScript script;
        std::optional<std::chrono::milliseconds> firstFrame;  // captured this long after the start
        std::chrono::milliseconds stopAfter;
        std::vector<std::string> warnings;
    };
    const host::FakeAudioEngineScript silent = host::FakeAudioEngineScript::neverDelivering({48000, 2}, 2s);
    const std::vector<Case> cases{
        {"at once", host::FakeAudioEngineScript::running({48000, 2}), 100ms, 3s, {}},
        {"late", host::FakeAudioEngineScript::running({48000, 2}), 1400ms, 3s,
         {"System audio began 1.4s after the recording's start; the output gave no earlier sound, and the track "
          "opens with silence."}},
        {"nothing yet", silent, std::nullopt, 2900ms, {}},
        {"nothing", silent, std::nullopt, 3100ms,
         {"No system audio arrived within 3.0s of the start; the track is silence."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engines->enqueueScript(c.script);
        auto session = makeSession(configuration());
        const auto started = clock->monotonicNow();
        session->start();
        if (c.firstFrame) {
            ASSERT_TRUE(engines->deliver(std::vector<float>(960, 0.5f), started + *c.firstFrame));
        } else {
            EXPECT_FALSE(engines->deliver(std::vector<float>(960, 0.5f), started));
        }
        clock->advance(c.stopAfter);
        const SystemAudioCaptureSessionResult result = session->stop();
        EXPECT_EQ(result.warnings, c.warnings);
        // The track covers the recording either way, though only delivered audio is a recording.
        EXPECT_EQ(result.info.frameCount, c.firstFrame ? c.firstFrame->count() * 48 + 480 : c.stopAfter.count() * 48);
        EXPECT_EQ(result.sourceDelivered, c.firstFrame.has_value());
    }
}

TEST_F(SystemAudioCaptureSessionTest, SoundServerFailuresBecomeCaptureErrors) {
    struct Case {
        host::FakeAudioEngineScript script;
        CaptureControllerError expected;
    };
    const std::vector<Case> cases{
        {host::FakeAudioEngineScript::failingStartWithServerError({48000, 2}, "Access denied", 1, true),
         CaptureControllerError::systemAudioPermissionDenied()},
        {host::FakeAudioEngineScript::failingStartWithServerError({48000, 2}, "Invalid argument", 3, false),
         CaptureControllerError::captureStartFailed(
             "pa_stream_connect_record failed with PulseAudio error 3 (Invalid argument).")},
        {host::FakeAudioEngineScript::unavailable(),
         CaptureControllerError::captureStartFailed("No audio input device is available")},
    };
    for (const Case& c : cases) {
        engines->enqueueScript(c.script);
        auto session = makeSession(configuration());
        EXPECT_EQ(test::captureErrorOf([&] { session->start(); }), c.expected) << c.expected.what();
        EXPECT_FALSE(engines->isRunning());
    }
}

TEST_F(SystemAudioCaptureSessionTest, ABufferTheRingCouldNotHoldIsWrittenAsSilence) {
    host::LogCapture logs;
    engines->setDefaultScript(host::FakeAudioEngineScript::running({48000, 1}));
    auto session = makeSession(configuration());
    session->start();
    ASSERT_TRUE(engines->deliver(std::vector<float>(100, 0.5f)));
    // Larger than the whole ring: dropped by the audio thread's side.
    const std::size_t tooLarge = (std::size_t{1} << 20) + 10;
    ASSERT_TRUE(engines->deliver(std::vector<float>(tooLarge, 0.5f)));
    ASSERT_TRUE(engines->deliver(std::vector<float>(100, 0.5f)));
    const auto result = session->stop();

    EXPECT_EQ(result.info.frameCount, static_cast<std::int64_t>(200 + tooLarge));
    const std::vector<float> written = AudioFloatReader(url).read().frames;
    EXPECT_NEAR(written[99], 0.5f, 1e-3);
    EXPECT_EQ(written[100], 0.0f);
    EXPECT_EQ(written[100 + tooLarge - 1], 0.0f);
    EXPECT_NEAR(written[100 + tooLarge], 0.5f, 1e-3);
    bool logged = false;
    for (const auto& record : logs.records()) {
        if (record.category == "SystemAudioCapture" && record.message.find("written as silence") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

// The default output changes a second in and the new one's stream needs half a second:
// the track follows it, under the same stream name, with the half second as silence.
TEST_F(SystemAudioCaptureSessionTest, ChangeOfDefaultOutputIsFollowedWithTheGapAsSilence) {
    host::LogCapture logs;
    engines->setDefaultScript(host::FakeAudioEngineScript::running({48000, 1}));
    auto session = makeSession(configuration());
    session->start();
    EXPECT_EQ(engines->streamName(), "Kestovy System Audio");
    feed(100);
    ASSERT_TRUE(engines->postConfigurationChange());
    ASSERT_TRUE(engines->waitForStartAttempts(2));
    ASSERT_TRUE(engines->waitForRunning(true));
    EXPECT_EQ(engines->enginesMade(), 2u);
    EXPECT_EQ(engines->streamName(), "Kestovy System Audio");
    clock->advance(500ms);
    feed(100);
    const auto result = session->stop();

    EXPECT_EQ(result.info.frameCount, 48000 + 24000 + 48000);
    const auto around = AudioFloatReader(url).readWindow(47999, 24002).frames;
    EXPECT_NEAR(around.front(), 0.5f, 1e-3);
    EXPECT_EQ(*std::max_element(around.begin() + 1, around.end() - 1), 0.0f);
    EXPECT_NEAR(around.back(), 0.5f, 1e-3);
    std::vector<std::string> messages;
    for (const auto& record : logs.records()) {
        if (record.category == "SystemAudioCapture") messages.push_back(record.message);
    }
    EXPECT_THAT(messages, testing::IsSupersetOf({"The default output changed; system audio recording follows it.",
                                                 "Inserted 0.500000s of silence to bridge a change of the default "
                                                 "output."}));
}

// The sound server goes away a second in. Back 2.5 s later, the engine has reached it on
// its own: the time it was away is silence and a warning. Gone for good: the track ends
// there, the recording is told at once, and the track still reaches the stop.
TEST_F(SystemAudioCaptureSessionTest, ServerOutageIsBridgedOrEndsTheTrack) {
    using Phase = host::AudioServerOutage::Phase;
    for (const bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "comes back" : "stays away");
        engines->setDefaultScript(host::FakeAudioEngineScript::running({48000, 1}));
        std::vector<CaptureEndReason> ends;
        auto c = configuration();
        c.endHandler = [&](CaptureEndReason reason) { ends.push_back(reason); };
        const std::size_t enginesBefore = engines->enginesMade();
        auto session = makeSession(c);
        session->start();
        feed(100);
        ASSERT_TRUE(engines->postServerOutage({Phase::began, {}, {}}));
        clock->advance(2500ms);
        if (comesBack) {
            ASSERT_TRUE(engines->postServerOutage({Phase::resumed, 2500ms, {}}));
            feed(100);
        } else {
            ASSERT_TRUE(engines->postServerOutage({Phase::lost, 10s, "Connection refused"}));
            EXPECT_FALSE(engines->deliver(std::vector<float>(480, 0.5f)));
        }
        const auto result = session->stop();

        // Bridged by the engine: no new engine was made.
        EXPECT_EQ(engines->enginesMade(), enginesBefore + 1);
        EXPECT_EQ(result.info.frameCount, comesBack ? 48000 + 120000 + 48000 : 48000 + 120000);
        const auto hole = AudioFloatReader(url).readWindow(48000, 120000).frames;
        EXPECT_EQ(*std::max_element(hole.begin(), hole.end()), 0.0f);
        if (comesBack) {
            EXPECT_NEAR(AudioFloatReader(url).readWindow(168000, 1).frames[0], 0.5f, 1e-3);
            EXPECT_EQ(result.warnings, std::vector<std::string>{"The sound server was away for 2.5s; the system "
                                                                "audio track holds silence for that time."});
            EXPECT_TRUE(ends.empty());
        } else {
            EXPECT_EQ(result.warnings, std::vector<std::string>{"Recording did not resume within 10s of losing the "
                                                                "sound server (Connection refused); system audio "
                                                                "recording ended early."});
            EXPECT_EQ(ends, std::vector<CaptureEndReason>{CaptureEndReason::soundServerLost});
        }
    }
}

TEST_F(SystemAudioCaptureSessionTest, LevelSamplesAreThrottledAndClamped) {
    auto session = makeSession(configuration(0, 0.08));
    session->start();
    ASSERT_TRUE(engines->deliver(std::vector<float>(8, 0.0f)));
    ASSERT_TRUE(levels.waitForCount(1));
    clock->advance(100ms);
    ASSERT_TRUE(engines->deliver(std::vector<float>(8, -2.0f)));
    ASSERT_TRUE(levels.waitForCount(2));
    clock->advance(50ms);
    ASSERT_TRUE(engines->deliver(std::vector<float>(8, 0.5f)));
    session->stop();

    const auto samples = levels.samples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].rms, 0.0f);
    EXPECT_EQ(samples[0].peak, 0.0f);
    EXPECT_EQ(samples[1].rms, 1.0f);
    EXPECT_EQ(samples[1].peak, 1.0f);
    EXPECT_NEAR(samples[1].capturedAt.timeIntervalSince(samples[0].capturedAt), 0.1, 1e-6);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
