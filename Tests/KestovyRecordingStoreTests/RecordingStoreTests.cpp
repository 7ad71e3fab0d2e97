/*
 * Tests RecordingStore, which keeps each recording session as a folder named by its identifier and
 * holding metadata.json, together with the record-file helper recordfile::isSettled. The tests
 * follow the store's calls in order. First come the identifier and path checks made before any
 * disk access, then creating, saving and updating records under private modes. Then comes listing
 * the library through a cached snapshot that must show every outside change, and a listing kept in
 * a file between runs and checked by a background watch thread. Last come the reservations that
 * block deletes and recovery writes, and the defences against links, oversized or damaged files
 * and concurrent updates.
 */
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Time/TimeZone.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using Op = RecordingStoreSessionOperation;
using test::readFile;
using test::TempDirectory;
using test::writeFile;

constexpr double jan2nd2025at030405 = 1735787045;  // 2025-01-02T03:04:05Z

// Every test time is a count of seconds since 1970 converted here into the store's date type.
host::Date at(double seconds) { return host::Date::fromSecondsSince1970(seconds); }

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // lstat reports a symlink's own mode, not its target's, so a link is never mistaken for the
    // folder it points to.
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat failed: " + path.string());
    // Keeps the permission bits together with the setuid, setgid and sticky bits, so any stray
    // special bit would fail a 0700 or 0600 comparison.
    return info.st_mode & 07777;
}

// Runs `call`, which must throw a RecordingStoreError, and returns that error.
RecordingStoreError storeError(const std::function<void()>& call) {
    try {
        // Any exception of another type passes straight through to the test.
        call();
    } catch (const RecordingStoreError& error) {
        return error;
    }
    // Reached only when call returned normally.
    throw std::runtime_error("expected a RecordingStoreError");
}

// Sets the process umask for one scope and restores the previous mask on destruction. With a mask
// of 0, any 0700 or 0600 seen afterwards comes from the store's own permission changes, not from
// the mask.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

class RecordingStoreTest : public ::testing::Test {
protected:
    TempDirectory temp;
    fs::path root = temp / "Recordings";
    // Built over a root that does not exist yet; several tests check that the store creates
    // nothing until a call needs the disk.
    RecordingStore store{root};

    // Creates a local session with the given creation time, in the ready status by default.
    Recording make(const std::string& id, double createdAt,
                   RecordingStatus status = RecordingStatus::ready) {
        return store.create(id, status, RecordingStorageLocation::local, at(createdAt));
    }
};

// --- Session identifiers --------------------------------------------------------

TEST(RecordingStoreSessionIDTest, MadeFromLocalStartTimeAndUUIDPrefix) {
    // The identifier takes the first eight hex digits of the UUID in upper case, so 1a2b3c4d
    // becomes 1A2B3C4D.
    const host::UUID uuid = *host::UUID::fromString("1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
    const host::Date instant = at(jan2nd2025at030405);

    // The date part is the wall time in the given zone. 03:04:05 UTC is 12:04:05 in Tokyo, nine
    // hours ahead, which gives 20250102-120405.
    EXPECT_EQ(RecordingStore::makeSessionID(instant, uuid, host::TimeZone::utc()),
              "20250102-030405-1A2B3C4D");
    EXPECT_EQ(RecordingStore::makeSessionID(instant, uuid, host::TimeZone::named("Asia/Tokyo")),
              "20250102-120405-1A2B3C4D");
    EXPECT_EQ(RecordingStore::makeSessionID(instant.addingSeconds(3600), uuid, host::TimeZone::utc()),
              "20250102-040405-1A2B3C4D");
}

TEST_F(RecordingStoreTest, IdentifierValidityIsCheckedBeforeAnyDiskAccess) {
    // The refused set covers empty, dot-only, a leading dot, a double dot, a separator, a space, a
    // non-ASCII letter, a newline, a backslash, a colon and an embedded NUL. The NUL case is built
    // with an explicit length of 3, since a string literal would end at the NUL.
    const std::vector<std::string> refused = {
        "", ".", "..", ".hidden", "a..b", "a/b", "a b", "caf\xC3\xA9", "abc\n", "a\\b", "a:b",
        std::string("a\0b", 3),
    };
    for (const std::string& id : refused) {
        SCOPED_TRACE(id);
        // Every entry point that takes an identifier, so each one must refuse it the same way.
        const std::vector<std::function<void()>> calls = {
            [&] { store.sessionDirectory(id); },
            [&] { store.metadataURL(id); },
            [&] { store.artifactURL(id, "waveform.json"); },
            [&] { store.load(id); },
            [&] { store.update(id, at(0), [](Recording&) {}); },
            [&] { store.deleteSession(id); },
            [&] { store.create(id, RecordingStatus::ready, RecordingStorageLocation::local, at(0)); },
            [&] { store.beginSessionOperation(id, Op::editing); },
            [&] { store.endSessionOperation(id, Op::editing); },
            [&] { store.beginRecoveryProtection(id); },
            [&] { store.endRecoveryProtection(id); },
        };
        for (const auto& call : calls) {
            const RecordingStoreError error = storeError(call);
            EXPECT_EQ(error, RecordingStoreError::invalidSessionID(id));
            // what() returns a C string whose text would stop at the NUL, so that identifier is
            // compared by value only.
            if (id.find('\0') == std::string::npos) {
                EXPECT_EQ(std::string(error.what()), "Invalid session ID: " + id);
            }
        }
    }
    // None of the calls, create included, made the root folder.
    EXPECT_FALSE(fs::exists(root)) << "a refused identifier touched the disk";

    const host::UUID uuid = host::UUID::random();
    // The accepted set uses only ASCII letters, digits, dot, underscore and hyphen, and includes
    // an identifier generated in the machine's own time zone.
    const std::vector<std::string> accepted = {
        "abc", "A.b_c-1", "a.b.c", "_", "-", "20250102-030405-1A2B3C4D",
        RecordingStore::makeSessionID(at(jan2nd2025at030405), uuid, host::TimeZone::current()),
    };
    for (const std::string& id : accepted) {
        SCOPED_TRACE(id);
        EXPECT_EQ(store.sessionDirectory(id), root / id);
        // make writes to disk, so each accepted identifier also works as a folder name.
        EXPECT_EQ(make(id, 0).sessionID, id);
    }
}

TEST_F(RecordingStoreTest, LocationsAreComputedWithoutTouchingTheDisk) {
    // rootDirectory returns the path as it was given, while session paths are made absolute
    // against the working directory with some/.. folded away.
    RecordingStore relative{fs::path("some/../Library/")};
    EXPECT_EQ(relative.rootDirectory(), fs::path("some/../Library/"));
    EXPECT_EQ(relative.sessionDirectory("s1"), fs::current_path() / "Library" / "s1");

    EXPECT_EQ(store.metadataURL("s1"), root / "s1" / "metadata.json");
    // Resolving the paths created nothing on disk.
    EXPECT_FALSE(fs::exists(root));
}

TEST(RecordingStoreErrorTest, DescriptionsCarryTheirPayload) {
    using E = RecordingStoreError;
    // Each factory places its payload into a fixed sentence; the inequalities below show that both
    // the case and the payload count.
    const std::vector<std::pair<E, std::string>> cases = {
        {E::invalidSessionID("a/b"), "Invalid session ID: a/b"},
        {E::notFound("s1"), "Recording session was not found: s1"},
        {E::alreadyExists("s1"), "Recording session already exists: s1"},
        {E::unreadableMetadata("s1", "bad"), "Recording metadata could not be read for s1: bad"},
        {E::writeFailed("s1", "full"), "Recording metadata could not be written for s1: full"},
        {E::invalidRelativePath("../x"), "Invalid recording-relative path: ../x"},
        {E::operationAlreadyActive("s1", "preparing-playback-mix"),
         "Recording session already has an active operation (preparing-playback-mix): s1"},
    };
    for (const auto& [error, description] : cases) EXPECT_EQ(std::string(error.what()), description);
    EXPECT_NE(E::notFound("s1"), E::alreadyExists("s1"));
    EXPECT_NE(E::writeFailed("s1", "a"), E::writeFailed("s1", "b"));
}

// --- Creating, saving, updating ---------------------------------------------------

TEST_F(RecordingStoreTest, CreateWritesAnEmptyRecordWithPrivateModes) {
    ScopedUmask umask(0);
    fs::create_directory(root);
    // With permissions opened fully and a umask of 0, the 0700 checked below can only come from
    // the store tightening a folder that already existed.
    fs::permissions(root, fs::perms::all);  // an existing library left open

    const Recording created = store.create(std::nullopt, RecordingStatus::recording,
                                           RecordingStorageLocation::local, at(jan2nd2025at030405));

    // A generated identifier has 24 characters: 8 for the date, a hyphen, 6 for the time, a
    // hyphen, and 8 for the UUID prefix.
    EXPECT_EQ(created.sessionID.size(), 24u);
    EXPECT_EQ(created.createdAt, at(jan2nd2025at030405));
    EXPECT_EQ(created.updatedAt, at(jan2nd2025at030405));
    EXPECT_EQ(created.status, RecordingStatus::recording);
    // A new record holds only its identifier, its times and its status; every other part is either
    // default or absent.
    EXPECT_EQ(created.audio, RecordingAudio{});
    EXPECT_EQ(created.artifacts, RecordingArtifacts{});
    EXPECT_EQ(created.captureDiagnostics, RecordingCaptureDiagnostics{});
    EXPECT_FALSE(created.title || created.customTitle || created.generatedTitle || created.startedAt);
    EXPECT_EQ(store.load(created.sessionID), created);

    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / created.sessionID), 0700u);
    EXPECT_EQ(modeOf(root / created.sessionID / "metadata.json"), 0600u);
    // Nothing but the record was left behind (no temporary files).
    EXPECT_EQ(host::listDirectory(root / created.sessionID).size(), 1u);
}

