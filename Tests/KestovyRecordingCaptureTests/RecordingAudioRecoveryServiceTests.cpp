/*
 * Tests of RecordingAudioRecoveryService over a RecordingStore in a temporary library. They cover
 * recovering one audio artifact by its extension (CAF, WAV, or an M4A rebuilt from its recovery
 * segments), the order of candidate tracks, and whole passes that turn interrupted sessions into
 * ready, transcribed, summarized or failed records. The fixture creates session S in recording
 * status before each test, so every pass in a fixture test also handles S. Further tests check
 * that sessions held by an operation or by protection are left byte for byte, that one broken
 * session does not stop a pass, and that a store starting from a kept listing acts on the records
 * as they are on disk.
 */
#include "KestovyRecordingCapture/RecordingAudioRecoveryService.hpp"

#include "Host/Log/LogSink.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/StreamingALACRecoverySidecar.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "RecoveryFixture/AudioFixtures.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

constexpr host::Date created{1'700'000'000};
// now is later than created, so each assertion can tell which of the two timestamps a recovery
// wrote.
constexpr host::Date now{1'700'100'000};

struct RecoveryFixture : ::testing::Test {
    test::TempDirectory temp;
    RecordingStore store{temp / "Library"};
    // Members are initialised in declaration order: the temporary folder first, then the store
    // inside it, then the service holding a reference to that store.
    RecordingAudioRecoveryService service{store};

    std::filesystem::path file(const std::string& id, const std::string& name) { return store.artifactURL(id, name); }

    // The session is created with the created timestamp, then edited by change. The returned
    // record is the one after the edit.
    Recording makeSession(const std::string& id, RecordingStatus status, const RecordingStore::Change& change) {
        store.create(id, status, RecordingStorageLocation::local, created);
        return store.update(id, created, change);
    }

    RecoveredAudioResult recover(const std::string& relativePath) {
        // Every single-file recovery runs for session S on the mic channel. Only the relative path
        // varies between calls.
        return service.recoverAudioArtifact({AudioArtifactChannel::mic, relativePath}, file("S", relativePath));
    }

    // Returns the thrown message, or "no failure", so an unexpected success shows up as a plain
    // string mismatch.
    std::string failure(const std::string& relativePath) {
        try {
            recover(relativePath);
        } catch (const AudioIOError& error) {
            return error.what();
        }
        return "no failure";
    }

    // An unreadable speaker.m4a of a session with the given segments (0 frames: empty).
    std::filesystem::path interruptedALAC(const std::vector<std::pair<std::string, double>>& segmentRates,
                                          std::int64_t framesPerSegment = 1600, const std::string& id = "S") {
        const std::filesystem::path audio = file(id, "speaker.m4a");
        // The M4A itself cannot be read, so any usable audio must come from the segment files in
        // its recovery directory.
        fixture::writeUnreadableALAC(audio, 1600);
        const std::filesystem::path folder = StreamingALACRecoverySidecar::recoveryDirectory(audio);
        std::filesystem::create_directories(folder);
        for (const auto& [name, rate] : segmentRates) {
            // A rate of 0 means a finalized 16000 Hz mono WAV with no frames, i.e. a segment with
            // nothing to contribute.
            if (rate == 0) {
                StreamingWAVWriter(folder / name, 16000, 1).finalize();
            } else {
                fixture::writeTone(folder / name, framesPerSegment, rate);
            }
        }
        return audio;
    }

    // S exists in every fixture test and stays in recording status unless a test changes it, so
    // passes count it among the recovered sessions.
    void SetUp() override { store.create(std::string("S"), RecordingStatus::recording, RecordingStorageLocation::local, created); }
};

TEST_F(RecoveryFixture, OneFileByItsExtension) {
    // Upper-case extensions (.CAF here, .WAV below) are still recovered, so matching on the
    // extension ignores case.
    fixture::writeInterruptedCAF(file("S", "Speaker.CAF"), 1600);
    const RecoveredAudioResult caf = recover("Speaker.CAF");
    EXPECT_EQ(caf.info, (WAVAudioInfo{16000, 1, 16, 1600, false, 0}));
    EXPECT_FALSE(caf.repaired);
    ASSERT_TRUE(caf.levelSummary);
    EXPECT_EQ(caf.levelSummary->audioFileByteCount,
              static_cast<std::int64_t>(std::filesystem::file_size(file("S", "Speaker.CAF"))));

    fixture::writeTone(file("S", "done.wav"), 1600);
    const RecoveredAudioResult wav = recover("done.wav");
    EXPECT_FALSE(wav.repaired);
    EXPECT_TRUE(wav.warnings.empty());

    // 1600 whole frames followed by 3 stray bytes; repair trims the partial frame and reports how
    // many bytes it removed.
    fixture::writeInterruptedWAV(file("S", "cut.WAV"), 1600, 3);
    const RecoveredAudioResult cut = recover("cut.WAV");
    EXPECT_TRUE(cut.repaired);
    EXPECT_EQ(cut.info.frameCount, 1600);
    EXPECT_EQ(cut.warnings, std::vector<std::string>{"Removed 3 trailing byte(s) from incomplete WAV frame: cut.WAV."});

    StreamingWAVWriter(file("S", "empty.caf"), 16000, 1).finalize();  // WAV bytes: not a CAF
    // Written as a valid WAV and then renamed, so the refusal can only come from the .flac
    // extension and not from the bytes.
    fixture::writeTone(file("S", "x.flac.wav"), 16);
    std::filesystem::rename(file("S", "x.flac.wav"), file("S", "x.flac"));
    EXPECT_EQ(failure("x.flac"), "Unsupported audio format: Unsupported interrupted recording audio format: x.flac");
    EXPECT_EQ(failure("empty.caf"), "Audio file is unreadable: " + file("S", "empty.caf").string());
    // Four bytes are too few for a WAV header, so reading fails before any format check.
    test::writeFile(file("S", "short.wav"), "RIFF");
    EXPECT_EQ(failure("short.wav"), "Invalid audio format: File is shorter than a WAV header.");
}

TEST_F(RecoveryFixture, AReadableM4AOnlyLosesItsLeftoverSegments) {
    const std::filesystem::path audio = file("S", "speaker.m4a");
    // A track that already reads is kept as it is: its frame count stays 1600 even though a
    // 160-frame segment exists, and the recovery directory is deleted.
    fixture::writeTone(audio, 1600);
    const auto folder = StreamingALACRecoverySidecar::recoveryDirectory(audio);
    std::filesystem::create_directories(folder);
    fixture::writeTone(folder / "segment-000001.wav", 160);
    const RecoveredAudioResult result = recover("speaker.m4a");
    EXPECT_FALSE(result.repaired);
    EXPECT_EQ(result.info.frameCount, 1600);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(RecoveryFixture, SegmentsOfAnotherFormatAreSkipped) {
    // The first segment fixes the format at 16000 Hz. The 8000 Hz segment is skipped with a
    // warning, so the rebuild holds 2 × 1600 = 3200 frames.
    const auto audio = interruptedALAC(
        {{"segment-000001.wav", 16000}, {"segment-000002.wav", 8000}, {"segment-000003.wav", 16000}});
    const RecoveredAudioResult result = recover("speaker.m4a");
    EXPECT_TRUE(result.repaired);
    EXPECT_EQ(result.info.frameCount, 3200);
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{
                  "M4A was not readable after interruption; rebuilding from recovery sidecar: speaker.m4a.",
                  "Recovery segment failed for segment-000002.wav: Invalid audio format: Recovery segment format "
                  "mismatch: segment-000002.wav."}));
    ASSERT_TRUE(result.levelSummary);
    EXPECT_EQ(result.levelSummary->frameCount, 3200);
    EXPECT_EQ(result.levelSummary->audioFileByteCount, static_cast<std::int64_t>(std::filesystem::file_size(audio)));
    // The recovery directory is removed once the rebuild succeeds.
    EXPECT_FALSE(std::filesystem::exists(StreamingALACRecoverySidecar::recoveryDirectory(audio)));
    // Nothing but the rebuilt file (and the record) is left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(audio.parent_path())) {
        EXPECT_TRUE(entry.path().filename() == "speaker.m4a" || entry.path().filename() == "metadata.json")
            << entry.path();
    }
}

