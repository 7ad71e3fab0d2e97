/*
 * Tests AppModel::exportRecording: which channels a record can export, and how busy operations and
 * store-held sessions block an export. They also check the status texts and notices it reports,
 * and that an export cut short by model teardown leaves no file. ExportFixture extends
 * AppModelFixture with a fake playback mixer that counts its calls and writes fixed text.
 * addSession creates a ready session with placeholder speaker and mic files and then applies the
 * test's edits to the record. Each test builds the model with f.make() after preparing the store,
 * and uses f.settle to run the model until a condition holds.
 */
#include "AppModelFixture.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "RecoveryFixture/AudioFixtures.hpp"

#include <filesystem>
#include <fstream>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

struct ExportFixture : AppModelFixture {
    ExportFixture() {
        // Replaces the real mixer, so a playback-mix export finishes at once and the test can
        // count mixes and check the output. The stop token is ignored.
        writePlaybackMix = [this](const std::filesystem::path&, const std::filesystem::path&,
                                  const std::filesystem::path& output, std::stop_token) {
            ++mixes;
            std::ofstream(output) << "mixed audio";
        };
    }
    // Both placeholder files are written whatever the change sets. Exportability therefore follows
    // the record's artifact paths, not which files sit on disk.
    void addSession(const std::string& id, const std::function<void(Recording&)>& change) {
        store->create(id, RecordingStatus::ready, RecordingStorageLocation::local, host::Date::fromSecondsSince1970(1e9));
        for (const char* name : {"speaker.wav", "mic.wav"}) {
            std::ofstream(store->sessionDirectory(id) / name) << "x";
        }
        store->update(id, host::Date::fromSecondsSince1970(1e9), change);
    }
    int mixes = 0;
};

