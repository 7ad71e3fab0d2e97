#include "KestovyUI/Model/PlaybackEngine.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Concurrency/ThreadExecutor.hpp"
#include "Host/Media/AudioEncoder.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestovy {
namespace {

constexpr double monitorRate = 48000;

// Runs pactl with `arguments`; its output, trailing newline dropped.
std::string pactl(const std::string& arguments) {
    std::string output;
    FILE* pipe = popen(("/usr/bin/pactl " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << "pactl " << arguments << ": " << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Records what the default output plays, as interleaved float stereo at 48 kHz, from
// the moment it is made until finish(). The output is a null sink of its own that never
// rewinds, made the default meanwhile: a sink that rewinds renders again what its
// monitor has already handed out, so on a busy machine the monitor shows a few
// milliseconds twice or not at all where the player lost nothing. The recording stream
// is connected before the constructor returns, so nothing played after it is missed.
class MonitorRecording {
public:
    explicit MonitorRecording(bool rewinds = false) {
        module_ = pactl(std::string("load-module module-null-sink sink_name=kestovy_heard rate=48000 channels=2") +
                        (rewinds ? "" : " norewinds=1"));
        pactl("set-default-sink kestovy_heard");
        engine_ = host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
        samples_.reserve(std::size_t{2} * 48000 * 30);
        engine_->installTap(480, [this](const host::AudioBufferView& buffer) {
            const std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), buffer.samples, buffer.samples + buffer.sampleCount());
        });
        try {
            started_ = engine_->inputFormat() == host::AudioStreamFormat{48000, 2};
            engine_->start();
        } catch (const host::AudioDeviceError& error) {
            ADD_FAILURE() << error.what();
            started_ = false;
        }
    }
    ~MonitorRecording() { finish(); }

    // Interleaved stereo of everything heard.
    std::vector<float> finish() {
        if (engine_) {
            engine_->stop();
            engine_.reset();
        }
        if (!module_.empty()) {
            pactl("set-default-sink kestovy_null");
            pactl("unload-module " + module_);
            module_.clear();
        }
        const std::lock_guard lock(mutex_);
        return samples_;
    }
    bool started() const { return started_; }

private:
    std::string module_;
    std::unique_ptr<host::AudioCaptureEngine> engine_;
    std::mutex mutex_;
    std::vector<float> samples_;
    bool started_ = false;
};

// A 1 kHz tone of amplitude 0.2 from 1.000 s for 0.2 s, silence around it.
float burst(double rate, std::int64_t frame) {
    const double t = static_cast<double>(frame) / rate;
    if (t < 1.0 || t >= 1.2) return 0.0f;
    return static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 1000 * (t - 1.0)));
}

class PlaybackEngineIntegrationTest : public ::testing::Test {
protected:
    // Plays the files to their end through the sound server; returns what its monitor heard.
    std::vector<float> playThroughServer(const std::vector<std::filesystem::path>& files) {
        MonitorRecording recording;
        EXPECT_TRUE(recording.started());
        bool ended = false;
        std::string failure;
        PlaybackEngine::Events events;
        events.ended = [&](std::uint64_t) { ended = true; };
        events.failed = [&](const std::string& reason) { failure = reason; };
        {
            PlaybackEngine engine(executor, host::makePulseAudioPlaybackSink("KestovyTests"), files, events);
            EXPECT_EQ(engine.sampleRate(), monitorRate);
            engine.startFrom(0);
            engine.setPaused(false);
            EXPECT_TRUE(executor.runUntil([&] { return ended || !failure.empty(); }, std::chrono::seconds(20)));
            EXPECT_EQ(failure, "");
        }
        return recording.finish();
    }

    test::TempDirectory directory;
    host::ManualExecutor executor;
};

