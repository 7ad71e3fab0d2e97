#include "MicrophoneCaptureTestSupport.hpp"

#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyRecordingCapture/CaptureTimeline.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

// The system audio starts first and the microphone about 0.1 s later: the microphone
// track must open with that much silence, so that frame n of both files is the same
// moment (cleaning searches the echo only after its reference).
TEST(CaptureTimelineTest, TheLaterTrackOpensWithTheSilenceItMissed) {
    test::TempDirectory folder;
    test::MicrophoneSessionHarness harness;
    const auto timeline = std::make_shared<CaptureTimeline>();
    auto speakerEngines =
        std::make_shared<host::FakeAudioCaptureEngineFactory>(host::FakeAudioEngineScript::running({48000, 2}));
    SystemAudioCaptureSessionConfiguration speakerConfiguration{
        "S1", folder / "speaker.caf", "speaker.caf", "Kestovy System Audio", 0, true, {}, 0, timeline};
    auto speaker = SystemAudioCaptureSession::factory({speakerEngines, harness.clock})(speakerConfiguration);
    auto micConfiguration = harness.configuration(folder / "mic.caf");
    micConfiguration.timeline = timeline;
    auto mic = AVAudioEngineMicrophoneCaptureSession::factory(harness.environment())(micConfiguration);

    speaker->start();
    harness.clock->advance(10ms);  // 480 frames heard, then handed over: the first frame is at 0
    ASSERT_TRUE(speakerEngines->deliver(std::vector<float>(960, 0.5f)));
    harness.clock->advance(93ms);
    mic->start();
    harness.feed(1, 4800);  // heard from 103 ms on

    EXPECT_EQ(speaker->stop().info.frameCount, 480);
    const MicrophoneCaptureSessionResult result = mic->stop();
    ASSERT_EQ(result.info.frameCount, 4944 + 4800);
    const std::vector<float> frames = AudioFloatReader(folder / "mic.caf").read().frames;
    EXPECT_EQ(frames[4943], 0.0f);
    EXPECT_NEAR(frames[4944], 0.25f, 1e-3);
}

// The origin is the earliest start: a later first frame opens with silence, an earlier
// one (captured before the recording began) is cut by that much.
TEST(CaptureTimelineTest, TracksArePlacedOnTheEarliestStart) {
    const host::Clock::MonotonicTime origin{5s};
    struct Case {
        host::Clock::MonotonicTime firstFrame;
        double sampleRate;
        std::int64_t frames;
    };
    for (const Case& c : std::vector<Case>{{origin + 250ms, 48000, 12000},
                                           {origin + 250ms, 44100, 11025},
                                           {origin - 40ms, 48000, -1920},
                                           {origin, 48000, 0},
                                           {origin + 1s, 0, 0}}) {
        CaptureTimeline timeline;
        timeline.noteStart(origin + 100ms);
        timeline.noteStart(origin);
        timeline.noteStart(origin + 50ms);
        EXPECT_EQ(timeline.trackOffsetFrames(c.firstFrame, c.sampleRate), c.frames) << c.sampleRate;
    }
    CaptureTimeline unstarted;
    EXPECT_EQ(unstarted.trackOffsetFrames(origin, 48000), 0);
    EXPECT_EQ(unstarted.trackOffsetFrames(origin + 10ms, 48000), 480);
}

// The sound server's capture times place the tracks, not the buffers' arrival: the
// speaker's first buffer arrives 90 ms after its audio was captured, the microphone's
// 10 ms after; without the stamps the microphone would sit 80 ms early.
TEST(CaptureTimelineTest, ServerCaptureTimesPlaceTheTracks) {
    test::TempDirectory folder;
    test::MicrophoneSessionHarness harness;
    const auto timeline = std::make_shared<CaptureTimeline>();
    auto speakerEngines =
        std::make_shared<host::FakeAudioCaptureEngineFactory>(host::FakeAudioEngineScript::running({48000, 1}));
    SystemAudioCaptureSessionConfiguration speakerConfiguration{
        "S1", folder / "speaker.caf", "speaker.caf", "Kestovy System Audio", 0, true, {}, 0, timeline};
    auto speaker = SystemAudioCaptureSession::factory({speakerEngines, harness.clock})(speakerConfiguration);
    auto micConfiguration = harness.configuration(folder / "mic.caf");
    micConfiguration.timeline = timeline;
    auto mic = AVAudioEngineMicrophoneCaptureSession::factory(harness.environment())(micConfiguration);

    const auto start = harness.clock->monotonicNow();
    speaker->start();
    harness.clock->advance(20ms);
    mic->start();
    harness.clock->advance(100ms);
    ASSERT_TRUE(speakerEngines->deliver(std::vector<float>(480, 0.5f), start + 10ms));
    ASSERT_TRUE(harness.engines->deliver(std::vector<float>(480, 0.25f), start + 110ms));
    ASSERT_TRUE(harness.levels.waitForCount(1));

    EXPECT_EQ(speaker->stop().info.frameCount, 480 + 480);
    EXPECT_EQ(mic->stop().info.frameCount, 5280 + 480);
    const std::vector<float> frames = AudioFloatReader(folder / "mic.caf").read().frames;
    EXPECT_EQ(frames[5279], 0.0f);
    EXPECT_NEAR(frames[5280], 0.25f, 1e-3);
}

