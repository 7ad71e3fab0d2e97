#pragma once

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"
#include "KestovyRecordingStore/RecordingStoreFolderName.hpp"
#include "KestovyRecordingStore/RecordingStoreSessionOperation.hpp"

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace host {
class FolderChangeWatch;
class TimeZone;
class UUID;
}  // namespace host

namespace kestovy {

namespace recordfile {
struct MetadataRead;
}
namespace listingcache {
class Listing;
struct Entry;
}

// The unfinished sessions of the library (status recording, processing or
// transcribing), newest first.
struct RecordingInterruptedSessionsResult {
    std::vector<Recording> sessions;                 // not protected
    std::vector<std::string> skippedProtectedSessionIDs;
    std::vector<RecordingListDiagnostic> diagnostics;  // as list() reported them

    friend bool operator==(const RecordingInterruptedSessionsResult&,
                           const RecordingInterruptedSessionsResult&) = default;
};

struct RecordingRecoveryResult {
    std::vector<Recording> recovered;  // the records as rewritten
    std::vector<std::string> skippedProtectedSessionIDs;
    std::vector<RecordingListDiagnostic> diagnostics;

    friend bool operator==(const RecordingRecoveryResult&, const RecordingRecoveryResult&) = default;
};

// list() without the copies: the records are shared with the store's memory of
// unchanged records and never change once listed.
struct RecordingListSnapshot {
    std::vector<std::shared_ptr<const Recording>> sessions;
    std::vector<RecordingListDiagnostic> diagnostics;
};

class RecordingStore;

// Holds a named session operation until it is destroyed or ended, so every way out
// of the work (exceptions included) releases the session. Movable, not copyable.
class SessionOperationGuard {
public:
    SessionOperationGuard(SessionOperationGuard&& other) noexcept;
    SessionOperationGuard& operator=(SessionOperationGuard&& other) noexcept;
    SessionOperationGuard(const SessionOperationGuard&) = delete;
    SessionOperationGuard& operator=(const SessionOperationGuard&) = delete;
    ~SessionOperationGuard();

    // Releases the operation now; later calls and the destructor do nothing.
    void end() noexcept;

    bool isActive() const noexcept { return store_ != nullptr; }
    const std::string& sessionID() const noexcept { return sessionID_; }
    RecordingStoreSessionOperation operation() const noexcept { return operation_; }

private:
    friend class RecordingStore;
    SessionOperationGuard(RecordingStore& store, std::string sessionID,
                          RecordingStoreSessionOperation operation);

    RecordingStore* store_;
    std::string sessionID_;
    RecordingStoreSessionOperation operation_;
};

// The one owner of the recordings library: a folder with one session folder per
// recording, each holding its record "metadata.json" and files that other
// components place there by asking artifactURL for their location.
//
// Thread-safe. Calls run one at a time (disk work included), so update's load,
// change and write cannot interleave with another call. The change passed to
// update runs under the store's lock: it must not call back into the store or wait
// for anything. The reservations (session operations, recovery protection) live in
// memory only and bind only beginSessionOperation and deleteSession.
//
// Modes: the library and session folders are 0700 and "metadata.json" 0600 from
// its creation on. Paths from records are resolved beneath the session folder and
// never through a symlink; a symlinked session folder is never followed.
class RecordingStore {
public:
    using Change = std::function<void(Recording&)>;

    // The largest session document (transcript, summary, proofreading revision) any
    // reader takes: far above a day-long meeting's transcript, and a damaged or hostile
    // file cannot take the machine's memory.
    static constexpr std::uintmax_t maximumDocumentByteCount = std::uintmax_t{256} << 20;

    // A relative root is taken relative to the working folder now. When the root is a
    // symlink it is resolved here, once (a library kept on another disk), and must lead
    // to a folder owned by the user, else host::FileSystemError; beneath the resolved
    // folder no symlink is ever followed, by any operation. Nothing is created here.
    explicit RecordingStore(std::filesystem::path rootDirectory);
    ~RecordingStore();

    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    // The folder given at construction, unchanged.
    const std::filesystem::path& rootDirectory() const noexcept { return rootDirectory_; }

    // $XDG_DATA_HOME/Kestovy/Recordings (default ~/.local/share/Kestovy/Recordings).
    // Throws host::FileSystemError when no data folder is known (no $XDG_DATA_HOME and
    // no home), rather than a temporary folder whose library would vanish.
    static std::filesystem::path defaultRootDirectory();