TEST_F(PlaybackEngineIntegrationTest, AlacMicrophoneAndCafSpeakerBurstsArriveTogetherAsTheirSum) {
    const auto speaker = directory / "speaker.caf";
    test::writeFloatCaf(speaker, 48000, 2, 96000, [](std::int64_t frame, int) { return burst(48000, frame); });
    const auto mic = directory / "mic.m4a";
    {
        host::AudioEncoderSettings settings;
        settings.sampleRate = 48000;
        settings.channelCount = 1;
        auto encoder = host::makeM4AEncoder(mic, settings);
        std::vector<float> samples(96000);
        for (std::int64_t frame = 0; frame < 96000; ++frame) samples[static_cast<std::size_t>(frame)] = burst(48000, frame);
        encoder->writeInterleaved(samples.data(), 96000);
        encoder->finish();
    }
    const std::vector<float> heard = playThroughServer({speaker, mic});
    ASSERT_GT(heard.size(), 2u * 48000);

    // In 1 ms blocks (one cycle of the tone): blocks where either track sounds, and
    // blocks where both do. Tracks 1 ms apart or more would leave a block with one alone.
    int sounding = 0;
    int summed = 0;
    for (std::size_t block = 0; block + 48 <= heard.size() / 2; block += 48) {
        float peakLeft = 0;
        float peakRight = 0;
        for (std::size_t frame = block; frame < block + 48; ++frame) {
            peakLeft = std::max(peakLeft, std::abs(heard[frame * 2]));
            peakRight = std::max(peakRight, std::abs(heard[frame * 2 + 1]));
        }
        if (peakLeft > 0.05f) ++sounding;
        if (peakLeft > 0.37f && peakLeft < 0.43f && std::abs(peakRight - peakLeft) < 0.01f) ++summed;
    }
    EXPECT_GE(summed, 195) << "one burst of 200 ms at twice the level";
    EXPECT_LE(sounding - summed, 2) << "one block at each edge at most";
    EXPECT_LE(sounding, 202);
}

TEST_F(PlaybackEngineIntegrationTest, SlowerMonoTrackKeepsItsPitchInBothChannels) {
    const auto speaker = directory / "speaker.wav";
    test::writeFloatWave(speaker, 48000, 2, 72000, [](std::int64_t, int) { return 0.0f; });
    const auto mic = directory / "mic.wav";
    test::writeFloatWave(mic, 44100, 1, 66150, [](std::int64_t frame, int) {
        return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(frame) / 44100));
    });
    const std::vector<float> heard = playThroughServer({speaker, mic});
    const std::size_t frames = heard.size() / 2;
    std::size_t first = 0;
    while (first < frames && std::abs(heard[first * 2]) < 0.1f) ++first;
    ASSERT_LT(first + 48000 + 4800, frames);
    // One second from 0.1 s into the tone: 2,000 crossings at 1 kHz, on both sides.
    for (int channel = 0; channel < 2; ++channel) {
        int crossings = 0;
        for (std::size_t frame = first + 4800; frame < first + 4800 + 48000; ++frame) {
            const float a = heard[frame * 2 + static_cast<std::size_t>(channel)];
            const float b = heard[(frame + 1) * 2 + static_cast<std::size_t>(channel)];
            if ((a < 0) != (b < 0)) ++crossings;
        }
        EXPECT_NEAR(crossings, 2000, 4) << "channel " << channel;
    }
}

TEST(PulseAudioPlaybackSinkTest, PlaysDrainsAndFlushesOnTheServer) {
    auto sink = host::makePulseAudioPlaybackSink("KestovyTests");
    std::atomic<std::uint64_t> rendered{0};
    sink->start(
        48000,
        [&](float* out, std::size_t frames) {
            std::fill(out, out + frames * 2, 0.1f);
            rendered += frames;
        },
        [](const std::string&) {});
    EXPECT_EQ(sink->sampleRate(), 48000);
    sink->setCorked(false);
    sink->drain();  // returns once what was written has been heard
    const std::int64_t played = sink->playedFrames();
    EXPECT_GT(played, 0);
    EXPECT_LE(static_cast<std::uint64_t>(played), rendered.load() + 480);
    bool dropped = false;
    sink->flush([&] { dropped = true; });
    EXPECT_TRUE(dropped);
    sink->drain();
    EXPECT_GE(sink->playedFrames(), played);
    sink->stop();
    sink->stop();
}

