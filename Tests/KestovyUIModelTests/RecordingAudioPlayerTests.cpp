#include "KestovyUI/Model/RecordingAudioPlayer.hpp"

#include "Host/AudioDevice/FakeAudioPlaybackSink.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "KestovyUI/Model/PlaybackEngine.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;
using host::FakeAudioPlaybackSink;

Recording recordingNamed(const std::string& sessionID) {
    Recording recording;
    recording.sessionID = sessionID;
    return recording;
}

// A ramp that names its frame: frame f of channel c reads (f mod 1000) / 1000 + c / 4.
float ramp(std::int64_t frame, int channel) {
    return static_cast<float>(frame % 1000) / 1000.0f + static_cast<float>(channel) / 4.0f;
}

class RecordingAudioPlayerTest : public ::testing::Test {
protected:
    std::filesystem::path wave(const std::string& name, std::uint32_t rate, std::uint16_t channels, double seconds,
                               const std::function<float(std::int64_t, int)>& sample = ramp) {
        const auto path = directory / name;
        test::writeFloatWave(path, rate, channels, static_cast<std::int64_t>(std::llround(seconds * rate)), sample);
        return path;
    }

    // Plays `duration` in 80 ms steps: the sink pulls each step's frames, then the
    // executor's clock moves by the same step.
    void play(std::chrono::milliseconds duration) {
        for (auto done = 0ms; done < duration; done += 80ms) {
            const auto step = std::min(80ms, duration - done);
            FakeAudioPlaybackSink::play(*sink, static_cast<std::size_t>(sink->startedRate * step.count() / 1000));
            executor.advance(step);
        }
    }

    void waitForBuffers(std::uint64_t voices) {
        ASSERT_TRUE(executor.runUntil([&] { return player->bufferedVoiceCount() >= voices; }));
    }

    // Loaded exactly while an engine runs; idle resets everything; the sink plays exactly
    // while the player shows playing.
    void expectConsistent() {
        const bool loaded = player->playingKey().has_value();
        EXPECT_EQ(loaded, player->engine() != nullptr);
        std::lock_guard lock(sink->mutex);
        if (!loaded) {
            EXPECT_FALSE(player->isPlaybackPaused());
            EXPECT_EQ(player->progress(), 0);
            EXPECT_EQ(player->currentTime(), 0);
            EXPECT_EQ(player->duration(), 0);
            EXPECT_FALSE(sink->started);
            return;
        }
        EXPECT_TRUE(sink->started);
        EXPECT_EQ(sink->corked, player->isPlaybackPaused());
        EXPECT_GE(player->progress(), 0);
        EXPECT_LE(player->progress(), 1);
    }

    // Interleaved frame `frame` of what the sink heard, channel 0 or 1.
    float heard(std::size_t frame, int channel) {
        std::lock_guard lock(sink->mutex);
        return sink->heard.at(frame * 2 + static_cast<std::size_t>(channel));
    }

    test::TempDirectory directory;
    host::ManualExecutor executor;
    std::shared_ptr<FakeAudioPlaybackSink::Shared> sink = std::make_shared<FakeAudioPlaybackSink::Shared>();
    std::shared_ptr<RecordingAudioPlayer> player =
        RecordingAudioPlayer::make(executor, [this] { return std::make_unique<FakeAudioPlaybackSink>(sink); });
    Recording recording = recordingNamed("S");
};