TEST_F(RecordingStoreTest, CreateOnAnExistingSessionFailsAndKeepsItsRecord) {
    make("s1", 100);
    const std::string before = readFile(store.metadataURL("s1"));

    // The second create under the same identifier is refused, and the first record's bytes stay as
    // they were.
    EXPECT_EQ(storeError([&] { make("s1", 200); }), RecordingStoreError::alreadyExists("s1"));
    EXPECT_EQ(readFile(store.metadataURL("s1")), before);

    // Anything in the way counts, a dangling symlink too.
    fs::create_directory_symlink(temp / "nowhere", root / "s2");
    // s2 is a link to a folder that does not exist, and create still treats the name as taken.
    EXPECT_EQ(storeError([&] { make("s2", 200); }), RecordingStoreError::alreadyExists("s2"));
}

TEST_F(RecordingStoreTest, SaveSetsUpdatedAtAndRestoresPrivateModes) {
    ScopedUmask umask(0);
    Recording recording = make("s1", 100);
    // Every level is opened to 0777, so the checks below show what save does at each level.
    fs::permissions(root, fs::perms::all);
    fs::permissions(root / "s1", fs::perms::all);
    fs::permissions(root / "s1" / "metadata.json", fs::perms::all);

    recording.title = "Weekly";
    const Recording saved = store.save(recording, at(500));

    EXPECT_EQ(saved.updatedAt, at(500));
    // save returns a copy carrying the new time, and the Recording passed in keeps its own
    // updatedAt.
    EXPECT_EQ(recording.updatedAt, at(100)) << "the caller's value is unchanged";
    EXPECT_EQ(store.load("s1"), saved);
    EXPECT_EQ(modeOf(root / "s1"), 0700u);
    EXPECT_EQ(modeOf(root / "s1" / "metadata.json"), 0600u);
    EXPECT_EQ(modeOf(root), 0777u) << "save leaves the library folder's mode alone";

    // save needs no existing session: it makes the folder.
    recording.sessionID = "fresh";
    store.save(recording, at(600));
    // The record written into the new folder carries the time given to save.
    EXPECT_EQ(store.load("fresh").updatedAt, at(600));
}

TEST_F(RecordingStoreTest, UpdateAppliesTheChangeAndOwnsUpdatedAt) {
    make("s1", 100);
    const Recording updated = store.update("s1", at(900), [](Recording& recording) {
        recording.status = RecordingStatus::transcribed;
        recording.captureDiagnostics.notes.push_back("メモ");
        // The change sets updatedAt itself, but the store overwrites it with the time given to
        // update, 900.
        recording.updatedAt = at(1);
    });

    EXPECT_EQ(updated.updatedAt, at(900));
    EXPECT_EQ(updated.status, RecordingStatus::transcribed);
    EXPECT_EQ(store.load("s1"), updated);
}

TEST_F(RecordingStoreTest, UpdateWritesNothingWhenTheChangeFailsOrRenamesTheSession) {
    make("s1", 100);
    const std::string before = readFile(store.metadataURL("s1"));

    EXPECT_THROW(store.update("s1", at(900),
                              [](Recording& recording) {
                                  recording.title = "half";
                                  throw std::runtime_error("change failed");
                              }),
                 std::runtime_error);
    // A change that throws leaves the file as it was, so the partly changed record is never
    // written.
    EXPECT_EQ(readFile(store.metadataURL("s1")), before);

    const RecordingStoreError renamed = storeError([&] {
        // Changing sessionID inside update would move the record to another folder. The store
        // refuses it as writeFailed and reports the original session.
        store.update("s1", at(900), [](Recording& recording) { recording.sessionID = "s2"; });
    });
    EXPECT_EQ(renamed.errorCase(), RecordingStoreError::Case::writeFailed);
    EXPECT_EQ(renamed.sessionID(), "s1");
    EXPECT_EQ(readFile(store.metadataURL("s1")), before);
    // No folder was made under the new name.
    EXPECT_FALSE(fs::exists(root / "s2"));

    // A value that has no JSON form fails the write and keeps the former record.
    const RecordingStoreError unencodable = storeError([&] {
        // 0.0 / 0.0 is NaN, which has no JSON number form.
        store.update("s1", at(900), [](Recording& recording) { recording.durationSeconds = 0.0 / 0.0; });
    });
    EXPECT_EQ(unencodable.errorCase(), RecordingStoreError::Case::writeFailed);
    EXPECT_EQ(readFile(store.metadataURL("s1")), before);

    // A conditional change that declines writes nothing, updatedAt included.
    EXPECT_EQ(store.updateIf("s1", at(900), [](Recording& recording) {
        // updateIf writes only when the change returns true. Returning false yields nullopt and
        // leaves the file untouched, even though the copy was modified.
        recording.title = "declined";
        return false;
    }), std::nullopt);
    EXPECT_EQ(readFile(store.metadataURL("s1")), before);
}

TEST_F(RecordingStoreTest, LoadAndUpdateReportMissingAndUnreadableRecords) {
    EXPECT_EQ(storeError([&] { store.load("none"); }), RecordingStoreError::notFound("none"));
    EXPECT_EQ(storeError([&] { store.update("none", at(0), [](Recording&) {}); }),
              RecordingStoreError::notFound("none"));

    fs::create_directories(root / "empty");
    // A folder without metadata.json reports notFound, just like a missing folder.
    EXPECT_EQ(storeError([&] { store.load("empty"); }), RecordingStoreError::notFound("empty"));

    fs::create_directories(root / "broken");
    writeFile(root / "broken" / "metadata.json", "{\"sessionID\": ");
    const RecordingStoreError broken = storeError([&] { store.load("broken"); });
    EXPECT_EQ(broken.errorCase(), RecordingStoreError::Case::unreadableMetadata);
    // The description embeds the decoder's reason, which must not be empty.
    EXPECT_EQ(std::string(broken.what()),
              "Recording metadata could not be read for broken: " + broken.reason());
    EXPECT_FALSE(broken.reason().empty());
    EXPECT_EQ(storeError([&] { store.update("broken", at(0), [](Recording&) {}); }).errorCase(),
              RecordingStoreError::Case::unreadableMetadata);
    // The failed update did not rewrite or repair the broken file.
    EXPECT_EQ(readFile(root / "broken" / "metadata.json"), "{\"sessionID\": ");
}

TEST_F(RecordingStoreTest, ARecordNamingAnotherSessionIsNeverHandedOut) {
    make("a", 100);
    make("b", 200);
    // The folder a now holds b's record, whose sessionID is b.
    fs::copy_file(root / "b" / "metadata.json", root / "a" / "metadata.json",
                  fs::copy_options::overwrite_existing);

    const RecordingStoreError error = storeError([&] { store.load("a"); });
    EXPECT_EQ(error.errorCase(), RecordingStoreError::Case::unreadableMetadata);
    EXPECT_NE(error.reason().find("does not match its folder name"), std::string::npos);
    // update reads the record first, so it fails the same way load does.
    EXPECT_THROW(store.update("a", at(0), [](Recording&) {}), RecordingStoreError);

    const RecordingListResult listing = store.list();
    ASSERT_EQ(listing.sessions.size(), 1u);
    EXPECT_EQ(listing.sessions[0].sessionID, "b");
    ASSERT_EQ(listing.diagnostics.size(), 1u);
    EXPECT_EQ(listing.diagnostics[0].directoryName, "a");
    // list skips a, keeps b, and gives one diagnostic whose message wraps the same reason that
    // load reported.
    EXPECT_EQ(listing.diagnostics[0].message, "metadata.json is unreadable: " + error.reason());
}

TEST_F(RecordingStoreTest, SymlinkedSessionFoldersAndRecordsAreNotFollowed) {
    TempDirectory outside;
    // A second store over another folder provides a record outside this library for the links to
    // point at.
    RecordingStore other{outside.path()};
    other.create("victim", RecordingStatus::ready, RecordingStorageLocation::local, at(100));
    const std::string victimBytes = readFile(outside / "victim" / "metadata.json");

    make("real", 50);
    fs::create_directory_symlink(outside / "victim", root / "victim");
    fs::create_directories(root / "linkedRecord");
    // One link stands in for a whole session folder; the other stands in only for a record file
    // inside a real folder.
    fs::create_symlink(outside / "victim" / "metadata.json", root / "linkedRecord" / "metadata.json");

    EXPECT_EQ(storeError([&] { store.load("victim"); }).errorCase(),
              RecordingStoreError::Case::unreadableMetadata);
    EXPECT_EQ(storeError([&] { store.load("linkedRecord"); }).errorCase(),
              RecordingStoreError::Case::unreadableMetadata);
    // The record loaded from the other store names victim, so saving it here would go through the
    // linked folder. It is refused, and the outside bytes stay as they were.
    EXPECT_THROW(store.save(other.load("victim"), at(999)), std::exception);
    EXPECT_EQ(readFile(outside / "victim" / "metadata.json"), victimBytes);

    const RecordingListResult listing = store.list();
    ASSERT_EQ(listing.sessions.size(), 1u);
    EXPECT_EQ(listing.sessions[0].sessionID, "real");
    ASSERT_EQ(listing.diagnostics.size(), 1u);  // the symlinked folder is skipped
    // linkedRecord is a real folder whose record is a link, so it gets a diagnostic, while the
    // linked folder victim gets none.
    EXPECT_EQ(listing.diagnostics[0].directoryName, "linkedRecord");

    // Deleting the symlinked session removes the link, not what it points to.
    store.deleteSession("victim");
    // The check does not follow links, so it is the link itself that is gone.
    EXPECT_FALSE(host::fileExistsNoFollow(root / "victim"));
    EXPECT_EQ(readFile(outside / "victim" / "metadata.json"), victimBytes);
}

