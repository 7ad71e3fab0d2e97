/*
 * Tests how AppModel resolves a recording's audio channels to files and builds a two-track
 * playback mix, using the shared model fixture and its store. The fixture swaps the mixer for a
 * stub that logs its two source paths and writes a small file, so tests can count how often a mix
 * was built. Sessions are created directly in the store with placeholder tracks. Requests go
 * through the model's callback-based audioURL, and each test waits with settle until the callback
 * has run before reading the outcome.
 */
#include "AppModelFixture.hpp"

#include "KestovyRecordingImport/RecordingImportExportError.hpp"
#include "KestovyUI/Model/AudioPlaybackControlsModel.hpp"

#include <fstream>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

struct PlaybackFixture : AppModelFixture {
    PlaybackFixture() {
        // The stub ignores the stop token. Each call appends its pair of paths, so the size of
        // mixes counts the builds.
        writePlaybackMix = [this](const std::filesystem::path& speaker, const std::filesystem::path& microphone,
                                  const std::filesystem::path& output, std::stop_token) {
            mixes.push_back({speaker, microphone});
            // A real file at the output path lets later checks read and change its modification
            // time.
            std::ofstream(output) << "mix";
        };
    }
    Recording addSession(const std::string& id, const std::function<void(Recording&)>& change) {
        // Every session starts ready, local and created at the same instant. The four placeholder
        // files exist on disk whatever the record then names.
        store->create(id, RecordingStatus::ready, RecordingStorageLocation::local, host::Date::fromSecondsSince1970(1e9));
        for (const char* name : {"speaker.wav", "mic.wav", "mic-clean.wav", "audio.wav"}) {
            std::ofstream(store->sessionDirectory(id) / name) << "x";
        }
        // Returns the recording as the store holds it after the change.
        return store->update(id, host::Date::fromSecondsSince1970(1e9), change);
    }
    Outcome outcomeOf(const Recording& recording, RecordingArtifactChannel channel) {
        std::optional<AppModel::Outcome<std::filesystem::path>> result;
        // settle waits until the callback has stored a result, whether it ran inline or later.
        model->audioURL(recording, channel, [&](AppModel&, AppModel::Outcome<std::filesystem::path> o) { result = o; });
        settle([&] { return result.has_value(); });
        return {result->value, result->error};
    }
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> mixes;
};

// Returns the text of a RecordingImportExportError, which for a missing channel is the channel's
// name, and a fixed marker for any other error. The pointer must hold an error, since a value
// outcome has nothing to rethrow.
std::string missingChannel(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RecordingImportExportError& e) {
        return e.text();
    } catch (...) {
        return "other error";
    }
}

TEST(Playback, ChannelsResolveOrFailWithTheirNames) {
    PlaybackFixture f;
    AppModel& model = f.make();
    // The imported session names only one audio file, and both the mic channel and the playback
    // mix resolve to it.
    const Recording imported = f.addSession("I", [](Recording& r) { r.audio.relativePath = "audio.wav"; });
    EXPECT_EQ(*f.outcomeOf(imported, RecordingArtifactChannel::mic).value, f.store->sessionDirectory("I") / "audio.wav");
    EXPECT_EQ(*f.outcomeOf(imported, RecordingArtifactChannel::playbackMix).value,
              f.store->sessionDirectory("I") / "audio.wav");
    const struct {
        RecordingArtifactChannel channel;
        const char* name;
    } failing[] = {{RecordingArtifactChannel::speaker, "speaker"},
                   {RecordingArtifactChannel::micClean, "mic-clean"},
                   {RecordingArtifactChannel::transcript, "transcript"},
                   {RecordingArtifactChannel::transcriptSpeakers, "transcript-speakers"},
                   {RecordingArtifactChannel::summary, "summary"}};
    for (const auto& c : failing) {
        // Each missing channel fails with an error whose text is just the channel's name.
        EXPECT_EQ(missingChannel(f.outcomeOf(imported, c.channel).error), c.name);
    }
    // Asking for mix sources throws for the single-file session, and the stub mixer is never
    // called.
    EXPECT_THROW(model.playbackMixSources(imported), RecordingImportExportError);
    EXPECT_TRUE(f.mixes.empty());
    EXPECT_TRUE(model.canPlayAudio(imported));
    EXPECT_FALSE(model.canPlayAudio(Recording{}));
}

