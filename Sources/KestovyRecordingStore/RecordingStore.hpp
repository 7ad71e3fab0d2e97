#pragma once

#include "Host/Concurrency/ThreadSafety.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"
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
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class TimeZone;
class UUID;
}  // namespace host

namespace kestovy {

class RecordingListing;

// Where the listing's notices of changes between listings can be waited for (poll).
struct RecordingListingNotices {
    int changes;           // readable while notices wait to be taken
    int changedElsewhere;  // an eventfd, written when a listing took a change made elsewhere
};

// The unfinished sessions of the library (status recording, processing or
// transcribing), newest first.
struct RecordingInterruptedSessionsResult {
    std::vector<Recording> sessions;  // neither protected nor held by a session operation
    // Those left alone because this process works on them: protected (a capture, an
    // import) or held by a session operation (a transcription, a cleaning repair).
    std::vector<std::string> skippedProtectedSessionIDs;
    std::vector<RecordingListDiagnostic> diagnostics;  // as list() reported them

    friend bool operator==(const RecordingInterruptedSessionsResult&,
                           const RecordingInterruptedSessionsResult&) = default;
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
// memory only and bind only beginSessionOperation, deleteSession and what recovery is
// given (interruptedSessions, updateIfUnreserved, ifUnreserved).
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
    // Throws alreadyExists when anything is at the folder's path. With `protect`, the
    // session is under recovery protection from the moment it exists (see
    // beginRecoveryProtection), so a recovery running meanwhile never sees it unprotected.
    enum class Protection { none, protect };
    Recording create(const std::optional<std::string>& id, RecordingStatus status,
                     RecordingStorageLocation targetStorage, host::Date now,
                     Protection protection = Protection::none);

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
    // updateIf for recovery, which must not rewrite work running now: a session under
    // recovery protection or held by a session operation is left as it is (nullopt,
    // the change not called), decided under the same lock as the write.
    std::optional<Recording> updateIfUnreserved(std::string_view id, host::Date now, const ConditionalChange& change);
    // Runs `work` under the store's lock unless the session is protected or held by a
    // session operation; true when it ran. For recovery's removal of working files that
    // a live operation may be writing. `work` must not call the store.
    bool ifUnreserved(std::string_view sessionID, const std::function<void()>& work);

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
    void setOutdatedListingHandler(std::function<void()> handler) KESTOVY_EXCLUDES(outdatedHandlerMutex_);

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
    // Called with the session's identifier each time a session operation ends (a guard's
    // included), on the thread that ended it, once the store's lock is let go and the
    // session is free: for work that waits for it (recovery skips a held session). It
    // neither waits nor ends an operation; it hands the work on. Setting another (or
    // none) returns once no call of the one before is running.
    void setSessionOperationEndedHandler(std::function<void(const std::string&)> handler)
        KESTOVY_EXCLUDES(operationEndedHandlerMutex_);

    // Makes sure the library folder exists (mode 0700); returns rootDirectory().
    std::filesystem::path recordingsDirectory();

    // Protection keeps a session being captured or imported out of interrupted-
    // session handling and from deletion. Idempotent; the session need not exist.
    void beginRecoveryProtection(std::string_view sessionID);
    void endRecoveryProtection(std::string_view sessionID);

    // The unfinished sessions (recording, processing, transcribing). Decided on the
    // records as they are on disk: the records a large library's first
    // listing took before they could be checked (from the kept listing, or read before
    // their folder was watched) are compared with their files first, and those changed
    // since are read again, so a listing right after lists them as they are too.
    RecordingInterruptedSessionsResult interruptedSessions();

