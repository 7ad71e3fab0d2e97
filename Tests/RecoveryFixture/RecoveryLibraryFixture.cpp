/*
 * Builds on-disk recording libraries for recovery tests: RecoveryLibrary::build writes five
 * sessions in the states a crash could leave them in, and buildLargeLibrary writes many uniform
 * sessions. Each session is first created in a RecordingStore and then edited through update. Its
 * artifact files are then written at the paths the store reports through artifactURL or
 * sessionDirectory. Audio comes from the AudioFixtures writers, while writeText supplies files
 * that are deliberately not audio or are half-written leftovers. Every timestamp is derived from
 * RecoveryLibrary::createdAt, so repeated builds give the same records.
 */
#include "RecoveryFixture/RecoveryLibraryFixture.hpp"

#include "KestovyAudioIO/RecordingAudioLevelSummaryBuilder.hpp"
#include "KestovyAudioIO/StreamingALACRecoverySidecar.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "RecoveryFixture/AudioFixtures.hpp"

#include <cstdio>
#include <fstream>

namespace kestovy::fixture {

namespace {

// Opens in binary mode and truncates, so the file holds exactly `text` with no newline
// translation; the stream is a temporary, closed at the end of the statement.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Six zero-padded digits: 9 gives "segment-000009.wav" and 10 gives "segment-000010.wav", so name
// order and number order agree.
std::string segmentName(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "segment-%06d.wav", number);
    return name;
}

}  // namespace

// Listed in build order, which is also the order of their hour offsets, 1 to 5.
std::vector<std::string> RecoveryLibrary::sessionIDs() {
    return {wavSession, cafSession, m4aSession, micCleanSession, failedSession};
}

