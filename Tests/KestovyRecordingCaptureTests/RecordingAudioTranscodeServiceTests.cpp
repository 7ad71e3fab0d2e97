/*
 * Tests the service that converts a session's stored audio tracks to ALAC in M4A files and
 * rewrites the session record to match. TranscodeLibrary builds a store in a temporary directory
 * for the single session "S". It writes tone fixtures under the given track names and applies a
 * metadata change. TranscodeFixture joins it to gtest, and bothSources builds the common
 * three-track session. Each test calls transcodeSessionAudioToALAC with `now`, then checks the
 * returned record against the stored one, the files on disk and the rewritten paths, summaries,
 * notes and warnings. The cases cover pass-through reuse, other backends, clashing names, stale
 * paths, encoder failures and a failed save.
 */
#include "KestovyRecordingCapture/RecordingAudioTranscodeService.hpp"

#include "KestovyAudioIO/RecordingAudioLevelSummaryBuilder.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "RecoveryFixture/AudioFixtures.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// `created` stamps the session's creation and its first update. `now` is what the service
// receives, so a test can tell from updatedAt whether the service saved the record.
constexpr host::Date created{1'700'000'000};
constexpr host::Date now{1'700'100'000};

struct TranscodeLibrary {
    // Declared before `store`, so the directory exists when the store is constructed and is
    // destroyed only after it.
    test::TempDirectory temp;
    RecordingStore store{temp / "Library"};

    // Every helper assumes the one session "S"; names may include subfolders and resolve inside
    // that session's artifact location.
    std::filesystem::path file(const std::string& name) { return store.artifactURL("S", name); }
    bool exists(const std::string& name) { return std::filesystem::exists(file(name)); }

    // Session "S" whose tracks are written as named (extension chooses the writer).
    Recording makeSession(const std::vector<std::pair<std::string, std::int64_t>>& tracks,
                          const RecordingStore::Change& change) {
        // The session is created before its tracks are written at its artifact paths. The change
        // is saved with `created`, so updatedAt stays `created` until the service itself saves.
        store.create(std::string("S"), RecordingStatus::ready, RecordingStorageLocation::local, created);
        for (const auto& [name, frames] : tracks) fixture::writeTone(file(name), frames);
        return store.update("S", created, change);
    }

    // Recomputes a summary from the file now on disk, passing std::nullopt as the second argument.
    // Tests use it to compare a moved summary with one built from the converted file.
    RecordingAudioLevelSummary levelsOf(const std::string& name) {
        return RecordingAudioLevelSummaryBuilder::makeSummary(file(name), std::nullopt);
    }
};

// The library is kept apart from the gtest base so that a test can build extra, independent
// libraries, as the backend loop does.
struct TranscodeFixture : ::testing::Test, TranscodeLibrary {};

// Three tracks recorded from both sources; the cleaned one produced by `backend`.
Recording bothSources(TranscodeLibrary& f, MicCleanProcessingBackend backend) {
    // The summary comes from a tone outside the session (3200 frames, second argument 6400). Its
    // figures are later expected to be replaced by those of the converted mic file.
    const auto micLevels = [&] {
        fixture::writeTone(f.temp / "levels.caf", 3200);
        return RecordingAudioLevelSummaryBuilder::makeSummary(f.temp / "levels.caf", 6400);
    }();
    // Speaker 4800 frames, mic 3200 and cleaned 3200. The cleaned track's .wav extension makes the
    // fixture use a different writer than for the .caf tracks.
    return f.makeSession({{"speaker.caf", 4800}, {"mic.caf", 3200}, {"mic-clean.wav", 3200}}, [&](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.caf";
        r.artifacts.micAudioPath = "mic.caf";
        r.artifacts.micCleanAudioPath = "mic-clean.wav";
        // These figures do not match the speaker file. The first test expects 16000 Hz, 1 channel,
        // 4800 frames and 0.3 s (4800 / 16000) after conversion, with "kept" unchanged.
        r.audio = RecordingAudio{"speaker.caf", 1.0, 9, 1, 1.0, std::string("kept")};
        r.artifacts.audioLevelSummaries["mic.caf"] = micLevels;
        // Every job path names a file before conversion, so the service must rewrite the job along
        // with the artifacts. The backend decides whether the cleaned track is copied or encoded.
        r.artifacts.micCleanProcessing = RecordingMicCleanProcessingMetadata{
            .backend = backend,
            .sourceMicAudioPath = "mic.caf",
            .sourceSpeakerAudioPath = "speaker.caf",
            .outputAudioPath = "mic-clean.wav",
            .status = RecordingMicCleanProcessingStatus::completed,
            .startedAt = created,
        };
    });
}

TEST_F(TranscodeFixture, ConvertsEveryTrackAndReusesAPassThroughCopy) {
    bothSources(*this, MicCleanProcessingBackend::passThrough);
    // The service returns the record it saved, which the next check compares with a fresh load.
    const Recording saved = RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC("S", now);
    EXPECT_EQ(saved, store.load("S"));
    EXPECT_EQ(saved.updatedAt, now);

    const RecordingArtifacts& artifacts = saved.artifacts;
    EXPECT_EQ(artifacts.speakerAudioPath, "speaker.m4a");
    EXPECT_EQ(artifacts.micAudioPath, "mic.m4a");
    EXPECT_EQ(artifacts.micCleanAudioPath, "mic-clean.m4a");
    // With a pass-through backend the cleaned track is a byte-for-byte copy of the converted mic
    // file, not a separate encode.
    EXPECT_EQ(test::readFile(file("mic-clean.m4a")), test::readFile(file("mic.m4a")));
    for (const char* gone : {"speaker.caf", "mic.caf", "mic-clean.wav"}) EXPECT_FALSE(exists(gone)) << gone;
    // Only speaker and mic count as transcoded; the copied cleaned track is reported in its own
    // note.
    EXPECT_EQ(saved.captureDiagnostics.notes,
              (std::vector<std::string>{"Transcoded 2 audio file(s) to ALAC/M4A.",
                                        "Reused 1 pass-through mic-clean audio file(s) from microphone ALAC/M4A."}));

    // The primary audio describes the converted file; its error text is not touched.
    EXPECT_EQ(saved.audio, (RecordingAudio{"speaker.m4a", 16000.0, 1, 4800, 0.3, std::string("kept")}));

    // The job follows its files; its duration is the converted cleaned track's.
    const RecordingMicCleanProcessingMetadata& job = *artifacts.micCleanProcessing;
    EXPECT_EQ(job.sourceMicAudioPath, "mic.m4a");
    EXPECT_EQ(job.sourceSpeakerAudioPath, "speaker.m4a");
    EXPECT_EQ(job.outputAudioPath, "mic-clean.m4a");
    // 0.2 s is 3200 frames at 16000 Hz, taken from the converted cleaned file rather than any
    // value stored earlier.
    EXPECT_EQ(job.processedDurationSeconds, 0.2);

    // The summary moved to the new file with its figures; tracks without one get none.
    ASSERT_EQ(artifacts.audioLevelSummaries.size(), 1u);
    const RecordingAudioLevelSummary& levels = artifacts.audioLevelSummaries.at("mic.m4a");
    EXPECT_EQ(levels.frameCount, 3200);
    EXPECT_EQ(levels.durationSeconds, 0.2);
    // The byte count must describe the new M4A file, not the old CAF.
    EXPECT_EQ(levels.audioFileByteCount, static_cast<std::int64_t>(std::filesystem::file_size(file("mic.m4a"))));
    EXPECT_EQ(levels.overallRMS, levelsOf("mic.m4a").overallRMS);

    // Probing the converted speaker file shows all 4800 frames survived encoding.
    EXPECT_EQ(RecordingAudioProbe::inspectDescriptor(file("speaker.m4a")).frameCount, 4800);
}

TEST_F(TranscodeFixture, CleanedTracksOfOtherBackendsAreEncoded) {
    // For these backends the cleaned track differs from the mic, so it is encoded like the others:
    // three transcoded files and no reuse note.
    for (const auto backend : {MicCleanProcessingBackend::webRTCAEC3, MicCleanProcessingBackend::referenceSubtraction}) {
        // A fresh library per backend, because session "S" can be created only once in a store.
        TranscodeLibrary fresh;
        bothSources(fresh, backend);
        const Recording saved = RecordingAudioTranscodeService(fresh.store).transcodeSessionAudioToALAC("S", now);
        EXPECT_EQ(saved.captureDiagnostics.notes, std::vector<std::string>{"Transcoded 3 audio file(s) to ALAC/M4A."});
        // Only checks that an encoded file was written at the cleaned path.
        EXPECT_NE(test::readFile(fresh.file("mic-clean.m4a")), "");
    }
}

TEST_F(TranscodeFixture, PassThroughCopiesAMicrophoneConvertedEarlier) {
    // The mic is already M4A and the job names no source paths. Only the cleaned WAV is handled,
    // by copying the existing microphone M4A.
    makeSession({{"mic.m4a", 1600}, {"mic-clean.wav", 1600}}, [](Recording& r) {
        r.artifacts.micAudioPath = "mic.m4a";
        r.artifacts.micCleanAudioPath = "mic-clean.wav";
        r.artifacts.micCleanProcessing =
            RecordingMicCleanProcessingMetadata{.backend = MicCleanProcessingBackend::passThrough, .startedAt = created};
    });
    const Recording saved = RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC("S", now);
    EXPECT_EQ(saved.captureDiagnostics.notes,
              std::vector<std::string>{"Reused 1 pass-through mic-clean audio file(s) from microphone ALAC/M4A."});
    EXPECT_EQ(test::readFile(file("mic-clean.m4a")), test::readFile(file("mic.m4a")));
    EXPECT_FALSE(exists("mic-clean.wav"));
}

TEST_F(TranscodeFixture, NothingToConvertWritesNothing) {
    // The FLAC is not converted, and the missing gone.wav has no gone.m4a beside it to repair to.
    // With nothing to do, the result equals the record as created.
    const Recording before = makeSession({{"mic.m4a", 160}}, [](Recording& r) {
        r.artifacts.micAudioPath = "mic.m4a";
        r.artifacts.speakerAudioPath = "speaker.flac";  // not ours to convert
        r.artifacts.micCleanAudioPath = "gone.wav";     // missing, and no gone.m4a beside it
    });
    const Recording result = RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC("S", now);
    EXPECT_EQ(result, before);
    // updatedAt still equals `created`, so the service did not save the record at all.
    EXPECT_EQ(store.load("S").updatedAt, created);
}

TEST_F(TranscodeFixture, UpperCaseNamesInFoldersKeepTheirBaseName) {
    // The upper-case .WAV is still recognised as convertible. The folder and the base name's case
    // are kept and the extension becomes a lower-case .m4a.
    makeSession({{"Takes/MIC.WAV", 160}}, [](Recording& r) {
        r.artifacts.micAudioPath = "Takes/MIC.WAV";
        // The primary audio path points at the same track and must be rewritten alongside the
        // artifact path.
        r.audio.relativePath = "Takes/MIC.WAV";
    });
    const Recording saved = RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC("S", now);
    EXPECT_EQ(saved.artifacts.micAudioPath, "Takes/MIC.m4a");
    EXPECT_EQ(saved.audio.relativePath, "Takes/MIC.m4a");
    EXPECT_TRUE(exists("Takes/MIC.m4a"));
    EXPECT_FALSE(exists("Takes/MIC.WAV"));
}

TEST_F(TranscodeFixture, TracksSharingABaseNameGetFilesOfTheirOwn) {
    // take.caf and take.wav would both become take.m4a; a track already stored as
    // other.m4a must not be overwritten by other.wav's conversion either.
    makeSession({{"take.caf", 4800}, {"take.wav", 3200}, {"other.m4a", 1600}, {"other.wav", 800}},
                [](Recording& r) {
                    // The speaker, set first, keeps the plain take.m4a; the mic's conversion gets
                    // take-2.m4a.
                    r.artifacts.speakerAudioPath = "take.caf";
                    r.artifacts.micAudioPath = "take.wav";
                    // other.wav gets other-2.m4a because other.m4a is already taken by the
                    // playback mix.
                    r.artifacts.micCleanAudioPath = "other.wav";
                    // Already M4A, so this track keeps its name and file and is not counted among
                    // the three conversions.
                    r.artifacts.playbackMixAudioPath = "other.m4a";
                });
    const Recording saved = RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC("S", now);
    const struct {
        std::optional<std::string> path;
        std::string expected;
        std::int64_t frames;
    } tracks[] = {
        {saved.artifacts.speakerAudioPath, "take.m4a", 4800},
        {saved.artifacts.micAudioPath, "take-2.m4a", 3200},
        {saved.artifacts.micCleanAudioPath, "other-2.m4a", 800},
        {saved.artifacts.playbackMixAudioPath, "other.m4a", 1600},
    };
    for (const auto& track : tracks) {
        EXPECT_EQ(track.path, track.expected);
        // Distinct frame counts (4800, 3200, 800, 1600) prove that each output came from its own
        // source and that other.m4a was not overwritten.
        EXPECT_EQ(RecordingAudioProbe::inspectDescriptor(file(track.expected)).frameCount, track.frames)
            << track.expected;
    }
    for (const char* gone : {"take.caf", "take.wav", "other.wav"}) EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_EQ(saved.captureDiagnostics.notes, std::vector<std::string>{"Transcoded 3 audio file(s) to ALAC/M4A."});
}

TEST_F(TranscodeFixture, StalePathsArePointedAtTheExistingALACFile) {
    makeSession({{"mic.m4a", 3200}, {"speaker.m4a", 1600}}, [&](Recording& r) {
        // The record still names mic.caf, but only mic.m4a exists; the service should point the
        // path at that file instead of converting.
        r.artifacts.micAudioPath = "mic.caf";  // converted by a run whose save was lost
        r.artifacts.speakerAudioPath = "speaker.m4a";
        // The 9 s figure is stale. The repair rebuilds this summary from mic.m4a, giving 0.2 s
        // (3200 frames at 16000 Hz).
        r.artifacts.audioLevelSummaries["mic.caf"] = RecordingAudioLevelSummary{.durationSeconds = 9};
        r.artifacts.audioLevelSummaries["speaker.m4a"] = RecordingAudioLevelSummary{.durationSeconds = 0.1};
        // Starts at the speaker's 0.1 s and should become the longest known track, the repaired
        // mic's 0.2 s.
        r.durationSeconds = 0.1;
        r.captureDiagnostics.warnings = {"Waveform generation failed: mic.caf could not be read.", "Other warning.",
                                         "Waveform generation failed: speaker.m4a"};
    });
    // The waveform is written from mic.m4a before the service runs, with 0.05. The service
    // attaches it with generatedAt `now` and 4 buckets for the 0.2 s track.
    WaveformArtifactWriter::write(file("mic.m4a"), file("waveform.json"), "waveform.json", 0.05);

    const Recording saved = RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC("S", now);
    EXPECT_EQ(saved.artifacts.micAudioPath, "mic.m4a");
    EXPECT_EQ(saved.durationSeconds, 0.2);  // the longest known track, from the rewritten summary
    ASSERT_TRUE(saved.artifacts.waveform);
    EXPECT_EQ(*saved.artifacts.waveform, (RecordingWaveformArtifacts{"waveform.json", now, 4, 0.05}));
    // Only the waveform warning naming the repaired mic.caf is dropped. The one naming
    // speaker.m4a, which needed no repair, stays with the unrelated warning.
    EXPECT_EQ(saved.captureDiagnostics.warnings,
              (std::vector<std::string>{"Other warning.", "Waveform generation failed: speaker.m4a"}));
    // A repair alone yields only the repair note, with no transcode count.
    EXPECT_EQ(saved.captureDiagnostics.notes,
              std::vector<std::string>{"Repaired audio metadata to existing ALAC/M4A file(s)."});
    EXPECT_TRUE(exists("mic.m4a"));
}

TEST_F(TranscodeFixture, AFailingTrackKeepsItsFileAndTheOthersConvert) {
    bothSources(*this, MicCleanProcessingBackend::passThrough);
    // A leftover mic.m4a from an earlier run. The test expects it gone after the mic fails, even
    // though the mic keeps its original file.
    fixture::writeTone(file("mic.m4a"), 10);  // left by an earlier run
    const host::AudioEncoderFactory failOnMic = [](const std::filesystem::path& path,
                                                   const host::AudioEncoderSettings& settings) {
        // Encodes go to hidden temporary files named after the target, so matching ".mic.m4a."
        // fails only the mic. Every other track uses the real encoder.
        if (path.filename().string().starts_with(".mic.m4a.")) {
            throw host::MediaError(host::MediaError::Kind::encodeFailed, "disk full");
        }
        return host::makeM4AEncoder(path, settings);
    };
    const Recording saved =
        RecordingAudioTranscodeService(store, AudioFileManager::standard(), failOnMic).transcodeSessionAudioToALAC("S", now);

    // The failed track keeps its original path and file.
    EXPECT_EQ(saved.artifacts.micAudioPath, "mic.caf");
    EXPECT_TRUE(exists("mic.caf"));
    EXPECT_FALSE(exists("mic.m4a"));
    // Without a converted microphone the cleaned track is encoded from its own file.
    EXPECT_EQ(saved.artifacts.micCleanAudioPath, "mic-clean.m4a");
    EXPECT_EQ(saved.captureDiagnostics.notes, std::vector<std::string>{"Transcoded 2 audio file(s) to ALAC/M4A."});
    EXPECT_EQ(saved.captureDiagnostics.warnings,
              std::vector<std::string>{"Audio transcode to ALAC failed for mic.caf; kept the original audio file."});
    // The summary stays keyed by the path that is still in use.
    EXPECT_EQ(saved.artifacts.audioLevelSummaries.count("mic.caf"), 1u);
}

TEST_F(TranscodeFixture, OnlyFailuresAppendTheirWarnings) {
    makeSession({}, [](Recording& r) { r.artifacts.micAudioPath = "mic.caf"; });
    // An undecodable source makes the only track fail.
    test::writeFile(file("mic.caf"), "not audio");
    const Recording saved = RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC("S", now);
    EXPECT_EQ(saved.captureDiagnostics.warnings,
              std::vector<std::string>{"Audio transcode to ALAC failed for mic.caf; kept the original audio file."});
    // No file converted, so no notes are added.
    EXPECT_TRUE(saved.captureDiagnostics.notes.empty());
    // Even with only a warning, the record is saved with `now`.
    EXPECT_EQ(saved.updatedAt, now);
}

TEST_F(TranscodeFixture, AFailedSaveKeepsTheUncompressedFiles) {
    makeSession({{"mic.caf", 160}}, [](Recording& r) { r.artifacts.micAudioPath = "mic.caf"; });
    const std::filesystem::path metadata = store.metadataURL("S");
    // The record becomes unreadable while the track is encoded.
    const host::AudioEncoderFactory corruptRecord = [&](const std::filesystem::path& path,
                                                        const host::AudioEncoderSettings& settings) {
        // The factory runs during the encode, so the record is already broken when the service
        // later saves.
        test::writeFile(metadata, "{ broken");
        return host::makeM4AEncoder(path, settings);
    };
    // The save failure propagates as RecordingStoreError instead of being turned into a warning.
    EXPECT_THROW(RecordingAudioTranscodeService(store, AudioFileManager::standard(), corruptRecord)
                     .transcodeSessionAudioToALAC("S", now),
                 RecordingStoreError);
    // The source survives the failed save, and the broken metadata is not rewritten.
    EXPECT_TRUE(exists("mic.caf"));
    EXPECT_EQ(test::readFile(metadata), "{ broken");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