    // "yyyyMMdd-HHmmss" of `now` in `timeZone` (Gregorian, en_US_POSIX), a hyphen and
    // the UUID's first 8 upper-case hex digits: "20250102-030405-1A2B3C4D".
    static std::string makeSessionID(host::Date now, const host::UUID& uuid,
                                     const host::TimeZone& timeZone);

    // Makes the session folder and writes its first record. Without `id` the
    // identifier is made from `now` in the current zone and a random UUID.
    // Throws alreadyExists when anything is at the folder's path.
    Recording create(const std::optional<std::string>& id, RecordingStatus status,
                     RecordingStorageLocation targetStorage, host::Date now);

    // Throws notFound without a record, unreadableMetadata for a record that cannot
    // be read or decoded, or whose sessionID is not its folder's name.
    Recording load(std::string_view id);

    // Writes a copy with updatedAt = now into the folder named by its sessionID
    // (made when missing) and returns the copy.
    Recording save(const Recording& recording, host::Date now);

    // Load, change, set updatedAt = now, write, as one step. An exception from the
    // change propagates and nothing is written; a change of sessionID is refused
    // with writeFailed, so the record always goes back to the folder it came from.
    Recording update(std::string_view id, host::Date now, const Change& change);
    // The same, but the change decides, from the record as loaded, whether anything is
    // written: when it returns false nothing is (updatedAt included), and nullopt is
    // returned. For work that acts on a record only in a given state.
    using ConditionalChange = std::function<bool(Recording&)>;
    std::optional<Recording> updateIf(std::string_view id, host::Date now, const ConditionalChange& change);

    // Every session folder's record, newest first (createdAt, then sessionID, both
    // descending), plus a diagnostic per folder that gave no record, in folder-name
    // order. Hidden entries, plain files and symlinks are skipped. A record over 256 MiB
    // is unreadable. Folder names that are not UTF-8 appear in diagnostics with their
    // bad bytes replaced by U+FFFD.
    //
    // The store keeps the listing it made and the kernel's notice of changes in the
    // library folder and each session folder (its own writes, other programs', the
    // user's), so a later listing reads again only the folders where something changed,
    // without a walk or a stat of the rest. Where no notice can be had (the user's
    // limit of watches reached, a file system without them), those folders are checked
    // by the identity of their record file (inode, size, modification and change
    // times) at each listing, as is every folder when the library folder has none. A
    // listing that read a thousand records or more leaves its folders' watches to a
    // thread of the store's, at low priority, so a large library's start does not wait
    // for them; until that thread reaches a folder, its record is listed as read, and a
    // change made to it by another program meanwhile is listed once it has. It
    // remembers records up to 64 MiB of record files in all; beyond that, the rest are
    // read at every listing.
    RecordingListResult list();
    // The same sessions in the same order, and the same diagnostics, without copying
    // the records; for callers that only read them.
    RecordingListSnapshot listSnapshot();
    // The same listing, shared: one object is given again until a listing has something
    // to read again (a change noticed in the library, a record beyond the memory bound),
    // so a caller may keep what it derives from it and compare the pointer next time.
    std::shared_ptr<const RecordingListSnapshot> sharedListSnapshot();
    // The number of sessions list() would give, without building a list.
    std::size_t sessionCount();
    // listSnapshot() with every record as its file is now, for work that acts on what it
    // lists (recovery): the records a large library's first listing took before they could
    // be checked (from the kept listing, or read before their folder was watched) are
    // compared with their files first, and those changed since are read again.
    RecordingListSnapshot checkedListSnapshot();

    // Keeps a large library's listing in `file` between runs, so that its first listing
    // reads one file instead of every record. Call before the first listing. What that
    // listing takes from the file is a guess until the thread that watches its folders
    // has compared each record file's identity with the one kept (before the guess can
    // be trusted, as with records read unwatched); a record found changed is read again
    // by the next listing, and the outdated-listing handler says so. The file is
    // rewritten when it does not hold exactly what is listed: by that thread once its
    // pass ends, and by keepListingNow (records written or sessions deleted since).
    void keepListingIn(std::filesystem::path file);
    // Writes the kept listing now when it does not hold what is listed (and every record
    // taken from it has been checked): for a process about to end without destroying the
    // store. The destructor does the same.
    void keepListingNow();
    // $XDG_CACHE_HOME/Kestovy/Recordings.listing (default ~/.cache/...); throws
    // host::FileSystemError when no cache folder is known.
    static std::filesystem::path defaultListingFile();
    // Called on a thread of the store's, never under its lock, when a listing given
    // earlier was found out of date by a check made after it (see keepListingIn and
    // list()), or when the kernel reports a change to a record or session folder that the
    // store did not make (another program's, the user's), a burst of them heard as one:
    // the caller lists again. Setting another (or none) returns once no call of the one
    // before is running.
    void setOutdatedListingHandler(std::function<void()> handler);

