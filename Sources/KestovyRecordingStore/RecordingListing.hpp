#pragma once

// The store's listing of the library (private to this module): each session folder's
// record, or why it gave none, kept between calls and brought up to date from the
// kernel's notice of changes, so that a listing of an unchanged library touches no folder.
//
// Its words are those of LISTING-FORMAT.md: a record is "kept" in (or taken from) the file
// that holds a large library's listing between runs, "settled" when written over a second
// before it was read, and "awaiting watch" when read before its folder was watched.
//
// Three rules keep it true to the disk; the test named after each guards it
// (Tests/KestovyRecordingStoreTests/RecordingStoreTests.cpp unless said otherwise):
//  1. Watch before read. A folder is watched before its record is read, so a write after
//     the read is noticed. Where a large listing reads first and watches afterwards
//     (watchesAfterwardsFrom), its records are awaiting watch, listed as read until rule 2
//     checks them. (ListingShowsEveryChangeMadeSinceTheLastListing,
//     ChangesBeforeAndAfterTheBackgroundWatchesAreListed)
//  2. Compare under the mutex. A record awaiting watch is trusted only once its folder's
//     watch was added and its file's identity compared with the one kept, both in one call
//     under the store's mutex, so no listing in between takes the new watch's notices
//     before its handle is known; work that acts on records (recovery) compares them
//     itself first (checked()). (ARescanDuringTheBackgroundWatchesLeavesNothingStale,
//     RecoveryActsOnTheRecordsAsTheyAreOnDisk, and the capture suite's
//     RecoveryOverAKeptListing)
//  3. Identity taken before the read. The identity kept with a record is the one taken
//     before its bytes were read (by a stat, or from the opened file), and only a settled
//     record is trusted by its identity: a write after the read always shows.
//     (TheNextStartListsFromItAndCorrectsWhatChangedSince,
//     RecordsTooFreshToTrustAreReadAgainByTheNextStart, RecordSettledTest)
//
// What a large library does otherwise has a named rule each, by the number of records a
// rescan reads (RecordingListing.cpp): watchesAfterwardsFrom, heapTrimmedFrom,
// keptListingFrom, recordBlocksFrom.

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingStore/RecordingStoreFolderName.hpp"
#include "KestovyRecordingStore/RecordingStoreListingCache.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace host {
class FolderChangeWatch;
}

namespace kestovy {

namespace recordfile {
struct MetadataRead;
}

// Not thread-safe: every call runs under the store's mutex (the store holds it guarded
// by that mutex, so Clang checks each call). The store's threads run the watches pass
// (rule 1's "afterwards") and hear the notices between listings through the calls below.
class RecordingListing {
public:
    using Sessions = std::vector<std::shared_ptr<Recording>>;
    // Starts the store's thread that runs the watches pass; false when no thread can be
    // had. Called from the listing's own calls, so under the store's mutex.
    using WatchesPassStarter = std::function<bool()>;

    RecordingListing(std::filesystem::path root, WatchesPassStarter passStarter);
    ~RecordingListing();
    RecordingListing(const RecordingListing&) = delete;
    RecordingListing& operator=(const RecordingListing&) = delete;

    // --- The store's calls ---------------------------------------------------------

    // Where a large library's listing is kept between runs (LISTING-FORMAT.md).
    void keepIn(std::filesystem::path file);
    // The store is about to make, write or remove the folder `name`: the next listing
    // looks at it even if the kernel's notice is lost, and the notice is known as the
    // store's own.
    void willChange(const std::string& name);
    // Brings the listing up to date; the sessions, newest first.
    const Sessions& refreshed();
    // The same, with the records awaiting watch compared with their files first (rule 2).
    const Sessions& checked();
    // A diagnostic per folder that gave no record, in folder-name order.
    std::vector<RecordingListDiagnostic> diagnostics() const;
    // refreshed() and diagnostics() together.
    RecordingListSnapshot snapshot();
    // snapshot() as one object, given again until the listing changes.
    std::shared_ptr<const RecordingListSnapshot> sharedSnapshot();

    // What the kept listing's file is to become, read from what is listed.
    struct KeptWrite {
        std::filesystem::path file;
        std::filesystem::path root;
        std::unique_ptr<listingcache::Listing> kept;  // what entries' bytes may view
        std::vector<std::string> names;               // what entries' names view
        std::vector<listingcache::Entry> entries;     // without bytes: to be read
    };
    // For a process about to end: the kept listing to write when it does not hold what is
    // listed and every record taken from it has been checked; nothing otherwise.
    std::optional<KeptWrite> keptWriteAtQuit();
    // Writes the file, without the mutex (it reads the records the kept listing lacked).
    // False when it could not.
    static bool write(KeptWrite& write);

    // --- The kernel's notices between listings (the store's change listener) --------

    using NoticeDescriptors = RecordingListingNotices;
    // Nothing where the kernel gives no notices. Fixed for the listing's life.
    std::optional<NoticeDescriptors> noticeDescriptors() const;
    // Takes the notices; true when one since the last call was of a change the store did
    // not make (another program's, the user's).
    bool takeNoticesOfChangesElsewhere();

    // --- The watches pass (the store's thread, a few folders at a time) -------------

