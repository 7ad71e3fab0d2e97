/*
 * Exercises RecordingImportExportService::importAudio, which copies an audio file into a new store
 * session as the track of one channel and writes the session's metadata and waveform. The tests
 * cover the resulting record and files, and the ALAC transcode that the caller runs afterwards.
 * They also cover how titles are stored or left out, the checks that refuse bad input before any
 * session folder exists, and the rollback that removes a session when a later step fails. Each
 * test starts from a fresh temporary library, so sessions() lists only what that test made.
 */
#include "ImportExportTestSupport.hpp"

#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyRecordingCapture/RecordingAudioTranscodeService.hpp"
#include "KestovyRecordingImport/RecordingImportExportService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::entryNames;
using test::writeTone;

// A fixed instant used as the import time; it becomes the waveform's createdAt.
constexpr host::Date now{1'700'000'000};

struct ImportFixture : ::testing::Test {
    test::TempDirectory temp;
    RecordingStore store{temp / "Library"};
    RecordingImportExportService service{store};

    // The session folders now in the library; an empty list shows that a refused or rolled-back
    // import left nothing behind.
    std::vector<std::string> sessions() { return entryNames(temp / "Library"); }

    template <class Call>
    static RecordingImportExportError importError(Call&& call) {
        // The fallback writeFailed has a reason that none of the expected errors below carries.
        return test::thrownError(call, RecordingImportExportError::writeFailed("nothing thrown"));
    }
};

TEST_F(ImportFixture, ImportsAWavFileAsAReadySession) {
    std::filesystem::create_directories(temp / "in");
    const auto source = temp / "in" / "Meeting.WAV";
    // 8000 frames at 16000 Hz in 2 channels, matching the RecordingAudio expected below: 8000 /
    // 16000 gives the 0.5 s duration.
    writeTone(temp / "in" / "tone.wav", 8000, 16000, 2);
    // The rename gives the source an upper-case .WAV extension, which must still be accepted.
    std::filesystem::rename(temp / "in" / "tone.wav", source);

    // The source path goes through . and .., yet the capture note below records only the file
    // name, Meeting.WAV.
    const RecordingImportResult result =
        service.importAudio(temp / "in" / "." / ".." / "in" / "Meeting.WAV", RecordingArtifactChannel::speaker,
                            std::string("Meeting"), std::string("imported-1"), now);

    const Recording& recording = result.recording;
    EXPECT_EQ(recording, store.load("imported-1"));
    EXPECT_EQ(recording.status, RecordingStatus::ready);
    EXPECT_EQ(recording.title, "Meeting");
    EXPECT_EQ(recording.customTitle, "Meeting");
    // An imported file has no capture start or stop time; only its duration is known.
    EXPECT_EQ(recording.startedAt, std::nullopt);
    EXPECT_EQ(recording.stoppedAt, std::nullopt);
    EXPECT_EQ(recording.durationSeconds, 0.5);
    // The track is stored as speaker.wav, named by the channel, whatever the source file was
    // called.
    EXPECT_EQ(recording.artifacts.speakerAudioPath, "speaker.wav");
    EXPECT_EQ(recording.artifacts.micAudioPath, std::nullopt);
    EXPECT_TRUE(recording.artifacts.audioLevelSummaries.empty());
    EXPECT_EQ(recording.audio, (RecordingAudio{"speaker.wav", 16000.0, 2, 8000, 0.5, std::nullopt}));
    EXPECT_EQ(recording.captureDiagnostics.notes, std::vector<std::string>{"Imported audio: Meeting.WAV"});
    ASSERT_TRUE(recording.artifacts.waveform);
    EXPECT_EQ(recording.artifacts.waveform->jsonPath, "waveform.json");
    EXPECT_EQ(recording.artifacts.waveform->createdAt, now);
    // Ten buckets of 0.05 s cover the 0.5 s file exactly.
    EXPECT_EQ(recording.artifacts.waveform->bucketCount, 10);
    EXPECT_EQ(recording.artifacts.waveform->bucketDurationSeconds, 0.05);

    EXPECT_EQ(result.channel, RecordingArtifactChannel::speaker);
    EXPECT_EQ(result.audioURL, store.artifactURL("imported-1", "speaker.wav"));
    EXPECT_EQ(result.waveformURL, store.artifactURL("imported-1", "waveform.json"));
    EXPECT_EQ(result.metrics.frameCount, 8000);
    // A positive rms shows that the tone was measured and is not read as silence.
    EXPECT_GT(result.metrics.rms, 0.1);

    // The track is the source byte for byte, private to the user; no temporary file stays.
    EXPECT_EQ(test::readFile(result.audioURL), test::readFile(source));
    struct stat status {};
    ASSERT_EQ(::stat(result.audioURL.c_str(), &status), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Exactly the record, the track and the waveform remain; no temporary copy stays.
    EXPECT_EQ(entryNames(temp / "Library" / "imported-1"),
              (std::vector<std::string>{"metadata.json", "speaker.wav", "waveform.json"}));

    // The caller then converts the track, as after every import.
    const Recording converted = RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC("imported-1", now);
    EXPECT_EQ(converted.status, RecordingStatus::ready);
    EXPECT_EQ(converted.artifacts.speakerAudioPath, "speaker.m4a");
    EXPECT_EQ(converted.audio.relativePath, "speaker.m4a");
    EXPECT_EQ(converted.audio.framesWritten, 8000);
    // The WAV track is replaced by the M4A one, not kept next to it.
    EXPECT_EQ(entryNames(temp / "Library" / "imported-1"),
              (std::vector<std::string>{"metadata.json", "speaker.m4a", "waveform.json"}));

    // The session is no longer protected: it can be deleted.
    EXPECT_NO_THROW(store.deleteSession("imported-1"));
}

TEST_F(ImportFixture, TitleIsStoredAsGivenOrLeftOut) {
    writeTone(temp / "a.wav", 160);
    // A whitespace-only title is kept verbatim in both title fields, neither trimmed nor treated
    // as missing.
    const auto blank = service.importAudio(temp / "a.wav", RecordingArtifactChannel::micClean, std::string("  "),
                                           std::nullopt, now);
    EXPECT_EQ(blank.recording.title, "  ");
    EXPECT_EQ(blank.recording.customTitle, "  ");
    // The micClean channel stores its track under its raw value, mic-clean.
    EXPECT_EQ(blank.recording.artifacts.micCleanAudioPath, "mic-clean.wav");

    // With neither a title nor an identifier given, the store makes a new identifier that differs
    // from the first import's.
    const auto untitled = service.importAudio(temp / "a.wav", RecordingArtifactChannel::mic, std::nullopt,
                                              std::nullopt, now);
    EXPECT_NE(untitled.recording.sessionID, blank.recording.sessionID);
    const std::string metadata = test::readFile(store.metadataURL(untitled.recording.sessionID));
    // With no title, both keys are left out of metadata.json altogether.
    EXPECT_EQ(metadata.find("\"title\""), std::string::npos);
    EXPECT_EQ(metadata.find("\"customTitle\""), std::string::npos);
}

TEST_F(ImportFixture, BadInputIsRefusedBeforeAnySessionExists) {
    // A folder whose name ends in .wav, so the extension check alone cannot refuse it.
    std::filesystem::create_directories(temp / "folder.wav");
    writeTone(temp / "tone.wav", 16);
    // The same valid WAV bytes under a .wave name and under a name with no extension; these are
    // refused by extension, not by content.
    std::filesystem::copy_file(temp / "tone.wav", temp / "tone.wave");
    std::filesystem::copy_file(temp / "tone.wav", temp / "noextension");
    test::writeFile(temp / "notes.wav", "these are meeting notes, not audio\n");
    // Zero frames: a valid header and nothing else. The next line pins it at 44 bytes, the size of
    // the canonical PCM WAV header.
    writeTone(temp / "header-only.wav", 0);
    ASSERT_EQ(std::filesystem::file_size(temp / "header-only.wav"), 44u);
    ASSERT_EQ(::mkfifo((temp / "pipe.wav").c_str(), 0600), 0);

    using Error = RecordingImportExportError;
    const auto missing = (temp / "missing.wav").string();
    EXPECT_EQ(importError([&] {
                  // The source does not exist, yet the channel is what gets reported, so the
                  // channel is checked before the file. transcript names a text artifact, not an
                  // audio track.
                  service.importAudio(missing, RecordingArtifactChannel::transcript, std::nullopt, std::nullopt, now);
              }),
              Error::invalidChannel("transcript"));
    EXPECT_EQ(importError([&] {
                  // The path passes through x/.., and x does not exist either. The error reports
                  // the normalised path, which is the same string as missing.
                  service.importAudio(temp / "x" / ".." / "missing.wav", RecordingArtifactChannel::mic, std::nullopt,
                                      std::nullopt, now);
              }),
              Error::sourceNotFound(missing));
    EXPECT_EQ(importError([&] {
                  // The trailing slash is dropped from the reported path.
                  service.importAudio(temp / "folder.wav/", RecordingArtifactChannel::mic, std::nullopt, std::nullopt,
                                      now);
              }),
              Error::sourceIsDirectory((temp / "folder.wav").string()));
    EXPECT_EQ(importError([&] {
                  service.importAudio(temp / "tone.wave", RecordingArtifactChannel::mic, std::nullopt, std::nullopt, now);
              }),
              Error::unsupportedFormat("wave"));
    // A name with no dot is reported with the reason text missing extension, not with an empty
    // extension.
    EXPECT_EQ(importError([&] {
                  service.importAudio(temp / "noextension", RecordingArtifactChannel::mic, std::nullopt, std::nullopt,
                                      now);
              }),
              Error::unsupportedFormat("missing extension"));
    // A FIFO would block the probe; it is refused without being opened.
    EXPECT_EQ(importError([&] {
                  // Only the error case is compared for the FIFO.
                  service.importAudio(temp / "pipe.wav", RecordingArtifactChannel::mic, std::nullopt, std::nullopt, now);
              }).errorCase(),
              Error::Case::unsupportedFormat);

    const Error notAudio = importError([&] {
        service.importAudio(temp / "notes.wav", RecordingArtifactChannel::mic, std::nullopt, std::nullopt, now);
    });
    // Text under a supported extension passes the extension check and fails as unsupportedFormat
    // when the file is read as audio.
    EXPECT_EQ(notAudio.errorCase(), Error::Case::unsupportedFormat);
    // The message names the offending file.
    EXPECT_NE(notAudio.text().find("notes.wav"), std::string::npos) << notAudio.what();
    // A valid header over no samples would be a "ready" recording of nothing.
    const auto headerOnly = (temp / "header-only.wav").string();
    // The message for zero samples ends with the full source path.
    EXPECT_EQ(importError([&] {
                  service.importAudio(headerOnly, RecordingArtifactChannel::mic, std::nullopt, std::nullopt, now);
              }),
              Error::unsupportedFormat("the file holds no audio samples: " + headerOnly));

    // Every refusal above happened before a session folder was created.
    EXPECT_EQ(sessions(), std::vector<std::string>{});
}

TEST_F(ImportFixture, AnExistingSessionIdentifierIsRefusedAndKept) {
    writeTone(temp / "a.wav", 160);
    store.create(std::string("taken"), RecordingStatus::ready, RecordingStorageLocation::local, now);
    // The identifier already has a session, so the store refuses to create it again.
    EXPECT_THROW(service.importAudio(temp / "a.wav", RecordingArtifactChannel::mic, std::nullopt, std::string("taken"),
                                     now),
                 RecordingStoreError);
    // The existing record keeps its status.
    EXPECT_EQ(store.load("taken").status, RecordingStatus::ready);
    // The existing session still holds only its record, so the import copied no track into it.
    EXPECT_EQ(entryNames(temp / "Library" / "taken"), std::vector<std::string>{"metadata.json"});
}

TEST_F(ImportFixture, AFailureAfterTheSessionWasMadeRemovesIt) {
    writeTone(temp / "a.wav", 160);
    // A title that is not UTF-8 cannot be saved in the record: the last step fails.
    EXPECT_THROW(service.importAudio(temp / "a.wav", RecordingArtifactChannel::mic, std::string("\xff\xfe"),
                                     std::string("rolled-back"), now),
                 RecordingStoreError);
    // The rollback removed the whole folder, not just the record. Importing again under
    // rolled-back then succeeds, so neither a folder nor a reservation was left under that
    // identifier.
    EXPECT_EQ(sessions(), std::vector<std::string>{});
    // Nothing stays protected: the identifier can be used again.
    EXPECT_NO_THROW(service.importAudio(temp / "a.wav", RecordingArtifactChannel::mic, std::nullopt,
                                        std::string("rolled-back"), now));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