    // Removes, in one session folder, the temporary copies of the record that writes
    // killed mid-way left behind (each later write of a session removes its own too),
    // given the names read from the folder before: only those among them are removed (a
    // pass that reads each folder once for several kinds of leftovers). Returns how many
    // files were removed; a folder that cannot be swept gives 0. Throws invalidSessionID.
    std::size_t removeStaleTemporaryFiles(std::string_view sessionID, const std::vector<std::string>& entryNames);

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
    Recording loadRecord(std::string_view id) KESTOVY_REQUIRES(mutex_);
    std::optional<Recording> updateRecord(std::string_view id, host::Date now, const ConditionalChange& change)
        KESTOVY_REQUIRES(mutex_);
    void writeRecord(const Recording& recording, const std::string& folderName) KESTOVY_REQUIRES(mutex_);
    bool isReserved(std::string_view sessionID) const KESTOVY_REQUIRES(mutex_);
    void reserveSession(const std::string& sessionID, RecordingStoreSessionOperation operation)
        KESTOVY_REQUIRES(mutex_);

    std::filesystem::path rootDirectory_;
    std::filesystem::path standardizedRoot_;

    // Every call of the store's runs under it, disk work included, and its threads take it
    // for what they do with the listing. Nothing else is held while it is.
    host::Mutex mutex_;
    std::set<std::string, std::less<>> recoveryProtectedSessionIDs_ KESTOVY_GUARDED_BY(mutex_);
    std::map<std::string, RecordingStoreSessionOperation, std::less<>> activeSessionOperations_
        KESTOVY_GUARDED_BY(mutex_);
    // The listing, its rules and its words: RecordingListing.hpp. Only the calls that list
    // touch it; none of them is const, so it needs no `mutable`.
    const std::unique_ptr<RecordingListing> listing_ KESTOVY_PT_GUARDED_BY(mutex_);
    // Fixed with the listing, and read without mutex_: a handler set while a large first
    // listing runs does not wait for it.
    const std::optional<RecordingListingNotices> noticeDescriptors_;

    // The thread that adds the watches a large first listing left out
    // (RecordingStoreFolderWatches.cpp); started by the listing, under mutex_.
    struct FolderWatches;
    bool startFolderWatches() KESTOVY_REQUIRES(mutex_);
    void watchFoldersInBackground(const std::stop_token& stop) KESTOVY_EXCLUDES(mutex_);
    // One round over the folders not watched, letting mutex_ go between turns and holding
    // it again on return; false when it could not end (stopped, or the library folder gone).
    bool watchUnwatchedFolders(const std::stop_token& stop) KESTOVY_REQUIRES(mutex_);
    bool folderWatchesHeld_ KESTOVY_GUARDED_BY(mutex_) = false;  // holdFolderWatchesForTesting

    host::Mutex operationEndedHandlerMutex_;  // held while the handler runs, so it can be taken away safely
    std::function<void(const std::string&)> operationEndedHandler_ KESTOVY_GUARDED_BY(operationEndedHandlerMutex_);

    host::Mutex outdatedHandlerMutex_;  // held while the handler runs, so it can be taken away safely
    std::function<void()> outdatedHandler_ KESTOVY_GUARDED_BY(outdatedHandlerMutex_);
    // The thread that hears the kernel's notices between listings (RecordingStoreFolderWatches.cpp),
    // running while a handler is set.
    struct ChangeListener;
    std::unique_ptr<ChangeListener> changeListener_ KESTOVY_GUARDED_BY(outdatedHandlerMutex_);
    std::unique_ptr<ChangeListener> startChangeListener() KESTOVY_REQUIRES(outdatedHandlerMutex_) KESTOVY_EXCLUDES(mutex_);
    void listenForChanges(int changes, int changedElsewhere, int stopDescriptor)
        KESTOVY_EXCLUDES(mutex_, outdatedHandlerMutex_);
    void callOutdatedHandler() KESTOVY_EXCLUDES(mutex_, outdatedHandlerMutex_);
    // Stopped and joined first by the destructor, as it works on the listing.
    std::unique_ptr<FolderWatches> folderWatches_;
};

}  // namespace kestovy