TEST(PulseAudioPlaybackSinkTest, NoServerFailsTheStart) {
    const test::ScopedEnvironment environment{{"PULSE_SERVER", std::string("unix:/nonexistent/kestovy-no-server")}};
    auto sink = host::makePulseAudioPlaybackSink("KestovyTests");
    EXPECT_THROW(sink->start(48000, [](float*, std::size_t) {}, [](const std::string&) {}), host::AudioDeviceError);
}

// The player on a real executor: paused 0.9 s into a staircase (one step per 10 ms after
// 0.3 s of silence) for 0.3 s, then resumed. Corking keeps what the server holds, so
// every step is heard whole and once, in order. (The null sink's monitor records
// nothing while no stream plays, so the pause itself leaves no trace there.)
TEST(RecordingAudioPlayerIntegrationTest, PauseThenResumeLosesNoSteps) {
    test::TempDirectory directory;
    const auto staircase = directory / "staircase.wav";
    constexpr std::int64_t leadIn = 14400;
    test::writeFloatWave(staircase, 48000, 1, leadIn + 96000, [](std::int64_t frame, int) {
        return frame < leadIn ? 0.0f : 0.05f + 0.002f * static_cast<float>((frame - leadIn) / 480);
    });
    MonitorRecording recording;
    ASSERT_TRUE(recording.started());

    host::ThreadExecutor executor("player");
    std::promise<void> finished;
    std::shared_ptr<RecordingAudioPlayer> player;
    ModelChangeNotifier::Subscription subscription;
    Recording session;
    session.sessionID = "S";
    executor.post([&] {
        player = RecordingAudioPlayer::make(executor, [] { return host::makePulseAudioPlaybackSink("KestovyTests"); });
        player->toggle(staircase, session, RecordingArtifactChannel::mic);
        EXPECT_EQ(player->errorMessage(), std::nullopt);
        executor.postAfter(std::chrono::milliseconds(900), [&] { player->togglePause(); });
        executor.postAfter(std::chrono::milliseconds(1200), [&] {
            EXPECT_TRUE(player->isPlaybackPaused());
            subscription = player->changed().subscribe([&] {
                if (!player->playingKey()) finished.set_value();
            });
            player->togglePause();
        });
    });
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::promise<void> released;
    executor.post([&] {
        EXPECT_EQ(player->errorMessage(), std::nullopt);
        subscription.reset();
        player.reset();
        released.set_value();
    });
    released.get_future().wait();
    executor.shutdown();
    const std::vector<float> heard = recording.finish();

    // Runs of one step: (step, frames).
    std::vector<std::pair<int, std::size_t>> runs;
    for (std::size_t frame = 0; frame < heard.size() / 2; ++frame) {
        const float value = heard[frame * 2];
        if (value < 0.04f) continue;
        const int step = static_cast<int>(std::lround((value - 0.05f) / 0.002f));
        if (runs.empty() || runs.back().first != step) runs.emplace_back(step, 0);
        ++runs.back().second;
    }
    ASSERT_GT(runs.size(), 150u);
    EXPECT_EQ(runs.front().first, 0);
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first, runs[i - 1].first + 1) << "heard in order, nothing skipped";
        if (i + 1 < runs.size()) {
            EXPECT_EQ(runs[i].second, 480u) << "step " << runs[i].first << " whole and once";
        }
    }
}

}  // namespace
}  // namespace kestovy