TEST(RecordingExport, AvailabilityFollowsTheRecordAndTheBusySets) {
    ExportFixture f;
    f.addSession("S", [](Recording& r) {
        r.artifacts.micAudioPath = "mic.wav";
        r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
    });
    AppModel& model = f.make();
    const Recording recording = model.recordings().front();
    // speaker.wav is on disk but absent from the record, so the speaker channel and the playback
    // mix are refused. Mic and both transcript forms are available.
    const struct {
        RecordingArtifactChannel channel;
        bool exportable;
    } cases[] = {{RecordingArtifactChannel::mic, true},          {RecordingArtifactChannel::speaker, false},
                 {RecordingArtifactChannel::micClean, false},    {RecordingArtifactChannel::playbackMix, false},
                 {RecordingArtifactChannel::transcript, true},   {RecordingArtifactChannel::transcriptSpeakers, true},
                 {RecordingArtifactChannel::summary, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(model.canExport(recording, c.channel), c.exportable) << enumRawValue(c.channel);
    }
    // summary is not in the record, so the refusal is reported at once with no work started.
    model.exportRecording("S", RecordingArtifactChannel::summary, f.temp / "out");
    EXPECT_EQ(model.statusMessage(), "Artifact is not available for export");

    // A busy proofreading makes mic unavailable with the generic text, while a busy summarizing
    // gives its own message. In neither case is the output created.
    model.operations().insertBusy(RecordingOperationKind::proofreading, "S");
    model.exportRecording("S", RecordingArtifactChannel::mic, f.temp / "out");
    EXPECT_EQ(model.statusMessage(), "Artifact is not available for export");
    model.operations().removeBusy(RecordingOperationKind::proofreading, "S");
    model.operations().insertBusy(RecordingOperationKind::summarizing, "S");
    model.exportRecording("S", RecordingArtifactChannel::mic, f.temp / "out");
    EXPECT_EQ(model.statusMessage(), "Wait for summary before exporting");
    EXPECT_FALSE(std::filesystem::exists(f.temp / "out"));
}

TEST(RecordingExport, MixesTwoTracksThenWritesTheFile) {
    ExportFixture f;
    f.addSession("S", [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.wav";
        r.artifacts.micAudioPath = "mic.wav";
    });
    AppModel& model = f.make();
    std::vector<std::string> shown;
    // Collects each distinct status text as change notifications arrive, giving the sequence of
    // messages shown.
    const auto subscription = model.subscribe([&] {
        if (shown.empty() || shown.back() != model.statusMessage()) shown.push_back(model.statusMessage());
    });
    model.exportRecording("S", RecordingArtifactChannel::playbackMix, f.temp / "out" / "whole.m4a");
    // The session joins the exporting set as soon as the call returns, before any work has run.
    EXPECT_TRUE(model.exportingSessionIDs().contains("S"));
    f.settle([&] { return model.exportingSessionIDs().empty(); });
    EXPECT_EQ(f.mixes, 1);
    // The progress texts appear in step order, ending with the completion message that names the
    // file; the mixer runs exactly once.
    EXPECT_EQ(shown, (std::vector<std::string>{"テキストを書き出しています", "PC音声とマイクを合成しています",
                                               "全体音声を書き出しています", "Exported whole.m4a"}));
    EXPECT_EQ(host::readFileContents(f.temp / "out" / "whole.m4a"), "mixed audio");
    // A finished export leaves no per-session operation status behind.
    EXPECT_FALSE(model.operationStatuses().contains("S"));

    // A session held elsewhere: refused by the store, the library reloaded.
    f.store->beginSessionOperation("S", RecordingStoreSessionOperation::exporting);
    const auto reloads = model.libraryReloadCount();
    model.exportRecording("S", RecordingArtifactChannel::speaker, f.temp / "out");
    f.settle([&] { return model.libraryReloadCount() > reloads; });
    EXPECT_EQ(model.statusMessage(), "この録音は別の処理中です");
    EXPECT_TRUE(model.exportingSessionIDs().empty());
}

// A failed export is told in the library window in Japanese, naming the file; the
// status line keeps its own text. The next export takes the notice away.
TEST(RecordingExport, AFailedExportIsToldInJapaneseUntilTheNextExport) {
    ExportFixture f;
    f.addSession("S", [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.wav";
        r.artifacts.micAudioPath = "mic.wav";
        r.artifacts.micCleanAudioPath = "mic-clean.wav";  // named, never written
    });
    AppModel& model = f.make();
    // A regular file used as a parent folder, so the destination beneath it cannot be created.
    std::ofstream(f.temp / "a-file") << "not a folder";
    const auto source = f.store->sessionDirectory("S") / "speaker.wav";
    struct Case {
        const char* name;
        RecordingArtifactChannel channel;
        std::filesystem::path destination;
        bool heldElsewhere;
        std::string message;
    };
    const Case cases[] = {
        {"held elsewhere", RecordingArtifactChannel::mic, f.temp / "mic.wav", true,
         "この録音は別の処理中です。終わってから、もう一度書き出してください。"},
        {"file gone", RecordingArtifactChannel::micClean, f.temp / "clean.wav", false,
         "書き出すファイルが録音のフォルダに見つかりません。"},
        {"the source itself", RecordingArtifactChannel::speaker, source, false,
         "「speaker.wav」は録音のファイルそのものです。ほかの場所か名前を選んでください。"},
        {"no such folder", RecordingArtifactChannel::mic, f.temp / "a-file" / "mic.wav", false,
         "「mic.wav」に書き出せませんでした。"},
    };
    // Each notice's serial must exceed the previous one, even when the title repeats, so the view
    // can tell a new failure from an old one.
    std::uint64_t serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the held-elsewhere case takes the store operation, and it is released right after,
        // so the later cases find the session free.
        if (c.heldElsewhere) f.store->beginSessionOperation("S", RecordingStoreSessionOperation::exporting);
        const auto reloads = model.libraryReloadCount();
        model.exportRecording("S", c.channel, c.destination);
        // Waits for both an empty exporting set and a reload, since each failing case here ends in
        // a reload.
        f.settle([&] { return model.exportingSessionIDs().empty() && model.libraryReloadCount() > reloads; });
        if (c.heldElsewhere) f.store->endSessionOperation("S", RecordingStoreSessionOperation::exporting);
        ASSERT_TRUE(model.operationNotice().has_value());
        EXPECT_EQ(model.operationNotice()->title, "書き出せませんでした");
        EXPECT_EQ(model.operationNotice()->message, c.message);
        EXPECT_GT(model.operationNotice()->serial, serial) << "each failure is told anew";
        serial = model.operationNotice()->serial;
    }
    // Starting a new export clears the notice straight away, before the export has settled.
    model.exportRecording("S", RecordingArtifactChannel::speaker, f.temp / "speaker.wav");
    EXPECT_EQ(model.operationNotice(), std::nullopt);
    f.settle([&] { return model.exportingSessionIDs().empty(); });
    EXPECT_EQ(model.statusMessage(), "Exported speaker.wav");
}

// Quitting ends the model while the library window's export encodes a track: the export
// stops, and the folder it wrote to holds neither a partial file nor the export.
TEST(RecordingExport, AnExportCutShortByTheModelsEndLeavesNoFileBehind) {
    ExportFixture f;
    f.addSession("S", [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    // A long tone keeps the encoder busy, so the export is still running when the model is reset.
    fixture::writeTone(f.store->sessionDirectory("S") / "mic.wav", 16000 * 60);  // encoding takes a while
    AppModel& model = f.make();
    const std::filesystem::path out = f.temp / "out";
    std::filesystem::create_directories(out);
    // out is an existing, empty folder.
    model.exportRecording("S", RecordingArtifactChannel::mic, out);
    ASSERT_TRUE(model.exportingSessionIDs().contains("S"));
    // Destroying the model while the export runs must stop it and remove any partial output before
    // returning, because the check comes next with no settling.
    f.model.reset();
    EXPECT_TRUE(std::filesystem::is_empty(out));
    // The session's own track is untouched by the cancelled export.
    EXPECT_TRUE(std::filesystem::exists(f.store->sessionDirectory("S") / "mic.wav"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