    // Removes the session folder (a symlink there is removed itself, never followed).
    // Throws operationAlreadyActive while the session is protected or runs an
    // operation, notFound when nothing is there.
    void deleteSession(std::string_view id);

    // Reserves the session for `operation`; throws operationAlreadyActive while any
    // operation (the same one included) holds it. The session need not exist.
    void beginSessionOperation(std::string_view sessionID, RecordingStoreSessionOperation operation);
    // The same, released when the guard goes away.
    [[nodiscard]] SessionOperationGuard beginScopedSessionOperation(
        std::string_view sessionID, RecordingStoreSessionOperation operation);
    // Releases the reservation only when `operation` holds it; never throws for a
    // missing or different reservation.
    void endSessionOperation(std::string_view sessionID, RecordingStoreSessionOperation operation);

    // Makes sure the library folder exists (mode 0700); returns rootDirectory().
    std::filesystem::path recordingsDirectory();

    // Protection keeps a session being captured or imported out of interrupted-
    // session handling and from deletion. Idempotent; the session need not exist.
    void beginRecoveryProtection(std::string_view sessionID);
    void endRecoveryProtection(std::string_view sessionID);

    // Decided on the records as they are on disk, as checkedListSnapshot() lists them.
    RecordingInterruptedSessionsResult interruptedSessions();

    // Removes, in every session folder, the temporary copies of the record that writes
    // killed mid-way left behind (each later write of a session removes its own too).
    // Returns how many files were removed. A folder that cannot be swept is skipped.
    // Takes the store's lock for one folder at a time, so other calls are not held up
    // for the walk of a large library.
    std::size_t removeStaleTemporaryFiles();
    // The same for one session folder, given the names read from it before: only those
    // that are temporary copies of its record are removed (a pass that reads each
    // folder once for several kinds of leftovers). Throws invalidSessionID.
    std::size_t removeStaleTemporaryFiles(std::string_view sessionID, const std::vector<std::string>& entryNames);

    // Marks every unfinished, unprotected session failed (stoppedAt and
    // failureMessage only when absent, recoveryMessage always), each as its record is on
    // disk: one that is unfinished no more when loaded is left as it is. Stops at the
    // first session that cannot be loaded or written; earlier ones stay rewritten.
    RecordingRecoveryResult recoverInterruptedSessions(host::Date now);

    // Locations only: nothing is created or required. Throws invalidSessionID.
    std::filesystem::path sessionDirectory(std::string_view id) const;
    std::filesystem::path metadataURL(std::string_view id) const;

    // The file at `relativePath` inside the session folder. ".." components that
    // stay inside are allowed, and "." gives the session folder itself. Throws
    // invalidRelativePath for an empty or absolute path, one that leaves the folder,
    // or one that goes through a symlink (the session folder included). The file
    // need not exist.
    std::filesystem::path artifactURL(std::string_view sessionID, std::string_view relativePath) const;

    // The contents of the regular file artifactURL locates, read without following any
    // link, never blocking on a FIFO or device, and refused unread when larger than
    // `maximumSize`. Throws as artifactURL does, and host::FileSystemError (ENOENT for
    // a missing file, a reason of its own for anything not a regular file or too large).
    std::string readArtifact(std::string_view sessionID, std::string_view relativePath,
                             std::uintmax_t maximumSize = maximumDocumentByteCount) const;

    // For tests: a large library's first listing leaves its folders' watches to a thread
    // of the store's. While held, that thread waits before its first folder; the wait
    // returns once no such thread is running.
    void holdFolderWatchesForTesting(bool held);
    void waitForFolderWatches();

private:
    Recording loadLocked(std::string_view id) const;
    void writeLocked(const Recording& recording, const std::string& folderName) const;
    RecordingListResult listLocked() const;
    // Brings the listing up to date; returns the sessions, newest first.
    const std::vector<std::shared_ptr<Recording>>& refreshedListingLocked() const;
    // Takes the kernel's notices into the folders to examine.
    void takeNoticesLocked() const;
    // The same, with the records not yet checked compared with their files first.
    const std::vector<std::shared_ptr<Recording>>& checkedListingLocked() const;
    void rescanLocked() const;
    void examineFolderLocked(const host::FolderReader& reader, const std::string& name, host::FileType knownType,
                             std::int64_t settledBefore) const;
    void forgetFolderLocked(const std::string& name) const;
    std::vector<RecordingListDiagnostic> diagnosticsLocked() const;
    RecordingInterruptedSessionsResult interruptedSessionsLocked() const;
    std::size_t removeStaleTemporaryFilesLocked() const;
    void beginSessionOperationLocked(const std::string& sessionID, RecordingStoreSessionOperation operation);