void RecoveryLibrary::build(const std::filesystem::path& root, const std::filesystem::path& outsideFolder) {
    RecordingStore store(root);
    // Each session is created and updated at the same instant, createdAt plus `hour` hours.
    // startedAt is copied into captureDiagnostics before the caller's change runs, so a change can
    // still override either value.
    const auto make = [&](const char* id, RecordingStatus status, int hour, const RecordingStore::Change& change) {
        store.create(std::string(id), status, RecordingStorageLocation::local, createdAt.addingSeconds(hour * 3600.0));
        store.update(id, createdAt.addingSeconds(hour * 3600.0), [&](Recording& r) {
            r.startedAt = createdAt.addingSeconds(hour * 3600.0);
            r.captureDiagnostics.startedAt = r.startedAt;
            change(r);
        });
    };
    // Artifact paths come from the store, so every file lands in the session folder the store
    // itself resolves.
    const auto file = [&](const char* id, const std::string& name) { return store.artifactURL(id, name); };

    make(wavSession, RecordingStatus::recording, 1, [](Recording& r) {
        r.artifacts.micAudioPath = "mic.wav";
        r.audio.relativePath = "mic.wav";
    });
    // 16000 frames, then 3 trailing bytes, fewer than the 4 bytes of one two-channel frame.
    writeInterruptedWAV(file(wavSession, "mic.wav"), 16000, 3);

    make(cafSession, RecordingStatus::recording, 2, [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.caf";
        r.artifacts.micAudioPath = "mic.caf";
        r.audio.relativePath = "speaker.caf";
    });
    writeInterruptedCAF(file(cafSession, "speaker.caf"), 24000);
    // The record names mic.caf, but it holds text, so speaker.caf is this session's only readable
    // audio.
    writeText(file(cafSession, "mic.caf"), "this was never audio");

    make(m4aSession, RecordingStatus::processing, 3, [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.m4a";
        r.audio.relativePath = "speaker.m4a";
        r.captureDiagnostics.failureMessage = "Capture stopped unexpectedly.";
    });
    const std::filesystem::path speakerM4A = file(m4aSession, "speaker.m4a");
    writeUnreadableALAC(speakerM4A, 8000);
    const std::filesystem::path segments = StreamingALACRecoverySidecar::recoveryDirectory(speakerM4A);
    std::filesystem::create_directories(segments);
    // Segments 1, 3, 9 and 10 hold consecutive stretches of one tone: frames 0–8000, 8000–16000,
    // 16000–20000 and 20000–24000. Joined in number order they form one continuous 24000-frame
    // tone. Segment 2 holds no frames, and 10 is written before 9.
    const struct {
        int number;
        std::int64_t frames;
        std::int64_t firstFrame;
    } parts[] = {{1, 8000, 0}, {2, 0, 0}, {3, 8000, 8000}, {10, 4000, 20000}, {9, 4000, 16000}};
    for (const auto& part : parts) {
        if (part.frames == 0) {
            // A writer finalized with no samples leaves a finished WAV with zero frames.
            StreamingWAVWriter(segments / segmentName(part.number), 16000, 1).finalize();
        } else {
            writeTone(segments / segmentName(part.number), part.frames, 16000, 1, part.firstFrame);
        }
    }
    // Not named like a segment, yet placed among them in the recovery folder.
    writeText(segments / "notes.txt", "not a segment");

    // stoppedAt is one minute after the start, and the cleaning job is still marked running,
    // having started one second after that.
    make(micCleanSession, RecordingStatus::ready, 4, [&](Recording& r) {
        r.stoppedAt = createdAt.addingSeconds(4 * 3600.0 + 60);
        r.artifacts.speakerAudioPath = "speaker.m4a";
        r.artifacts.micAudioPath = "mic.m4a";
        r.artifacts.micCleanAudioPath = "mic-clean.wav";
        r.audio.relativePath = "speaker.m4a";
        r.artifacts.micCleanProcessing = RecordingMicCleanProcessingMetadata{
            .sourceMicAudioPath = "mic.m4a",
            .sourceSpeakerAudioPath = "speaker.m4a",
            .status = RecordingMicCleanProcessingStatus::running,
            .jobID = "job-1",
            .startedAt = createdAt.addingSeconds(4 * 3600.0 + 61),
        };
    });
    writeTone(file(micCleanSession, "speaker.m4a"), 4000);
    writeTone(file(micCleanSession, "mic.m4a"), 4000);
    writeTone(file(micCleanSession, "mic-clean.wav"), 4000);
    // The summary is measured from the mic-clean.wav just written and stored by a second update,
    // because the file has to exist before it can be measured.
    const RecordingAudioLevelSummary cleanLevels =
        RecordingAudioLevelSummaryBuilder::makeSummary(file(micCleanSession, "mic-clean.wav"), std::nullopt);
    store.update(micCleanSession, createdAt.addingSeconds(4 * 3600.0),
                 [&](Recording& r) { r.artifacts.audioLevelSummaries["mic-clean.wav"] = cleanLevels; });
    const std::filesystem::path folder = store.sessionDirectory(micCleanSession);
    // Leftovers of the unfinished job: a ".mic-clean.tmp-" folder holding a half-written file, and
    // two ".partial" names. A ".mic-clean.wav" matches neither pattern. A symlink leads outside
    // the library to a folder holding keep.txt.
    std::filesystem::create_directories(folder / ".mic-clean.tmp-3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    writeText(folder / ".mic-clean.tmp-3F2504E0-4F89-41D3-9A0C-0305E82C3301" / "mic.wav", "half");
    writeText(folder / ".mic-clean.x.partial", "half");
    writeText(folder / ".mic-clean.y.partial.wav", "half");
    writeText(folder / ".mic-clean.wav", "kept: not a temporary name");
    std::filesystem::create_directories(outsideFolder);
    writeText(outsideFolder / "keep.txt", "outside the library");
    std::filesystem::create_directory_symlink(outsideFolder, folder / ".mic-clean.tmp-link");

    // This record sets no audio.relativePath, and its only artifact is text.
    make(failedSession, RecordingStatus::transcribing, 5, [](Recording& r) { r.artifacts.micAudioPath = "mic.caf"; });
    writeText(file(failedSession, "mic.caf"), "neither is this");
}

void buildLargeLibrary(const std::filesystem::path& root, int sessionCount, int interruptedCount) {
    RecordingStore store(root);
    // One 1600-frame tone is written once, copied into every session and removed at the end. root
    // is created first because the prototype is written inside it.
    const std::filesystem::path prototype = root / ".prototype.m4a";
    std::filesystem::create_directories(root);
    writeTone(prototype, 1600);
    for (int i = 0; i < sessionCount; ++i) {
        char id[32];
        // The index fills the last eight digits, so i = 7 gives "20250101-000000-00000007" and IDs
        // sort in index order.
        std::snprintf(id, sizeof id, "20250101-000000-%08d", i);
        const bool interrupted = i < interruptedCount;
        // The first interruptedCount sessions are recording; the rest are ready. Each createdAt is
        // offset by i seconds.
        store.create(std::string(id), interrupted ? RecordingStatus::recording : RecordingStatus::ready,
                     RecordingStorageLocation::local, RecoveryLibrary::createdAt.addingSeconds(i));
        std::filesystem::copy_file(prototype, store.artifactURL(id, "mic.m4a"));
        if (interrupted) {
            writeInterruptedCAF(store.artifactURL(id, "speaker.caf"), 1600);
        } else {
            std::filesystem::copy_file(prototype, store.artifactURL(id, "speaker.m4a"));
        }
        store.update(id, RecoveryLibrary::createdAt.addingSeconds(i), [&](Recording& r) {
            r.artifacts.speakerAudioPath = interrupted ? "speaker.caf" : "speaker.m4a";
            r.artifacts.micAudioPath = "mic.m4a";
            // audio.relativePath follows whichever speaker file this session received: speaker.caf
            // if interrupted, speaker.m4a otherwise.
            r.audio.relativePath = r.artifacts.speakerAudioPath;
        });
    }
    std::filesystem::remove(prototype);
}

}  // namespace kestovy::fixture
