/*
 * Drives AppModel through the library operations: deleting, custom titles, audio import, revealing
 * folders in a file viewer, the transcription dictionary, and the inputs of the detail pane, using
 * the store and executor that AppModelFixture provides. Most operations finish asynchronously, so
 * LibraryFixture's awaitStatus and awaitReload start an operation and then settle until the status
 * line, or the library reload count, changes. RecordingFileViewer records every folder it is asked
 * to show and can be made to throw, so that both a reveal and its failure can be observed. Busy
 * sets and operation statuses are set directly through model.operations() to put the model into
 * each state being tested.
 */
#include "AppModelFixture.hpp"

#include "KestovyUI/Model/LibraryDetailViewState.hpp"
#include "RecoveryFixture/AudioFixtures.hpp"

#include <fstream>

namespace kestovy::test {
namespace {

// Stores each folder it is given, or throws the failure text instead when failure is set.
class RecordingFileViewer final : public FileViewer {
public:
    void revealItem(const std::filesystem::path& folder) override {
        if (failure) throw std::runtime_error(*failure);
        revealed.push_back(folder);
    }
    void openFolder(const std::filesystem::path& folder) override {
        if (failure) throw std::runtime_error(*failure);
        opened.push_back(folder);
    }
    std::optional<std::string> failure;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::filesystem::path> opened;
};

struct LibraryFixture : AppModelFixture {
    // Times are offsets from a fixed base, so a larger offset makes a newer session.
    host::Date at(double seconds) const { return host::Date::fromSecondsSince1970(1'700'000'000 + seconds); }
    void addSession(const std::string& id, double createdAt) {
        // Each session is created ready and stored locally.
        store->create(id, RecordingStatus::ready, RecordingStorageLocation::local, at(createdAt));
    }
    // Runs `operation` and waits for its final status line (anything but `interim`).
    void awaitStatus(const std::function<void()>& operation, const std::string& interim = "") {
        // The "-" marker makes even a final message equal to the old one count as a change.
        model->setStatusMessage("-");
        operation();
        // Waits until the message differs from both the marker and the interim progress text, so a
        // progress line such as "Importing audio" is skipped.
        settle([&] { return model->statusMessage() != "-" && model->statusMessage() != interim; });
    }
    void awaitReload(const std::function<void()>& operation) {
        // For operations whose end shows as a library reload rather than a new status line.
        const auto before = model->libraryReloadCount();
        operation();
        settle([&] { return model->libraryReloadCount() > before; });
    }
};

TEST(LibraryDelete, BlockedTextsFollowTheBusySets) {
    const struct {
        std::optional<RecordingOperationKind> busy;
        const char* message;
    } cases[] = {
        {RecordingOperationKind::transcribing, "Wait for transcription before deleting"},
        {RecordingOperationKind::summarizing, "Wait for summary before deleting"},
        {RecordingOperationKind::proofreading, "Recording cannot be deleted right now"},
        {RecordingOperationKind::diarizing, "Recording cannot be deleted right now"},
        {RecordingOperationKind::exporting, "Wait for export before deleting"},
    };
    // A fresh fixture for each case, so no busy mark carries over from the case before.
    for (const auto& c : cases) {
        LibraryFixture f;
        f.addSession("S", 0);
        AppModel& model = f.make();
        model.operations().insertBusy(*c.busy, "S");
        const Recording recording = model.recordings().front();
        // canDelete already reflects the busy set, before any delete is tried.
        EXPECT_FALSE(model.canDelete(recording));
        model.deleteRecording("S");
        EXPECT_EQ(model.statusMessage(), c.message);
        // Running queued work shows the record was not deleted later on.
        f.executor.runUntilIdle();
        EXPECT_EQ(model.recordings().size(), 1u);
        // Clearing the busy mark lets the same recording be deleted again.
        model.operations().removeBusy(*c.busy, "S");
        EXPECT_TRUE(model.canDelete(recording));
    }
}

TEST(LibraryDelete, NoDeleteWhileACaptureRuns) {
    LibraryFixture f;
    f.addSession("S", 0);
    AppModel& model = f.make();
    model.startRecording();
    // Waits until the capture is listed, so the refusal comes from the running capture.
    f.settleRecordingListed();
    model.deleteRecording("S");
    EXPECT_EQ(model.statusMessage(), "Stop recording before deleting");
    EXPECT_TRUE(std::filesystem::exists(f.store->sessionDirectory("S")));
}

TEST(LibraryDelete, DeletingTheSelectionClearsItAndTheReloadSelectsAnew) {
    LibraryFixture f;
    f.addSession("old", 0);
    f.addSession("new", 1);
    AppModel& model = f.make();
    // The newest session is the one selected at start.
    ASSERT_EQ(model.selectedSessionID(), "new");
    // An operation status is set on "new", so the test can check below that deleting the session
    // also drops it.
    model.operations().setStatus("new", RecordingOperationKind::exporting, "x", std::nullopt, std::nullopt, f.at(0));

    // Deleting an unknown id does nothing and leaves the status at "Ready".
    model.deleteRecording("missing");
    EXPECT_EQ(model.statusMessage(), "Ready");

    f.awaitReload([&] { model.deleteRecording("new"); });
    EXPECT_EQ(model.statusMessage(), "Deleted");
    EXPECT_FALSE(model.operationStatuses().contains("new"));
    EXPECT_EQ(model.selectedSessionID(), "old");
    EXPECT_FALSE(std::filesystem::exists(f.store->sessionDirectory("new")));

    // A session held by another process's operation is refused by the store.
    f.store->beginSessionOperation("old", RecordingStoreSessionOperation::exporting);
    // A lock taken in the store refuses the delete; the model still reloads and shows the store's
    // message.
    f.awaitReload([&] { model.deleteRecording("old"); });
    EXPECT_EQ(model.statusMessage(), "この録音は別の処理中です");
    EXPECT_TRUE(std::filesystem::exists(f.store->sessionDirectory("old")));
}

TEST(LibraryTitle, SetsOrClearsTheCustomTitle) {
    LibraryFixture f;
    f.addSession("S", 0);
    AppModel& model = f.make();
    // The title is trimmed of spaces and line breaks before it is stored.
    f.awaitStatus([&] { model.setRecordingCustomTitle("S", " Weekly \n"); });
    EXPECT_EQ(model.statusMessage(), "タイトルを更新しました");
    EXPECT_EQ(model.recordings().front().customTitle, "Weekly");
    EXPECT_EQ(model.recordings().front().title, "Weekly");

    // A title that is only white space clears the custom title, both in the model and in the
    // store.
    f.awaitStatus([&] { model.setRecordingCustomTitle("S", " \n "); });
    EXPECT_EQ(model.statusMessage(), "タイトルをAI生成に戻しました");
    EXPECT_FALSE(model.recordings().front().customTitle);
    EXPECT_FALSE(model.recordings().front().title);
    EXPECT_FALSE(f.store->load("S").customTitle);

    model.setStatusMessage("-");
    // An unknown id changes nothing, not even the status line.
    model.setRecordingCustomTitle("missing", "x");
    f.executor.runUntilIdle();
    EXPECT_EQ(model.statusMessage(), "-");
}

TEST(LibraryImport, NamesSelectsAndKeepsTheWavWhenAlacFails) {
    LibraryFixture f;
    f.addSession("older", 0);
    // Every conversion to ALAC fails here, yet the import must succeed and keep the WAV file.
    f.transcodeAlwaysFails = true;
    AppModel& model = f.make();
    const auto source = f.temp / "Weekly Sync.wav";
    fixture::writeTone(source, 1600);

    model.importAudio(source, RecordingArtifactChannel::mic);
    EXPECT_TRUE(model.isImportingAudio());
    EXPECT_EQ(model.statusMessage(), "Importing audio");
    // A second import while one is running is refused, with the message shown here.
    model.importAudio(source, RecordingArtifactChannel::mic);  // one import at a time
    EXPECT_EQ(model.statusMessage(), "Stop recording before importing");

    f.settle([&] { return !model.isImportingAudio() && model.recordings().size() == 2; });
    EXPECT_EQ(model.statusMessage(), "Imported audio");
    const auto selected = model.selectedRecording();
    ASSERT_TRUE(selected);
    EXPECT_NE(selected->sessionID, "older");
    // The custom title is the file name without its extension.
    EXPECT_EQ(selected->customTitle, "Weekly Sync");
    // The conversion was tried once, for the new session only.
    EXPECT_EQ(f.transcoded, std::vector<std::string>{selected->sessionID});

    // A missing file ends the import without adding a record.
    f.awaitStatus([&] { model.importAudio(f.temp / "missing.wav", RecordingArtifactChannel::mic); }, "Importing audio");
    EXPECT_FALSE(model.isImportingAudio());
    EXPECT_NE(model.statusMessage(), "Imported audio");
    EXPECT_EQ(model.recordings().size(), 2u);
}

// The library window tells a failed import in Japanese, with what can be imported; the
// status line keeps the error's own text.
TEST(LibraryImport, AFailureIsToldWithWhatCanBeImportedUntilTheNextImport) {
    LibraryFixture f;
    AppModel& model = f.make();
    const auto write = [&](const char* name, const char* bytes) {
        std::ofstream(f.temp / name) << bytes;
        return f.temp / name;
    };
    std::filesystem::create_directories(f.temp / "Meetings");
    // Every format-related message ends with this sentence; the missing-file case does not.
    const std::string formats = "読み込めるのはWAV形式（.wav）の音声ファイルだけです。";
    const struct {
        std::filesystem::path source;
        std::string message;
        std::string statusMessage;
    } cases[] = {
        {write("週次定例.mp3", "ID3"), "「週次定例.mp3」は読み込めない形式です。" + formats,
         "Unsupported import format: mp3"},
        {write("書き出し.M4A", "...."), "「書き出し.M4A」は読み込めない形式です。" + formats,
         "Unsupported import format: m4a"},
        {write("メモ", "text"), "「メモ」は読み込めない形式です。" + formats,
         "Unsupported import format: missing extension"},
        {write("壊れた.wav", "not a wave file"), "「壊れた.wav」を音声として読み取れませんでした。" + formats, ""},
        {f.temp / "ない.wav", "「ない.wav」が見つかりません。", ""},
        {f.temp / "Meetings", "「Meetings」はフォルダです。" + formats, ""},
    };
    std::uint64_t lastSerial = 0;
    for (const auto& c : cases) {
        f.awaitStatus([&] { model.importAudio(c.source, RecordingArtifactChannel::mic); }, "Importing audio");
        ASSERT_TRUE(model.audioImportFailure()) << c.source;
        EXPECT_EQ(model.audioImportFailure()->message, c.message);
        // Every failure gets a larger serial than the one before, even when the message repeats.
        EXPECT_GT(model.audioImportFailure()->serial, lastSerial) << "each failure its own";
        lastSerial = model.audioImportFailure()->serial;
        if (!c.statusMessage.empty()) {
            EXPECT_EQ(model.statusMessage(), c.statusMessage);
        }
    }
    EXPECT_TRUE(model.recordings().empty());

    // The next import starts without it.
    const auto source = f.temp / "Weekly Sync.wav";
    fixture::writeTone(source, 1600);
    // The old failure is cleared as soon as the next import starts, not when it finishes.
    model.importAudio(source, RecordingArtifactChannel::mic);
    EXPECT_FALSE(model.audioImportFailure());
    f.settle([&] { return !model.isImportingAudio() && model.recordings().size() == 1; });
    EXPECT_FALSE(model.audioImportFailure());
}

TEST(LibraryReveal, AsksTheViewerAndShowsItsFailure) {
    LibraryFixture f;
    auto viewer = std::make_shared<RecordingFileViewer>();
    f.fileViewer = viewer;
    f.addSession("S", 0);
    AppModel& model = f.make();

    model.setStatusMessage("-");
    // The session is not in the store; the folder is built from the id alone.
    model.revealRecording("20250101-000000-ABCDEF01");  // not listed: the list is not consulted
    model.revealRecordingsFolder();
    f.settle([&] { return viewer->revealed.size() == 1 && viewer->opened.size() == 1; });
    EXPECT_EQ(viewer->revealed[0], f.store->sessionDirectory("20250101-000000-ABCDEF01"));
    EXPECT_EQ(viewer->opened[0], f.store->rootDirectory());
    f.executor.runUntilIdle();
    // A successful reveal leaves the status line as it was.
    EXPECT_EQ(model.statusMessage(), "-");

    // Each failure reaches the status line and the window that asked, with the folder
    // when there was one.
    std::vector<RevealFailure> failures;
    const auto heard = [&](const RevealFailure& failure) { failures.push_back(failure); };
    // The store rejects the id before the viewer is called, so the revealed count stays at 1 and
    // the failure carries no folder.
    f.awaitStatus([&] { model.revealRecording("../escape", heard); });  // the store rejects the identifier
    EXPECT_EQ(viewer->revealed.size(), 1u);
    f.executor.runUntilIdle();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].folder, std::nullopt);
    EXPECT_EQ(failures[0].description, model.statusMessage());