// --- Listing ---------------------------------------------------------------------

TEST_F(RecordingStoreTest, ListReturnsSessionsNewestFirstAndADiagnosticPerBrokenFolder) {
    ScopedUmask umask(0);
    // Created out of order; the listing must sort by createdAt with the newest first.
    make("20250101-090000-AAAAAAAA", 1000);
    make("20250103-090000-CCCCCCCC", 3000);
    make("20250102-090000-BBBBBBBB", 2000);
    // A loose file and a dot folder are not sessions and give no diagnostic, while each of the two
    // broken folders gives one.
    writeFile(root / "notes.txt", "not a session");
    fs::create_directories(root / ".hidden");
    writeFile(root / ".hidden" / "metadata.json", "{}");
    fs::create_directories(root / "b-no-metadata");
    fs::create_directories(root / "a-broken-json");
    writeFile(root / "a-broken-json" / "metadata.json", "{not json");

    const RecordingListResult listing = store.list();

    std::vector<std::string> ids;
    for (const Recording& recording : listing.sessions) ids.push_back(recording.sessionID);
    EXPECT_EQ(ids, (std::vector<std::string>{"20250103-090000-CCCCCCCC", "20250102-090000-BBBBBBBB",
                                             "20250101-090000-AAAAAAAA"}));
    ASSERT_EQ(listing.diagnostics.size(), 2u);
    // Diagnostics come in folder-name order, so a-broken-json comes before b-no-metadata.
    EXPECT_EQ(listing.diagnostics[0].sessionID, "a-broken-json");
    EXPECT_EQ(listing.diagnostics[0].directoryName, "a-broken-json");
    EXPECT_EQ(listing.diagnostics[0].message.rfind("metadata.json is unreadable: ", 0), 0u);
    EXPECT_GT(listing.diagnostics[0].message.size(), std::string("metadata.json is unreadable: ").size());
    EXPECT_EQ(listing.diagnostics[1],
              (RecordingListDiagnostic{"b-no-metadata", "b-no-metadata", "metadata.json is missing."}));

    // Under a umask of 0, the modes checked here are ones that the store set on the library
    // folder, the session folders and their records.
    EXPECT_EQ(modeOf(root), 0700u);
    for (const std::string& id : ids) {
        EXPECT_EQ(modeOf(root / id), 0700u);
        EXPECT_EQ(modeOf(root / id / "metadata.json"), 0600u);
    }
}

TEST_F(RecordingStoreTest, ListBreaksCreatedAtTiesBySessionIDDescending) {
    make("tie-a", 100);
    make("tie-c", 100);
    make("tie-b", 100);
    make("older", 50);
    std::vector<std::string> ids;
    for (const Recording& recording : store.list().sessions) ids.push_back(recording.sessionID);
    // The three ties at 100 come in descending identifier order, c then b then a, followed by the
    // older session.
    EXPECT_EQ(ids, (std::vector<std::string>{"tie-c", "tie-b", "tie-a", "older"}));
}

TEST_F(RecordingStoreTest, OneUnreadableEntryNeverFailsTheListing) {
    make("good", 100);
    // A folder sits where metadata.json belongs, and it must be reported, not read.
    fs::create_directories(root / "dir-record" / "metadata.json");  // a folder where the file belongs
    fs::create_directories(root / "fifo-record");
    // Opening a FIFO for reading would wait for a writer, so the listing has to tell that it is
    // not a regular file before it reads.
    ASSERT_EQ(::mkfifo((root / "fifo-record" / "metadata.json").c_str(), 0600), 0);
    make("tmp", 10);
    // The folder name contains a space and so is not an identifier, yet its record is still read;
    // the record names tmp, and that mismatch is what gets diagnosed.
    fs::rename(root / "tmp", root / "bad name");  // read although not a valid identifier

    const RecordingListResult listing = store.list();  // must not block on the FIFO

    ASSERT_EQ(listing.sessions.size(), 1u);
    EXPECT_EQ(listing.sessions[0].sessionID, "good");
    ASSERT_EQ(listing.diagnostics.size(), 3u);
    EXPECT_EQ(listing.diagnostics[0].directoryName, "bad name");  // its record names "tmp"
    EXPECT_EQ(listing.diagnostics[1].directoryName, "dir-record");
    EXPECT_EQ(listing.diagnostics[2].directoryName, "fifo-record");
    for (const RecordingListDiagnostic& diagnostic : listing.diagnostics) {
        EXPECT_EQ(diagnostic.message.rfind("metadata.json is unreadable: ", 0), 0u) << diagnostic.message;
    }
}

// Listings remember records whose files have not changed; every change made behind the
// store's back must still show in the next listing. The files are dated an hour back
// first, so the first listing remembers them.
TEST_F(RecordingStoreTest, ListingShowsEveryChangeMadeSinceTheLastListing) {
    for (const char* id : {"edited", "broken", "removed", "replaced", "same"}) {
        make(id, 100);
        fs::last_write_time(root / id / "metadata.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const RecordingListResult first = store.list();
    ASSERT_EQ(first.sessions.size(), 5u);
    // With nothing changed between the two calls, the same snapshot object is returned, so equal
    // pointers mean nothing was read again.
    const std::shared_ptr<const RecordingListSnapshot> shared = store.sharedListSnapshot();
    EXPECT_EQ(store.sharedListSnapshot(), shared);  // nothing changed: the same object

    // Edited in place (same inode), replaced by a rename, broken, removed.
    Recording edited = store.load("edited");
    edited.customTitle = "Edited in place";
    {
        // Rewriting in place keeps the inode, unlike the rename below, so both ways another
        // program can change a record are covered.
        std::ofstream out(root / "edited" / "metadata.json", std::ios::trunc);
        out << KestovyJSON::makeEncoder(true).encode(edited);
    }
    Recording replaced = store.load("replaced");
    replaced.status = RecordingStatus::failed;
    writeFile(root / "replacement.json", KestovyJSON::makeEncoder(true).encode(replaced));
    fs::rename(root / "replacement.json", root / "replaced" / "metadata.json");
    {
        std::ofstream out(root / "broken" / "metadata.json", std::ios::trunc);
        out << "{not json";
    }
    fs::remove_all(root / "removed");

    const std::shared_ptr<const RecordingListSnapshot> sharedAfter = store.sharedListSnapshot();
    // Since records changed, a new snapshot object was built.
    EXPECT_NE(sharedAfter, shared);
    const RecordingListResult second = store.list();
    std::map<std::string, Recording> byID;
    for (const Recording& recording : second.sessions) byID.emplace(recording.sessionID, recording);
    // removed is gone and broken became a diagnostic, which leaves three of the five.
    ASSERT_EQ(byID.size(), 3u);
    EXPECT_EQ(byID.at("edited").customTitle, "Edited in place");
    EXPECT_EQ(byID.at("replaced").status, RecordingStatus::failed);
    EXPECT_EQ(byID.at("same"), store.load("same"));
    ASSERT_EQ(second.diagnostics.size(), 1u);
    EXPECT_EQ(second.diagnostics[0].directoryName, "broken");

    // The shared form lists the same records in the same order.
    const RecordingListSnapshot snapshot = store.listSnapshot();
    ASSERT_EQ(snapshot.sessions.size(), second.sessions.size());
    // The snapshot holds shared pointers to records, and each one must equal the record at the
    // same index in the result of list().
    for (std::size_t i = 0; i < snapshot.sessions.size(); ++i) EXPECT_EQ(*snapshot.sessions[i], second.sessions[i]);
    EXPECT_EQ(snapshot.diagnostics, second.diagnostics);
    ASSERT_EQ(sharedAfter->sessions.size(), second.sessions.size());
    for (std::size_t i = 0; i < second.sessions.size(); ++i) EXPECT_EQ(*sharedAfter->sessions[i], second.sessions[i]);
    EXPECT_EQ(sharedAfter->diagnostics, second.diagnostics);

    // A folder that comes back holds whatever it holds now.
    make("removed", 300);
    // The recreated folder lists first, since its createdAt of 300 is newer than the 100 of the
    // others.
    EXPECT_EQ(store.list().sessions.front().sessionID, "removed");
}

// A library large enough that the first listing reads its records on several threads
// lists as a small one does: every record in order, one diagnostic per broken folder in
// folder-name order, and later changes noticed.
TEST_F(RecordingStoreTest, ALargeLibraryListsAsASmallOneDoes) {
    const JSONEncoder encoder = KestovyJSON::makeEncoder(true);
    const auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "s%05d", i);
        // Some names longer than a session identifier (kept apart from the short ones).
        return std::string(text) + (i % 3 == 0 ? "-a-folder-name-longer-than-an-identifier" : "");
    };
    fs::create_directories(root);
    std::vector<std::string> expectedIDs, expectedDiagnosed;
    // Of the 1500 folders, those with i % 97 == 5 get no record, those with i % 89 == 7 get a
    // record naming elsewhere, and those with i % 83 == 3 get broken JSON; the rest are valid. The
    // first folders of these kinds are i = 5, 7 and 3.
    for (int i = 0; i < 1500; ++i) {
        const std::string id = name(i);
        fs::create_directory(root / id);
        if (i % 97 == 5) {
            expectedDiagnosed.push_back(id);  // no record
            continue;
        }
        Recording recording;
        recording.sessionID = i % 89 == 7 ? "elsewhere" : id;
        // 7919 shares no factor with 1500, so (i * 7919) % 1500 takes each value from 0 to 1499
        // exactly once, and the creation times are all distinct. For i = 1 the value is 419, which
        // gives 1419.
        recording.createdAt = at(1000.0 + (i * 7919) % 1500);  // in no particular order
        recording.customTitle = "Session " + id;
        // Every fifth record carries an optional nested object, and listed() checks that it
        // survives decoding.
        if (i % 5 == 0) {
            recording.artifacts.micCleanProcessing = RecordingMicCleanProcessingMetadata{};
            recording.artifacts.micCleanProcessing->jobID = "job-" + id;
        }
        writeFile(root / id / "metadata.json", i % 83 == 3 ? std::string("{not json") : encoder.encode(recording));
        // Broken and mismatched records are diagnosed. They are pushed in i order, which is also
        // folder-name order because the five digits are zero-padded.
        if (i % 89 == 7 || i % 83 == 3) {
            expectedDiagnosed.push_back(id);
        } else {
            expectedIDs.push_back(id);
        }
    }
    // The expected order puts the newest createdAt first and the higher identifier first on a tie.
    // stoi reads the digits after s and stops at the hyphen of a long name, so s00003-a-… gives 3.
    std::sort(expectedIDs.begin(), expectedIDs.end(), [](const std::string& a, const std::string& b) {
        const auto created = [](const std::string& id) { return (std::stoi(id.substr(1)) * 7919) % 1500; };
        return created(a) != created(b) ? created(a) > created(b) : a > b;
    });

    const auto listed = [this] {
        std::pair<std::vector<std::string>, std::vector<std::string>> result;
        const RecordingListResult listing = store.list();
        for (const Recording& recording : listing.sessions) {
            EXPECT_EQ(recording.customTitle, "Session " + recording.sessionID);
            const int i = std::stoi(recording.sessionID.substr(1));
            EXPECT_EQ(recording.artifacts.micCleanProcessing.has_value(), i % 5 == 0) << recording.sessionID;
            if (recording.artifacts.micCleanProcessing) {
                EXPECT_EQ(recording.artifacts.micCleanProcessing->jobID, "job-" + recording.sessionID);
            }
            result.first.push_back(recording.sessionID);
        }
        for (const RecordingListDiagnostic& diagnostic : listing.diagnostics) {
            result.second.push_back(diagnostic.directoryName);
        }
        return result;
    };
    auto [ids, diagnosed] = listed();
    EXPECT_EQ(ids, expectedIDs);
    EXPECT_EQ(diagnosed, expectedDiagnosed);
    // sessionCount counts listed sessions, not folders.
    EXPECT_EQ(store.sessionCount(), expectedIDs.size());

    // Changed behind the store's back after the first listing, once the store's thread
    // has watched its folders (what changes before is listed once it has: see
    // LargeLibraryTest).
    store.waitForFolderWatches();
    // The oldest record is moved to createdAt 5000, the newest is broken, and the first diagnosed
    // folder, the long-named one for i = 3, is removed.
    Recording edited = store.load(expectedIDs.back());
    edited.createdAt = at(5000);
    writeFile(root / edited.sessionID / "metadata.json", encoder.encode(edited));
    writeFile(root / expectedIDs.front() / "metadata.json", "{not json");
    fs::remove_all(root / expectedDiagnosed.front());
    std::tie(ids, diagnosed) = listed();
    EXPECT_EQ(ids.front(), edited.sessionID);
    // The broken record leaves ids, so there is one fewer.
    EXPECT_EQ(ids.size(), expectedIDs.size() - 1);
    EXPECT_TRUE(std::find(diagnosed.begin(), diagnosed.end(), expectedIDs.front()) != diagnosed.end());
    EXPECT_TRUE(std::find(diagnosed.begin(), diagnosed.end(), expectedDiagnosed.front()) == diagnosed.end());
    // Diagnostics gain the broken record and lose the removed folder, so their count stays the
    // same.
    EXPECT_EQ(diagnosed.size(), expectedDiagnosed.size());
}

