/*
 * Each test seeds an AppModelFixture with fake recovery results, store records, settings or gates,
 * then calls make() to build the AppModel and checks its status text, listed recordings, selection
 * and fixture counters. A host::LogCapture is opened before make(), so it holds the log records
 * that start-up writes. Start-up work runs on tasks that resetting fixture.model joins, which is
 * why checks of sweep counters come after that reset. Two tests call AppModel directly: the static
 * temporary-artifact sweep, and source selection and change publishing on a live model.
 */
#include "AppModelFixture.hpp"

#include "Host/Log/LogSink.hpp"
#include "KestovyRecordingCapture/RecordingAudioRecoveryService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "RecoveryFixture/AudioFixtures.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::AppModelFixture;

// Only the session ID is set and every other field keeps its default, so the tests compare
// recordings by ID alone.
Recording recordingNamed(const std::string& id) {
    Recording recording;
    recording.sessionID = id;
    return recording;
}

// Matches on level, exact message text and the "AppModel" category together, so the same text
// logged under another category does not count.
bool logged(const host::LogCapture& capture, host::LogLevel level, const std::string& message) {
    const auto records = capture.records();
    return std::any_of(records.begin(), records.end(), [&](const host::LogRecord& record) {
        return record.level == level && record.message == message && record.category == "AppModel";
    });
}

// Each case gives the sessions the fake recovery reports as recovered, the subset it reports as
// repaired, whether listing throws, and the expected status text.
TEST(AppModelStartupTest, ConvertsOnlyRepairedSessionsAndReportsTheRecovery) {
    struct Case {
        std::vector<std::string> recovered;
        std::vector<std::string> repaired;
        bool throws;
        std::string expectedStatus;
    };
    // Only repaired sessions whose message is the recording kind are counted: the last case
    // repairs three sessions but reports "Recovered 1" because t1 and u2 carry transcription
    // messages. With none repaired, the recovered count becomes the failed count, as in "Marked
    // 3".
    const Case cases[] = {
        {{"a", "b", "c", "d", "e"}, {"a", "b"}, false, "Recovered 2 interrupted recording(s)"},
        {{"c", "d", "e"}, {}, false, "Marked 3 interrupted session(s) as failed"},
        {{}, {}, false, "Ready"},
        {{}, {}, true, "The library could not be listed"},
        // A cut-off transcription ("t…", "u…") is no interrupted recording.
        {{"t1", "u2"}, {"t1", "u2"}, false, "中断された文字起こしから復旧しました"},
        {{"a", "t1", "u2"}, {"a", "t1", "u2"}, false, "Recovered 1 interrupted recording(s)"},
    };
    for (const auto& c : cases) {
        AppModelFixture fixture;
        for (const auto& id : c.recovered) {
            fixture.recovery.recovered.push_back(recordingNamed(id));
        }
        for (const auto& id : c.repaired) {
            Recording repaired = recordingNamed(id);
            // The first letter of the ID picks the recovery message ('t' transcription, 'u'
            // untranscribed, anything else recording), so one case can mix kinds.
            repaired.captureDiagnostics.recoveryMessage =
                std::string(id[0] == 't'   ? recoveredTranscriptionMessage
                            : id[0] == 'u' ? recoveredUntranscribedMessage
                                           : recoveredRecordingMessage);
            fixture.recovery.repaired.push_back(std::move(repaired));
        }
        // Every case also has a failure for "z", so its error line is expected whenever the
        // listing succeeds.
        fixture.recovery.failures.push_back({std::string("z"), "metadata unreadable"});
        if (c.throws) {
            fixture.recoveryError = std::make_exception_ptr(std::runtime_error("The library could not be listed"));
        }
        // The transcode of "a" fails, yet the comparison below still expects "a" and every later
        // ID, which shows that conversion goes on past a failure.
        fixture.failingTranscodes = {"a"};
        host::LogCapture log;
        auto& model = fixture.make();
        EXPECT_EQ(fixture.transcoded, c.repaired) << "repaired sessions only, in order, past a failure";
        EXPECT_EQ(model.statusMessage(), c.expectedStatus);
        // The transcode error for "a" is only checked in cases that repair "a".
        if (std::count(c.repaired.begin(), c.repaired.end(), "a") > 0) {
            EXPECT_TRUE(logged(log, host::LogLevel::error,
                               "Audio transcode after recovery failed for a: no encoder for a. Keeping source audio."));
        }
        // When listing throws, the failure list is never reported, so the "z" line appears only if
        // the listing succeeded.
        EXPECT_EQ(logged(log, host::LogLevel::error, "Recovery step failed for z: metadata unreadable"), !c.throws);
        fixture.model.reset();  // joins the start-up task
        EXPECT_EQ(fixture.leftoversSwept.load(), !c.throws) << "no sweep when the recovery could not list";
    }
}

