/*
 * Drives the export paths of RecordingImportExportService against a store that the fixture fills
 * with one session, S1. Each test calls exportArtifact, which copies the stored file or converts
 * audio according to the destination's extension, or exportReadableArtifact, which renders
 * transcripts as text and turns audio into M4A. The tests then check the output path, the bytes,
 * the error and what is left in the out folder. Later tests show that an export holds a session
 * operation in the store while it runs, and that refused, failed and cancelled exports leave no
 * partial file and free the session.
 */
#include "ImportExportTestSupport.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyRecordingImport/RecordingImportExportService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::entryNames;
using test::readFile;
using test::writeTone;
using enum RecordingArtifactChannel;

// A fixed instant used for every creation and update time in the fixture.
constexpr host::Date now{1'700'000'000};
// Golden inputs and outputs: transcript.json is copied into the session, and the .txt files are
// what readable export must produce from it.
const std::string fixtures = std::string(KESTOVY_FIXTURES_DIR) + "/RecordingExport/";

// Members are built in declaration order, and the store and the service each use a member declared
// above them, so reordering these fields would build them from members not yet constructed.
struct ExportFixture : ::testing::Test {
    test::TempDirectory temp;
    RecordingStore store{temp / "Library"};
    RecordingImportExportService service{store};
    std::filesystem::path out = temp / "out";

    // Session "S1": mic.m4a (ALAC), speaker.wav, the transcript, and a summary entry
    // whose file is gone.
    void SetUp() override {
        store.create(std::string("S1"), RecordingStatus::ready, RecordingStorageLocation::local, now);
        // 1600 frames of tone; later tests check that this frame count survives each conversion.
        writeTone(store.artifactURL("S1", "mic.m4a"), 1600);
        writeTone(store.artifactURL("S1", "speaker.wav"), 1600);
        test::writeFile(store.artifactURL("S1", "transcript.json"), readFile(fixtures + "transcript.json"));
        // The record points at four artifacts, but summary.json is never written; MissingArtifacts
        // relies on that gap.
        store.update("S1", now, [](Recording& r) {
            r.customTitle = "定例ミーティング";
            r.artifacts.micAudioPath = "mic.m4a";
            r.artifacts.speakerAudioPath = "speaker.wav";
            r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", now};
            r.artifacts.summary = RecordingSummaryArtifacts{"summary.json", now};
        });
        // Each test writes into out, and the entryNames(out) checks rely on it starting empty.
        std::filesystem::create_directories(out);
    }

    // Resolves a name inside the folder of S1, for comparing exported bytes with the stored file.
    std::filesystem::path stored(const std::string& name) { return store.artifactURL("S1", name); }

    template <class Call>
    static RecordingImportExportError exportError(Call&& call) {
        // The writeFailed("nothing thrown") value given to test::thrownError carries a reason that
        // no expected error here uses, so it can never satisfy a comparison below.
        return test::thrownError(call, RecordingImportExportError::writeFailed("nothing thrown"));
    }
};

TEST_F(ExportFixture, RawExportIntoAFolderCopiesTheStoredDocument) {
    // A folder destination gets the default name session-channel.extension of the stored file.
    // transcriptSpeakers has the raw value transcript-speakers and reads transcript.json, so the
    // file is S1-transcript-speakers.json. The raw export copies the stored JSON as it is.
    const RecordingExportResult result = service.exportArtifact("S1", transcriptSpeakers, out, false);
    EXPECT_EQ(result.outputURL, out / "S1-transcript-speakers.json");
    EXPECT_EQ(result.sourceURL, stored("transcript.json"));
    EXPECT_EQ(result.sessionID, "S1");
    EXPECT_EQ(result.channel, transcriptSpeakers);
    EXPECT_EQ(readFile(result.outputURL), readFile(stored("transcript.json")));
    // bytesWritten is compared with the size of the file on disk, so it reports what actually
    // landed at the destination.
    EXPECT_EQ(result.bytesWritten, static_cast<std::int64_t>(std::filesystem::file_size(result.outputURL)));
    EXPECT_EQ(entryNames(out), std::vector<std::string>{"S1-transcript-speakers.json"});
}

TEST_F(ExportFixture, ReadableTranscriptIsTheGoldenText) {
    // The readable form of a transcript is text, so the default name ends in .txt instead of the
    // stored .json.
    const auto plain = service.exportReadableArtifact("S1", transcript, out, true);
    EXPECT_EQ(plain.outputURL, out / "S1-transcript.txt");
    EXPECT_EQ(readFile(plain.outputURL), readFile(fixtures + "transcript.txt"));
    // An explicit file name is used as given. The speaker-labelled channel renders a different
    // golden text from the same JSON.
    const auto labelled = service.exportReadableArtifact("S1", transcriptSpeakers, out / "named.txt", true);
    EXPECT_EQ(readFile(labelled.outputURL), readFile(fixtures + "transcript-speakers.txt"));
    // bytesWritten matches the length of the rendered text, not the length of the stored JSON.
    EXPECT_EQ(labelled.bytesWritten, static_cast<std::int64_t>(readFile(fixtures + "transcript-speakers.txt").size()));
}

TEST_F(ExportFixture, AudioIsCopiedOrConvertedByTheDestinationExtension) {
    // Readable audio into a folder: the stored ALAC file as it is.
    const auto copied = service.exportReadableArtifact("S1", mic, out, false);
    EXPECT_EQ(copied.outputURL, out / "S1-mic.m4a");
    EXPECT_EQ(readFile(copied.outputURL), readFile(stored("mic.m4a")));

    // A WAV track exported readably becomes M4A, not WAV bytes under an M4A name.
    const auto converted = service.exportReadableArtifact("S1", speaker, out, false);
    EXPECT_EQ(converted.outputURL, out / "S1-speaker.m4a");
    // A file of the MP4 family has its ftyp box type at byte offset 4, while a WAV file has RIFF
    // at offset 0, so checking offset 4 tells the two apart.
    EXPECT_NE(readFile(converted.outputURL).substr(4, 4), "RIFF");
    EXPECT_EQ(readFile(converted.outputURL).substr(4, 4), "ftyp");
    // The conversion keeps all 1600 frames written in SetUp.
    EXPECT_EQ(RecordingAudioProbe::inspectDescriptor(converted.outputURL).frameCount, 1600);

    // An M4A track to a .wav or .caf name is converted into that container.
    const auto wav = service.exportArtifact("S1", mic, out / "mic.wav", false);
    // An M4A source written to a .wav name is re-encoded, so the first four bytes are the RIFF
    // header and not the stored M4A bytes.
    EXPECT_EQ(readFile(wav.outputURL).substr(0, 4), "RIFF");
    EXPECT_EQ(RecordingAudioProbe::inspectDescriptor(wav.outputURL).frameCount, 1600);
    // The extension is matched regardless of letter case: mic.CAF still yields a CAF file whose
    // first four bytes are caff.
    const auto caf = service.exportArtifact("S1", mic, out / "mic.CAF", false);
    EXPECT_EQ(readFile(caf.outputURL).substr(0, 4), "caff");
    EXPECT_EQ(RecordingAudioProbe::inspectDescriptor(caf.outputURL).frameCount, 1600);

    // Same container under another letter case, or an extension we do not write: bytes.
    const auto same = service.exportArtifact("S1", speaker, out / "speaker.WAV", false);
    // speaker.WAV names the same container as the stored WAV, so no conversion runs and the bytes
    // are identical.
    EXPECT_EQ(readFile(same.outputURL), readFile(stored("speaker.wav")));

    // None of the exports above may leave a temporary sibling in out once they return.
    for (const auto& name : entryNames(out)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(ExportFixture, DestinationFolders) {
    // A folder named with a trailing slash is created and receives the default name.
    const auto created = service.exportArtifact("S1", speaker, (out / "new" / "deeper").string() + "/", false);
    // Both missing levels, new and deeper, are created, and the default name S1-speaker.wav is
    // placed inside them.
    EXPECT_EQ(created.outputURL, out / "new" / "deeper" / "S1-speaker.wav");
    // Without the slash the missing path is the file, its folders created.
    const auto named = service.exportArtifact("S1", speaker, out / "other" / "take", false);
    // take has no extension and is used as it stands; with no container to convert to, the stored
    // WAV bytes are copied.
    EXPECT_EQ(named.outputURL, out / "other" / "take");
    EXPECT_EQ(readFile(named.outputURL), readFile(stored("speaker.wav")));
}

TEST_F(ExportFixture, TheStoredFileItselfIsNeverTheDestination) {
    using Error = RecordingImportExportError;
    // A path spelled through .. that lands on the stored file. The error reports the plain path of
    // the stored file, so the destination is compared after normalisation.
    const auto viaDots = stored("speaker.wav").parent_path() / ".." / "S1" / "speaker.wav";
    EXPECT_EQ(exportError([&] { service.exportArtifact("S1", speaker, viaDots, true); }),
              Error::destinationIsSource(stored("speaker.wav").string()));
    // Another name of the same file: a hard link, or a symlink to it.
    std::filesystem::create_hard_link(stored("speaker.wav"), out / "hard.wav");
    // A hard link shares the stored file's inode, and a symlink resolves to it, so neither is
    // caught by comparing path text alone.
    std::filesystem::create_symlink(stored("speaker.wav"), out / "soft.wav");
    for (const char* name : {"hard.wav", "soft.wav"}) {
        // Only the error case is checked here, not the path that the error carries.
        EXPECT_EQ(exportError([&] { service.exportArtifact("S1", speaker, out / name, true); }).errorCase(),
                  Error::Case::destinationIsSource)
            << name;
    }
    // With overwrite on, a write through any of these names would have replaced the stored track;
    // its 1600 frames show that it was left untouched.
    EXPECT_EQ(RecordingAudioProbe::inspectDescriptor(stored("speaker.wav")).frameCount, 1600);
}

TEST_F(ExportFixture, MissingArtifacts) {
    using Error = RecordingImportExportError;
    // The summary entry exists in the record, but its file was never written; that counts as a
    // missing artifact, the same as having no entry.
    EXPECT_EQ(exportError([&] { service.exportArtifact("S1", summary, out, true); }),
              Error::missingArtifact("S1", "summary"));
    // playbackMix has no entry at all, and the error names it by its raw value.
    EXPECT_EQ(exportError([&] { service.exportReadableArtifact("S1", playbackMix, out, true); }),
              Error::missingArtifact("S1", "playback-mix"));
    // An unknown session surfaces as the store's error type, not as missingArtifact.
    EXPECT_THROW(service.exportArtifact("nope", mic, out, true), RecordingStoreError);
    // None of the three refused exports left a file in out.
    EXPECT_EQ(entryNames(out), std::vector<std::string>{});
}

TEST_F(ExportFixture, OverwriteOffKeepsAnExistingFile) {
    // For the WAV speaker track, a.wav takes the copy path and b.m4a the ALAC encoding path, so
    // both ways of writing must respect an existing destination.
    for (const auto& [channel, name] : {std::pair{speaker, "a.wav"}, std::pair{speaker, "b.m4a"}}) {
        test::writeFile(out / name, "keep me");
        const auto error = exportError([&] { service.exportArtifact("S1", channel, out / name, false); });
        // With overwrite off, the refusal is a writeFailed whose reason names the destination.
        EXPECT_EQ(error, RecordingImportExportError::writeFailed("Destination already exists: " + (out / name).string()))
            << name;
        EXPECT_EQ(readFile(out / name), "keep me");
        // With overwrite on the file is replaced whole.
        EXPECT_NO_THROW(service.exportArtifact("S1", channel, out / name, true));
        EXPECT_NE(readFile(out / name), "keep me");
    }
    // Only the two destinations exist, so replacing a file left no temporary sibling next to it.
    EXPECT_EQ(entryNames(out), (std::vector<std::string>{"a.wav", "b.m4a"}));
}

TEST_F(ExportFixture, ExportHoldsTheSessionOperation) {
    // Another operation already holds S1, so the export cannot begin its own session operation.
    store.beginSessionOperation("S1", RecordingStoreSessionOperation::transcribing);
    EXPECT_THROW(service.exportArtifact("S1", mic, out, true), RecordingStoreError);
    // The refused export left the transcription's reservation in place.
    EXPECT_THROW(store.beginSessionOperation("S1", RecordingStoreSessionOperation::editing), RecordingStoreError);
    // The session is free again from here on.
    store.endSessionOperation("S1", RecordingStoreSessionOperation::transcribing);

    // A failed export releases the session; the next one is accepted.
    EXPECT_THROW(service.exportArtifact("S1", summary, out, true), RecordingImportExportError);
    // The summary export above failed after the session had been reserved; this export and the
    // editing begin that follows succeed only if that failure released the reservation.
    EXPECT_NO_THROW(service.exportArtifact("S1", mic, out, true));
    EXPECT_NO_THROW(store.beginSessionOperation("S1", RecordingStoreSessionOperation::editing));
}

// The application quitting stops an export: whichever way the file is being written
// (copy, conversion to PCM, ALAC encoding), its hidden sibling goes, the file being
// replaced stays as it was, and the session is free again.
TEST_F(ExportFixture, AStoppedExportLeavesNoPartialFileBehind) {
    // Each row picks a write path by channel and extension. The WAV speaker track to .wav is
    // copied, the M4A mic track to .wav or .caf is converted to PCM, and the WAV speaker track to
    // .m4a is encoded as ALAC.
    const struct {
        RecordingArtifactChannel channel;
        const char* name;
    } writes[] = {{speaker, "copied.wav"}, {mic, "converted.wav"}, {mic, "converted.caf"}, {speaker, "encoded.m4a"}};
    std::stop_source quitting;
    // The stop is requested before any export starts, so every export below sees an already
    // stopped token.
    quitting.request_stop();
    for (const auto& write : writes) {
        // A file already exists at each destination, which turns each export into a replacement;
        // this shows that a cancelled replacement keeps the old bytes.
        test::writeFile(out / write.name, "keep me");
        EXPECT_THROW(service.exportArtifact("S1", write.channel, out / write.name, true, quitting.get_token()),
                     host::CancellationError)
            << write.name;
        EXPECT_EQ(readFile(out / write.name), "keep me") << write.name;
    }
    // Only the four pre-existing files remain, and no hidden sibling from any write path is left
    // behind.
    EXPECT_EQ(entryNames(out), (std::vector<std::string>{"converted.caf", "converted.wav", "copied.wav", "encoded.m4a"}));
    // Without a token the same session exports fine, so each cancelled export released its session
    // operation.
    EXPECT_NO_THROW(service.exportReadableArtifact("S1", speaker, out, true));
}

TEST_F(ExportFixture, UndecodableStoredTranscriptFailsTheReadableExport) {
    // The readable export has to decode the stored transcript, so invalid JSON makes it fail, and
    // it fails before any output file exists.
    test::writeFile(stored("transcript.json"), "{ not json");
    EXPECT_ANY_THROW(service.exportReadableArtifact("S1", transcript, out, true));
    EXPECT_EQ(entryNames(out), std::vector<std::string>{});
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