TEST_F(RecoveryFixture, AnM4AWithoutUsableSegmentsStaysAsItWas) {
    // Both segments are header-only, so nothing can be rebuilt and the unreadable-file error
    // stands.
    const auto audio = interruptedALAC({{"segment-000001.wav", 0}, {"segment-000002.wav", 0}});
    const std::string before = test::readFile(audio);
    EXPECT_EQ(failure("speaker.m4a"), "Audio file is unreadable: " + audio.string());
    // A failed rebuild changes neither the file nor its segments, so a later launch can try again.
    EXPECT_EQ(test::readFile(audio), before);
    EXPECT_TRUE(std::filesystem::exists(StreamingALACRecoverySidecar::recoveryDirectory(audio) / "segment-000001.wav"));

    // With no recovery directory at all, the same error is raised.
    std::filesystem::remove_all(StreamingALACRecoverySidecar::recoveryDirectory(audio));
    EXPECT_EQ(failure("speaker.m4a"), "Audio file is unreadable: " + audio.string());
}

TEST_F(RecoveryFixture, CandidatesInFixedOrderWithoutRepeats) {
    Recording recording;
    recording.artifacts.micCleanAudioPath = "mic-clean.wav";
    recording.artifacts.micAudioPath = "";
    recording.artifacts.speakerAudioPath = "speaker.caf";
    recording.audio.relativePath = "speaker.caf";
    // Speaker comes before micClean. The empty micAudioPath yields no candidate, and a primary
    // path equal to the speaker path is not listed twice.
    EXPECT_EQ(RecordingAudioRecoveryService::audioArtifactCandidates(recording),
              (std::vector<AudioArtifactCandidate>{{AudioArtifactChannel::speaker, "speaker.caf"},
                                                   {AudioArtifactChannel::micClean, "mic-clean.wav"}}));
    recording.audio.relativePath = "old.wav";
    // A primary path that differs from every track is appended as the last candidate.
    EXPECT_EQ(RecordingAudioRecoveryService::audioArtifactCandidates(recording).back(),
              (AudioArtifactCandidate{AudioArtifactChannel::primary, "old.wav"}));
}

