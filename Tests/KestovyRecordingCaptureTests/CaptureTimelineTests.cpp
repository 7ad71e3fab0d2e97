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

TEST(CaptureTimelineTest, OnlyATrackStartingAfterTheOriginIsPadded) {
    const host::Clock::MonotonicTime origin{5s};
    struct Case {
        host::Clock::MonotonicTime firstFrame;
        double sampleRate;
        std::int64_t frames;
    };
    for (const Case& c : std::vector<Case>{{origin + 250ms, 48000, 12000},
                                           {origin + 250ms, 44100, 11025},
                                           {origin - 40ms, 48000, 0},
                                           {origin, 48000, 0},
                                           {origin + 1s, 0, 0}}) {
        CaptureTimeline timeline;
        EXPECT_EQ(timeline.leadingSilenceFrames(origin, 48000), 0);
        EXPECT_EQ(timeline.leadingSilenceFrames(c.firstFrame, c.sampleRate), c.frames) << c.sampleRate;
    }
}

}  // namespace
}  // namespace kestovy