// The listing is kept between calls; what other programs do to the folders, moving
// and removing them included, shows at the next listing all the same.
TEST_F(RecordingStoreTest, AKeptListingFollowsFoldersMovedRemovedAndReplaced) {
    for (const char* id : {"a", "b", "c", "d"}) make(id, 100);
    ASSERT_EQ(store.sessionCount(), 4u);
    const auto ids = [this] {
        std::vector<std::string> listed;
        for (const auto& recording : store.listSnapshot().sessions) listed.push_back(recording->sessionID);
        return listed;
    };
    const auto diagnosed = [this] {
        std::vector<std::string> names;
        for (const auto& diagnostic : store.list().diagnostics) names.push_back(diagnostic.directoryName);
        return names;
    };

    // Its record no longer matches its folder, whose name is longer than an identifier.
    const std::string moved = "moved-to-a-name-longer-than-a-session-identifier";
    // a is moved under a long name, b is replaced by a plain file, and c is replaced by a link to
    // d.
    fs::rename(root / "a", root / moved);
    fs::remove_all(root / "b");
    writeFile(root / "b", "now a file");
    fs::remove_all(root / "c");
    fs::create_directory_symlink(root / "d", root / "c");
    EXPECT_EQ(ids(), (std::vector<std::string>{"d"}));
    // Only d is still a session. Only the moved folder is diagnosed, since its record still names
    // a, while the plain file and the link give no diagnostic.
    EXPECT_EQ(diagnosed(), std::vector<std::string>{moved});
    EXPECT_EQ(store.sessionCount(), 1u);

    fs::rename(root / moved, root / "a");
    Recording changed = store.load("a");
    changed.customTitle = "Renamed elsewhere";
    writeFile(root / "a" / "replacement.json", KestovyJSON::makeEncoder(true).encode(changed));
    // a is moved back and its record replaced by a rename. Both a and d were created at 100, so d,
    // the higher identifier, lists first.
    fs::rename(root / "a" / "replacement.json", root / "a" / "metadata.json");
    EXPECT_EQ(ids(), (std::vector<std::string>{"d", "a"}));
    EXPECT_EQ(store.load("a").customTitle, "Renamed elsewhere");
    EXPECT_EQ(store.list().sessions.back().customTitle, "Renamed elsewhere");
    EXPECT_TRUE(diagnosed().empty());

    // The library folder itself removed and made again by someone else.
    fs::remove_all(root);
    fs::create_directory(root);
    // The library folder has a new inode, and nothing from the removed one may be listed.
    EXPECT_TRUE(ids().empty());
    make("e", 200);
    EXPECT_EQ(ids(), std::vector<std::string>{"e"});
    fs::create_directory(root / "f");
    EXPECT_EQ(diagnosed(), std::vector<std::string>{"f"});
    writeFile(root / "f" / "metadata.json", readFile(root / "e" / "metadata.json"));
    // f now holds e's record, which names e, so f stays a diagnostic and e is counted only once.
    EXPECT_EQ(diagnosed(), std::vector<std::string>{"f"});  // names "e"
    EXPECT_EQ(store.sessionCount(), 1u);
}

// A library whose first listing reads enough records to leave its folders' watches to
// a thread of the store's: `count` sessions titled "Session <id>", dated an hour back so
// that their identity vouches for them, but the last `fresh`; and one folder without a
// record.
class LargeLibraryTest : public RecordingStoreTest {
protected:
    // 1100 records; the last 3 keep their current modification time.
    static constexpr int count = 1100;
    static constexpr int fresh = 3;

    // Zero-padded to five digits, so identifier order matches numeric order.
    static std::string id(int i) {
        char text[16];
        std::snprintf(text, sizeof text, "s%05d", i);
        return text;
    }

    void SetUp() override {
        const JSONEncoder encoder = KestovyJSON::makeEncoder(true);
        // The single folder without a record, diagnosed in every listing.
        fs::create_directories(root / "no-record");
        for (int i = 0; i < count; ++i) {
            Recording recording;
            recording.sessionID = id(i);
            recording.status = RecordingStatus::ready;
            recording.createdAt = at(1000.0 + i);
            recording.customTitle = "Session " + id(i);
            fs::create_directory(root / id(i));
            writeFile(root / id(i) / "metadata.json", encoder.encode(recording));
            // All records except the last fresh ones are dated an hour back.
            if (i < count - fresh) {
                fs::last_write_time(root / id(i) / "metadata.json",
                                    fs::file_time_type::clock::now() - std::chrono::hours(1));
            }
        }
    }

    // Rewritten in place, as another program might: same inode, other contents.
    void retitle(int i, const std::string& title) {
        rewrite(i, [&title](Recording& recording) { recording.customTitle = title; });
    }
    void rewrite(int i, const std::function<void(Recording&)>& edit) {
        Recording recording = store.load(id(i));
        edit(recording);
        // ofstream with trunc rewrites the existing file and does not replace it.
        std::ofstream out(root / id(i) / "metadata.json", std::ios::trunc);
        out << KestovyJSON::makeEncoder(true).encode(recording);
    }

    // Looks the session up in a fresh list(); the two fallback strings tell an untitled record
    // apart from one that is not listed at all.
    std::string listedTitle(RecordingStore& from, int i) {
        for (const Recording& recording : from.list().sessions) {
            if (recording.sessionID == id(i)) return recording.customTitle.value_or("(untitled)");
        }
        return "(not listed)";
    }

    // A listing that reads nothing again gives the same shared object twice.
    static bool everyFolderWatched(RecordingStore& from) {
        from.list();  // reads what the watches' pass left to read
        return from.sharedListSnapshot() == from.sharedListSnapshot();
    }
};