// Sweeping working files reads every session folder and changes no record: the rows
// show first, and the sweep's failures are logged as the recovery's own.
TEST(AppModelStartupTest, TheLibraryLoadsBeforeTheRecoverySweepsWorkingFiles) {
    AppModelFixture fixture;
    fixture.store->create(std::nullopt, RecordingStatus::ready, RecordingStorageLocation::local, host::Date{1});
    // The gate holds the sweep so that the listed rows can be checked while the sweep has not yet
    // run.
    fixture.leftoverSweepHold = fixture.gate();
    // A failure with no session ID is logged "for the library" rather than for a session.
    fixture.leftoverFailures = {{std::string("y"), "folder busy"}, {std::nullopt, "library unreadable"}};
    host::LogCapture log;
    auto& model = fixture.make();
    EXPECT_EQ(model.recordings().size(), 1u);
    EXPECT_FALSE(fixture.leftoversSwept);
    // Releasing the gate lets the sweep run, and the reset below waits for it to finish.
    fixture.leftoverSweepHold->release();
    fixture.model.reset();
    EXPECT_TRUE(fixture.leftoversSwept);
    EXPECT_TRUE(logged(log, host::LogLevel::error, "Recovery step failed for y: folder busy"));
    EXPECT_TRUE(logged(log, host::LogLevel::error, "Recovery step failed for the library: library unreadable"));
}

// The sweeps of what earlier runs left read every session folder: both start once the
// first listing is applied, not beside it; the application's own runs even when the
// recovery could not list (the recovery's sweep then does not).
TEST(AppModelStartupTest, SweepsOfEarlierRunsStartOnceTheFirstListingIsApplied) {
    for (const bool recoveryFails : {false, true}) {
        SCOPED_TRACE(recoveryFails);
        AppModelFixture fixture;
        // With this flag the fixture records how many library reloads had happened when each sweep
        // started.
        fixture.countReloadsAtSweeps = true;
        if (recoveryFails) fixture.recoveryError = std::make_exception_ptr(std::runtime_error("unlistable"));
        fixture.make();
        // Waits until the housekeeping sweep has recorded its reload count.
        fixture.settle([&] { return fixture.reloadsBeforeHousekeeping >= 0; });
        fixture.model.reset();  // joins the sweeps
        // A count of exactly one means the sweep started after the first listing was applied and
        // not alongside it.
        EXPECT_EQ(fixture.reloadsBeforeHousekeeping.load(), 1);
        EXPECT_EQ(fixture.leftoversSwept.load(), !recoveryFails);
        if (!recoveryFails) {
            // The recovery's sweep runs only when listing succeeded, so its reload count is
            // checked only then.
            EXPECT_EQ(fixture.reloadsBeforeSweep.load(), 1u);
        }
    }
}