// While any capture runs nothing plays: the player would share the sound server with
// the recording (and the live session's own tracks are still being written).
TEST(Playback, NothingPlaysWhileACaptureRuns) {
    PlaybackFixture f;
    // Set before make so the model is built with this setting.
    f.defaults->setString("settings.micProcessingMode", "off");
    AppModel& model = f.make();
    const Recording earlier = f.addSession("E", [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    EXPECT_TRUE(model.canPlayAudio(earlier));

    model.startRecording();
    // Waits until the new session is listed, so that selectedRecording below names it.
    f.settleRecordingListed();
    ASSERT_TRUE(model.activeSessionID());
    EXPECT_FALSE(model.canPlayAudio(earlier));
    Recording live = *model.selectedRecording();
    live.artifacts.micAudioPath = "mic.wav";
    // The live session is refused too, even once it names a mic track.
    EXPECT_FALSE(model.canPlayAudio(live));

    model.stopRecording();
    // Playback is allowed again only once capture has fully stopped, not when the stop is
    // requested.
    f.settle([&] { return !model.isCaptureActive(); });
    EXPECT_TRUE(model.canPlayAudio(earlier));
}

TEST(Playback, MixesTwoTracksOnceAndAgainWhenGoneOrStale) {
    PlaybackFixture f;
    AppModel& model = f.make();
    Recording recording = f.addSession("S", [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.wav";
        r.artifacts.micAudioPath = "mic.wav";
        r.artifacts.micCleanAudioPath = "mic-clean.wav";
    });
    // Reloading puts S in the model's list; later front() calls return the record with the mix
    // path.
    model.reloadRecordings();
    f.settle([&] { return model.recordings().size() == 1; });
    const auto folder = f.store->sessionDirectory("S");
    // The cleaned mic track is preferred over the raw one as the second source.
    EXPECT_EQ(model.playbackMixSources(recording),
              (AppModel::PlaybackMixSources{folder / "speaker.wav", folder / "mic-clean.wav"}));

    const auto mix = f.outcomeOf(recording, RecordingArtifactChannel::playbackMix);
    ASSERT_TRUE(mix.value) << missingChannel(mix.error);
    EXPECT_EQ(*mix.value, folder / "playback-mix.m4a");
    EXPECT_EQ(f.mixes.size(), 1u);
    EXPECT_EQ(f.mixes[0].second, folder / "mic-clean.wav");
    // The status message announces the prepared mix, and no operation status is left behind for S.
    EXPECT_EQ(model.statusMessage(), "全体音声を準備しました");
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    recording = model.recordings().front();
    EXPECT_EQ(recording.artifacts.playbackMixAudioPath, "playback-mix.m4a");

    // Reused while newer than both tracks.
    ASSERT_TRUE(f.outcomeOf(recording, RecordingArtifactChannel::playbackMix).value);
    EXPECT_EQ(f.mixes.size(), 1u);
    // A track changed after the mix: written again.
    std::filesystem::last_write_time(folder / "speaker.wav",
                                     std::filesystem::last_write_time(folder / "playback-mix.m4a") + std::chrono::seconds(10));
    ASSERT_TRUE(f.outcomeOf(recording, RecordingArtifactChannel::playbackMix).value);
    EXPECT_EQ(f.mixes.size(), 2u);
    // A deleted mix: written again, the note still once.
    std::filesystem::remove(folder / "playback-mix.m4a");
    recording = model.recordings().front();
    ASSERT_TRUE(f.outcomeOf(recording, RecordingArtifactChannel::playbackMix).value);
    EXPECT_EQ(f.mixes.size(), 3u);
    // The diagnostics note is written only once, however often the mix is rebuilt.
    const auto& notes = f.store->load("S").captureDiagnostics.notes;
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "Playback mix generated for listening."), 1);

    // An operation already running on the session blocks the mix: the error reads as busy and the
    // mixer is not called.
    f.store->beginSessionOperation("S", RecordingStoreSessionOperation::transcribing);
    const auto held = f.outcomeOf(recording, RecordingArtifactChannel::playbackMix);
    EXPECT_EQ(RecordingOperationBookkeeping::failureDescription(held.error), "この録音は別の処理中です");
    EXPECT_EQ(f.mixes.size(), 3u);
}

// The playback chips reach the model through these: files as paths, failures as the
// error's own words.
TEST(Playback, ChipActionsPassPathsAndErrorTexts) {
    PlaybackFixture f;
    AppModel& model = f.make();
    const Recording both = f.addSession("B", [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.wav";
        r.artifacts.micAudioPath = "mic.wav";
    });
    // The chip actions split each outcome into a path callback and a message callback.
    auto actions = AudioPlaybackControlsModel::actions(model);
    std::optional<std::filesystem::path> url;
    std::optional<std::string> failure;
    actions.audioURL(both, RecordingArtifactChannel::speaker, [&](std::filesystem::path p) { url = p; },
                     [&](std::string m) { failure = m; });
    f.settle([&] { return url || failure; });
    EXPECT_EQ(url, f.store->sessionDirectory("B") / "speaker.wav");
    url.reset();
    actions.audioURL(both, RecordingArtifactChannel::micClean, [&](std::filesystem::path p) { url = p; },
                     [&](std::string m) { failure = m; });
    f.settle([&] { return url || failure; });
    // A recording without the cleaned track gets the error's own text, which names the session and
    // the channel.
    EXPECT_EQ(failure, "Recording B does not have a mic-clean artifact.");

    std::pair<std::filesystem::path, std::filesystem::path> tracks;
    // With no cleaned track, the raw mic file is the second source.
    actions.mixSources(both, [&](std::filesystem::path s, std::filesystem::path m) { tracks = {s, m}; },
                       [](std::string) {});
    EXPECT_EQ(tracks.first, f.store->sessionDirectory("B") / "speaker.wav");
    EXPECT_EQ(tracks.second, f.store->sessionDirectory("B") / "mic.wav");
    failure.reset();
    const Recording micOnly = f.addSession("M", [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    // A session with only a mic track cannot be mixed, and its failure names the playback-mix
    // channel.
    actions.mixSources(micOnly, [](std::filesystem::path, std::filesystem::path) {}, [&](std::string m) { failure = m; });
    EXPECT_EQ(failure, "Recording M does not have a playback-mix artifact.");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