TEST(RecordingAudioPlayerTextsTest, FormatTimeAndKeys) {
    const std::pair<double, const char*> cases[] = {
        {0, "0:00"},      {59.99, "0:59"},  {60, "1:00"},    {75.9, "1:15"},
        {3599, "59:59"},  {3600, "60:00"},  {7384.5, "123:04"}, {-5, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"}, {std::numeric_limits<double>::infinity(), "0:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(RecordingAudioPlayer::formatTime(seconds), text) << seconds;
    const Recording recording = recordingNamed("S");
    EXPECT_EQ(RecordingAudioPlayer::playbackKey(recording, RecordingArtifactChannel::micClean), "S:mic-clean");
    EXPECT_EQ(RecordingAudioPlayer::playbackKey(recording, RecordingArtifactChannel::playbackMix), "S:playback-mix");
    EXPECT_EQ(RecordingAudioPlayer::playbackKey(recording, RecordingArtifactChannel::transcriptSpeakers),
              "S:transcript-speakers");
}

TEST_F(RecordingAudioPlayerTest, TimeTextOnlyForTheLoadedRecordingWithALength) {
    EXPECT_EQ(player->playbackTimeText(recording), std::nullopt);
    player->toggle(wave("long.wav", 1000, 1, 750), recording, RecordingArtifactChannel::mic);
    player->seek(65.0 / 750.0);
    EXPECT_EQ(player->playbackTimeText(recording), "1:05 / 12:30");
    EXPECT_EQ(player->playbackProgress(recording), player->progress());
    const Recording other = recordingNamed("S2");
    EXPECT_EQ(player->playbackTimeText(other), std::nullopt);
    EXPECT_EQ(player->playbackProgress(other), std::nullopt);
    EXPECT_FALSE(player->hasLoadedAudio(recordingNamed("")));
    EXPECT_TRUE(player->isCurrent(recording, RecordingArtifactChannel::mic));
    EXPECT_FALSE(player->isCurrent(recording, RecordingArtifactChannel::speaker));
}

TEST_F(RecordingAudioPlayerTest, MixLengthIsTheLongerTrackAndASeekPastTheShorterLeavesItSilent) {
    player->toggleMix(wave("speaker.wav", 1000, 2, 60), wave("mic.wav", 1000, 1, 45), recording,
                      RecordingArtifactChannel::playbackMix);
    ASSERT_EQ(player->playingKey(), "S:playback-mix");
    EXPECT_DOUBLE_EQ(player->duration(), 60);
    player->seek(0.9);
    EXPECT_DOUBLE_EQ(player->currentTime(), 54);
    EXPECT_DOUBLE_EQ(player->progress(), 0.9);
    ASSERT_NE(player->engine(), nullptr);
    EXPECT_EQ(player->engine()->voiceStartFrame(0), 54'000);
    EXPECT_EQ(player->engine()->voiceStartFrame(1), std::nullopt);
    waitForBuffers(2);
    const std::size_t before = sink->heard.size() / 2;
    play(80ms);
    // Only the speaker plays: frame 54,000 of its ramp on both sides.
    EXPECT_NEAR(heard(before + 10, 0), ramp(54'010, 0), 1e-4);
    EXPECT_NEAR(heard(before + 10, 1), ramp(54'010, 1), 1e-4);
}

TEST_F(RecordingAudioPlayerTest, MixSumsTracksOfDifferentRatesAndChannelCounts) {
    const auto speaker = wave("speaker.wav", 8000, 2, 2, [](std::int64_t, int channel) { return channel ? 0.2f : 0.1f; });
    const auto mic = wave("mic.wav", 4000, 1, 2, [](std::int64_t, int) { return 0.3f; });
    player->toggleMix(speaker, mic, recording, RecordingArtifactChannel::playbackMix);
    EXPECT_EQ(sink->startedRate, 8000);
    EXPECT_DOUBLE_EQ(player->duration(), 2);
    waitForBuffers(2);
    play(240ms);
    for (std::size_t frame : {400u, 1000u, 1900u}) {
        EXPECT_NEAR(heard(frame, 0), 0.4f, 1e-3) << frame;
        EXPECT_NEAR(heard(frame, 1), 0.5f, 1e-3) << frame;
    }
}

TEST_F(RecordingAudioPlayerTest, MixEndsWithinOneRefreshOfItsEndUnlessPaused) {
    player->toggleMix(wave("speaker.wav", 1000, 1, 60), wave("mic.wav", 1000, 1, 45), recording,
                      RecordingArtifactChannel::playbackMix);
    player->togglePause();
    player->seek(59.6 / 60);  // before the last moment, where 再開 would start it again
    play(2000ms);
    EXPECT_EQ(player->playingKey(), "S:playback-mix") << "a paused mix never ends by itself";
    EXPECT_DOUBLE_EQ(player->currentTime(), 59.6);

    player->togglePause();
    double lastSeen = 0;
    for (int tick = 0; tick < 10 && player->playingKey(); ++tick) {
        lastSeen = player->currentTime();
        play(80ms);
    }
    EXPECT_EQ(player->playingKey(), std::nullopt);
    EXPECT_LT(lastSeen, 59.95);
    EXPECT_GE(lastSeen, 59.95 - 0.08 - 1e-9);
    EXPECT_EQ(player->errorMessage(), std::nullopt);
}

// Each step that can end playback, taken 10 to 45 ms before the end of a mix (inside the
// last 50 ms, which the next refresh ends) before any refresh has seen it. Pausing there
// used to end the mix and then pause the engine it had just released.
TEST_F(RecordingAudioPlayerTest, AnyStepInTheLastMomentOfAMixLeavesTheSinkAndStateAgreeing) {
    enum class Step { pause, seekHere, seekBack, refresh, restart, deviceLost };
    struct Case {
        Step step;
        const char* name;
        bool endsIdle;  // what the Part says: the end is noticed, or the step moves away from it
    };
    const Case cases[] = {
        {Step::pause, "pause", true},     {Step::seekHere, "seek here", true}, {Step::seekBack, "seek back", false},
        {Step::refresh, "refresh", true}, {Step::restart, "restart", false},  {Step::deviceLost, "device lost", true},
    };
    const auto speaker = wave("speaker.wav", 1000, 2, 2);
    const auto mic = wave("mic.wav", 1000, 1, 1.5);
    for (const int offset : {10, 30, 45}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(offset) + " ms before the end");
            player->toggleMix(speaker, mic, recording, RecordingArtifactChannel::playbackMix);
            ASSERT_EQ(player->playingKey(), "S:playback-mix");
            // 100 ms before the instant, then played up to it with no refresh in between.
            player->seek((2.0 - offset / 1000.0 - 0.1) / 2.0);
            FakeAudioPlaybackSink::play(*sink, 100);
            switch (c.step) {
                case Step::pause: player->togglePause(); break;
                case Step::seekHere: player->seek((2.0 - offset / 1000.0) / 2.0); break;
                case Step::seekBack: player->seek(0.5); break;
                case Step::refresh: executor.advance(80ms); break;
                case Step::restart: player->restart(); break;
                case Step::deviceLost:
                    FakeAudioPlaybackSink::loseDevice(*sink, "Connection terminated");
                    player->togglePause();
                    break;
            }
            expectConsistent();
            play(160ms);
            expectConsistent();
            EXPECT_EQ(!player->playingKey().has_value(), c.endsIdle);
            if (c.step == Step::seekBack) {
                EXPECT_NEAR(player->currentTime(), 1.16, 1e-9);
            }
            // Whatever follows finds a consistent player.
            player->togglePause();
            player->seek(0.25);
            executor.runUntilIdle();
            expectConsistent();
            player->stop();
            expectConsistent();
            player->setErrorMessage(std::nullopt);
        }
    }
}

// A single file whose sink has played out its last frame, before the end notice arrives.
TEST_F(RecordingAudioPlayerTest, AnyStepAfterAFilePlayedOutEndsItOnce) {
    enum class Step { pause, seek, refresh, restart };
    const auto file = wave("short.wav", 8000, 1, 0.2);
    for (const Step step : {Step::pause, Step::seek, Step::refresh, Step::restart}) {
        SCOPED_TRACE(static_cast<int>(step));
        player->toggle(file, recording, RecordingArtifactChannel::mic);
        waitForBuffers(1);
        FakeAudioPlaybackSink::play(*sink, 1600);
        ASSERT_TRUE(player->engine()->hasEnded());
        switch (step) {
            case Step::pause: player->togglePause(); break;
            case Step::seek: player->seek(0.5); break;
            case Step::refresh: executor.advance(80ms); break;
            case Step::restart: player->restart(); break;
        }
        expectConsistent();
        if (step == Step::pause) {
            EXPECT_EQ(player->playingKey(), std::nullopt) << "the end came first";
        }
        executor.runUntilIdle();
        expectConsistent();
        if (step == Step::seek || step == Step::restart) {
            EXPECT_EQ(player->playingKey(), "S:mic") << "the stale end notice leaves the new start playing";
        }
        player->stop();
    }
}

// The sound server's clock is an estimate that has stepped back by more than a second
// and may leap ahead; a seek still lands, the position follows what was played, and the
// mix does not end early.
TEST_F(RecordingAudioPlayerTest, SeeksLandWhateverTheSinkClockDoes) {
    player->toggleMix(wave("speaker.wav", 1000, 2, 20), wave("mic.wav", 1000, 1, 20), recording,
                      RecordingArtifactChannel::playbackMix);
    play(400ms);
    struct Case {
        double fraction;
        std::int64_t skew;  // frames the clock moves by itself after 80 ms of play
    };
    for (const Case& c : {Case{0.75, 10'000}, Case{0.75, -14'000}, Case{0.3, -400}, Case{0.76, 6'000},
                          Case{0.9, -1'000'000}, Case{0.5, 0}}) {
        SCOPED_TRACE(c.fraction);
        player->seek(c.fraction);
        const double target = c.fraction * 20;
        EXPECT_DOUBLE_EQ(player->currentTime(), target);
        ASSERT_EQ(player->engine()->voiceStartFrame(0), static_cast<std::int64_t>(target * 1000));
        play(80ms);
        {
            std::lock_guard lock(sink->mutex);
            sink->clockSkew += c.skew;
        }
        for (int step = 2; step <= 4; ++step) {
            play(80ms);
            ASSERT_EQ(player->playingKey(), "S:playback-mix");
            EXPECT_NEAR(player->currentTime(), target + 0.08 * step, 0.05) << step;
            expectConsistent();
        }
        player->togglePause();
        EXPECT_NEAR(player->currentTime(), target + 0.32, 0.05);
        expectConsistent();
        player->togglePause();
    }
}

TEST_F(RecordingAudioPlayerTest, PauseSeekResumeAndRestartKeepThePosition) {
    player->toggleMix(wave("speaker.wav", 1000, 1, 60), wave("mic.wav", 1000, 1, 45), recording,
                      RecordingArtifactChannel::playbackMix);
    play(400ms);
    EXPECT_NEAR(player->currentTime(), 0.4, 1e-9);
    // The loaded key pauses and resumes.
    player->toggleMix({}, {}, recording, RecordingArtifactChannel::playbackMix);
    EXPECT_TRUE(player->isPlaybackPaused());
    EXPECT_TRUE(sink->corked);
    play(400ms);
    EXPECT_NEAR(player->currentTime(), 0.4, 1e-9);

    player->seek(0.5);
    EXPECT_TRUE(player->isPlaybackPaused());
    EXPECT_DOUBLE_EQ(player->currentTime(), 30);
    EXPECT_EQ(player->engine()->voiceStartFrame(1), 30'000);
    player->toggleMix({}, {}, recording, RecordingArtifactChannel::playbackMix);
    EXPECT_FALSE(player->isPlaybackPaused());
    play(160ms);
    EXPECT_NEAR(player->currentTime(), 30.16, 1e-9);

    player->togglePause();
    player->restart();
    EXPECT_FALSE(player->isPlaybackPaused());
    EXPECT_EQ(player->currentTime(), 0);
    EXPECT_EQ(player->engine()->voiceStartFrame(0), 0);
    play(80ms);
    EXPECT_NEAR(player->currentTime(), 0.08, 1e-9);
}

TEST_F(RecordingAudioPlayerTest, AnotherKeyReplacesTheMix) {
    const auto mic = wave("mic.wav", 1000, 1, 45);
    player->toggleMix(wave("speaker.wav", 1000, 1, 60), mic, recording, RecordingArtifactChannel::playbackMix);
    play(160ms);
    player->toggle(mic, recording, RecordingArtifactChannel::mic);
    EXPECT_EQ(player->playingKey(), "S:mic");
    EXPECT_DOUBLE_EQ(player->duration(), 45);
    EXPECT_EQ(player->currentTime(), 0);
    ASSERT_EQ(player->engine()->voiceCount(), 1u);
    player->toggle(mic, recording, RecordingArtifactChannel::mic);
    EXPECT_TRUE(player->isPlaybackPaused());
}

TEST_F(RecordingAudioPlayerTest, SingleFilePlaysFromItsFramesAndStopsAtItsEnd) {
    player->toggle(wave("short.wav", 8000, 1, 0.2), recording, RecordingArtifactChannel::mic);
    waitForBuffers(1);
    play(80ms);
    EXPECT_NEAR(heard(123, 0), ramp(123, 0), 1e-4);
    EXPECT_NEAR(heard(123, 1), ramp(123, 0), 1e-4) << "mono plays on both sides";
    player->seek(0.5);
    waitForBuffers(1);
    const std::size_t before = sink->heard.size() / 2;
    play(80ms);
    EXPECT_NEAR(heard(before + 5, 0), ramp(805, 0), 1e-4);
    play(240ms);
    ASSERT_TRUE(executor.runUntil([&] { return !player->playingKey(); }));
    EXPECT_EQ(player->errorMessage(), std::nullopt);
}

// A click in the last pixels of the waveform while paused: the sound server fills the
// corked stream's buffer with what is left, so the file's end is reached unheard. The
// player stays paused there; 再開 within the last fraction of a second plays the file
// from the start (what is left would end unheard); further from the end it plays the
// rest and then ends.
TEST_F(RecordingAudioPlayerTest, APausedSeekIntoTheLastMomentStaysPausedThere) {
    const auto file = wave("one.wav", 8000, 1, 1);
    struct Case {
        double fraction;
        const char* text;
        bool fromStart;
    };
    for (const Case c : {Case{1.0, "0:01 / 0:01", true}, Case{0.995, "0:00 / 0:01", true},
                         Case{0.97, "0:00 / 0:01", true}, Case{0.8, "0:00 / 0:01", true},
                         Case{0.5, "0:00 / 0:01", false}}) {
        SCOPED_TRACE(c.fraction);
        player->toggle(file, recording, RecordingArtifactChannel::mic);
        waitForBuffers(1);
        play(80ms);
        player->togglePause();
        player->seek(c.fraction);
        FakeAudioPlaybackSink::fill(*sink, 800);  // the server's 100 ms buffer
        if (c.fraction > 0.9) {
            ASSERT_TRUE(executor.runUntil([&] { return player->endNoticeCount() > 0; }));
        }
        executor.advance(400ms);
        EXPECT_EQ(player->playingKey(), "S:mic");
        EXPECT_TRUE(player->isPlaybackPaused());
        EXPECT_DOUBLE_EQ(player->currentTime(), c.fraction * 1.0);
        EXPECT_DOUBLE_EQ(player->progress(), c.fraction);
        EXPECT_EQ(player->playbackTimeText(recording), c.text);
        expectConsistent();

        player->togglePause();
        const std::size_t before = sink->heard.size() / 2;
        play(160ms);
        if (c.fromStart) {
            EXPECT_EQ(player->playingKey(), "S:mic");
            EXPECT_FALSE(player->isPlaybackPaused());
            EXPECT_NEAR(player->currentTime(), 0.16, 1e-9);
            EXPECT_NEAR(heard(before + 5, 0), ramp(5, 0), 1e-4) << "the start is heard";
            player->stop();
        } else {
            EXPECT_EQ(player->playingKey(), "S:mic");
            EXPECT_NEAR(player->currentTime(), c.fraction + 0.16, 1e-9) << "the rest plays";
            // The decoder has a thread of its own: on a loaded machine the rest reaches the
            // sink over more periods than it lasts, so the server goes on asking for it.
            for (int period = 0; period < 200 && player->playingKey(); ++period) {
                play(80ms);
                executor.runUntil([&] { return !player->playingKey(); }, 50ms);
            }
            EXPECT_FALSE(player->playingKey()) << "and ends";
        }
        EXPECT_EQ(player->errorMessage(), std::nullopt);
        expectConsistent();
    }
}

// The mix, paused at its end or within the last fraction of a second, plays again from
// the start; paused further from the end, it plays out and ends.
TEST_F(RecordingAudioPlayerTest, ResumingAMixPausedAtItsEndPlaysItFromTheStart) {
    const auto speaker = wave("speaker.wav", 1000, 2, 2);
    const auto mic = wave("mic.wav", 1000, 1, 2);
    for (const double at : {2.0, 1.96, 1.9, 1.75, 1.4}) {
        SCOPED_TRACE(at);
        player->toggleMix(speaker, mic, recording, RecordingArtifactChannel::playbackMix);
        player->togglePause();
        player->seek(at / 2.0);
        player->togglePause();
        play(640ms);
        if (at > 1.7) {
            EXPECT_EQ(player->playingKey(), "S:playback-mix");
            EXPECT_NEAR(player->currentTime(), 0.64, 1e-9);
            std::lock_guard lock(sink->mutex);
            ASSERT_GE(sink->heard.size(), 2u * 240);
            EXPECT_NEAR(sink->heard[2 * 1], ramp(1, 0) + ramp(1, 0), 1e-4) << "the start is heard";
        } else {
            EXPECT_EQ(player->playingKey(), std::nullopt);
        }
        expectConsistent();
        player->stop();
        std::lock_guard lock(sink->mutex);
        sink->heard.clear();
    }
}

TEST_F(RecordingAudioPlayerTest, PauseAndResumeLoseAndRepeatNothing) {
    player->toggle(wave("ramp.wav", 8000, 1, 1), recording, RecordingArtifactChannel::mic);
    waitForBuffers(1);  // the whole ring: more than the three steps below pull
    play(80ms);
    player->togglePause();
    play(80ms);
    player->togglePause();
    play(80ms);
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->heard.size(), 2u * 1280);
    for (std::size_t frame = 0; frame < 1280; ++frame) {
        ASSERT_NEAR(sink->heard[frame * 2], ramp(static_cast<std::int64_t>(frame), 0), 1e-4) << frame;
    }
}

// A recording cut short by a crash or a full disk ends part-way through a frame.
TEST_F(RecordingAudioPlayerTest, AWaveCutMidFramePlaysToItsLastWholeFrame) {
    const auto cut = wave("cut.wav", 8000, 1, 2);
    // The header, 7 packets of 1,024 frames, and 2 bytes of the next frame.
    std::filesystem::resize_file(cut, 44 + 4096 * 7 + 2);
    player->toggle(cut, recording, RecordingArtifactChannel::mic);
    ASSERT_EQ(player->playingKey(), "S:mic");
    EXPECT_EQ(player->errorMessage(), std::nullopt);
    EXPECT_DOUBLE_EQ(player->duration(), 7168.0 / 8000);
    waitForBuffers(1);
    play(80ms);
    EXPECT_NEAR(heard(100, 0), ramp(100, 0), 1e-4);

    player->seek(0.9);  // frame 6,451: the rest of the file is buffered by the seek
    const std::size_t before = sink->heard.size() / 2;
    play(160ms);
    EXPECT_NEAR(heard(before, 0), ramp(6451, 0), 1e-4);
    EXPECT_NEAR(heard(before + 716, 0), ramp(7167, 0), 1e-4) << "the last whole frame";
    EXPECT_EQ(heard(before + 717, 0), 0.0f);
    ASSERT_TRUE(executor.runUntil([&] { return !player->playingKey(); }));
    EXPECT_EQ(player->errorMessage(), std::nullopt);
}

TEST_F(RecordingAudioPlayerTest, AnEmptyFileKeepsProgressZero) {
    player->toggle(wave("empty.wav", 8000, 1, 0), recording, RecordingArtifactChannel::mic);
    EXPECT_EQ(player->playingKey(), "S:mic");
    EXPECT_EQ(player->duration(), 0);
    play(160ms);
    EXPECT_EQ(player->progress(), 0);
    // Its end notice unloads it, as with any file that has played out.
    ASSERT_TRUE(executor.runUntil([&] { return !player->playingKey(); }));
    EXPECT_EQ(player->errorMessage(), std::nullopt);
}

TEST_F(RecordingAudioPlayerTest, FailureTextOutlivesStopsUntilAGoodStart) {
    const auto broken = directory / "broken.m4a";
    test::writeFile(broken, "not audio at all");
    player->toggleMix(broken, wave("mic.wav", 1000, 1, 1), recording, RecordingArtifactChannel::playbackMix);
    EXPECT_EQ(player->playingKey(), std::nullopt);
    EXPECT_EQ(player->errorMessage(), "音声を再生できません");
    player->stop();
    player->stop();
    EXPECT_EQ(player->errorMessage(), "音声を再生できません");
    player->toggle(directory / "missing.wav", recording, RecordingArtifactChannel::mic);
    EXPECT_EQ(player->errorMessage(), "音声を再生できません");

    sink->failNextStart = true;
    player->toggle(wave("good.wav", 1000, 1, 1), recording, RecordingArtifactChannel::mic);
    EXPECT_EQ(player->playingKey(), std::nullopt) << "a sink that does not start fails the start";

    player->toggle(wave("good.wav", 1000, 1, 1), recording, RecordingArtifactChannel::mic);
    EXPECT_EQ(player->playingKey(), "S:mic");
    EXPECT_EQ(player->errorMessage(), std::nullopt);

    FakeAudioPlaybackSink::loseDevice(*sink, "Connection terminated");
    executor.runUntilIdle();
    EXPECT_EQ(player->playingKey(), std::nullopt);
    EXPECT_EQ(player->errorMessage(), "音声を再生できません");
}

// No file or device is to blame when the sound library cannot load: the line says so.
TEST_F(RecordingAudioPlayerTest, ASoundLibraryThatCannotLoadIsNamedAsTheSoundSystem) {
    const auto noLibrary = RecordingAudioPlayer::make(executor, []() -> std::unique_ptr<host::AudioPlaybackSink> {
        throw host::AudioDeviceError::libraryUnavailable("libpulse could not be loaded: /x/libpulse.so.0 is cut short");
    });
    noLibrary->toggle(wave("good.wav", 1000, 1, 1), recording, RecordingArtifactChannel::mic);
    EXPECT_EQ(noLibrary->playingKey(), std::nullopt);
    EXPECT_EQ(noLibrary->errorMessage(),
              "音声を再生できません: サウンドシステム（PulseAudioのライブラリ libpulse）を利用できません");
}

TEST_F(RecordingAudioPlayerTest, RefreshRunsOnlyWhilePlaying) {
    player->toggle(wave("long.wav", 1000, 1, 60), recording, RecordingArtifactChannel::mic);
    executor.runUntilIdle();
    player->togglePause();
    executor.runUntilIdle();
    const auto paused = player->changed().notificationCount();
    play(800ms);
    EXPECT_EQ(player->changed().notificationCount(), paused);

    player->togglePause();
    play(800ms);
    EXPECT_GE(player->changed().notificationCount(), paused + 10);

    player->stop();
    executor.runUntilIdle();
    const auto idle = player->changed().notificationCount();
    executor.advance(800ms);
    EXPECT_EQ(player->changed().notificationCount(), idle);
}

TEST_F(RecordingAudioPlayerTest, NonFiniteSeekIsIgnored) {
    player->toggle(wave("long.wav", 1000, 1, 60), recording, RecordingArtifactChannel::mic);
    player->seek(0.25);
    player->seek(std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(player->currentTime(), 15);
    // Clamped to the end, which ends a single file at once.
    player->seek(7);
    EXPECT_EQ(player->playingKey(), std::nullopt);
    EXPECT_EQ(player->errorMessage(), std::nullopt);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
