/*
 * Drives the playback controls model against a real RecordingAudioPlayer that runs on a fake sink
 * and a manual executor, with the fetch actions answered by hand. The audioURL action keeps its
 * success and failure callbacks, so each test chooses when a fetch answers, and whether it answers
 * at all. The mixSources action answers inline. The tests check four things: only one fetch runs
 * at a time; answers start, pause or fail playback through the player; the two-track mix is
 * fetched only when a speaker path exists beside the microphone's; and late answers are dropped.
 */
#include "KestovyUI/Model/AudioPlaybackControlsModel.hpp"

#include "Host/AudioDevice/FakeAudioPlaybackSink.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Channel = RecordingArtifactChannel;

// The fetches answer when the test says so, as the model's would a turn later.
class AudioPlaybackControlsModelTest : public ::testing::Test {
protected:
    AudioPlaybackControlsModelTest() {
        // Writes a wave file whose every sample is 0.1, so the player has real audio to open
        // whenever a fetch answers with it.
        test::writeFloatWave(wave, 1000, 1, 5000, [](std::int64_t, int) { return 0.1f; });
        recording.sessionID = "S";
        recording.artifacts.micAudioPath = "mic.caf";
        AudioPlaybackControlsModel::Actions actions;
        // Each call records the channel and overwrites the kept callbacks, so only the most recent
        // fetch can be answered from the test.
        actions.audioURL = [this](const Recording&, Channel channel, std::function<void(std::filesystem::path)> done,
                                  AudioPlaybackControlsModel::Failure failed) {
            fetched.push_back(channel);
            pendingURL = std::move(done);
            pendingFailure = std::move(failed);
        };
        actions.mixSources = [this](const Recording&,
                                    std::function<void(std::filesystem::path, std::filesystem::path)> done,
                                    AudioPlaybackControlsModel::Failure) {
            // Answers at once with the same file for both tracks, so a mix start completes inside
            // togglePlayback itself.
            ++mixFetches;
            done(wave, wave);
        };
        // player is already built here because member initialisers run before the constructor
        // body.
        controls = AudioPlaybackControlsModel::make(*player, std::move(actions));
        // changes counts every onChange callback the model fires from here on.
        controls->setOnChange([this] { ++changes; });
    }

    test::TempDirectory folder;
    std::filesystem::path wave = folder / "a.wav";
    host::ManualExecutor executor;
    std::shared_ptr<host::FakeAudioPlaybackSink::Shared> sink = std::make_shared<host::FakeAudioPlaybackSink::Shared>();
    std::shared_ptr<RecordingAudioPlayer> player = RecordingAudioPlayer::make(
        executor, [this] { return std::make_unique<host::FakeAudioPlaybackSink>(sink); });
    Recording recording;
    std::shared_ptr<AudioPlaybackControlsModel> controls;
    std::vector<Channel> fetched;
    std::function<void(std::filesystem::path)> pendingURL;
    AudioPlaybackControlsModel::Failure pendingFailure;
    int mixFetches = 0;
    int changes = 0;
};

TEST_F(AudioPlaybackControlsModelTest, OneFetchAtATimeThenThePlayerPlaysIt) {
    controls->togglePlayback(recording, Channel::mic);
    EXPECT_EQ(controls->preparingChannel(), Channel::mic);
    controls->togglePlayback(recording, Channel::speaker);  // ignored while preparing
    // Only the microphone fetch was issued; the speaker toggle during preparation asked for
    // nothing.
    EXPECT_EQ(fetched, std::vector<Channel>{Channel::mic});
    pendingURL(wave);
    EXPECT_EQ(controls->preparingChannel(), std::nullopt);
    EXPECT_EQ(player->playingKey(), "S:mic");
    // The model has notified twice by now, across starting and finishing the preparation.
    EXPECT_EQ(changes, 2);

    // The same chip again pauses through the player.
    controls->togglePlayback(recording, Channel::mic);
    // The second toggle issued a fresh fetch; answering it for the channel already playing pauses
    // rather than restarting.
    pendingURL(wave);
    EXPECT_TRUE(player->isPlaybackPaused());
}

TEST_F(AudioPlaybackControlsModelTest, FailureStopsThePlayerAndShowsTheErrorUntilAStartSucceeds) {
    controls->togglePlayback(recording, Channel::mic);
    pendingURL(wave);
    controls->togglePlayback(recording, Channel::speaker);
    // The failure arrives while the microphone is still playing from the first answer; it stops
    // that playback and leaves the message on the player.
    pendingFailure("Recording S does not have a speaker artifact.");
    EXPECT_EQ(player->playingKey(), std::nullopt);
    EXPECT_EQ(player->errorMessage(), "Recording S does not have a speaker artifact.");
    EXPECT_EQ(controls->preparingChannel(), std::nullopt);
    controls->togglePlayback(recording, Channel::mic);
    pendingURL(wave);
    // A later successful start clears the error the failure left.
    EXPECT_EQ(player->errorMessage(), std::nullopt);
}

TEST_F(AudioPlaybackControlsModelTest, TheWholeRecordingPlaysTwoTracksOnlyWithSystemAudioAndAMicrophone) {
    controls->togglePlayback(recording, Channel::playbackMix);  // microphone only: one file
    EXPECT_EQ(fetched, std::vector<Channel>{Channel::playbackMix});
    pendingURL(wave);
    // With only a microphone path the mix is a single file fetched through audioURL, so mixSources
    // is not called.
    EXPECT_EQ(mixFetches, 0);

    recording.artifacts.speakerAudioPath = "speaker.caf";
    controls->togglePlayback(recording, Channel::playbackMix);
    // Once a speaker path exists the mix goes through mixSources, and audioURL is not called
    // again.
    EXPECT_EQ(mixFetches, 1);
    EXPECT_EQ(fetched.size(), 1u);
    // Playback has already started because mixSources answered inline.
    EXPECT_EQ(player->playingKey(), "S:playback-mix");
}

TEST_F(AudioPlaybackControlsModelTest, AnAnswerAfterTheControlsAreGoneOrHaveMovedOnIsDropped) {
    controls->togglePlayback(recording, Channel::mic);
    controls->cancelPreparation();  // another recording is shown
    EXPECT_EQ(controls->preparingChannel(), std::nullopt);
    // The kept callback is still callable after the cancellation, but its answer starts nothing.
    pendingURL(wave);
    EXPECT_EQ(player->playingKey(), std::nullopt);

    controls->togglePlayback(recording, Channel::mic);
    // The controls are destroyed while a fetch is pending; answering the kept callback afterwards
    // is expected to leave the player idle.
    controls.reset();
    pendingURL(wave);
    EXPECT_EQ(player->playingKey(), std::nullopt);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