TEST_F(RecoveryFixture, SessionsBecomeReadyOrFailed) {
    // Both tracks survive: the speaker is primary, the longer track sets the duration.
    makeSession("both", RecordingStatus::recording, [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.caf";
        r.artifacts.micAudioPath = "mic.caf";
        r.audio.relativePath = "speaker.caf";
        r.captureDiagnostics.failureMessage = "Capture stopped.";
    });
    fixture::writeInterruptedCAF(file("both", "speaker.caf"), 1600);
    // At 16000 Hz, 1600 frames are 0.1 s and 3200 frames are 0.2 s. The audio block describes the
    // primary speaker track (0.1 s), while the duration follows the longer mic track.
    fixture::writeInterruptedCAF(file("both", "mic.caf"), 3200);
    // Only the microphone exists; a transcript entry is kept.
    makeSession("micOnly", RecordingStatus::transcribing, [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.caf";
        r.artifacts.micAudioPath = "mic.caf";
        r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", created};
    });
    // Only the mic track exists on disk, so recovery makes it the primary audio. The speaker path
    // is still kept in the record.
    fixture::writeTone(file("micOnly", "mic.caf"), 800);
    // A track left without frames, and a session whose tracks are all missing.
    makeSession("empty", RecordingStatus::processing, [](Recording& r) {
        r.artifacts.micAudioPath = "mic.wav";
        r.stoppedAt = host::Date{1'700'000'500};
        r.captureDiagnostics.failureMessage = "Kept.";
    });
    // A header-only WAV gives a track without frames. The session fails, but its own stoppedAt and
    // failure message are kept.
    StreamingWAVWriter(file("empty", "mic.wav"), 16000, 1).finalize();
    makeSession("missing", RecordingStatus::recording, [](Recording& r) { r.artifacts.micAudioPath = "mic.caf"; });
    makeSession("blank", RecordingStatus::recording, [](Recording& r) { r.captureDiagnostics.failureMessage = ""; });
    // A finished session and a protected one are not touched.
    makeSession("done", RecordingStatus::ready, [](Recording& r) { r.artifacts.micAudioPath = "gone.caf"; });
    makeSession("live", RecordingStatus::recording, [](Recording&) {});
    store.beginRecoveryProtection("live");

    const auto result = service.recoverInterruptedSessions(now);
    EXPECT_EQ(result.skippedProtectedSessionIDs, std::vector<std::string>{"live"});
    // Six sessions are handled: both, micOnly, empty, missing, blank and S. Of these, both and
    // micOnly end ready and are the two repaired. done was already finished and live is protected.
    EXPECT_EQ(result.recovered.size(), 6u);  // "S" (nothing on disk) included
    EXPECT_EQ(result.repaired.size(), 2u);
    EXPECT_TRUE(result.failures.empty());

    const Recording both = store.load("both");
    EXPECT_EQ(both.status, RecordingStatus::ready);
    EXPECT_EQ(both.audio, (RecordingAudio{"speaker.caf", 16000.0, 1, 1600, 0.1, std::nullopt}));
    EXPECT_EQ(both.durationSeconds, 0.2);
    EXPECT_EQ(both.stoppedAt, now);
    EXPECT_EQ(both.captureDiagnostics.stoppedAt, now);
    // The earlier "Capture stopped." message is cleared because the session now ends ready.
    EXPECT_EQ(both.captureDiagnostics.failureMessage, std::nullopt);
    EXPECT_EQ(both.captureDiagnostics.notes,
              (std::vector<std::string>{"Verified interrupted audio file: speaker.caf.",
                                        "Verified interrupted audio file: mic.caf."}));
    EXPECT_EQ(both.artifacts.audioLevelSummaries.size(), 2u);
    ASSERT_TRUE(both.artifacts.waveform);
    EXPECT_EQ(both.artifacts.waveform->bucketCount, 2);
    EXPECT_TRUE(std::filesystem::exists(file("both", "waveform.json")));

    const Recording micOnly = store.load("micOnly");
    EXPECT_EQ(micOnly.status, RecordingStatus::ready);
    EXPECT_EQ(micOnly.audio.relativePath, "mic.caf");
    EXPECT_EQ(micOnly.artifacts.speakerAudioPath, "speaker.caf");
    EXPECT_TRUE(micOnly.artifacts.transcript);
    EXPECT_TRUE(micOnly.captureDiagnostics.warnings.empty());

    const Recording empty = store.load("empty");
    EXPECT_EQ(empty.status, RecordingStatus::failed);
    EXPECT_EQ(empty.stoppedAt, host::Date{1'700'000'500});
    EXPECT_EQ(empty.captureDiagnostics.failureMessage, "Kept.");
    EXPECT_EQ(empty.captureDiagnostics.warnings, std::vector<std::string>{"Recovered audio has no frames: mic.wav."});

    const Recording missing = store.load("missing");
    EXPECT_EQ(missing.status, RecordingStatus::failed);
    // With no stoppedAt of its own, the failed session is stamped with now.
    EXPECT_EQ(missing.stoppedAt, now);
    EXPECT_EQ(missing.updatedAt, now);
    EXPECT_EQ(missing.captureDiagnostics.recoveryMessage, "Session was interrupted before a clean stop.");
    EXPECT_EQ(missing.captureDiagnostics.failureMessage, "Recording did not finish cleanly.");
    EXPECT_TRUE(missing.captureDiagnostics.warnings.empty());
    // An empty failure message says nothing: it is replaced as an absent one is.
    EXPECT_EQ(store.load("blank").captureDiagnostics.failureMessage, "Recording did not finish cleanly.");
    // Each returned record is exactly what the store now holds for that session.
    for (const Recording& recovered : result.recovered) EXPECT_EQ(recovered, store.load(recovered.sessionID));

    // The finished session's updatedAt is still created, so the pass did not rewrite its record.
    EXPECT_EQ(store.load("done").updatedAt, created);
    EXPECT_EQ(store.load("live").status, RecordingStatus::recording);
}

TEST_F(RecoveryFixture, ThePassSweepsRecordCopiesLeftByKilledWrites) {
    makeSession("ready", RecordingStatus::ready, [](Recording&) {});
    makeSession("other", RecordingStatus::transcribed, [](Recording&) {});
    // Record copies left beside metadata.json under the temporary-name pattern, two of them for
    // the same session.
    const std::filesystem::path leftovers[] = {file("ready", ".metadata.json.tmp-0123456789abcdef"),
                                               file("ready", ".metadata.json.tmp-fedcba9876543210"),
                                               file("other", ".metadata.json.tmp-0123456789abcdef")};
    // A leftover copy of another file is not a record copy, so the sweep must leave it.
    const std::filesystem::path notTheRecords = file("ready", ".transcript.json.tmp-0123456789abcdef");
    // Every file is back-dated by 25 hours; at that age the sweep is expected to remove the record
    // copies.
    const auto dayOld = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
    for (const auto& path : {leftovers[0], leftovers[1], leftovers[2], notTheRecords}) {
        test::writeFile(path, "{\"a stale copy\": true}");
        std::filesystem::last_write_time(path, dayOld);
    }
    const std::string record = test::readFile(store.metadataURL("ready"));

    service.recoverInterruptedSessions(now);
    for (const auto& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::exists(notTheRecords));
    // Removing the copies leaves the real record byte for byte as it was.
    EXPECT_EQ(test::readFile(store.metadataURL("ready")), record);
}

// A transcription keeps the transcript and summary until it succeeds: a session cut off
// while it was transcribed again goes back to the status its texts give it, when its
// audio is all there as it was and the texts can be read; in every other case to ready.
// Its texts and the recovery's notes stay either way.
TEST_F(RecoveryFixture, ASessionCutOffWhileTranscribedAgainKeepsTheStatusOfItsTexts) {
    const JSONEncoder encoder = KestovyJSON::makeEncoder(true);
    const std::string transcript = encoder.encode(TranscriptDocument{.sessionID = "x", .createdAt = created});
    const std::string summary = encoder.encode(RecordingSummaryDocument{});
    struct Case {
        std::string id;
        RecordingStatus status;
        std::optional<std::string> transcriptFile;  // absent: no transcript entry
        std::optional<std::string> summaryFile;     // absent: no summary entry
        bool speakerOnDisk;                          // false: the record names a track that is gone
        bool micCutShort;                            // the microphone track needs its header fixed
        RecordingStatus expected;
        std::string_view recoveryMessage;  // a transcription cut off says so, in Japanese
    };
    // Truncated JSON, used as the unreadable transcript or summary.
    const std::string garbage = "{\"cut";
    const auto back = recoveredTranscriptionMessage;
    const auto saved = recoveredUntranscribedMessage;
    // Reading the table: a readable transcript and summary give summarized, and a readable
    // transcript alone (or with an unreadable summary) gives transcribed. An unreadable
    // transcript, no texts, a missing track or a mic track that needed its header fixed all give
    // ready. A session cut off while recording also ends ready, with the capture recovery message.
    const std::vector<Case> cases = {
        {"summarized", RecordingStatus::transcribing, transcript, summary, true, false, RecordingStatus::summarized, back},
        {"transcribed", RecordingStatus::transcribing, transcript, std::nullopt, true, false,
         RecordingStatus::transcribed, back},
        {"summaryUnreadable", RecordingStatus::transcribing, transcript, garbage, true, false,
         RecordingStatus::transcribed, back},
        {"transcriptUnreadable", RecordingStatus::transcribing, garbage, summary, true, false, RecordingStatus::ready,
         saved},
        {"firstRun", RecordingStatus::transcribing, std::nullopt, std::nullopt, true, false, RecordingStatus::ready,
         saved},
        {"trackGone", RecordingStatus::transcribing, transcript, summary, false, false, RecordingStatus::ready, saved},
        {"trackRewritten", RecordingStatus::transcribing, transcript, summary, true, true, RecordingStatus::ready, saved},
        {"capture", RecordingStatus::recording, transcript, std::nullopt, true, false, RecordingStatus::ready,
         "Interrupted recording audio was recovered."},
    };
    for (const Case& c : cases) {
        makeSession(c.id, c.status, [&](Recording& r) {
            r.stoppedAt = host::Date{1'700'000'600};
            r.artifacts.speakerAudioPath = "speaker.wav";
            r.artifacts.micAudioPath = "mic.wav";
            r.audio.relativePath = "speaker.wav";
            if (c.transcriptFile) r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", created};
            if (c.summaryFile) r.artifacts.summary = RecordingSummaryArtifacts{"summary.json", created};
        });
        // trackGone leaves the recorded speaker track absent, so the audio is no longer all there
        // as it was.
        if (c.speakerOnDisk) fixture::writeTone(file(c.id, "speaker.wav"), 1600);
        if (c.micCutShort) {
            // A single stray byte makes the mic track need repair, so its audio is not untouched,
            // and trackRewritten falls back to ready.
            fixture::writeInterruptedWAV(file(c.id, "mic.wav"), 1600, 1);
        } else {
            fixture::writeTone(file(c.id, "mic.wav"), 1600);
        }
        if (c.transcriptFile) test::writeFile(file(c.id, "transcript.json"), *c.transcriptFile);
        if (c.summaryFile) test::writeFile(file(c.id, "summary.json"), *c.summaryFile);
    }

    const auto result = service.recoverInterruptedSessions(now);
    EXPECT_TRUE(result.failures.empty());
    // Every case ends with usable audio, so all eight count as repaired, whatever status their
    // texts give them.
    EXPECT_EQ(result.repaired.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Recording stored = store.load(c.id);
        EXPECT_EQ(stored.status, c.expected);
        EXPECT_EQ(stored.artifacts.transcript.has_value(), c.transcriptFile.has_value());
        EXPECT_EQ(stored.artifacts.summary.has_value(), c.summaryFile.has_value());
        EXPECT_EQ(stored.stoppedAt, host::Date{1'700'000'600});
        EXPECT_EQ(stored.captureDiagnostics.recoveryMessage, std::optional<std::string>(c.recoveryMessage));
        EXPECT_EQ(stored.captureDiagnostics.failureMessage, std::nullopt);
        EXPECT_FALSE(stored.captureDiagnostics.notes.empty());
        if (c.transcriptFile) {
            // The transcript file is byte for byte what was written, so recovery never rewrites
            // the texts.
            EXPECT_EQ(test::readFile(file(c.id, "transcript.json")), *c.transcriptFile);
        }
    }
}

// Recovery runs while this process already works: a transcription or a cleaning repair
// that the command line started (it starts the application when it is not running), a
// capture just begun. Their sessions look interrupted by their records alone; recovery
// leaves them, and the cleaning's working folder, exactly as they are.
TEST_F(RecoveryFixture, SessionsThisProcessWorksOnAreLeftAsTheyAre) {
    makeSession("transcribing", RecordingStatus::transcribing, [](Recording& r) {
        r.artifacts.micAudioPath = "mic.wav";
        r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", created};
    });
    fixture::writeTone(file("transcribing", "mic.wav"), 1600);
    // The running transcription marks the session as in use, which is what makes the pass skip it.
    store.beginSessionOperation("transcribing", RecordingStoreSessionOperation::transcribing);

    makeSession("repairing", RecordingStatus::ready, [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.wav";
        r.artifacts.micAudioPath = "mic.wav";
        r.artifacts.micCleanAudioPath = "mic-clean.wav";
        r.artifacts.micCleanProcessing = RecordingMicCleanProcessingMetadata{
            .status = RecordingMicCleanProcessingStatus::running,
            .startedAt = created,
        };
    });
    // The cleaning's working folder, which must survive while the repair holds the session.
    const std::filesystem::path working = file("repairing", ".mic-clean.tmp-0F1E2D3C-0000-4000-8000-000000000000");
    std::filesystem::create_directory(working);
    test::writeFile(working / "mic-clean.wav", "being written");
    store.beginSessionOperation("repairing", RecordingStoreSessionOperation::repairingMicClean);

    // Created with protection, like a capture that has just begun.
    store.create(std::string("created"), RecordingStatus::recording, RecordingStorageLocation::local, created,
                 RecordingStore::Protection::protect);

    const std::string ids[] = {"transcribing", "repairing", "created"};
    std::map<std::string, std::string> before;
    // Records are read as raw bytes, so any rewrite, even one with equal content, would show.
    for (const std::string& id : ids) before[id] = test::readFile(store.metadataURL(id));

    const auto result = service.recoverInterruptedSessions(now);
    EXPECT_TRUE(result.failures.empty());
    for (const std::string& id : ids) EXPECT_EQ(test::readFile(store.metadataURL(id)), before[id]) << id;
    EXPECT_EQ(test::readFile(working / "mic-clean.wav"), "being written");
    for (const Recording& recovered : result.recovered) EXPECT_EQ(recovered.sessionID, "S");
    // transcribing and created are reported as skipped. repairing is ready and not reported at
    // all, yet its record and working folder stay unchanged too.
    EXPECT_EQ(result.skippedProtectedSessionIDs, (std::vector<std::string>{"transcribing", "created"}));

    // Released, the same sessions are recovered at the next launch as any others.
    store.endSessionOperation("transcribing", RecordingStoreSessionOperation::transcribing);
    store.endSessionOperation("repairing", RecordingStoreSessionOperation::repairingMicClean);
    store.endRecoveryProtection("created");
    service.recoverInterruptedSessions(now);
    EXPECT_EQ(store.load("transcribing").status, RecordingStatus::ready);
    // Once released, the running cleaning job is marked interrupted and its working folder is
    // removed.
    EXPECT_EQ(store.load("repairing").artifacts.micCleanProcessing->status,
              RecordingMicCleanProcessingStatus::interrupted);
    EXPECT_FALSE(std::filesystem::exists(working));
    // created has no audio track, so as an ordinary interrupted session it fails.
    EXPECT_EQ(store.load("created").status, RecordingStatus::failed);
}

// A file manager that begins an export of the session when a writer first makes its
// folder: an operation that starts while recovery rebuilds a track.
class ExportBeginsMidRebuild final : public AudioFileManager {
public:
    ExportBeginsMidRebuild(RecordingStore& store, std::string sessionID)
        : store_(store), sessionID_(std::move(sessionID)) {}

    void createDirectories(const std::filesystem::path& folder) override {
        // Only the first directory creation begins the export, so the session is taken after the
        // pass has listed it and started rebuilding.
        if (!begun_) store_.beginSessionOperation(sessionID_, RecordingStoreSessionOperation::exporting);
        begun_ = true;
        AudioFileManager::createDirectories(folder);
    }

private:
    RecordingStore& store_;
    std::string sessionID_;
    bool begun_ = false;
};

// Recovery changes no file of a session that an operation took after the listing: the
// export reads the tracks as they were, and the session is reported as worked on.
TEST_F(RecoveryFixture, ASessionTakenDuringItsRepairKeepsItsFiles) {
    makeSession("raced", RecordingStatus::recording, [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.m4a";
        r.artifacts.micAudioPath = "mic.wav";
    });
    // An unreadable speaker.m4a with one 16000 Hz segment, plus a mic WAV with 3 stray bytes, so
    // both tracks would be rewritten if recovery went ahead.
    const std::filesystem::path speaker = interruptedALAC({{"segment-000001.wav", 16000}}, 1600, "raced");
    fixture::writeInterruptedWAV(file("raced", "mic.wav"), 1600, 3);
    // Every path under the session folder, sorted, so any file added or removed by the aborted
    // rebuild can be detected.
    const std::vector<std::string> entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(store.sessionDirectory("raced"))) {
            names.push_back(entry.path().lexically_relative(store.sessionDirectory("raced")).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }();
    const std::string speakerBytes = test::readFile(speaker);
    const std::string micBytes = test::readFile(file("raced", "mic.wav"));
    const std::string record = test::readFile(store.metadataURL("raced"));

    ExportBeginsMidRebuild fileManager(store, "raced");
    RecordingAudioRecoveryService racing(store, fileManager);
    const auto result = racing.recoverInterruptedSessions(now);
    EXPECT_TRUE(result.failures.empty());
    // The session is reported as skipped and left out of recovered, even though the pass had
    // already begun on it.
    EXPECT_EQ(result.skippedProtectedSessionIDs, std::vector<std::string>{"raced"});
    for (const Recording& recovered : result.recovered) EXPECT_NE(recovered.sessionID, "raced");
    EXPECT_EQ(test::readFile(speaker), speakerBytes);
    EXPECT_EQ(test::readFile(file("raced", "mic.wav")), micBytes);
    EXPECT_EQ(test::readFile(store.metadataURL("raced")), record);
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store.sessionDirectory("raced"))) {
        after.push_back(entry.path().lexically_relative(store.sessionDirectory("raced")).string());
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, entries);  // no rebuilt copy left beside the track

    // Once the export is over, the next launch recovers it.
    store.endSessionOperation("raced", RecordingStoreSessionOperation::exporting);
    const auto next = racing.recoverInterruptedSessions(now);
    EXPECT_TRUE(next.skippedProtectedSessionIDs.empty());
    EXPECT_EQ(store.load("raced").status, RecordingStatus::ready);
    // 1600 frames at 16000 Hz give 0.1 s, so the later pass rebuilt the tracks that the first one
    // left alone.
    EXPECT_EQ(store.load("raced").durationSeconds, 0.1);
}

// The records step again for one session the pass skipped, once whoever held it let go:
// while it is held, or a capture of this process owns it, nothing of it changes; once
// free it is recovered like any other, and only while its record, read afresh, is still
// unfinished.
TEST_F(RecoveryFixture, ASkippedSessionIsRecoveredAloneOnceLetGo) {
    makeSession("held", RecordingStatus::recording, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    fixture::writeInterruptedWAV(file("held", "mic.wav"), 1600, 3);
    store.beginSessionOperation("held", RecordingStoreSessionOperation::exporting);
    store.create(std::string("captured"), RecordingStatus::recording, RecordingStorageLocation::local, created,
                 RecordingStore::Protection::protect);
    store.update("captured", created, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    fixture::writeInterruptedWAV(file("captured", "mic.wav"), 1600, 3);
    // Both sessions are skipped: held because an export holds it, captured because it was created
    // with protection.
    EXPECT_EQ(service.recoverInterruptedSessions(now).skippedProtectedSessionIDs,
              (std::vector<std::string>{"held", "captured"}));

    const std::string ids[] = {"held", "captured"};
    std::map<std::string, std::pair<std::string, std::string>> before;  // record, track
    for (const std::string& id : ids) before[id] = {test::readFile(store.metadataURL(id)), test::readFile(file(id, "mic.wav"))};
    for (const std::string& id : ids) {
        // Recovering one session by id still respects both kinds of hold, reports the session as
        // skipped and changes neither its record nor its track.
        const auto result = service.recoverInterruptedSession(id, now);
        EXPECT_EQ(result.skippedProtectedSessionIDs, std::vector<std::string>{id});
        EXPECT_TRUE(result.recovered.empty()) << id;
        EXPECT_EQ(test::readFile(store.metadataURL(id)), before[id].first) << id;
        EXPECT_EQ(test::readFile(file(id, "mic.wav")), before[id].second) << id;
    }

    store.endSessionOperation("held", RecordingStoreSessionOperation::exporting);
    const auto freed = service.recoverInterruptedSession("held", now);
    EXPECT_TRUE(freed.skippedProtectedSessionIDs.empty());
    ASSERT_EQ(freed.repaired.size(), 1u);
    // recovered and repaired hold the same single record, which is also what the store now holds.
    EXPECT_EQ(freed.recovered, freed.repaired);
    EXPECT_EQ(freed.repaired[0], store.load("held"));
    EXPECT_EQ(freed.repaired[0].status, RecordingStatus::ready);
    EXPECT_EQ(freed.repaired[0].durationSeconds, 0.1);
    EXPECT_EQ(freed.repaired[0].captureDiagnostics.recoveryMessage, std::string(recoveredRecordingMessage));

    const std::string recovered = test::readFile(store.metadataURL("held"));
    // The record, read afresh, is now ready, so a second call does nothing and returns an empty
    // result.
    EXPECT_EQ(service.recoverInterruptedSession("held", now), RecordingAudioRecoveryServiceResult{})
        << "finished by then: left alone";
    EXPECT_EQ(test::readFile(store.metadataURL("held")), recovered);

    // An id with no session yields one failure naming it rather than a throw.
    const auto gone = service.recoverInterruptedSession("gone", now);
    ASSERT_EQ(gone.failures.size(), 1u);
    EXPECT_EQ(gone.failures[0].sessionID, std::string("gone"));
}

// The pass in halves, as the application runs it around the library's load: the records
// half marks the job and leaves every working file; the sweep removes them and changes
// no record.
TEST_F(RecoveryFixture, TheRecordsHalfLeavesWorkingFilesToTheSweep) {
    makeSession("job", RecordingStatus::ready, [](Recording& r) {
        r.artifacts.micCleanProcessing = RecordingMicCleanProcessingMetadata{
            .status = RecordingMicCleanProcessingStatus::running,
            .startedAt = created,
        };
    });
    // other gets only a record copy among the working files; its own record must stay untouched.
    makeSession("other", RecordingStatus::ready, [](Recording&) {});  // a record the first half leaves alone
    const auto dayOld = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
    const std::filesystem::path working[] = {file("job", ".mic-clean.tmp-1"), file("job", ".mic-clean.2.partial"),
                                             file("other", ".metadata.json.tmp-0123456789abcdef")};
    for (const auto& path : working) {
        test::writeFile(path, "x");
        std::filesystem::last_write_time(path, dayOld);
    }

    // The records half marks the running cleaning job as interrupted, but removes none of the
    // back-dated files.
    const auto result = service.recoverInterruptedSessionRecords(now);
    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(store.load("job").artifacts.micCleanProcessing->status, RecordingMicCleanProcessingStatus::interrupted);
    for (const auto& path : working) EXPECT_TRUE(std::filesystem::exists(path)) << path;

    const std::string records[] = {test::readFile(store.metadataURL("job")), test::readFile(store.metadataURL("other"))};
    // The sweep returns an empty collection here and removes all three files, including the record
    // copy.
    EXPECT_TRUE(service.removeWorkingLeftovers().empty());
    for (const auto& path : working) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(test::readFile(store.metadataURL("job")), records[0]);
    EXPECT_EQ(test::readFile(store.metadataURL("other")), records[1]);
}

TEST_F(RecoveryFixture, AWaveformThatCannotBeWrittenOnlyWarns) {
    // A waveform entry already in the record; a failed regeneration must leave it as it was.
    const RecordingWaveformArtifacts earlier{"waveform.json", created, 3, 0.05};
    makeSession("w", RecordingStatus::recording, [&](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.caf";
        r.artifacts.micAudioPath = "mic.caf";
        r.artifacts.waveform = earlier;
    });
    fixture::writeTone(file("w", "speaker.caf"), 1600);
    // An unreadable mic track only warns; the readable speaker still makes the session ready.
    test::writeFile(file("w", "mic.caf"), "not audio");
    std::filesystem::create_directories(file("w", "waveform.json"));  // a folder where the file goes

    service.recoverInterruptedSessions(now);
    const Recording saved = store.load("w");
    EXPECT_EQ(saved.status, RecordingStatus::ready);
    EXPECT_EQ(saved.artifacts.waveform, earlier);
    // Two warnings, in order: the mic track's failure, then the waveform's.
    ASSERT_EQ(saved.captureDiagnostics.warnings.size(), 2u);
    EXPECT_EQ(saved.captureDiagnostics.warnings[0],
              "Audio recovery failed for mic.caf: Audio file is unreadable: " + file("w", "mic.caf").string());
    EXPECT_TRUE(saved.captureDiagnostics.warnings[1].starts_with("Waveform generation failed during recovery: "));
    // The failed track keeps its path in the record.
    EXPECT_EQ(saved.artifacts.micAudioPath, "mic.caf");
}

TEST_F(RecoveryFixture, OneBrokenSessionDoesNotStopThePass) {
    // A foreign file in the recovery folder whose name is not UTF-8 ends up in a warning
    // the record cannot store: that session's save fails.
    interruptedALAC({{"segment-000001.wav", 16000}});
    test::writeFile(StreamingALACRecoverySidecar::recoveryDirectory(file("S", "speaker.m4a")) / "segment-\xff.wav", "x");
    // S gets an unreadable M4A with one usable segment plus the foreign file, so its rebuild
    // happens but saving its record fails.
    store.update("S", created, [](Recording& r) { r.artifacts.speakerAudioPath = "speaker.m4a"; });
    makeSession("next", RecordingStatus::recording, [](Recording& r) { r.artifacts.micAudioPath = "mic.caf"; });
    fixture::writeTone(file("next", "mic.caf"), 160);
    makeSession("job", RecordingStatus::ready, [](Recording& r) {
        r.artifacts.micCleanAudioPath = "mic-clean.wav";
        r.artifacts.audioLevelSummaries["mic-clean.wav"] = RecordingAudioLevelSummary{};
        r.artifacts.micCleanProcessing = RecordingMicCleanProcessingMetadata{
            .backend = MicCleanProcessingBackend::webRTCAEC3,
            .outputAudioPath = "mic-clean.wav",
            .status = RecordingMicCleanProcessingStatus::running,
            .startedAt = created,
            .processedDurationSeconds = 4,
        };
    });

    host::LogCapture log;
    const auto result = service.recoverInterruptedSessions(now);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].sessionID, "S");
    // The failed session keeps its interrupted status, so the next pass picks it up again.
    EXPECT_EQ(store.load("S").status, RecordingStatus::recording);
    ASSERT_EQ(result.repaired.size(), 1u);
    // next still ends ready after S failed, and is the only repaired session.
    EXPECT_EQ(result.repaired[0].sessionID, "next");
    bool logged = false;
    for (const host::LogRecord& record : log.records()) {
        logged = logged
            || (record.category == "Recovery" && record.level == host::LogLevel::error
                && record.message.starts_with("Recovery failed for session S: ")
                && record.message.ends_with(". The session stays interrupted and will be retried on the next launch."));
    }
    EXPECT_TRUE(logged);

    // The cleaning job of a finished session is still marked interrupted.
    const Recording job = store.load("job");
    EXPECT_EQ(job.status, RecordingStatus::ready);
    // The cleaned track is dropped: its path is cleared and its level summary removed, while
    // processedDurationSeconds keeps the value from before.
    EXPECT_EQ(job.artifacts.micCleanAudioPath, std::nullopt);
    EXPECT_TRUE(job.artifacts.audioLevelSummaries.empty());
    const RecordingMicCleanProcessingMetadata& processing = *job.artifacts.micCleanProcessing;
    EXPECT_EQ(processing.status, RecordingMicCleanProcessingStatus::interrupted);
    EXPECT_EQ(processing.reasonCode, RecordingMicCleanProcessingReasonCode::interrupted);
    EXPECT_EQ(processing.backend, std::nullopt);
    EXPECT_EQ(processing.outputAudioPath, std::nullopt);
    EXPECT_EQ(processing.completedAt, now);
    EXPECT_EQ(processing.processedDurationSeconds, 4);
    EXPECT_EQ(processing.warningMessage, "Mic-clean processing was interrupted before completion.");
    EXPECT_EQ(job.captureDiagnostics.warnings,
              std::vector<std::string>{"エコー補正マイク処理が中断されたため、通常マイク音声を使用します。"});

    // The next launch finds the rebuilt file readable and finishes the session.
    EXPECT_EQ(service.recoverInterruptedSessions(now).repaired.size(), 1u);
    EXPECT_EQ(store.load("S").status, RecordingStatus::ready);
}

// A large library whose first listing comes from the listing kept at the last orderly
// quit, with records changed on disk since, as a process killed mid-work leaves them:
// recovery acts on each record as it is on disk, exactly as over a small library, even
// before the store has checked what it took from the kept listing.
TEST(RecoveryOverAKeptListing, ActsOnTheRecordsAsTheyAreOnDisk) {
    using Edit = std::function<void(Recording&)>;
    // Edits shared by the kept listing and the disk writes: one sets a status, the other sets a
    // mic-clean job in a given state.
    const auto status = [](RecordingStatus to) -> Edit { return [to](Recording& r) { r.status = to; }; };
    const auto micCleanJob = [](RecordingMicCleanProcessingStatus to) -> Edit {
        return [to](Recording& r) {
            r.artifacts.micCleanAudioPath = "mic-clean.wav";
            r.artifacts.micCleanProcessing =
                RecordingMicCleanProcessingMetadata{.status = to, .startedAt = created};
        };
    };
    struct Case {
        std::string id;
        Edit kept;    // as the kept listing has the record
        Edit onDisk;  // as it was written after that listing was kept
        bool recovered;
    };
    // A case is recovered exactly when its on-disk record is unfinished, whatever the kept listing
    // says.
    const std::vector<Case> cases = {
        {"recording-since", status(RecordingStatus::ready), status(RecordingStatus::recording), true},
        {"recording-finished", status(RecordingStatus::recording), status(RecordingStatus::ready), false},
        {"transcribing-since", status(RecordingStatus::ready), status(RecordingStatus::transcribing), true},
        {"transcribing-finished", status(RecordingStatus::transcribing), status(RecordingStatus::ready), false},
        {"mic-clean-since", micCleanJob(RecordingMicCleanProcessingStatus::completed),
         micCleanJob(RecordingMicCleanProcessingStatus::running), true},
        {"mic-clean-finished", micCleanJob(RecordingMicCleanProcessingStatus::running),
         micCleanJob(RecordingMicCleanProcessingStatus::completed), false},
    };
    test::TempDirectory temp;
    const std::filesystem::path large = temp / "Large", small = temp / "Small";
    const std::filesystem::path kept = temp / "cache" / "Recordings.listing";
    const JSONEncoder encoder = KestovyJSON::makeEncoder(true);
    // Each case session gets a readable 1600-frame mic track, so a recovered one can end ready.
    const auto write = [&](const std::filesystem::path& root, const std::string& id, const Edit& edit) {
        Recording recording;
        recording.sessionID = id;
        recording.status = RecordingStatus::ready;
        recording.createdAt = created;
        recording.artifacts.micAudioPath = "mic.wav";
        edit(recording);
        std::filesystem::create_directories(root / id);
        fixture::writeTone(root / id / "mic.wav", 1600);
        test::writeFile(root / id / "metadata.json", encoder.encode(recording));
    };
    // 1100 ready filler sessions make up the bulk of the large library.
    for (int i = 0; i < 1100; ++i) {
        char id[16];
        // Ids are zero-padded to five digits, e.g. 42 becomes "f00042".
        std::snprintf(id, sizeof id, "f%05d", i);
        std::filesystem::create_directories(large / id);
        test::writeFile(large / id / "metadata.json",
                        encoder.encode(Recording{.sessionID = id, .status = RecordingStatus::ready}));
    }
    for (const Case& one : cases) write(large, one.id, one.kept);
    // Settled (written over a second before they are read), so all of them are kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    {
        // The store is scoped so that it is destroyed before the records are rewritten, leaving
        // the listing it kept at an orderly quit.
        RecordingStore quitCleanly(large);
        quitCleanly.keepListingIn(kept);
        quitCleanly.list();
        quitCleanly.waitForFolderWatches();
    }
    // The kept listing holds the case records as they were before the disk was rewritten.
    ASSERT_NE(test::readFile(kept).find("transcribing-finished"), std::string::npos);
    std::map<std::string, std::string> written;
    for (const Case& one : cases) {
        // The same final record is written to both libraries, so the small one, which has no kept
        // listing, shows the expected outcome.
        write(large, one.id, one.onDisk);
        write(small, one.id, one.onDisk);
        written[one.id] = test::readFile(large / one.id / "metadata.json");
    }

    RecordingStore store(large);
    store.keepListingIn(kept);
    store.holdFolderWatchesForTesting(true);  // nothing taken from the kept listing is checked yet
    RecordingAudioRecoveryService(store).recoverInterruptedSessions(now);
    RecordingStore smallStore(small);
    RecordingAudioRecoveryService(smallStore).recoverInterruptedSessions(now);
    const RecordingListResult listed = store.list();
    for (const Case& one : cases) {
        SCOPED_TRACE(one.id);
        const std::string after = test::readFile(large / one.id / "metadata.json");
        // Both libraries end with identical records, so the kept listing did not change what
        // recovery did.
        EXPECT_EQ(after, test::readFile(small / one.id / "metadata.json"));
        // A record's bytes change only for cases whose on-disk record was unfinished.
        EXPECT_EQ(after != written[one.id], one.recovered);
        const auto shown = std::find_if(listed.sessions.begin(), listed.sessions.end(),
                                        [&](const Recording& r) { return r.sessionID == one.id; });
        ASSERT_NE(shown, listed.sessions.end());
        // The listing shows each session as the store loads it now, not as the kept listing had
        // it.
        EXPECT_EQ(*shown, store.load(one.id));
    }
    // Releases the hold set above, so the store's folder watches run again.
    store.holdFolderWatchesForTesting(false);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