    // From now on the viewer throws; its text goes to the status line and to the callback.
    viewer->failure = "No file manager answered";
    f.awaitStatus([&] { model.revealRecording("20250101-000000-ABCDEF01", heard); });
    EXPECT_EQ(model.statusMessage(), "No file manager answered");
    f.executor.runUntilIdle();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1].folder, f.store->sessionDirectory("20250101-000000-ABCDEF01"));
    EXPECT_EQ(failures[1].description, "No file manager answered");
    // A failure to open the recordings folder is reported as well, here without a callback.
    f.awaitStatus([&] { model.revealRecordingsFolder(); });
    EXPECT_EQ(model.statusMessage(), "No file manager answered");
}

TEST(LibraryReveal, WithoutAViewerReportsIt) {
    LibraryFixture f;
    AppModel& model = f.make();
    // With no viewer set, the model reports that instead of calling one.
    f.awaitStatus([&] { model.revealRecordingsFolder(); });
    EXPECT_EQ(model.statusMessage(), "No file viewer is available");
}

TEST(LibraryDictionary, EditsExportsAndImports) {
    LibraryFixture f;
    AppModel& model = f.make();

    // Exporting an empty dictionary still writes the file, creating the missing "out" folder, and
    // reports 0 entries.
    f.awaitStatus([&] { model.exportTranscriptionDictionary(f.temp / "out" / "dict.json"); }, "辞書を書き出しています");
    EXPECT_EQ(model.statusMessage(), "辞書を書き出しました（0件）");
    EXPECT_TRUE(std::filesystem::exists(f.temp / "out" / "dict.json"));

    TranscriptionDictionaryEntry entry;
    entry.id = "e1";
    entry.surface = "Kestovy";
    f.awaitStatus([&] { model.upsertTranscriptionDictionaryEntry(entry); });
    EXPECT_EQ(model.statusMessage(), "辞書を更新しました");
    ASSERT_EQ(model.transcriptionDictionaryEntries().size(), 1u);

    // A blank surface is rejected and the one stored entry is kept.
    entry.surface = "  ";
    f.awaitStatus([&] { model.upsertTranscriptionDictionaryEntry(entry); });
    EXPECT_NE(model.statusMessage(), "辞書を更新しました");
    f.executor.runUntilIdle();
    f.settle([&] { return model.transcriptionDictionaryEntries().size() == 1; });

    // Merging the file exported earlier reports one entry.
    f.awaitStatus([&] { model.importTranscriptionDictionary(f.temp / "out" / "dict.json",
                                                            TranscriptionDictionaryImportStrategy::merge); },
                  "辞書を読み込んでいます");
    EXPECT_EQ(model.statusMessage(), "辞書を読み込みました（1件）");

    std::ofstream(f.temp / "bad.json") << "{broken";
    // A broken file with the replace strategy fails with this prefix and leaves the existing entry
    // in place.
    f.awaitStatus([&] { model.importTranscriptionDictionary(f.temp / "bad.json",
                                                            TranscriptionDictionaryImportStrategy::replace); },
                  "辞書を読み込んでいます");
    EXPECT_TRUE(model.statusMessage().starts_with("辞書を読み込めませんでした: ")) << model.statusMessage();
    f.settle([&] { return model.transcriptionDictionaryEntries().size() == 1; });

    // Deleting by id empties the dictionary again.
    f.awaitStatus([&] { model.deleteTranscriptionDictionaryEntry("e1"); });
    EXPECT_EQ(model.statusMessage(), "辞書を更新しました");
    EXPECT_TRUE(model.transcriptionDictionaryEntries().empty());
}