// The command line starts the application to export a session a crash left recording:
// the start-up's recovery skips it while the export holds it, and recovers, converts and
// shows it once the export ends, in the same run. A session a capture of this process
// owns (tried first, as listed) stays the capture's.
TEST(AppModelStartupTest, ASessionAnExportHeldAtStartUpIsRecoveredOnceTheExportEnds) {
    AppModelFixture fixture;
    // The real recovery service works on the store's files in place of the fake recovered and
    // repaired lists.
    fixture.realRecovery = true;
    // Builds a session left in the recording status, with a mic.wav artifact and an interrupted
    // WAV file written at its path.
    const auto interrupted = [&](const std::string& id, RecordingStore::Protection protection) {
        fixture.store->create(id, RecordingStatus::recording, RecordingStorageLocation::local, host::Date{100},
                              protection);
        fixture.store->update(id, host::Date{100}, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
        fixture::writeInterruptedWAV(fixture.store->artifactURL(id, "mic.wav"), 1600, 3);
    };
    interrupted("20250301-100000-0000000A", RecordingStore::Protection::none);
    // The protected session stands for one a capture of this process owns, and recovery must leave
    // it alone.
    interrupted("20250301-110000-0000000B", RecordingStore::Protection::protect);
    const std::string exported = "20250301-100000-0000000A";
    const std::string captured = "20250301-110000-0000000B";
    // While this guard lives, the export holds the session; resetting it ends the export.
    std::optional<SessionOperationGuard> export_ =
        fixture.store->beginScopedSessionOperation(exported, RecordingStoreSessionOperation::exporting);
    // The raw metadata bytes are kept so the end of the test can show that the captured session's
    // record was never rewritten.
    const std::string capturedRecord = test::readFile(fixture.store->metadataURL(captured));

    auto& model = fixture.make();
    const auto shown = [&](const std::string& id) {
        const auto& recordings = model.recordings();
        const auto found = std::find_if(recordings.begin(), recordings.end(),
                                        [&](const Recording& recording) { return recording.sessionID == id; });
        return found == recordings.end() ? std::nullopt : std::optional<RecordingStatus>(found->status);
    };
    // During the export the held session is still shown in the recording status and nothing has
    // been transcoded.
    EXPECT_EQ(shown(exported), RecordingStatus::recording);
    EXPECT_TRUE(fixture.transcoded.empty());

    export_.reset();
    // Ending the export lets recovery pick the session up in the same run; settle waits until the
    // row shows it ready.
    fixture.settle([&] { return shown(exported) == RecordingStatus::ready; });
    EXPECT_EQ(fixture.store->load(exported).status, RecordingStatus::ready);
    EXPECT_EQ(fixture.transcoded, std::vector<std::string>{exported});
    EXPECT_EQ(model.statusMessage(), "Recovered 1 interrupted recording(s)");
    EXPECT_EQ(test::readFile(fixture.store->metadataURL(captured)), capturedRecord);
    EXPECT_EQ(shown(captured), RecordingStatus::recording);
}

TEST(AppModelStartupTest, LaterStepsRunAfterFailuresAndTheLastMessageWins) {
    AppModelFixture fixture;
    // The same session is both recovered and repaired, so start-up would first set a recovery
    // status.
    fixture.recovery.repaired = {recordingNamed("a")};
    fixture.recovery.recovered = fixture.recovery.repaired;
    // An unparsable dictionary makes a later start-up step fail; its message replaces the recovery
    // status, and the library still loads.
    test::writeFile(fixture.temp / "dictionary.json", "{ not a dictionary");
    auto& model = fixture.make();
    EXPECT_TRUE(model.transcriptionDictionaryEntries().empty());
    EXPECT_NE(model.statusMessage().find("dictionary"), std::string::npos) << model.statusMessage();
    EXPECT_EQ(model.libraryReloadCount(), 1u) << "the library still loads";
}

TEST(AppModelStartupTest, LibrarySummarySelectionAndSpeechAvailability) {
    {
        AppModelFixture fixture;
        // Twelve records one minute apart, so the last one created (i = 11) is the newest.
        for (int i = 0; i < 12; ++i) {
            fixture.store->create(std::nullopt, RecordingStatus::ready, RecordingStorageLocation::local,
                                  host::Date{1'780'000'000.0 + i * 60});
        }
        // broken-1 has no metadata at all and broken-2 has an empty JSON object; both are counted
        // as diagnostics rather than recordings.
        std::filesystem::create_directories(fixture.temp / "Recordings" / "broken-1");
        std::filesystem::create_directories(fixture.temp / "Recordings" / "broken-2");
        test::writeFile(fixture.temp / "Recordings" / "broken-2" / "metadata.json", "{}");
        auto& model = fixture.make();
        EXPECT_EQ(model.librarySummary(), "12 recordings, 2 diagnostic(s)");
        ASSERT_EQ(model.recordings().size(), 12u);
        // The model holds the store's records, not copies: a large library is in memory once.
        const RecordingListSnapshot listed = fixture.store->listSnapshot();
        for (std::size_t i = 0; i < listed.sessions.size(); ++i) {
            // Comparing addresses shows that each model row is the store's own record.
            EXPECT_EQ(&model.recordings()[i], listed.sessions[i].get()) << i;
        }
        // The default selection is the first row, which the next check shows is the newest record.
        EXPECT_EQ(model.selectedSessionID(), model.recordings().front().sessionID);
        EXPECT_EQ(model.selectedRecording()->createdAt, host::Date{1'780'000'000.0 + 11 * 60}) << "the newest";
    }
    {
        AppModelFixture fixture;
        auto& model = fixture.make();
        EXPECT_EQ(model.librarySummary(), "0 recordings");
        EXPECT_EQ(model.statusMessage(), "Ready");
        EXPECT_EQ(model.selectedSessionID(), std::nullopt);
        EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::idle);
    }
    {
        AppModelFixture fixture;
        fixture.store->create(std::nullopt, RecordingStatus::ready, RecordingStorageLocation::local, host::Date{1});
        // A missing speech engine sets both the status and the unavailable message, and turns the
        // menu bar to attention.
        fixture.availability = SpeechTranscriptionAvailability::requiresSpeechEngine();
        auto& model = fixture.make();
        EXPECT_EQ(model.librarySummary(), "1 recording");
        EXPECT_EQ(model.statusMessage(), "文字起こしには音声認識エンジンが必要です");
        EXPECT_EQ(model.speechTranscriptionUnavailableMessage(), "文字起こしには音声認識エンジンが必要です");
        EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::attention);
        EXPECT_EQ(model.menuBarSystemImage(), "exclamationmark.triangle.fill");
    }
}

TEST(AppModelStartupTest, SweepRemovesOnlyOldTopLevelArtifactsWithoutFollowingLinks) {
    test::TempDirectory temp;
    const auto dir = temp.path();
    // dir is the temp directory itself, so target.wav sits beside the artifacts but lacks a swept
    // prefix and stays.
    const auto now = std::chrono::system_clock::now();
    test::writeFile(dir / "KestovyTranscribe-a", "x");
    test::writeFile(temp / "target.wav", "keep");
    // The sweep must remove the link itself and leave its target's contents untouched.
    std::filesystem::create_symlink(temp / "target.wav", dir / "KestovyWebRTCAEC3-b");
    // The KestovyTranscribeGap- prefix is not among the swept names, so this file stays.
    test::writeFile(dir / "KestovyTranscribeGap-c", "x");
    std::filesystem::create_directories(dir / "sub");
    test::writeFile(dir / "sub" / "KestovyTranscribe-d", "x");
    test::writeFile(dir / "KestovyTranscribe-new", "x");
    // Begun after this process: a command-line transcription running meanwhile.
    std::filesystem::last_write_time(dir / "KestovyTranscribe-new",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(2));

    host::LogCapture log;
    // The cutoff is one hour ahead, so files just written are older than it, while the file dated
    // two hours ahead is newer and kept. The count of two is a and the link b; sub is not
    // searched.
    EXPECT_EQ(AppModel::sweepOrphanedTemporaryArtifacts(dir, now + std::chrono::hours(1)), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / "KestovyTranscribe-a"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "KestovyWebRTCAEC3-b"));
    EXPECT_EQ(test::readFile(temp / "target.wav"), "keep");
    EXPECT_TRUE(std::filesystem::exists(dir / "KestovyTranscribeGap-c"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "KestovyTranscribe-d"));
    EXPECT_TRUE(std::filesystem::exists(dir / "KestovyTranscribe-new"));
    EXPECT_TRUE(logged(log, host::LogLevel::info, "Removed 2 orphaned temporary audio artifact(s)."));
    // A directory that does not exist yields zero rather than an error.
    EXPECT_EQ(AppModel::sweepOrphanedTemporaryArtifacts(temp / "missing", now), 0u);
}

TEST(AppModelStartupTest, SourceSelectionSavesAndFollowsTheSettingsWhileIdle) {
    AppModelFixture fixture;
    // The stored default is read once when the model is built.
    fixture.defaults->setString("settings.defaultRecordingSource", "systemAudioOnly");
    auto& model = fixture.make();
    EXPECT_EQ(model.selectedRecordingSource(), RecordingSource::systemAudioOnly);

    // Picking a source while idle saves it to defaults and leaves the status at Ready.
    model.selectRecordingSource(RecordingSource::microphone);
    EXPECT_EQ(model.selectedRecordingSource(), RecordingSource::microphone);
    EXPECT_EQ(fixture.defaults->stringValue("settings.defaultRecordingSource"), "microphone");
    EXPECT_EQ(model.statusMessage(), "Ready");

    // A settings change while idle replaces the current selection.
    fixture.settings->setDefaultRecordingSource(RecordingSource::systemAudio);
    EXPECT_EQ(model.selectedRecordingSource(), RecordingSource::systemAudio) << "followed while idle";

    // During a capture: neither the picker nor the settings change the source.
    fixture.permissions->current.systemAudioCapture = SystemAudioCapturePermissionStatus::ready;
    model.refreshPermissions(false);
    model.startRecording();
    fixture.settle([&] { return model.isRecording(); });
    model.selectRecordingSource(RecordingSource::microphone);
    // During a capture the picker is refused with a status message, and a settings change is
    // ignored, even after the capture stops.
    EXPECT_EQ(model.statusMessage(), "Stop recording before changing source");
    fixture.settings->setDefaultRecordingSource(RecordingSource::systemAudioOnly);
    EXPECT_EQ(model.selectedRecordingSource(), RecordingSource::systemAudio);
    model.stopRecording();
    fixture.settle([&] { return !model.isCaptureActive(); });
    EXPECT_EQ(model.selectedRecordingSource(), RecordingSource::systemAudio) << "not applied afterwards";
}

TEST(AppModelStartupTest, OneChangePerTurnAndNothingAfterTheModelIsGone) {
    AppModelFixture fixture;
    auto& model = fixture.make();
    int changes = 0;
    auto subscription = model.subscribe([&] { ++changes; });
    // Two selections in one turn publish nothing until the executor runs; then subscribers see a
    // single change.
    model.selectRecordingSource(RecordingSource::systemAudioOnly);
    model.selectRecordingSource(RecordingSource::systemAudio);
    EXPECT_EQ(changes, 0);
    fixture.executor.runUntilIdle();
    EXPECT_EQ(changes, 1);

    // A reload in flight when the model goes finds nothing to apply.
    model.reloadRecordings();
    fixture.model.reset();
    fixture.executor.runUntilIdle();
    // The count stays at one, so the reload that finishes after the model is gone notifies no
    // subscriber.
    EXPECT_EQ(changes, 1);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