    std::filesystem::path rootDirectory_;
    std::filesystem::path standardizedRoot_;

    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> recoveryProtectedSessionIDs_;
    std::map<std::string, RecordingStoreSessionOperation, std::less<>> activeSessionOperations_;

    // The listing. Its words (kept, settled, awaiting watch) are those of LISTING-FORMAT.md.
    // Every member below is touched under mutex_ only, by the store's calls and by its
    // two threads (RecordingStoreFolderWatches.cpp). Three rules keep it true to the disk;
    // the test named after each guards it (RecordingStoreTests.cpp):
    //  1. Watch before read. A folder is watched before its record is read, so a write
    //     after the read is noticed. Where a large listing reads first and watches
    //     afterwards, its records are awaiting watch, listed as read until rule 2 checks
    //     them. (ListingShowsEveryChangeMadeSinceTheLastListing,
    //     ChangesBeforeAndAfterTheBackgroundWatchesAreListed)
    //  2. Compare under the mutex. A record awaiting watch is trusted only once its
    //     folder's watch was added and its file's identity compared with the one kept,
    //     both under the mutex, so no listing in between takes the new watch's notices
    //     before its handle is known; work that acts on records (recovery) compares them
    //     itself first. (ARescanDuringTheBackgroundWatchesLeavesNothingStale,
    //     RecoveryActsOnTheRecordsAsTheyAreOnDisk, and the capture suite's
    //     RecoveryOverAKeptListing)
    //  3. Identity taken before the read. The identity kept with a record is the one taken
    //     before its bytes were read (by a stat, or from the opened file), and only a
    //     settled record is trusted by its identity: a write after the read always shows.
    //     (TheNextStartListsFromItAndCorrectsWhatChangedSince,
    //     RecordsTooFreshToTrustAreReadAgainByTheNextStart, RecordSettledTest)
    // One entry per session folder, by name; one per session, so packed.
    struct ListedFolder {
        static constexpr int noWatch = -1;

        std::shared_ptr<Recording> recording;  // when the record decoded; never changed once listed
        host::FileIdentity identityRead;       // of the record file, as read (when hasIdentity)
        std::unique_ptr<RecordingListDiagnostic> diagnostic;  // when it gave no record (rare: kept apart)
        int watch = noWatch;       // when not noWatch, the kernel reports changes in the folder
        bool hasIdentity = false;
        bool remembered = false;   // within the memory bound; else read at every listing
        bool settled = false;      // written over a second before it was read
        bool awaitingWatch = false;  // read unwatched by a large listing, whose watches come after it