// What the library window hands its detail pane, read off the model for the selection.
TEST(LibraryDetailInputs, FollowTheSelectedSessionOnly) {
    LibraryFixture f;
    f.addSession("old", 0);
    f.addSession("new", 1);
    AppModel& model = f.make();
    ASSERT_EQ(model.selectedSessionID(), "new");
    // Both sessions are busy, but only the selected "new" should show in the inputs; summarizing
    // on "old" must not set isSummarizing.
    model.operations().insertBusy(RecordingOperationKind::exporting, "new");
    model.operations().insertBusy(RecordingOperationKind::summarizing, "old");
    // Status with progress 0.5 and the step text "1/2"; the inputs pass its detail through.
    model.operations().setStatus("new", RecordingOperationKind::exporting, "書き出しています", 0.5, std::string("1/2"),
                                 f.at(5));
    const auto inputs = libraryDetailInputs(model);
    ASSERT_TRUE(inputs.recording);
    EXPECT_EQ(inputs.recording->sessionID, "new");
    EXPECT_TRUE(inputs.isExporting);
    EXPECT_FALSE(inputs.isSummarizing);
    ASSERT_TRUE(inputs.operationStatus);
    EXPECT_EQ(inputs.operationStatus->detail, "書き出しています");
    EXPECT_FALSE(inputs.canExport);  // nothing to export: no channel at all
    EXPECT_FALSE(inputs.canDelete);  // an export runs on it
    EXPECT_FALSE(inputs.canPlayAudio);
}

}  // namespace
}  // namespace kestovy::test