TEST_F(LargeLibraryTest, ChangesBeforeAndAfterTheBackgroundWatchesAreListed) {
    // With the watches held, the background thread cannot reach the folders, so the changes below
    // fall between the listing and the watches.
    store.holdFolderWatchesForTesting(true);
    // sessionCount triggers the first listing, which reads every record.
    ASSERT_EQ(store.sessionCount(), static_cast<std::size_t>(count));
    // Between the listing and the watches: kept as read until the watches' thread gets
    // there, then the kept identity no longer matches and the record is read again.
    retitle(10, "Between listing and watch");
    // Changed in place and not yet seen, so these titles stay stale until the watches run.
    retitle(12, "Also before the watches");
    fs::remove_all(root / id(20));
    EXPECT_EQ(listedTitle(store, 20), "(not listed)");  // the library folder's watch tells
    // The store's own writes are listed at once.
    store.update(id(14), at(5000), [](Recording& recording) { recording.customTitle = "Written by the store"; });
    EXPECT_EQ(listedTitle(store, 14), "Written by the store");
    store.holdFolderWatchesForTesting(false);
    store.waitForFolderWatches();
    // Once the watches run, the changed records no longer match what was kept, and they are read
    // again.
    EXPECT_EQ(listedTitle(store, 10), "Between listing and watch");
    EXPECT_EQ(listedTitle(store, 12), "Also before the watches");
    EXPECT_EQ(listedTitle(store, 14), "Written by the store");
    EXPECT_EQ(listedTitle(store, 20), "(not listed)");
    // An untouched neighbour keeps its original title.
    EXPECT_EQ(listedTitle(store, 11), "Session " + id(11));
    EXPECT_TRUE(everyFolderWatched(store));

    // After the watches: noticed, for a dated record as for a fresh one.
    retitle(30, "After the watch");
    // count - 1 is one of the three fresh records.
    retitle(count - 1, "Fresh, after the watch");
    EXPECT_EQ(listedTitle(store, 30), "After the watch");
    EXPECT_EQ(listedTitle(store, count - 1), "Fresh, after the watch");
    const RecordingListResult listing = store.list();
    // 1100 records minus the removed s00020.
    EXPECT_EQ(listing.sessions.size(), static_cast<std::size_t>(count - 1));
    ASSERT_EQ(listing.diagnostics.size(), 1u);
    EXPECT_EQ(listing.diagnostics[0].directoryName, "no-record");
    EXPECT_TRUE(everyFolderWatched(store));
}

// The library folder replaced while the watches wait: the rescan that follows makes
// its own, and none is kept for a folder of the former library.
TEST_F(LargeLibraryTest, ARescanDuringTheBackgroundWatchesLeavesNothingStale) {
    store.holdFolderWatchesForTesting(true);
    ASSERT_EQ(store.sessionCount(), static_cast<std::size_t>(count));
    const fs::path aside = temp / "aside";
    // The library is moved aside and an empty folder is put in its place, which sessionCount lists
    // as zero. Then the original is moved back with one record changed while it was away.
    fs::rename(root, aside);
    fs::create_directory(root);
    EXPECT_EQ(store.sessionCount(), 0u);
    fs::remove(root);
    fs::rename(aside, root);
    retitle(40, "Back again");
    store.holdFolderWatchesForTesting(false);
    // Back to 1100: the rescan lists the restored folder.
    EXPECT_EQ(store.sessionCount(), static_cast<std::size_t>(count));
    store.waitForFolderWatches();
    EXPECT_EQ(listedTitle(store, 40), "Back again");
    EXPECT_TRUE(everyFolderWatched(store));
    retitle(41, "Watched in the library now in place");
    // A change made after the watches resume is noticed, so the watches belong to the folders that
    // are in place now.
    EXPECT_EQ(listedTitle(store, 41), "Watched in the library now in place");
}

TEST_F(LargeLibraryTest, DestroyingTheStoreStopsItsBackgroundWatches) {
    // Run once with the watches held and once with them released. The store is destroyed at the
    // end of each iteration, and the test passes if that destruction returns.
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held);
        RecordingStore other{root};
        other.holdFolderWatchesForTesting(held);
        EXPECT_EQ(other.sessionCount(), static_cast<std::size_t>(count));
    }  // destroyed waiting, and (most likely) mid-way through the folders
}

// The listing kept between runs: a later store's first listing takes its records from
// the file, and checks them against the disk once its watches' thread gets there.
class KeptListingTest : public LargeLibraryTest {
protected:
    // The kept listing's file, in a cache folder that does not exist until the store writes it.
    fs::path kept = temp / "cache" / "Recordings.listing";