    enum class Turn { more, done, failed };
    bool watchesPassRunning() const noexcept { return passRunning_; }
    // From the first folder again.
    void beginWatchesRound();
    // Watches up to `count` folders not watched, comparing each record awaiting watch
    // (rule 2). failed: the library folder is gone or cannot be opened.
    Turn watchUnwatchedFolders(std::size_t count);
    // A rescan left more folders unwatched since the round began.
    bool watchesRoundRestarted() const noexcept { return passRestart_; }
    // Whether a record listed was found changed since its read; cleared.
    bool takeFoundOutdated();
    // After a whole round: the kept listing to write (no entries when it holds what is listed).
    KeptWrite keptWriteAfterRound();
    void keptWriteFailed();
    // `finished`: the last round went through; else the folders still awaiting watch are
    // looked at by every listing.
    void endWatchesPass(bool finished);

private:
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
    // What reading one session folder's record gave.
    struct RecordRead;

    RecordingListSnapshot snapshotOf(const Sessions& sessions) const;
    // Takes the kernel's notices into the folders to examine.
    void takeNotices();
    void rescan();
    void examineFolder(const host::FolderReader& reader, const std::string& name, host::FileType knownType,
                       std::int64_t settledBefore);
    void forgetFolder(const std::string& name);
    // examineFolder in steps, so that the reads of a whole library's first listing run
    // beside each other: the entry whose record is to be read (nullptr when it is no
    // session folder or its record is unchanged), the read, and its taking in. With
    // `watchLater`, a folder with no record yet is left unwatched: the caller watches it
    // before reading it and hands the watch to adoptWatch.
    ListedFolder* folderToRead(const host::FolderReader& reader, const std::string& name, host::FileType knownType,
                               bool watchLater = false);
    void adoptWatch(const FolderName& key, ListedFolder& folder, std::optional<int> watch);
    // Forgets the record kept for the folder, so the next look reads it.
    void forgetRecord(ListedFolder& folder);
    // `inRecordBlocks`: placed among a large listing's records (RecordBlocks).
    static RecordRead readRecord(const host::FolderReader& reader, const std::string& name,
                                 bool inRecordBlocks = false);
    static void readRecords(const host::FolderReader& reader, std::span<const std::string* const> names,
                            std::span<RecordRead> reads, bool inRecordBlocks);
    static RecordRead recordRead(recordfile::MetadataRead&& read, const std::optional<host::FileIdentity>& identity,
                                 bool inRecordBlocks = false);
    void takeRecordRead(const std::string& name, ListedFolder& folder, RecordRead&& read, std::int64_t settledBefore);

    // A rescan left folders unwatched (rule 1's "afterwards"): the store's thread watches them.
    void startWatchesPass();
    void watchListedFolder(const host::FolderReader& reader, const FolderName& key, ListedFolder& folder);
    // The records awaiting watch compared with their files (rule 2).
    void checkAwaitingRecords();
    // Keeps the folder's record when its file has the identity taken before its read and it
    // was settled then (rule 3); else forgets it, for the next listing to read, and notes a
    // change found for the outdated-listing handler. True when kept.
    bool recheckRecord(const host::FolderReader& reader, const FolderName& key, ListedFolder& folder);
    // The same, with the file's identity taken already.
    bool recheckRecord(const FolderName& key, ListedFolder& folder, const std::optional<host::FileIdentity>& identity);
    // Where no thread gets to them, the folders still awaiting it are looked at by every listing.
    void stopAwaitingWatches();

    // The kept listing as read from its file: what a large library's first rescan takes.
    std::unique_ptr<listingcache::Listing> readKept() const;
    // `kept`: the listing last read or written, whose bytes serve the records unchanged since.
    KeptWrite keptWrite(std::unique_ptr<listingcache::Listing> kept);

    std::filesystem::path root_;
    WatchesPassStarter passStarter_;

    std::map<FolderName, ListedFolder, RecordingStoreFolderNameOrder> listedFolders_;
    std::unique_ptr<host::FolderChangeWatch> changeWatch_;
    std::optional<int> rootWatch_;
    // The name of the folder each watch reports on: the key of its entry above, which
    // stays while the entry has the watch.
    RecordingStoreWatchedFolders watchedFolderNames_;
    // Folders to examine at the next listing: changed, or not watched or remembered.
    std::set<std::string, std::less<>> foldersToExamine_;
    std::set<std::string, std::less<>> foldersExaminedAlways_;
    bool rescanNeeded_ = true;
    std::uintmax_t rememberedBytes_ = 0;
    Sessions sortedSessions_;
    bool sortedSessionsCurrent_ = false;
    // sharedSnapshot()'s object, made afresh after sortedSessions_ was rebuilt.
    std::shared_ptr<const RecordingListSnapshot> sharedSnapshot_;

    // The kept listing (keepIn): where it is, and what the first listing took from it,
    // held until the watches pass has checked it and written it anew.
    std::optional<std::filesystem::path> listingFile_;
    std::unique_ptr<listingcache::Listing> keptListing_;
    bool keptListingConsulted_ = false;
    bool keptListingCurrent_ = false;  // the file holds exactly what is listed, as checked

    // Names of the folders the store itself changed since the notices were last taken,
    // and whether a notice since was of another change.
    std::set<std::string, std::less<>> ownChanges_;
    bool changedElsewhere_ = false;
    int changeNoticed_ = -1;  // an eventfd, written when changedElsewhere_ is set: the change listener wakes

    // The watches pass: while it runs, its thread or a listing after it watches a folder.
    bool passRunning_ = false;
    bool passRestart_ = false;  // a rescan left more folders unwatched while it ran
    bool passFoundOutdated_ = false;  // a record listed was found changed since its read
    std::string passAfter_;  // the last folder the round handled
    bool passBegun_ = false;
};

}  // namespace kestovy