namespace kestovy {
namespace {

// Twenty seeks while a mix plays, with four busy loops beside the player. Each seek's
// audio starts where it was asked, the two tracks together, and the shown position
// follows what is heard: never ahead of it, never frozen while it plays.
TEST(RecordingAudioPlayerIntegrationTest, SeeksWhilePlayingLandUnderLoad) {
    test::TempDirectory directory;
    // A staircase naming its time: one step per 10 ms (on the mix's left side twice, since
    // the microphone sounds on both sides).
    const auto stair = [](std::int64_t frame) { return 0.02f + 0.00007f * static_cast<float>(frame / 480); };
    const auto speaker = directory / "speaker.caf";
    const auto mic = directory / "mic.caf";
    test::writeFloatCaf(speaker, 48000, 2, 48000 * 60, [&](std::int64_t frame, int channel) {
        return channel ? 0.0f : stair(frame);
    });
    test::writeFloatCaf(mic, 48000, 1, 48000 * 60, [&](std::int64_t frame, int) { return stair(frame); });
    MonitorRecording recording;
    ASSERT_TRUE(recording.started());
    std::atomic<bool> busy{true};
    std::vector<std::thread> loops;
    for (int i = 0; i < 4; ++i) {
        loops.emplace_back([&] {
            volatile std::uint64_t count = 0;
            while (busy.load(std::memory_order_relaxed)) count = count + 1;
        });
    }

    const std::vector<double> fractions{0.75, 0.3, 0.76, 0.9, 0.1, 0.5, 0.74, 0.2, 0.95, 0.6,
                                        0.75, 0.05, 0.8, 0.4, 0.77, 0.15, 0.85, 0.35, 0.75, 0.55};
    struct Shown {
        std::size_t seek;  // seeks made before it
        double sinceSeek;  // seconds since that seek returned
        double position;
        bool playing;
    };
    std::vector<Shown> shown;
    std::size_t seeks = 0;
    std::chrono::steady_clock::time_point seekDone;
    host::ThreadExecutor executor("player");
    std::shared_ptr<RecordingAudioPlayer> player;
    ModelChangeNotifier::Subscription subscription;
    Recording session;
    session.sessionID = "S";
    std::promise<void> finished;
    executor.post([&] {
        player = RecordingAudioPlayer::make(executor, [] { return host::makePulseAudioPlaybackSink("KestovyTests"); });
        subscription = player->changed().subscribe([&] {
            if (seeks == 0) return;
            shown.push_back({seeks, std::chrono::duration<double>(std::chrono::steady_clock::now() - seekDone).count(),
                             player->currentTime(), player->playingKey() && !player->isPlaybackPaused()});
        });
        player->toggleMix(speaker, mic, session, RecordingArtifactChannel::playbackMix);
        for (std::size_t i = 0; i < fractions.size(); ++i) {
            executor.postAfter(std::chrono::milliseconds(700 * (i + 1)), [&, i] {
                player->seek(fractions[i]);
                seekDone = std::chrono::steady_clock::now();
                seeks = i + 1;
            });
        }
        executor.postAfter(std::chrono::milliseconds(700 * (fractions.size() + 1)), [&] {
            EXPECT_EQ(player->errorMessage(), std::nullopt);
            subscription.reset();
            player.reset();
            finished.set_value();
        });
    });
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    executor.shutdown();
    busy = false;
    for (auto& loop : loops) loop.join();
    const std::vector<float> heard = recording.finish();

    // Where the heard staircase jumps, and whether the tracks sound together.
    std::vector<double> landed;
    long previous = -100;
    std::size_t apart = 0;
    for (std::size_t frame = 0; frame < heard.size() / 2; ++frame) {
        const float left = heard[frame * 2];
        const float right = heard[frame * 2 + 1];
        if (right < 0.015f) continue;
        if (std::abs(left - 2 * right) > 1e-3f) ++apart;
        const long step = std::lround((right - 0.02f) / 0.00007f);
        if (step != previous && step != previous + 1 && previous >= 0) landed.push_back(static_cast<double>(step) / 100);
        previous = step;
    }
    EXPECT_EQ(apart, 0u) << "the tracks sound together";
    ASSERT_EQ(landed.size(), fractions.size());
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        EXPECT_NEAR(landed[i], fractions[i] * 60, 0.05) << "seek " << i;
    }

    for (std::size_t i = 1; i <= fractions.size(); ++i) {
        SCOPED_TRACE(i);
        const double target = fractions[i - 1] * 60;
        double lastPosition = target;
        double lastSince = 0;
        for (const Shown& s : shown) {
            if (s.seek != i) continue;
            EXPECT_TRUE(s.playing);
            EXPECT_GE(s.position, target);
            EXPECT_LE(s.position, target + s.sinceSeek + 0.05) << "never ahead of what can have been heard";
            lastPosition = s.position;
            lastSince = s.sinceSeek;
        }
        EXPECT_GT(lastSince, 0.4);
        EXPECT_GT(lastPosition - target, lastSince - 0.3) << "not frozen while it plays";
    }
}

}  // namespace
}  // namespace kestovy
