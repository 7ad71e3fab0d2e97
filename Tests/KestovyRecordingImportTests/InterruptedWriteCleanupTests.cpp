/*
 * Tests the launch-time cleanup of files left by interrupted writes. It first checks which hidden
 * names count as leftovers of replacing writes (a UUID before ".tmp") and of atomic writes
 * (".tmp-" and sixteen hex digits). It then checks removal from an export folder and from library
 * session folders, where anything modified after `startedAt` is kept and symlinks are never
 * followed. A record-less session folder holding only leftovers, or nothing, is removed too. The
 * last test forks real exports and imports, kills them with SIGKILL mid-write, and checks that one
 * cleanup pass leaves none of these names behind.
 */
#include "ImportExportTestSupport.hpp"

#include "Host/Log/LogSink.hpp"
#include "KestovyRecordingImport/InterruptedWriteCleanup.hpp"
#include "KestovyRecordingImport/RecordingImportExportService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using test::entryNames;
using test::writeFile;
using test::writeTone;

constexpr host::Date now{1'700'000'000};
const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

TEST(InterruptedWriteCleanup, RecognisesOnlyOurOwnTemporaryNames) {
    struct Case {
        std::string name;
        bool replacing;
        bool atomic;
    };
    // A name can count as both kinds: a hidden replacing-write name with an atomic-write suffix.
    // Case matters (".TMP" fails), the UUID must be complete, and the hex suffix rejects "g".
    const std::vector<Case> cases = {
        {".mic.wav." + uuid + ".tmp", true, false},
        {".mic.m4a." + uuid + ".tmp.m4a", true, false},
        {"..S1-mic.json." + uuid + ".tmp.tmp-0123456789abcdef", true, true},
        {".a." + uuid + ".tmp", true, false},
        {".metadata.json.tmp-0123456789abcdef", false, true},
        {"mic.wav." + uuid + ".tmp", false, false},         // not hidden
        {"." + uuid + ".tmp", false, false},                 // no name before the UUID
        {".mic.wav.0F1E2D3C-4B5A-6978-8796.tmp", false, false},
        {".mic.wav." + uuid + ".tmp.bak", false, false},
        {".mic.wav." + uuid + ".TMP", false, false},
        {".notes.tmp", false, false},
        {".x.tmp-0123456789abcdeg", false, false},
        {".tmp-0123456789abcdef", false, false},
        {"report.pdf", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isReplacingWriteLeftoverName(c.name), c.replacing) << c.name;
        EXPECT_EQ(isAtomicWriteLeftoverName(c.name), c.atomic) << c.name;
    }
}

// Sets access and modification times to the same whole second. `AT_SYMLINK_NOFOLLOW` dates a
// symlink itself, not its target.
void setModified(const fs::path& path, std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(InterruptedWriteCleanup, ClearsAnExportFolderOfOldLeftoversOnly) {
    test::TempDirectory temp;
    const fs::path downloads = temp / "Downloads";
    const fs::path elsewhere = temp / "elsewhere";
    // A directory with a leftover-like name; the count of 1 below shows it is not removed.
    fs::create_directories(downloads / ("." + uuid + "-folder.x." + uuid + ".tmp"));
    fs::create_directories(elsewhere);
    const auto startedAt = std::chrono::system_clock::now();
    const auto before = startedAt - std::chrono::hours(1);

    const std::string old = ".S1-mic.m4a." + uuid + ".tmp";
    const std::string fresh = ".S2-mic.m4a." + uuid + ".tmp";
    const std::string link = ".S3-mic.m4a." + uuid + ".tmp";
    for (const std::string& name : {old, fresh, std::string("S1-mic.m4a"), std::string(".hidden-notes")}) {
        writeFile(downloads / name, "x");
        // The fresh file is dated 5 s after `startedAt`; the others are an hour before it.
        setModified(downloads / name, name == fresh ? startedAt + std::chrono::seconds(5) : before);
    }
    writeFile(elsewhere / "target", "keep");
    // The symlink has a leftover name and an old date, but neither it nor its target may be
    // touched.
    fs::create_symlink(elsewhere / "target", downloads / link);
    setModified(downloads / link, before);

    host::LogCapture logs;
    // Only `old` qualifies, so exactly 1 entry is removed and exactly one log record names it.
    EXPECT_EQ(removeInterruptedExportLeftovers(downloads, startedAt), 1u);
    EXPECT_FALSE(fs::exists(downloads / old));
    EXPECT_TRUE(fs::exists(downloads / fresh));  // may belong to a run going on now
    EXPECT_TRUE(fs::exists(downloads / "S1-mic.m4a"));
    EXPECT_TRUE(fs::exists(downloads / ".hidden-notes"));
    EXPECT_TRUE(fs::is_symlink(downloads / link));
    EXPECT_EQ(test::readFile(elsewhere / "target"), "keep");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_NE(logs.records()[0].message.find(old), std::string::npos);

    // A missing export folder is not an error; it just yields zero removals.
    EXPECT_EQ(removeInterruptedExportLeftovers(temp / "missing", startedAt), 0u);
}

TEST(InterruptedWriteCleanup, ClearsSessionFoldersAndRemovesRecordlessOnesHoldingOnlyLeftovers) {
    test::TempDirectory temp;
    const fs::path library = temp / "Recordings";
    const auto startedAt = std::chrono::system_clock::now();
    const auto before = startedAt - std::chrono::hours(1);
    const std::string track = ".mic.wav." + uuid + ".tmp";
    const std::string atomic = ".waveform.json.tmp-0123456789abcdef";
    auto session = [&](const std::string& id, const std::vector<std::string>& names) {
        fs::create_directories(library / id);
        for (const std::string& name : names) {
            writeFile(library / id / name, "x");
            setModified(library / id / name, before);
        }
    };
    // The cases are a session with a record, one with only leftovers, one also holding a user
    // file, and two empty ones differing only in age.
    session("withRecord", {"metadata.json", "mic.wav", track});
    session("onlyLeftovers", {track, atomic});
    session("userFileToo", {track, "mic.wav"});
    session("empty", {});
    session("emptyJustMade", {});
    // Folder dates are set after any files are written, so the folder's own age is the one tested.
    setModified(library / "empty", before);
    setModified(library / "emptyJustMade", startedAt + std::chrono::seconds(5));
    fs::create_directories(temp / "outside");
    writeFile(temp / "outside" / track, "x");
    setModified(temp / "outside" / track, before);
    fs::create_directory_symlink(temp / "outside", library / "linked");

    // The four files are the track leftover in three sessions plus the atomic one. The two folders
    // are "onlyLeftovers" and "empty".
    EXPECT_EQ(removeInterruptedImportLeftovers(library, startedAt), 6u);  // four files, two folders
    EXPECT_EQ(entryNames(library / "withRecord"), (std::vector<std::string>{"metadata.json", "mic.wav"}));
    EXPECT_FALSE(fs::exists(library / "onlyLeftovers"));
    EXPECT_EQ(entryNames(library / "userFileToo"), (std::vector<std::string>{"mic.wav"}));
    EXPECT_FALSE(fs::exists(library / "empty"));
    EXPECT_TRUE(fs::is_directory(library / "emptyJustMade"));  // may be an import going on
    EXPECT_TRUE(fs::exists(temp / "outside" / track));  // never through a symlinked session
}

// Waits for the next inotify event of the watch; true when one came within 10 s.
bool nextEvent(int inotify, std::string& name, int& watch) {
    pollfd descriptor{inotify, POLLIN, 0};
    if (::poll(&descriptor, 1, 10'000) <= 0) return false;
    // Aligned so the buffer can be read as an `inotify_event`.
    alignas(inotify_event) char buffer[4096];
    const ssize_t length = ::read(inotify, buffer, sizeof buffer);
    if (length <= 0) return false;
    const auto* event = reinterpret_cast<const inotify_event*>(buffer);
    name = event->len > 0 ? std::string(event->name) : std::string();
    watch = event->wd;
    return true;
}

// Real kills: a child process exports or imports and is killed with SIGKILL as soon as
// its hidden file (or, for an import, its session folder) appears; the launch pass
// then leaves no file of ours and no record-less session folder behind.
TEST(InterruptedWriteCleanup, NothingOfOursRemainsAfterKillsDuringExportAndImport) {
    test::TempDirectory temp;
    const fs::path library = temp / "Recordings";
    const fs::path downloads = temp / "Downloads";
    fs::create_directories(downloads);
    {
        RecordingStore store(library);
        store.create(std::string("S1"), RecordingStatus::ready, RecordingStorageLocation::local, now);
        // One minute of 16 kHz tone, so a copy is still under way when the watcher reacts.
        writeTone(store.artifactURL("S1", "speaker.wav"), 16000 * 60);  // a minute: a copy takes a moment
        store.update("S1", now, [](Recording& r) { r.artifacts.speakerAudioPath = "speaker.wav"; });
    }
    const fs::path source = temp / "source.wav";
    writeTone(source, 16000 * 60);

    // Even runs export and odd runs import. Odd runs alternate between a kill at the session
    // folder's creation (run % 4 == 1) and one at its first entry.
    for (int run = 0; run < 40; ++run) {
        const bool exporting = run % 2 == 0;
        // Non-blocking so `read` never hangs; `poll` does the waiting, with a 10 s limit.
        const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(inotify, 0);
        // The watch is set before the fork, so an entry created at once by the child is not
        // missed.
        const int rootWatch = ::inotify_add_watch(inotify, (exporting ? downloads : library).c_str(), IN_CREATE);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                RecordingStore store(library);
                RecordingImportExportService service(store);
                if (exporting) {
                    service.exportArtifact("S1", RecordingArtifactChannel::speaker,
                                           downloads / ("copy" + std::to_string(run) + ".wav"), true);
                } else {
                    service.importAudio(source, RecordingArtifactChannel::mic, std::nullopt, std::nullopt, now);
                }
            } catch (...) {
            }
            ::_exit(0);
        }
        // Kill at the first hidden file (export), or at the session folder's first entry
        // for an import, alternating with a kill right at its creation.
        std::string name;
        int watch = 0;
        int sessionWatch = -1;
        while (nextEvent(inotify, name, watch)) {
            if (exporting && name.starts_with(".")) break;
            if (!exporting && watch == rootWatch) {
                if (run % 4 == 1) break;
                // The session folder is watched only after it appears. Checking `is_empty` catches
                // an entry made before the watch existed.
                sessionWatch = ::inotify_add_watch(inotify, (library / name).c_str(), IN_CREATE);
                if (!fs::is_empty(library / name)) break;
                continue;
            }
            if (!exporting && watch == sessionWatch) break;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(inotify);
    }

    // One second ahead, so every file the children left is older than `startedAt` and counts as
    // removable.
    const auto startedAt = std::chrono::system_clock::now() + std::chrono::seconds(1);
    // The kills did leave files behind. Not one per export: on a loaded machine a child
    // may finish its copy before the kill lands.
    std::size_t exportLeftovers = 0;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        exportLeftovers += isReplacingWriteLeftoverName(entry.path().filename().string()) ? 1 : 0;
    }
    EXPECT_GT(exportLeftovers, 0u);
    // Every leftover counted in the export folder must be removed, no more and no fewer.
    EXPECT_EQ(removeInterruptedExportLeftovers(downloads, startedAt), exportLeftovers);
    EXPECT_GT(removeInterruptedImportLeftovers(library, startedAt), 0u);
    for (const auto& entry : fs::directory_iterator(downloads)) {
        EXPECT_FALSE(isReplacingWriteLeftoverName(entry.path().filename().string())) << entry.path();
    }
    for (const auto& sessionFolder : fs::directory_iterator(library)) {
        bool hasRecord = false;
        for (const auto& entry : fs::directory_iterator(sessionFolder.path())) {
            const std::string name = entry.path().filename();
            hasRecord |= name == "metadata.json";
            EXPECT_FALSE(isReplacingWriteLeftoverName(name) || isAtomicWriteLeftoverName(name)) << entry.path();
        }
        // A folder without its record may only stay when it holds something else.
        if (!hasRecord) {
            EXPECT_FALSE(fs::is_empty(sessionFolder.path())) << sessionFolder.path();
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