// The microphone starts half a second after the system audio and its device changes ten
// seconds in, the new one needing two seconds: the hole is measured from the
// microphone's own start, so the new device's first frame lands where its time is.
TEST(CaptureTimelineTest, DeviceChangeGapIsCountedFromTheMicrophonesOwnStart) {
    test::TempDirectory folder;
    test::MicrophoneSessionHarness harness;
    const auto timeline = std::make_shared<CaptureTimeline>();
    auto speakerEngines =
        std::make_shared<host::FakeAudioCaptureEngineFactory>(host::FakeAudioEngineScript::running({48000, 1}));
    SystemAudioCaptureSessionConfiguration speakerConfiguration{
        "S1", folder / "speaker.caf", "speaker.caf", "Kestovy System Audio", 0, true, {}, 0, timeline};
    auto speaker = SystemAudioCaptureSession::factory({speakerEngines, harness.clock})(speakerConfiguration);
    auto micConfiguration = harness.configuration(folder / "mic.caf");
    micConfiguration.timeline = timeline;
    auto mic = AVAudioEngineMicrophoneCaptureSession::factory(harness.environment())(micConfiguration);

    speaker->start();
    harness.clock->advance(10ms);
    ASSERT_TRUE(speakerEngines->deliver(std::vector<float>(480, 0.5f)));
    harness.clock->advance(490ms);
    mic->start();
    harness.feed(1000, 480);  // 10 s
    ASSERT_TRUE(harness.engines->postConfigurationChange());
    ASSERT_TRUE(harness.engines->waitForStartAttempts(2));
    ASSERT_TRUE(harness.engines->waitForRunning(true));
    harness.clock->advance(2s);
    harness.feed(100, 480);  // 1 s from the new device

    const MicrophoneCaptureSessionResult result = mic->stop();
    speaker->stop();
    EXPECT_EQ(result.info.frameCount, 648000);
    const auto around = AudioFloatReader(folder / "mic.caf").readWindow(599999, 2).frames;
    EXPECT_EQ(around[0], 0.0f);
    EXPECT_NEAR(around[1], 0.25f, 1e-3);
}

// The recording ends where its first track was asked to stop: the microphone, stopped
// a second later (the speaker's stop took that long), keeps only what was captured
// before that instant, as does a stream that delivered after it (one whose start held
// the stop up after a device change).
TEST(CaptureTimelineTest, TracksEndAtTheFirstStop) {
    test::TempDirectory folder;
    test::MicrophoneSessionHarness harness;
    const auto timeline = std::make_shared<CaptureTimeline>();
    auto speakerEngines =
        std::make_shared<host::FakeAudioCaptureEngineFactory>(host::FakeAudioEngineScript::running({48000, 1}));
    SystemAudioCaptureSessionConfiguration speakerConfiguration{
        "S1", folder / "speaker.caf", "speaker.caf", "Kestovy System Audio", 0, true, {}, 0, timeline};
    auto speaker = SystemAudioCaptureSession::factory({speakerEngines, harness.clock})(speakerConfiguration);
    auto micConfiguration = harness.configuration(folder / "mic.caf");
    micConfiguration.timeline = timeline;
    auto mic = AVAudioEngineMicrophoneCaptureSession::factory(harness.environment())(micConfiguration);

    const auto start = harness.clock->monotonicNow();
    speaker->start();
    mic->start();
    ASSERT_TRUE(speakerEngines->deliver(std::vector<float>(4800, 0.5f), start));
    ASSERT_TRUE(harness.engines->deliver(std::vector<float>(4320, 0.25f), start));
    harness.clock->advance(100ms);
    EXPECT_EQ(speaker->stop().info.frameCount, 4800);

    harness.clock->advance(1s);
    ASSERT_TRUE(harness.engines->deliver(std::vector<float>(960, 0.25f), start + 90ms));  // half before the stop
    ASSERT_TRUE(harness.engines->deliver(std::vector<float>(480, 0.25f), start + 110ms));
    EXPECT_EQ(mic->stop().info.frameCount, 4800);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