        bool watched() const noexcept { return watch != noWatch; }
        std::optional<host::FileIdentity> identity() const {
            return hasIdentity ? std::optional<host::FileIdentity>(identityRead) : std::nullopt;
        }
        void setIdentity(const std::optional<host::FileIdentity>& identity) {
            if (identity) {
                identityRead = *identity;
                hasIdentity = true;
            } else {
                forgetIdentity();
            }
        }
        void forgetIdentity() {
            identityRead = {};
            hasIdentity = false;
        }
    };
    using FolderName = RecordingStoreFolderName;
    mutable std::map<FolderName, ListedFolder, RecordingStoreFolderNameOrder> listedFolders_;
    // examineFolderLocked in steps, so that the reads of a whole library's first listing
    // run beside each other: the entry whose record is to be read (nullptr when it is no
    // session folder or its record is unchanged), the read, and its taking in.
    struct RecordRead;
    // With `watchLater`, a folder with no record yet is left unwatched: the caller
    // watches it before reading it and hands the watch to adoptWatchLocked.
    ListedFolder* folderToReadLocked(const host::FolderReader& reader, const std::string& name,
                                     host::FileType knownType, bool watchLater = false) const;
    void adoptWatchLocked(const FolderName& key, ListedFolder& folder, std::optional<int> watch) const;
    // Forgets the record kept for the folder, so the next look reads it.
    void forgetRecordLocked(ListedFolder& folder) const;
    // The records listed unchecked (awaiting their folder's watch) compared with their files.
    void checkAwaitingRecordsLocked() const;
    // Keeps the folder's record when its file has the identity taken before its read and it
    // was settled then; else forgets it, for the next listing to read, and notes a change
    // found for the outdated-listing handler. True when kept.
    bool recheckRecordLocked(const host::FolderReader& reader, const RecordingStoreFolderName& key,
                             ListedFolder& folder) const;
    // The watches a large first listing left out, added on a thread of their own
    // (RecordingStoreFolderWatches.cpp).
    struct FolderWatches;
    void startFolderWatchesLocked() const;
    void watchFoldersInBackground(const std::stop_token& stop) const;
    void watchListedFolderLocked(const host::FolderReader& reader, const RecordingStoreFolderName& key,
                                 ListedFolder& folder) const;
    // One pass over the folders not watched; false when it could not end (stopped, or
    // the library folder gone).
    bool watchUnwatchedFoldersLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) const;
    // The kept listing: read at a large library's first listing, written after the
    // watches' pass from the records listed, with the bytes of the file read before where
    // their identity has not changed, else read again.
    std::unique_ptr<listingcache::Listing> keptListingLocked() const;
    struct KeptListingWrite {
        std::filesystem::path file;
        std::filesystem::path root;
        std::unique_ptr<listingcache::Listing> kept;  // what entries' bytes may view
        std::vector<std::string> names;               // what entries' names view
        std::vector<listingcache::Entry> entries;     // without bytes: to be read
    };
    // `kept`: the listing last read or written, whose bytes serve the records unchanged since.
    KeptListingWrite keptListingWriteLocked(std::unique_ptr<listingcache::Listing> kept) const;
    static bool writeKeptListing(KeptListingWrite& write);
    // Where no thread gets to them, the folders still awaiting it are checked at every listing.
    void stopAwaitingWatchesLocked() const;
    static RecordRead readRecord(const host::FolderReader& reader, const std::string& name);
    static void readRecords(const host::FolderReader& reader, std::span<const std::string* const> names,
                            std::span<RecordRead> reads);
    static RecordRead recordRead(recordfile::MetadataRead&& read, const std::optional<host::FileIdentity>& identity);
    void takeRecordReadLocked(const std::string& name, ListedFolder& folder, RecordRead&& read,
                              std::int64_t settledBefore) const;
    mutable std::unique_ptr<host::FolderChangeWatch> changeWatch_;
    mutable std::optional<int> rootWatch_;
    // The name of the folder each watch reports on: the key of its entry above, which
    // stays while the entry has the watch.
    mutable RecordingStoreWatchedFolders watchedFolderNames_;
    // Folders to examine at the next listing: changed, or not watched or remembered.
    mutable std::set<std::string, std::less<>> foldersToExamine_;
    mutable std::set<std::string, std::less<>> foldersExaminedAlways_;
    mutable bool rescanNeeded_ = true;
    mutable std::uintmax_t rememberedBytes_ = 0;
    mutable std::vector<std::shared_ptr<Recording>> sortedSessions_;
    mutable bool sortedSessionsCurrent_ = false;
    // sharedListSnapshot()'s object, made afresh after sortedSessions_ was rebuilt.
    mutable std::shared_ptr<const RecordingListSnapshot> sharedSnapshot_;
    // The kept listing (keepListingIn): where it is, and what the first listing took
    // from it, held until the watches' thread has checked it and written it anew.
    std::optional<std::filesystem::path> listingFile_;
    mutable std::unique_ptr<listingcache::Listing> keptListing_;
    mutable bool keptListingConsulted_ = false;
    mutable bool keptListingCurrent_ = false;  // the file holds exactly what is listed, as checked
    // Names of the folders the store itself changed since the notices were last taken,
    // and whether a notice since was of another change.
    mutable std::set<std::string, std::less<>> ownChanges_;
    mutable bool changedElsewhere_ = false;
    int changeNoticed_ = -1;  // an eventfd, written when changedElsewhere_ is set: the change listener wakes
    mutable std::mutex outdatedHandlerMutex_;  // held while the handler runs, so it can be taken away safely
    std::function<void()> outdatedHandler_;
    // The thread that hears the kernel's notices between listings (RecordingStoreFolderWatches.cpp),
    // running while a handler is set; guarded by outdatedHandlerMutex_.
    struct ChangeListener;
    std::unique_ptr<ChangeListener> changeListener_;
    std::unique_ptr<ChangeListener> startChangeListener();
    void listenForChanges(int stopDescriptor);
    // Stopped and joined first by the destructor, as it works on all of the above.
    std::unique_ptr<FolderWatches> folderWatches_;
};

}  // namespace kestovy