    void SetUp() override {
        LargeLibraryTest::SetUp();
        // A record is kept once written (its change time included) over a second before
        // it is read: here every one is.
        for (int i = count - fresh; i < count; ++i) {
            fs::last_write_time(root / id(i) / "metadata.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        // 1100 ms is just over the one-second margin, so the reads that follow see records that
        // have settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }

    // A store as the application makes it, its watches held until `release`.
    std::unique_ptr<RecordingStore> start(int* outdatedCalls = nullptr) {
        auto started = std::make_unique<RecordingStore>(root);
        // The kept file is set before the first listing so that this listing can read it;
        // sessionCount then makes that listing with the watches still held.
        started->keepListingIn(kept);
        if (outdatedCalls != nullptr) started->setOutdatedListingHandler([outdatedCalls] { ++*outdatedCalls; });
        started->holdFolderWatchesForTesting(true);
        started->sessionCount();
        return started;
    }
    // Lets the watch thread run and waits until it has checked every folder.
    static void release(RecordingStore& started) {
        started.holdFolderWatchesForTesting(false);
        started.waitForFolderWatches();
    }
    // Runs one store until its watches finish, after which the kept file must exist.
    void keepOne() {
        const std::unique_ptr<RecordingStore> first = start();
        ASSERT_EQ(first->sessionCount(), static_cast<std::size_t>(count));
        release(*first);
        ASSERT_TRUE(fs::is_regular_file(kept));
    }
};

TEST_F(KeptListingTest, TheNextStartListsFromItAndCorrectsWhatChangedSince) {
    keepOne();
    // Both the file and its new folder are private to the owner.
    EXPECT_EQ(modeOf(kept), 0600u);
    EXPECT_EQ(modeOf(kept.parent_path()), 0700u);
    // Three changes made while no store runs: a record retitled in place, a folder removed, and a
    // folder added.
    retitle(10, "Changed while the application was not running");
    fs::remove_all(root / id(11));
    Recording added;
    added.sessionID = "t-added";
    added.createdAt = at(99999);
    fs::create_directory(root / added.sessionID);
    writeFile(root / added.sessionID / "metadata.json", KestovyJSON::makeEncoder(true).encode(added));

    int outdated = 0;
    const std::unique_ptr<RecordingStore> next = start(&outdated);
    // Taken from the kept listing until checked: the folders themselves are listed as
    // they are now.
    EXPECT_EQ(listedTitle(*next, 10), "Session " + id(10));
    EXPECT_EQ(listedTitle(*next, 11), "(not listed)");
    EXPECT_EQ(next->list().sessions.front().sessionID, "t-added");
    EXPECT_EQ(listedTitle(*next, 12), "Session " + id(12));
    release(*next);
    // After the check found the kept listing out of date, the handler had run exactly once.
    EXPECT_EQ(outdated, 1);
    EXPECT_EQ(listedTitle(*next, 10), "Changed while the application was not running");
    EXPECT_TRUE(everyFolderWatched(*next));

    // Written anew with what the check found: the start after takes the change from it.
    const std::unique_ptr<RecordingStore> after = start();
    EXPECT_EQ(listedTitle(*after, 10), "Changed while the application was not running");
    // 1100 sessions: s00011 was removed and t-added was added.
    EXPECT_EQ(after->list().sessions.size(), static_cast<std::size_t>(count));
    release(*after);
}

TEST_F(KeptListingTest, AnUnchangedLibraryNeitherReloadsNorRewritesIt) {
    keepOne();
    struct stat before {};
    ASSERT_EQ(::stat(kept.c_str(), &before), 0);
    int outdated = 0;
    const std::unique_ptr<RecordingStore> next = start(&outdated);
    release(*next);
    EXPECT_EQ(outdated, 0);
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    // The same inode shows that the file was not written again.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // SetUp backdated the last record, so it was kept in the file and is served unchanged.
    EXPECT_EQ(listedTitle(*next, count - 1), "Session " + id(count - 1));
}

// The store's own writes and deletions since the file was written go into it when the
// store goes: the next start lists them without a correction.
TEST_F(KeptListingTest, WhatTheStoreChangedIsKeptWhenItGoes) {
    keepOne();
    {
        const std::unique_ptr<RecordingStore> running = start();
        release(*running);
        // Changes made through the store itself, after its watches finished.
        running->update(id(10), at(5000), [](Recording& recording) { recording.customTitle = "Renamed in the app"; });
        running->deleteSession(id(11));
    }
    int outdated = 0;
    const std::unique_ptr<RecordingStore> next = start(&outdated);
    EXPECT_EQ(listedTitle(*next, 10), "Renamed in the app");
    EXPECT_EQ(listedTitle(*next, 11), "(not listed)");
    // The deleted session's identifier appears nowhere in the file.
    EXPECT_EQ(readFile(kept).find("s00011"), std::string::npos);
    release(*next);
    // Nothing was out of date, because the file written when the previous store went away already
    // held both changes.
    EXPECT_EQ(outdated, 0);
}

// Records read within a second of their last write may still change within the file
// times' tick: they are left out, and the start after reads them from disk.
TEST_F(KeptListingTest, RecordsTooFreshToTrustAreReadAgainByTheNextStart) {
    // Dated ahead, so it is fresh at its read however long the machine takes to get there.
    fs::last_write_time(root / id(count - 1) / "metadata.json", fs::file_time_type::clock::now() + std::chrono::hours(1));
    keepOne();
    retitle(count - 1, "Rewritten within the tick");  // may keep its identity
    int outdated = 0;
    const std::unique_ptr<RecordingStore> next = start(&outdated);
    // Because it was too fresh to be kept, the record is read from disk and its new title shows at
    // once.
    EXPECT_EQ(listedTitle(*next, count - 1), "Rewritten within the tick");
    release(*next);
}

// Whatever the file holds, a start never lists from one it cannot trust: the record
// changed on disk shows at once, before any check.
TEST_F(KeptListingTest, ADamagedOrForeignFileIsIgnored) {
    keepOne();
    const std::string good = readFile(kept);
    // Copies every folder and record into a new folder and swaps it in, which keeps the same names
    // under a different inode for the library.
    const auto otherLibrary = [&] {
        const fs::path elsewhere = temp / "Elsewhere";
        fs::create_directory(elsewhere);
        for (const auto& entry : fs::directory_iterator(root)) {
            fs::create_directory(elsewhere / entry.path().filename());
            if (fs::exists(entry.path() / "metadata.json")) {
                fs::copy_file(entry.path() / "metadata.json", elsewhere / entry.path().filename() / "metadata.json");
            }
        }
        fs::remove_all(root);
        fs::rename(elsewhere, root);  // the same names in a folder of another inode
    };
    const std::vector<std::pair<std::string, std::function<void()>>> damages = {
        {"truncated", [&] { writeFile(kept, good.substr(0, good.size() / 2)); }},
        {"a byte changed", [&] {
             std::string changed = good;
             // XOR with 0x20 flips one bit at a third of the way in, a change that keeps the
             // file's length.
             changed[changed.size() / 3] ^= 0x20;
             writeFile(kept, changed);
         }},
        {"empty", [&] { writeFile(kept, ""); }},
        {"a symlink to a good copy", [&] {
             writeFile(temp / "copy", good);
             fs::remove(kept);
             fs::create_symlink(temp / "copy", kept);
         }},
        {"kept for another library folder", [&] {
             writeFile(kept, good);
             otherLibrary();
         }},
    };
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        fs::remove(kept);
        writeFile(kept, good);
        damage();
        // Changed after the damage, so a title taken from the file would be the old one.
        retitle(10, "On disk: " + what);
        int outdated = 0;
        const std::unique_ptr<RecordingStore> next = start(&outdated);
        EXPECT_EQ(listedTitle(*next, 10), "On disk: " + what);
        release(*next);
        // An ignored file triggers no outdated correction.
        EXPECT_EQ(outdated, 0);
    }
}

// A program that restores a file's modification time (a copy, an archive unpacked) does
// not make a record written just now look settled: its change time says otherwise.
TEST(RecordSettledTest, ByTheLaterOfItsModificationAndChangeTimes) {
    // The threshold in nanoseconds. A record is settled only when both of its times fall strictly
    // before it.
    constexpr std::int64_t before = 5'000'000'000;
    const std::vector<std::tuple<std::int64_t, std::int64_t, bool>> cases = {
        {1'000, 2'000, true},           // both before
        {1'000, before + 1, false},     // modification time set back after a fresh write
        {before + 1, 1'000, false},     // dated ahead
        {before, before - 1, false},    // the second itself is not before it
    };
    for (const auto& [modified, changed, settled] : cases) {
        host::FileIdentity identity;
        identity.modifiedNanoseconds = modified;
        identity.changedNanoseconds = changed;
        // isSettled takes the later of the two times. For 1'000 and before + 1 the later time is
        // before + 1, which is not before the threshold, so the result is false.
        EXPECT_EQ(recordfile::isSettled(identity, before), settled) << modified << " " << changed;
    }
}

// The file is read, not mapped: cut short in place by another program while a start
// holds what it took from it, it costs nothing but the trust in it.
TEST_F(KeptListingTest, AFileCutShortInPlaceWhileHeldIsHarmless) {
    keepOne();
    retitle(10, "Changed while the application was not running");  // so the file is written anew
    const std::unique_ptr<RecordingStore> next = start();
    // The file is emptied after the start has read it, while the store already holds what it took.
    ASSERT_EQ(::truncate(kept.c_str(), 0), 0);
    release(*next);
    // The check still corrects s00010 and keeps the other records from the copy in memory.
    EXPECT_EQ(listedTitle(*next, 10), "Changed while the application was not running");
    EXPECT_EQ(listedTitle(*next, 12), "Session " + id(12));
    const std::unique_ptr<RecordingStore> after = start();
    // The emptied file is not trusted, and the next start still lists all 1100 sessions.
    EXPECT_EQ(after->list().sessions.size(), static_cast<std::size_t>(count));
    release(*after);
}

// Recovery at a start finds the interrupted sessions as they are on disk, not as the
// kept listing has them, before the store has checked what it took from it.
TEST_F(KeptListingTest, InterruptedSessionsAreTheRecordsAsTheyAreOnDisk) {
    rewrite(20, [](Recording& recording) { recording.status = RecordingStatus::transcribing; });
    keepOne();
    rewrite(20, [](Recording& recording) { recording.status = RecordingStatus::ready; });  // finished since
    // s00020 was transcribing when the file was written and is ready now; s00021 was ready then
    // and has begun recording since.
    rewrite(21, [](Recording& recording) { recording.status = RecordingStatus::recording; });  // begun since
    const std::unique_ptr<RecordingStore> next = start();
    const RecordingInterruptedSessionsResult result = next->interruptedSessions();
    ASSERT_EQ(result.sessions.size(), 1u);
    // Only s00021 is interrupted, so recovery reads statuses from disk and not from the kept
    // listing.
    EXPECT_EQ(result.sessions[0], next->load(id(21)));
    release(*next);
}

TEST_F(RecordingStoreTest, ListOfAMissingLibraryCreatesItEmpty) {
    ScopedUmask umask(0);
    // Listing a missing root creates it with mode 0700 and returns an empty result.
    EXPECT_EQ(store.list(), RecordingListResult{});
    EXPECT_EQ(modeOf(root), 0700u);
    // recordingsDirectory returns the root the store was given.
    EXPECT_EQ(store.recordingsDirectory(), root);
}

// --- Deleting and reservations ---------------------------------------------------------

TEST_F(RecordingStoreTest, DeleteHonoursReservations) {
    make("s1", 100);

    store.beginRecoveryProtection("s1");
    store.beginRecoveryProtection("s1");  // idempotent
    // Recovery protection is named as the recording operation in the message.
    EXPECT_EQ(std::string(storeError([&] { store.deleteSession("s1"); }).what()),
              "Recording session already has an active operation (recording): s1");
    // One end clears the protection even though begin was called twice, as the successful delete
    // below shows.
    store.endRecoveryProtection("s1");

    store.beginSessionOperation("s1", Op::exporting);
    EXPECT_EQ(std::string(storeError([&] { store.deleteSession("s1"); }).what()),
              "Recording session already has an active operation (exporting): s1");
    store.endSessionOperation("s1", Op::exporting);

    EXPECT_TRUE(fs::exists(root / "s1" / "metadata.json"));
    store.deleteSession("s1");
    EXPECT_FALSE(fs::exists(root / "s1"));
    // A second delete finds nothing.
    EXPECT_EQ(storeError([&] { store.deleteSession("s1"); }), RecordingStoreError::notFound("s1"));
}

TEST_F(RecordingStoreTest, ASessionHoldsOneOperationAtATime) {
    store.beginSessionOperation("s1", Op::transcribing);  // the session need not exist
    EXPECT_EQ(storeError([&] { store.beginSessionOperation("s1", Op::transcribing); }),
              RecordingStoreError::operationAlreadyActive("s1", "transcribing"));
    // A different operation is refused as well, and the message names the holder, transcribing,
    // not the operation asked for.
    EXPECT_EQ(std::string(storeError([&] { store.beginSessionOperation("s1", Op::preparingPlaybackMix); })
                              .what()),
              "Recording session already has an active operation (transcribing): s1");

    store.endSessionOperation("s1", Op::summarizing);  // not the holder: nothing happens
    EXPECT_THROW(store.beginSessionOperation("s1", Op::summarizing), RecordingStoreError);
    store.endSessionOperation("s1", Op::transcribing);
    store.endSessionOperation("s1", Op::transcribing);  // nothing held: no error

    // Protection does not block operations; another session is independent.
    store.beginRecoveryProtection("s1");
    store.beginSessionOperation("s1", Op::repairingMicClean);
    store.beginSessionOperation("s2", Op::repairingMicClean);
}

TEST_F(RecordingStoreTest, TheScopedOperationIsReleasedOnEveryWayOut) {
    make("s1", 100);
    try {
        // The guard reserves the session until it is destroyed or ended.
        const SessionOperationGuard guard = store.beginScopedSessionOperation("s1", Op::exporting);
        EXPECT_EQ(std::string(storeError([&] { store.deleteSession("s1"); }).what()),
                  "Recording session already has an active operation (exporting): s1");
        throw std::runtime_error("export failed");
    } catch (const std::runtime_error&) {
    }
    // Unwinding from the exception destroyed the guard, which released the session.
    store.beginSessionOperation("s1", Op::editing);  // free again
    // The void cast only discards the guard; the begin itself must throw, because editing holds
    // the session.
    EXPECT_THROW((void)store.beginScopedSessionOperation("s1", Op::summarizing), RecordingStoreError);
    store.endSessionOperation("s1", Op::editing);

    std::optional<SessionOperationGuard> moved;
    {
        SessionOperationGuard guard = store.beginScopedSessionOperation("s1", Op::summarizing);
        // The move transfers the reservation, so destroying the moved-from guard releases nothing.
        moved.emplace(std::move(guard));
    }
    EXPECT_TRUE(moved->isActive());
    EXPECT_THROW(store.beginSessionOperation("s1", Op::editing), RecordingStoreError);
    // end releases the session early and marks the guard inactive.
    moved->end();
    EXPECT_FALSE(moved->isActive());
    store.beginSessionOperation("s1", Op::editing);
    // An ended guard releases nothing when it goes away.
    moved.reset();
    EXPECT_THROW(store.beginSessionOperation("s1", Op::editing), RecordingStoreError);
}

// Recovery waits for a held session through it: each end is heard once, with the session
// already free, and only ends that released something count.
TEST_F(RecordingStoreTest, TheEndOfEachOperationIsHeardOnceTheSessionIsFree) {
    std::vector<std::pair<std::string, bool>> heard;  // the session, free when heard
    store.setSessionOperationEndedHandler([&](const std::string& sessionID) {
        // For each call the handler records whether the session is already free at that moment;
        // ifUnreserved returns whether it ran its callback.
        heard.emplace_back(sessionID, store.ifUnreserved(sessionID, [] {}));
    });
    store.beginSessionOperation("s1", Op::exporting);
    store.endSessionOperation("s1", Op::transcribing);  // not the holder
    // Neither the end by a non-holder nor the repeated end released anything, so s1 is heard only
    // once.
    store.endSessionOperation("s1", Op::exporting);
    store.endSessionOperation("s1", Op::exporting);  // nothing held
    {
        const SessionOperationGuard guard = store.beginScopedSessionOperation("s2", Op::repairingMicClean);
    }
    SessionOperationGuard ended = store.beginScopedSessionOperation("s3", Op::transcribing);
    ended.end();
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{"s1", true}, {"s2", true}, {"s3", true}}));

    // An empty handler stops the notifications.
    store.setSessionOperationEndedHandler({});
    store.beginSessionOperation("s1", Op::exporting);
    store.endSessionOperation("s1", Op::exporting);
    EXPECT_EQ(heard.size(), 3u);
}

// --- Artifact paths -----------------------------------------------------------------

TEST_F(RecordingStoreTest, ArtifactPathsStayInsideTheSessionFolder) {
    const fs::path base = root / "s1";
    struct Case {
        std::string relativePath;
        std::optional<fs::path> expected;  // nullopt: refused
    };
    // A path is resolved inside the session folder and refused if it leaves that folder.
    // tracks/../speaker.caf stays inside, ../s2/metadata.json leaves, and ../s1/waveform.json
    // leaves but comes back into s1, so it is accepted.
    const std::vector<Case> cases = {
        {"waveform.json", base / "waveform.json"},
        {".", base},
        {"./", base},
        {"tracks/mic.caf", base / "tracks" / "mic.caf"},
        {"tracks/../speaker.caf", base / "speaker.caf"},
        {"tracks/", base / "tracks"},
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"..", std::nullopt},
        {"../s2/metadata.json", std::nullopt},
        {"tracks/../../s1x/mic.caf", std::nullopt},
        {"../s1/waveform.json", base / "waveform.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relativePath);
        if (c.expected) {
            EXPECT_EQ(store.artifactURL("s1", c.relativePath), *c.expected);
        } else {
            const RecordingStoreError error = storeError([&] { store.artifactURL("s1", c.relativePath); });
            EXPECT_EQ(error, RecordingStoreError::invalidRelativePath(c.relativePath));
            EXPECT_EQ(std::string(error.what()), "Invalid recording-relative path: " + c.relativePath);
        }
    }
    // Resolving the paths did not create the library.
    EXPECT_FALSE(fs::exists(root)) << "resolving a location creates nothing";
}

TEST_F(RecordingStoreTest, ArtifactPathsNeverGoThroughASymlink) {
    TempDirectory outside;
    make("s1", 100);
    // A linked subfolder, a linked record file and a linked session folder: each must be refused
    // even though the relative paths themselves are plain.
    fs::create_directory_symlink(outside.path(), root / "s1" / "tracks");
    fs::create_symlink(outside / "secret", root / "s1" / "transcript.json");
    fs::create_directory_symlink(outside.path(), root / "linked");

    for (const auto& idAndPath : std::vector<std::pair<std::string, std::string>>{
             {"s1", "tracks/mic.caf"}, {"s1", "transcript.json"}, {"linked", "waveform.json"}, {"linked", "."}}) {
        // Plain references: clang 14 cannot capture a structured binding in a lambda.
        const std::string& id = idAndPath.first;
        const std::string& path = idAndPath.second;
        SCOPED_TRACE(id + " " + path);
        EXPECT_EQ(storeError([&] { store.artifactURL(id, path); }), RecordingStoreError::invalidRelativePath(path));
    }
    // A plain name in the real folder still resolves, even though summary.json does not exist.
    EXPECT_EQ(store.artifactURL("s1", "summary.json"), root / "s1" / "summary.json");
}

// --- Interrupted sessions ------------------------------------------------------------

TEST_F(RecordingStoreTest, InterruptedSessionsAreTheUnfinishedUnprotectedOnes) {
    const std::vector<std::pair<std::string, RecordingStatus>> sessions = {
        {"recording", RecordingStatus::recording},     {"processing", RecordingStatus::processing},
        {"transcribing", RecordingStatus::transcribing}, {"ready", RecordingStatus::ready},
        {"transcribed", RecordingStatus::transcribed},   {"summarized", RecordingStatus::summarized},
        {"failed", RecordingStatus::failed},             {"capturing", RecordingStatus::recording},
    };
    double createdAt = 100;
    // Creation times run from 110 to 180 in list order.
    for (const auto& [id, status] : sessions) make(id, createdAt += 10, status);
    fs::create_directories(root / "orphan");
    store.beginRecoveryProtection("capturing");
    store.beginRecoveryProtection("ready");

    const RecordingInterruptedSessionsResult result = store.interruptedSessions();

    std::vector<std::string> ids;
    for (const Recording& recording : result.sessions) ids.push_back(recording.sessionID);
    // Only recording, processing and transcribing count as unfinished. Sorted newest first, that
    // gives transcribing at 130, processing at 120 and recording at 110.
    EXPECT_EQ(ids, (std::vector<std::string>{"transcribing", "processing", "recording"}));
    // capturing is unfinished but protected, so it is skipped by name. ready is also protected,
    // but it is finished, so it is not listed as skipped.
    EXPECT_EQ(result.skippedProtectedSessionIDs, std::vector<std::string>{"capturing"});
    // The orphan folder gets the same diagnostic here as it does in list().
    EXPECT_EQ(result.diagnostics,
              (std::vector<RecordingListDiagnostic>{{"orphan", "orphan", "metadata.json is missing."}}));
}

// What recovery must leave alone is decided under the lock of its own write: a session
// that a capture or import protects, or that a session operation holds, whenever that
// began.
TEST_F(RecordingStoreTest, RecoveryWritesLeaveReservedSessionsAlone) {
    struct Case {
        std::string id;
        std::function<void()> reserve;
        bool free;
    };
    // Protection::protect reserves the session as create makes it; the other cases reserve a
    // session that already exists.
    const std::vector<Case> cases = {
        {"created", [&] { store.create(std::string("created"), RecordingStatus::recording,
                                       RecordingStorageLocation::local, at(100), RecordingStore::Protection::protect); },
         false},
        {"protected", [&] { store.beginRecoveryProtection("protected"); }, false},
        {"transcribing", [&] { store.beginSessionOperation("transcribing", Op::transcribing); }, false},
        {"repairing", [&] { store.beginSessionOperation("repairing", Op::repairingMicClean); }, false},
        {"free", [] {}, true},
    };
    for (const Case& c : cases) {
        // Each case is made transcribing, an unfinished status, so only its reservation decides
        // the outcome.
        if (c.id != "created") make(c.id, 100, RecordingStatus::transcribing);
        c.reserve();
    }
    const RecordingInterruptedSessionsResult interrupted = store.interruptedSessions();
    ASSERT_EQ(interrupted.sessions.size(), 1u);
    EXPECT_EQ(interrupted.sessions[0].sessionID, "free");
    // Four sessions are reserved and skipped: created, protected, transcribing and repairing.
    EXPECT_EQ(interrupted.skippedProtectedSessionIDs.size(), 4u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string before = readFile(store.metadataURL(c.id));
        bool changed = false;
        // For a reserved session the change is never called, and nothing is written.
        const std::optional<Recording> written = store.updateIfUnreserved(c.id, at(500), [&](Recording& recording) {
            changed = true;
            recording.status = RecordingStatus::failed;
            return true;
        });
        const bool ran = store.ifUnreserved(c.id, [] {});
        EXPECT_EQ(changed, c.free);
        EXPECT_EQ(written.has_value(), c.free);
        EXPECT_EQ(ran, c.free);
        if (!c.free) {
            EXPECT_EQ(readFile(store.metadataURL(c.id)), before);
        }
    }
    EXPECT_EQ(store.load("free").status, RecordingStatus::failed);

    store.endSessionOperation("transcribing", Op::transcribing);
    // Once transcribing ends, the same write goes through.
    EXPECT_TRUE(store.updateIfUnreserved("transcribing", at(600), [](Recording&) { return true; }));
    // A session protected at create stays protected.
    EXPECT_EQ(std::string(storeError([&] { store.deleteSession("created"); }).what()),
              "Recording session already has an active operation (recording): created");
}

// --- Concurrency ------------------------------------------------------------------------

TEST_F(RecordingStoreTest, ConcurrentUpdatesLoseNoChange) {
    make("shared", 100);
    // 8 threads of 500 updates each append 4000 notes to one record, so a lost update would show
    // up as fewer notes.
    constexpr int threadCount = 8;
    constexpr int updatesPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < updatesPerThread; ++i) {
                store.update("shared", at(200), [&](Recording& recording) {
                    recording.captureDiagnostics.notes.push_back(std::to_string(t) + ":" + std::to_string(i));
                });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Read back through a fresh decoder, not the store, so the file itself is checked.
    const Recording stored =
        KestovyJSON::makeDecoder().decode<Recording>(readFile(root / "shared" / "metadata.json"));
    EXPECT_EQ(stored.captureDiagnostics.notes.size(), static_cast<size_t>(threadCount * updatesPerThread));
    // None of the 4000 writes left a temporary file.
    EXPECT_EQ(host::listDirectory(root / "shared").size(), 1u);
}

// --- Hardening against damaged libraries ------------------------------------------------

TEST_F(RecordingStoreTest, ARecordThatCouldNotBeReadBackIsNeverWritten) {
    make("s1", 100);
    const std::string before = readFile(root / "s1" / "metadata.json");
    // Both instants lie outside the four-digit years, as the inline notes give, and a record
    // holding them is refused before anything is written.
    for (const double seconds : {253402300800.0 /* 10000-01-01 */, -62167219201.0 /* year -1 */}) {
        const RecordingStoreError error = storeError([&] {
            store.update("s1", at(200), [&](Recording& recording) { recording.startedAt = at(seconds); });
        });
        EXPECT_EQ(error.errorCase(), RecordingStoreError::Case::writeFailed) << error.what();
        EXPECT_EQ(readFile(root / "s1" / "metadata.json"), before);
        // save is refused too when the out-of-range date is its update time.
        EXPECT_THROW(store.save(store.load("s1"), at(seconds)), RecordingStoreError);
    }
    // Neither attempt changed updatedAt, which is still 100.
    EXPECT_EQ(store.load("s1").updatedAt, at(100));
}

TEST_F(RecordingStoreTest, AnOversizedRecordIsUnreadableWithoutBeingRead) {
    make("good", 100);
    fs::create_directories(root / "huge");
    // Sparse: 257 MiB on paper, nothing on disk.
    { std::ofstream(root / "huge" / "metadata.json") << "{"; }
    // 257 << 20 bytes is 257 MiB. The record is refused because of its size, and the diagnostic
    // says so.
    fs::resize_file(root / "huge" / "metadata.json", std::uintmax_t{257} << 20);
    EXPECT_EQ(storeError([&] { store.load("huge"); }).errorCase(), RecordingStoreError::Case::unreadableMetadata);
    const RecordingListResult listing = store.list();
    ASSERT_EQ(listing.sessions.size(), 1u);
    ASSERT_EQ(listing.diagnostics.size(), 1u);
    EXPECT_NE(listing.diagnostics[0].message.find("larger than the limit"), std::string::npos);
}

TEST_F(RecordingStoreTest, AFolderNameThatIsNotUTF8LeavesTheListingEncodable) {
    make("good", 100);
    fs::create_directories(root / "bad\xFF\xFEname");
    const RecordingListResult listing = store.list();
    ASSERT_EQ(listing.sessions.size(), 1u);
    ASSERT_EQ(listing.diagnostics.size(), 1u);
    // Each invalid byte becomes U+FFFD, the replacement character, in the reported name.
    EXPECT_EQ(listing.diagnostics[0].directoryName, "bad\uFFFD\uFFFDname");
    EXPECT_NO_THROW(KestovyJSON::makeEncoder(false).encode(listing));
}

TEST_F(RecordingStoreTest, ARecordWriteSweepsItsOwnFolder) {
    make("s1", 100);
    make("s2", 100);
    for (const char* suffix : {"0123456789abcdef", "fedcba9876543210"}) {
        // Two stray record copies, with hidden temporary names, in each of s1 and s2.
        writeFile(root / "s1" / (std::string(".metadata.json.tmp-") + suffix), "a killed write's copy");
        writeFile(root / "s2" / (std::string(".metadata.json.tmp-") + suffix), "a killed write's copy");
    }
    writeFile(root / "s1" / ".transcript.json.tmp-0123456789abcdef", "not the record's");

    store.update("s1", at(200), [](Recording&) {});  // the next write of s1 sweeps s1
    // s1 keeps its record and the transcript's temporary file, so only .metadata.json.tmp- copies
    // are swept.
    EXPECT_EQ(host::listDirectory(root / "s1").size(), 2u);
    EXPECT_TRUE(fs::exists(root / "s1" / ".transcript.json.tmp-0123456789abcdef"));
    EXPECT_EQ(host::listDirectory(root / "s2").size(), 3u);  // the launch pass sweeps the rest
}

TEST_F(RecordingStoreTest, ASweepGivenTheNamesReadRemovesOnlyTheRecordsCopiesAmongThem) {
    make("s1", 100);
    const std::string copy = ".metadata.json.tmp-0123456789abcdef";
    const std::string unnamed = ".metadata.json.tmp-fedcba9876543210";  // not among the names given
    for (const std::string& name : {copy, unnamed, std::string(".transcript.json.tmp-0123456789abcdef"),
                                    std::string(".metadata.json.tmp-notours")}) {
        writeFile(root / "s1" / name, "left");
    }
    fs::create_directory(root / "s1" / ".metadata.json.tmp-00000000aaaaaaaa");  // not a file
    const std::vector<std::string> names{copy, ".transcript.json.tmp-0123456789abcdef", ".metadata.json.tmp-notours",
                                         ".metadata.json.tmp-00000000aaaaaaaa", ".metadata.json.tmp-1111111111111111",
                                         "metadata.json"};
    // Of the names given, only copy is removed. The transcript entry has another prefix, notours
    // has a suffix of another form, the 0000… entry is a folder, and 1111… does not exist. unnamed
    // is on disk but is not among the names.
    EXPECT_EQ(store.removeStaleTemporaryFiles("s1", names), 1u);
    EXPECT_FALSE(fs::exists(root / "s1" / copy));
    for (const char* kept : {".metadata.json.tmp-fedcba9876543210", ".transcript.json.tmp-0123456789abcdef",
                             ".metadata.json.tmp-notours", ".metadata.json.tmp-00000000aaaaaaaa", "metadata.json"}) {
        EXPECT_TRUE(fs::exists(root / "s1" / kept)) << kept;
    }
    // A missing session counts 0, and an invalid identifier still throws.
    EXPECT_EQ(store.removeStaleTemporaryFiles("missing", names), 0u);
    EXPECT_THROW(store.removeStaleTemporaryFiles("../s1", names), RecordingStoreError);
}

TEST_F(RecordingStoreTest, ALibraryFolderThatShutItsOwnerOutIsOpenedAgain) {
    make("s1", 100);
    // Mode 0 shuts out even the owner. Listing restores 0700 and still reads the session.
    ASSERT_EQ(::chmod(root.c_str(), 0), 0);
    EXPECT_EQ(store.list().sessions.size(), 1u);
    EXPECT_EQ(modeOf(root), 0700u);
}

TEST(RecordingStoreLibraryLinkTest, ASymlinkedLibraryFolderIsResolvedOnceAndUsedByEveryOperation) {
    TempDirectory disk;
    TempDirectory home;
    fs::create_directory(disk / "Recordings");
    fs::create_directory_symlink(disk / "Recordings", home / "Recordings");
    RecordingStore store{home / "Recordings"};

    EXPECT_EQ(store.rootDirectory(), home / "Recordings");
    // The link is resolved when the store is made. Sessions live under the target folder, while
    // rootDirectory still reports the path that was given.
    EXPECT_EQ(store.sessionDirectory("s1"), disk / "Recordings" / "s1");
    store.create("s1", RecordingStatus::ready, RecordingStorageLocation::local, at(100));
    store.create("s2", RecordingStatus::ready, RecordingStorageLocation::local, at(200));
    EXPECT_TRUE(fs::exists(disk / "Recordings" / "s1" / "metadata.json"));
    EXPECT_EQ(store.list().sessions.size(), 2u);
    EXPECT_EQ(store.load("s1").sessionID, "s1");
    store.update("s1", at(300), [](Recording& recording) { recording.title = "moved disk"; });
    store.deleteSession("s2");
    EXPECT_FALSE(fs::exists(disk / "Recordings" / "s2"));
    // The link itself stays in place.
    EXPECT_TRUE(fs::is_symlink(home / "Recordings"));
}

TEST(RecordingStoreLibraryLinkTest, ALinkToNothingOrToAFileFailsWhenTheStoreIsMade) {
    TempDirectory home;
    writeFile(home / "file", "x");
    fs::create_directory_symlink(home / "missing", home / "dangling");
    fs::create_symlink(home / "file", home / "toFile");
    // Both links fail in the constructor with host::FileSystemError.
    EXPECT_THROW(RecordingStore{home / "dangling"}, host::FileSystemError);
    EXPECT_THROW(RecordingStore{home / "toFile"}, host::FileSystemError);
}

TEST(RecordingStoreLibraryLinkTest, ALinkSwappedInAfterTheStoreWasMadeIsNeverFollowed) {
    TempDirectory home;
    TempDirectory other;
    RecordingStore victim{other / "Recordings"};
    victim.create("s1", RecordingStatus::ready, RecordingStorageLocation::local, at(100));
    RecordingStore store{home / "Recordings"};
    store.create("mine", RecordingStatus::ready, RecordingStorageLocation::local, at(100));
    fs::rename(home / "Recordings", home / "Moved");
    // The real library is moved away, and a link to the other store's library is put at its path.
    fs::create_directory_symlink(other / "Recordings", home / "Recordings");

    // The store keeps the folder it resolved at construction and never follows the new link, so
    // each operation fails instead of reaching the other library.
    EXPECT_THROW(store.list(), host::FileSystemError);
    EXPECT_THROW(store.load("s1"), RecordingStoreError);
    EXPECT_THROW(store.deleteSession("s1"), host::FileSystemError);
    EXPECT_THROW(store.update("s1", at(200), [](Recording&) {}), RecordingStoreError);
    // The other library's record was not written.
    EXPECT_EQ(victim.load("s1").updatedAt, at(100));
}

// --- Default library folder ------------------------------------------------------------

TEST(RecordingStoreDefaultRootTest, LivesInTheUsersDataFolder) {
    TempDirectory data;
    // The variable is pointed at a temporary folder and then restored, or unset if it was unset
    // before, ahead of the expectation, so a failure cannot leave it changed.
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const fs::path root = RecordingStore::defaultRootDirectory();
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    // The default root is XDG_DATA_HOME, then Kestovy, then Recordings.
    EXPECT_EQ(root, data / "Kestovy" / "Recordings");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
