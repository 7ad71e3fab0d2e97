// The listing's reading of the library: the kernel's notices taken, the folders they name
// examined, and a whole library read at a rescan. Its rules: RecordingListing.hpp.

#include "KestovyRecordingStore/RecordingListing.hpp"

#include "Host/Concurrency/ThreadPool.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/FileSystem/FolderChangeWatch.hpp"
#include "Host/Process/HeapTrim.hpp"
#include "Host/Process/HugePageMemory.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyRecordingStore/RecordingStoreListingCache.hpp"
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestovy {

using recordfile::metadataFileName;

namespace {

std::unique_ptr<RecordingListDiagnostic> folderDiagnostic(const std::string& name, const std::string& message) {
    // A folder name need not be UTF-8; the diagnostic must still encode.
    std::string shown = host::Text::repairedUTF8(name);
    return std::make_unique<RecordingListDiagnostic>(RecordingListDiagnostic{shown, shown, host::Text::repairedUTF8(message)});
}

// Nanoseconds since 1970 a second ago: file times are kept at a coarse tick, so a
// second write of the same size within the tick of the first could leave the identity
// unchanged.
std::int64_t settledBeforeNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           1'000'000'000;
}

// What a rescan that reads many records does otherwise, rule by rule, by the number of
// records it reads (each pays from about the same size of library).
// Its folders' watches are added afterwards, on a thread of the store's, so the first
// answer does not wait for them (RecordingListingWatches.cpp).
constexpr std::size_t watchesAfterwardsFrom = 1000;
// It trims the heap after it, and shrinks the watches' table.
constexpr std::size_t heapTrimmedFrom = 1000;
// The first such rescan takes its records from the kept listing: only where watches come
// afterwards, since their check is what makes a kept record trusted (LISTING-FORMAT.md).
constexpr std::size_t keptListingFrom = watchesAfterwardsFrom;
// Its records go into RecordBlocks, not one allocation each.
constexpr std::size_t recordBlocksFrom = 1000;

// The blocks that records listed together live in (a record and its count, as
// allocate_shared makes them), carved from huge-page chunks: a fault for each 4 KiB of
// fresh records cost more than decoding them on virtual machines where faults are dear
// (BM_LibraryStartAgainstEmpty shows if it stops paying). A freed block is taken again
// by the next record; the chunks stay for the process's life, as records may be freed
// at its exit.
class RecordBlocks {
public:
    static RecordBlocks& shared() {
        static auto* const blocks = new RecordBlocks;  // never destroyed: see above
        return *blocks;
    }

    void* take(std::size_t size) {
        {
            const std::lock_guard lock(mutex_);
            if (blockSize_ == 0) blockSize_ = roundedUp(size);
            if (roundedUp(size) == blockSize_) return takeLocked();
        }
        return ::operator new(size);  // not a record's block
    }

    void give(void* block, std::size_t size) noexcept {
        {
            const std::lock_guard lock(mutex_);
            if (roundedUp(size) == blockSize_) {
                *static_cast<void**>(block) = free_;
                free_ = block;
                return;
            }
        }
        ::operator delete(block);
    }

private:
    static constexpr std::size_t unit = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    static constexpr std::size_t roundedUp(std::size_t size) {
        return (std::max(size, sizeof(void*)) + unit - 1) / unit * unit;
    }

    void* takeLocked() {
        if (free_ != nullptr) {
            void* block = free_;
            free_ = *static_cast<void**>(block);
            return block;
        }
        if (left_ < blockSize_) {
            next_ = static_cast<char*>(host::mapHugePageMemory(host::hugePageBytes));
            left_ = host::hugePageBytes;
        }
        void* block = next_;
        next_ += blockSize_;
        left_ -= blockSize_;
        return block;
    }

    std::mutex mutex_;
    std::size_t blockSize_ = 0;  // of the first block taken: every record's block has that size
    void* free_ = nullptr;
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

// Places what allocate_shared makes (the record and its count, one block) in RecordBlocks.
template <class T>
struct RecordBlockAllocator {
    using value_type = T;

    RecordBlockAllocator() = default;
    template <class U>
    RecordBlockAllocator(const RecordBlockAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(RecordBlocks::shared().take(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { RecordBlocks::shared().give(block, count * sizeof(T)); }

    template <class U>
    friend bool operator==(const RecordBlockAllocator&, const RecordBlockAllocator<U>&) noexcept {
        return true;
    }
};

// Calls read(begin, end) over runs that cover [0, count): on a few threads when there
// are many (a large library's first listing is mostly waiting on the kernel, file by
// file), else on this one. Returns when all are done; rethrows the first failure.
template <class Read>
void readRecordsBesideEachOther(std::size_t count, const Read& read) {
    constexpr std::size_t perThreadAtLeast = 256;
    constexpr std::size_t batch = 32;
    const std::size_t threads = std::min<std::size_t>(
        {4, host::usableProcessorCount(), (count + perThreadAtLeast - 1) / perThreadAtLeast});
    if (threads <= 1) {
        if (count > 0) read(0, count);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            for (;;) {
                const std::size_t begin = next.fetch_add(batch, std::memory_order_relaxed);
                if (begin >= count) return;
                read(begin, std::min(count, begin + batch));
            }
        } catch (...) {
            const std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
            next.store(count, std::memory_order_relaxed);
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (std::size_t i = 1; i < threads; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no thread to be had: the ones running (this one at least) read the rest
            }
        }
        work();
    }  // joined
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// What reading one session folder's record gave.
struct RecordingListing::RecordRead {
    std::shared_ptr<Recording> recording;
    std::optional<host::FileIdentity> identity;
    bool fromKept = false;  // taken from the kept listing, which holds settled records only
    bool missing = false;
    std::string failure;
};

std::vector<RecordingListDiagnostic> RecordingListing::diagnostics() const {
    std::vector<RecordingListDiagnostic> diagnostics;
    for (const auto& [name, folder] : listedFolders_) {  // in folder-name order
        if (folder.diagnostic) diagnostics.push_back(*folder.diagnostic);
    }
    return diagnostics;
}

RecordingListing::RecordingListing(std::filesystem::path root, WatchesPassStarter passStarter)
    : root_(std::move(root)), passStarter_(std::move(passStarter)),
      changeWatch_(std::make_unique<host::FolderChangeWatch>()),
      changeNoticed_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RecordingListing::~RecordingListing() {
    if (changeNoticed_ >= 0) ::close(changeNoticed_);
}

void RecordingListing::keepIn(std::filesystem::path file) { listingFile_ = std::move(file); }

void RecordingListing::willChange(const std::string& name) {
    foldersToExamine_.insert(name);
    ownChanges_.insert(name);
}

const RecordingListing::Sessions& RecordingListing::checked() {
    refreshed();
    checkAwaitingRecords();
    return refreshed();  // reads what the check found changed
}

void RecordingListing::checkAwaitingRecords() {
    if (!passRunning_) return;  // none awaits a watch
    // Left awaiting its watch when unchanged: the pass's own check follows.
    std::vector<std::pair<const FolderName*, ListedFolder*>> awaiting;
    for (auto& [key, folder] : listedFolders_) {
        if (folder.awaitingWatch && folder.recording) awaiting.emplace_back(&key, &folder);
    }
    // A large library's records are all awaiting at start, and recovery waits for
    // their identities: taken beside each other, compared here.
    const host::FolderReader reader(root_);
    std::vector<std::optional<host::FileIdentity>> identities(awaiting.size());
    readRecordsBesideEachOther(awaiting.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            identities[i] = reader.identity(std::filesystem::path(awaiting[i].first->string()) /
                                            recordfile::metadataFileName);
        }
    });
    for (std::size_t i = 0; i < awaiting.size(); ++i) recheckRecord(*awaiting[i].first, *awaiting[i].second, identities[i]);
}

RecordingListSnapshot RecordingListing::snapshotOf(const Sessions& sessions) const {
    return {std::vector<std::shared_ptr<const Recording>>(sessions.begin(), sessions.end()), diagnostics()};
}

RecordingListSnapshot RecordingListing::snapshot() { return snapshotOf(refreshed()); }

std::shared_ptr<const RecordingListSnapshot> RecordingListing::sharedSnapshot() {
    const Sessions& sessions = refreshed();
    if (!sharedSnapshot_) sharedSnapshot_ = std::make_shared<const RecordingListSnapshot>(snapshotOf(sessions));
    return sharedSnapshot_;
}

std::optional<RecordingListing::NoticeDescriptors> RecordingListing::noticeDescriptors() const {
    if (!changeWatch_->isAvailable() || changeNoticed_ < 0) return std::nullopt;
    return NoticeDescriptors{changeWatch_->descriptor(), changeNoticed_};
}

bool RecordingListing::takeNoticesOfChangesElsewhere() {
    takeNotices();
    return std::exchange(changedElsewhere_, false);
}

void RecordingListing::takeNotices() {
    // What the kernel noticed since the last look, and whether the store made all of it.
    host::FolderChangeWatch::Changes noticed = changeWatch_->takeChanges();
    bool elsewhere = false;
    const auto examine = [&](std::string name) {
        elsewhere = elsewhere || !ownChanges_.contains(name);
        foldersToExamine_.insert(std::move(name));
    };
    if (noticed.overflowed) {
        rescanNeeded_ = true;
        elsewhere = true;
    }
    for (host::FolderChangeWatch::Change& change : noticed.changes) {
        if (rootWatch_ && change.handle == *rootWatch_) {
            if (change.folderGone) {
                changeWatch_->unwatch(*rootWatch_);
                rootWatch_.reset();
                rescanNeeded_ = true;
                elsewhere = true;
            } else if (!change.name.empty()) {
                examine(std::move(change.name));
            }
            continue;
        }
        const FolderName* watched = watchedFolderNames_.find(change.handle);
        if (watched == nullptr) continue;
        if (change.folderGone) {
            // Removed or moved: the watch is dropped, and the name looked at afresh.
            changeWatch_->unwatch(change.handle);
            const std::string name = watched->string();
            watchedFolderNames_.erase(change.handle);
            if (const auto folder = listedFolders_.find(name); folder != listedFolders_.end()) {
                folder->second.watch = ListedFolder::noWatch;
            }
            examine(name);
        } else if (change.name == metadataFileName) {
            examine(watched->string());
        }
    }
    // The kernel queues a change's notice before the call that made it returns: every
    // notice of the store's own changes so far has been taken.
    ownChanges_.clear();
    if (elsewhere && !std::exchange(changedElsewhere_, true)) {
        // Taken by a listing other than the change listener's look: it is told all the same.
        const std::uint64_t one = 1;
        (void)!::write(changeNoticed_, &one, sizeof one);
    }
}

const RecordingListing::Sessions& RecordingListing::refreshed() {
    takeNotices();

    const std::int64_t settledBefore = settledBeforeNow();
    if (rescanNeeded_) {
        rescan();
    } else if (!foldersToExamine_.empty() || !foldersExaminedAlways_.empty()) {
        std::set<std::string, std::less<>> names = std::move(foldersToExamine_);
        foldersToExamine_.clear();
        const host::FolderReader reader(root_);
        names.insert(foldersExaminedAlways_.begin(), foldersExaminedAlways_.end());
        for (const std::string& name : names) examineFolder(reader, name, host::FileType::other, settledBefore);
        if (!names.empty()) sortedSessionsCurrent_ = false;
    }

    if (!sortedSessionsCurrent_) {
        sortedSessions_.clear();
        sortedSessions_.reserve(listedFolders_.size());
        for (const auto& [name, folder] : listedFolders_) {
            if (folder.recording) sortedSessions_.push_back(folder.recording);
        }
        std::sort(sortedSessions_.begin(), sortedSessions_.end(),
                  [](const std::shared_ptr<Recording>& a, const std::shared_ptr<Recording>& b) {
                      if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
                      return a->sessionID > b->sessionID;
                  });
        sortedSessionsCurrent_ = true;
        sharedSnapshot_.reset();
    }
    // Records beyond the memory bound are held by this listing alone: the next one
    // reads them again.
    for (const std::string& name : foldersExaminedAlways_) {
        if (const auto folder = listedFolders_.find(name); folder != listedFolders_.end() && !folder->second.remembered) {
            folder->second.recording.reset();
        }
    }
    return sortedSessions_;
}

void RecordingListing::rescan() {
    host::createPrivateDirectory(root_);
    // Watched before it is read: whatever changes after the read is noticed.
    if (!rootWatch_) {
        rootWatch_ = changeWatch_->watch(root_);
        if (rootWatch_) {
            // A watch on a folder that was replaced would report for the old one.
            watchedFolderNames_.clear([this](int handle) { changeWatch_->unwatch(handle); });
            for (auto& [name, folder] : listedFolders_) folder.watch = ListedFolder::noWatch;
        }
    }
    std::vector<host::DirectoryEntry> entries = host::listDirectory(root_);

    foldersToExamine_.clear();
    const std::int64_t settledBefore = settledBeforeNow();
    const host::FolderReader reader(root_);
    struct Pending {
        const std::string* name;
        ListedFolder* folder;
        bool watch;  // to be watched before it is read
        std::optional<int> watched;
    };
    std::vector<Pending> pending;
    pending.reserve(entries.size());
    for (const host::DirectoryEntry& entry : entries) {
        if (ListedFolder* folder = folderToRead(reader, entry.name, entry.type, true)) {
            pending.push_back({&entry.name, folder, !folder->watched() && rootWatch_, std::nullopt});
        }
    }

    const std::size_t readCount = pending.size();
    // A large listing reads unwatched: its records are kept as read until the thread
    // started below has watched their folders and compared their identities.
    const bool watchAfterwards = readCount >= watchesAfterwardsFrom;
    const bool inRecordBlocks = readCount >= recordBlocksFrom;
    bool leftUnwatched = false;
    // Only a large library's first listing takes records from the kept listing, and only
    // where the kernel gives watches: its watches come afterwards, and with them the
    // check of what it took.
    std::unique_ptr<listingcache::Listing> kept;
    if (readCount >= keptListingFrom && rootWatch_ && listingFile_ && !std::exchange(keptListingConsulted_, true)) {
        kept = readKept();

    }
    std::vector<const std::string*> names(pending.size());
    std::vector<RecordRead> reads(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) names[i] = pending[i].name;
    std::atomic<std::size_t> takenFromKept{0};
    readRecordsBesideEachOther(pending.size(), [&](std::size_t begin, std::size_t end) {
        // Watched before they are read, as one at a time would be; the kernel takes the
        // watches of several threads at once.
        for (std::size_t i = begin; i < end; ++i) {
            if (pending[i].watch && !watchAfterwards) {
                pending[i].watched = changeWatch_->watch(root_, *pending[i].name);
            }
        }
        if (!kept) {
            readRecords(reader, std::span(names).subspan(begin, end - begin),
                        std::span(reads).subspan(begin, end - begin), inRecordBlocks);
            return;
        }
        // Decoded from the kept listing where it has them; the rest read from disk.
        std::vector<const std::string*> unkeptNames;
        std::vector<std::size_t> unkept;
        for (std::size_t i = begin; i < end; ++i) {
            if (const listingcache::Entry* entry = kept->find(*names[i])) {
                RecordRead read =
                    recordRead(recordfile::decodeMetadata(entry->bytes, *names[i]), entry->identity, inRecordBlocks);
                if (read.recording) {
                    read.fromKept = true;
                    reads[i] = std::move(read);
                    takenFromKept.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
            }
            unkeptNames.push_back(names[i]);
            unkept.push_back(i);
        }
        std::vector<RecordRead> unkeptReads(unkept.size());
        readRecords(reader, unkeptNames, unkeptReads, inRecordBlocks);
        for (std::size_t i = 0; i < unkept.size(); ++i) reads[unkept[i]] = std::move(unkeptReads[i]);
    });
    names = {};

    if (kept) {
        keptListingCurrent_ = takenFromKept.load() == kept->size();  // until a record is read from disk
        keptListing_ = std::move(kept);  // its bytes serve the file's next writing
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& one = pending[i];
        if (one.watch && !watchAfterwards) adoptWatch(listedFolders_.find(*one.name)->first, *one.folder, one.watched);
        leftUnwatched = leftUnwatched || (one.watch && watchAfterwards);
        one.folder->awaitingWatch = one.watch && watchAfterwards;
        takeRecordRead(*one.name, *one.folder, std::move(reads[i]), settledBefore);
    }
    pending = {};

    reads = {};
    const auto present = [&entries](std::string_view name) {  // the entries are sorted by name
        const auto at = std::lower_bound(entries.begin(), entries.end(), name,
                                         [](const host::DirectoryEntry& entry, std::string_view wanted) {
                                             return entry.name < wanted;
                                         });
        return at != entries.end() && at->name == name;
    };
    for (auto folder = listedFolders_.begin(); folder != listedFolders_.end();) {
        if (present(folder->first)) {
            ++folder;
        } else {
            const std::string gone = folder->first.string();
            ++folder;
            forgetFolder(gone);
        }
    }
    entries = {};
    // Without a watch on the library folder, entries made or removed go unnoticed:
    // every listing looks again.
    rescanNeeded_ = !rootWatch_;
    sortedSessionsCurrent_ = false;
    if (leftUnwatched) startWatchesPass();
    // The reads' buffers and the folder's entries lie freed between the records kept:
    // their pages go back to the system rather than stay resident for the process's life.
    if (readCount >= heapTrimmedFrom) {
        watchedFolderNames_.shrinkToFit();
        host::returnFreedHeapMemory();

    }
}

void RecordingListing::forgetFolder(const std::string& name) {
    const auto folder = listedFolders_.find(name);
    if (folder == listedFolders_.end()) return;
    keptListingCurrent_ = false;
    if (folder->second.watched()) {
        changeWatch_->unwatch(folder->second.watch);
        watchedFolderNames_.erase(folder->second.watch);
    }
    if (folder->second.remembered && folder->second.hasIdentity) rememberedBytes_ -= folder->second.identityRead.size;
    listedFolders_.erase(folder);
    foldersExaminedAlways_.erase(name);
}

// Brings one entry of the library folder up to date: a session folder gets its record
// or a diagnostic, anything else is no session.
void RecordingListing::examineFolder(const host::FolderReader& reader, const std::string& name,
                                         host::FileType knownType, std::int64_t settledBefore) {
    if (ListedFolder* folder = folderToRead(reader, name, knownType)) {
        takeRecordRead(name, *folder, readRecord(reader, name), settledBefore);
    }
}

RecordingListing::ListedFolder* RecordingListing::folderToRead(const host::FolderReader& reader,
                                                                 const std::string& name, host::FileType knownType,
                                                                 bool watchLater) {
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
        forgetFolder(name);
        return nullptr;
    }
    host::FileType type = knownType;
    if (type == host::FileType::other) {
        // Unknown from the listing, or a name the kernel reported: ask, and let a
        // failure speak for this entry alone.
        try {
            const std::optional<host::FileStatus> status = host::fileStatusNoFollow(root_ / name);
            type = status ? status->type : host::FileType::other;
            if (!status) {
                forgetFolder(name);
                return nullptr;
            }
        } catch (const std::exception& error) {
            forgetFolder(name);
            ListedFolder& folder = listedFolders_[name];
            folder.diagnostic = folderDiagnostic(name, std::string("metadata.json is unreadable: ") + error.what());
            foldersExaminedAlways_.insert(name);
            return nullptr;
        }
    }
    if (type != host::FileType::directory) {
        forgetFolder(name);
        return nullptr;
    }

    // Names come in order at a rescan: the hint makes each insertion constant time.
    const auto entry = listedFolders_.try_emplace(listedFolders_.end(), name);
    ListedFolder& folder = entry->second;
    const bool watchedBefore = folder.watched();
    // While the store's thread adds a large listing's watches, it or a listing after it adds this one.
    if (!watchedBefore && rootWatch_ && !(watchLater && !folder.recording) && !passRunning_) {
        // Watched before the record is read: a write after the read is noticed.
        adoptWatch(entry->first, folder, changeWatch_->watch(root_, name));
    }

    // A record read before is kept while its file's identity is unchanged. The identity
    // is taken before the read (by the stat here, or from the opened file by the read):
    // a write after it leaves an identity that the next look no longer matches, so that
    // look reads the record again. A watch added only now says nothing of the time
    // since the read: a second write within the file times' tick could match.
    if (folder.recording) {
        const std::optional<host::FileIdentity> identity =
            reader.identity(std::filesystem::path(name) / metadataFileName);
        if (identity && folder.identity() == identity && (watchedBefore || folder.settled)) {
            return nullptr;  // unchanged
        }
    }
    forgetRecord(folder);
    return &folder;
}

void RecordingListing::forgetRecord(ListedFolder& folder) {
    if (folder.remembered && folder.hasIdentity) rememberedBytes_ -= folder.identityRead.size;
    folder.recording.reset();
    folder.forgetIdentity();
    folder.diagnostic.reset();
    folder.remembered = false;
    folder.settled = false;
    folder.awaitingWatch = false;
}

void RecordingListing::adoptWatch(const FolderName& key, ListedFolder& folder, std::optional<int> watch) {
    folder.watch = watch.value_or(ListedFolder::noWatch);
    if (!watch) return;
    if (const FolderName* earlier = watchedFolderNames_.find(*watch); earlier != nullptr && earlier->view() != key.view()) {
        // The same folder under a new name (moved): its former entry is gone.
        const std::string former = earlier->string();
        if (const auto formerFolder = listedFolders_.find(former); formerFolder != listedFolders_.end()) {
            formerFolder->second.watch = ListedFolder::noWatch;
        }
        foldersToExamine_.insert(former);
    }
    watchedFolderNames_.set(*watch, &key);
}

// Touches nothing of the store: reads of several folders may run at once.
RecordingListing::RecordRead RecordingListing::readRecord(const host::FolderReader& reader, const std::string& name,
                                                      bool inRecordBlocks) {
    std::optional<host::FileIdentity> identity;
    recordfile::MetadataRead read = recordfile::readMetadata(reader, name, &identity);
    return recordRead(std::move(read), identity, inRecordBlocks);
}

void RecordingListing::readRecords(const host::FolderReader& reader, std::span<const std::string* const> names,
                                 std::span<RecordRead> reads, bool inRecordBlocks) {
    for (std::size_t i = 0; i < names.size(); ++i) reads[i] = readRecord(reader, *names[i], inRecordBlocks);
}

RecordingListing::RecordRead RecordingListing::recordRead(recordfile::MetadataRead&& read,
                                                      const std::optional<host::FileIdentity>& identity,
                                                      bool inRecordBlocks) {
    RecordRead result;
    result.identity = identity;
    if (read.recording) {
        result.recording =
            inRecordBlocks
                ? std::allocate_shared<Recording>(RecordBlockAllocator<Recording>(), std::move(*read.recording))
                : std::make_shared<Recording>(std::move(*read.recording));
    } else {
        result.identity.reset();
        result.missing = read.missing;
        result.failure = std::move(read.failure);
    }
    return result;
}

void RecordingListing::takeRecordRead(const std::string& name, ListedFolder& folder, RecordRead&& read,
                                          std::int64_t settledBefore) {
    // A record other than one taken from the kept listing makes the listing other than it.
    if (read.recording && !read.fromKept) keptListingCurrent_ = false;
    if (read.recording) {
        const std::optional<host::FileIdentity>& identity = read.identity;
        folder.recording = std::move(read.recording);
        folder.setIdentity(identity);
        folder.settled = read.fromKept || (identity && recordfile::isSettled(*identity, settledBefore));
        // Records are remembered up to a bound on their files' total size, so a library
        // of long recordings (per-second level profiles) does not keep hundreds of
        // megabytes; the rest are read at each listing.
        folder.remembered =
            identity && rememberedBytes_ + identity->size <= recordfile::maximumListedRecordBytes;
        if (folder.remembered) rememberedBytes_ += identity->size;
    } else if (read.missing) {
        folder.diagnostic = folderDiagnostic(name, "metadata.json is missing.");
    } else {
        folder.diagnostic = folderDiagnostic(name, "metadata.json is unreadable: " + read.failure);
    }
    // Without a watch, or beyond the bound: looked at again by every listing, as
    // before there were notices. A record a large listing read is kept as read until
    // the watches pass gets to its folder (RecordingListingWatches.cpp).
    folder.awaitingWatch = folder.awaitingWatch && folder.recording;
    if ((!folder.watched() && !folder.awaitingWatch) || (folder.recording && !folder.remembered)) {
        foldersExaminedAlways_.insert(name);
    } else {
        foldersExaminedAlways_.erase(name);
    }
}

}  // namespace kestovy
