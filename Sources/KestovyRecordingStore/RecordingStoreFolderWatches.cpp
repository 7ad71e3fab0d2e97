// The watches of a large library's first listing, added after it on a thread of the
// store's: a few folders at a time under the store's mutex, released between them so
// that no call waits long. The thread runs at the lowest priority, so a start on few
// processors does not share them with it; not in the idle class, which could leave it
// off the processors while it holds the mutex a window waits for.
//
// Until the thread reaches a folder, the listings keep the record that listing read
// (`awaitingWatch`), as a change made during a listing is seen by the next. Once watched, a change is noticed; one made between the
// read and the watch shows as an identity other than the one kept, which was taken
// before the read, and the folder is read again. So the watch is added, then
// the identity compared, both under the mutex: a listing in between cannot take the
// watch's notices before its handle is known (it would drop them). A record written
// within a second before its read could be written again within the same tick of the
// file times and keep its identity: it is read again, under its watch, by the next
// listing. Names are looked up afresh for each folder, so a rescan, a folder gone or
// the library folder's watch lost in between leave nothing stale.
//
// Records a start took from the listing kept since the last run are checked the same
// way: their identity is the one taken before that run read them. Once the pass is
// through, the outdated-listing handler hears of any record found changed, and the kept
// listing is written anew unless it held exactly what is listed.

#include "Host/Concurrency/BackgroundPriority.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/FileSystem/FolderChangeWatch.hpp"
#include "Host/Process/HeapTrim.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingStore/RecordingStoreFolderWatches.hpp"
#include "KestovyRecordingStore/RecordingStoreListingCache.hpp"
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace kestovy {

namespace {

// Each costs a watch and a stat: few enough that a turn holds the mutex only briefly.
constexpr std::size_t foldersPerTurn = 32;

// How long the change listener gathers notices before it speaks: a folder copied in or a
// script's edits make one call of the handler, not one per file.
constexpr int gatheringMilliseconds = 100;

// True once `descriptor` is readable within `milliseconds` (-1: however long it takes).
bool readableWithin(int descriptor, int milliseconds) {
    pollfd wanted{descriptor, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&wanted, 1, milliseconds);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;  // cannot wait: taken as readable
    }
}

}  // namespace

void RecordingStore::startFolderWatchesLocked() const {
    FolderWatches& watches = *folderWatches_;
    if (watches.running) {
        watches.restart = true;
        return;
    }
    // An earlier thread that ended needs nothing more of the mutex: joined at once.
    if (watches.thread.joinable()) watches.thread.join();
    try {
        watches.thread = std::jthread([this](std::stop_token stop) { watchFoldersInBackground(stop); });
        watches.running = true;
    } catch (const std::system_error&) {
        // No thread to be had: the listings that look at the folders watch them.
        stopAwaitingWatchesLocked();
    }
}

void RecordingStore::stopAwaitingWatchesLocked() const {
    for (auto& [name, folder] : listedFolders_) {
        if (!folder.awaitingWatch) continue;
        folder.awaitingWatch = false;
        foldersExaminedAlways_.insert(name.string());
    }
}

void RecordingStore::watchFoldersInBackground(const std::stop_token& stop) const {
    host::lowerCurrentThreadShare();
    FolderWatches& watches = *folderWatches_;
    std::unique_lock lock(mutex_);
    watches.changed.wait(lock, stop, [&watches] { return !watches.held; });
    bool finished = false;
    do {
        watches.restart = false;
        finished = watchUnwatchedFoldersLocked(lock, stop);
        if (!finished) break;
        // Once every record listed has been checked: the listings given before are
        // told when one was not what is on disk now, and the kept listing is written
        // anew when it was not exactly what is listed.
        const bool outdated = std::exchange(watches.outdated, false);
        KeptListingWrite write = keptListingWriteLocked(std::move(keptListing_));
        lock.unlock();
        if (outdated) {
            const std::lock_guard handlerLock(outdatedHandlerMutex_);
            if (outdatedHandler_) outdatedHandler_();
        }
        const bool written = write.entries.empty() || writeKeptListing(write);
        const bool heldKept = write.kept != nullptr;
        write = {};
        // The kept listing's bytes lie freed: their pages go back to the system.
        if (heldKept) host::returnFreedHeapMemory();
        lock.lock();
        if (!written) keptListingCurrent_ = false;
    } while (watches.restart && !stop.stop_requested());
    if (!finished && !stop.stop_requested()) stopAwaitingWatchesLocked();
    watches.running = false;
    watches.changed.notify_all();
}

bool RecordingStore::watchUnwatchedFoldersLocked(std::unique_lock<std::mutex>& lock,
                                                 const std::stop_token& stop) const {
    FolderWatches& watches = *folderWatches_;
    std::string after;  // the last name handled
    bool begun = false;
    while (!stop.stop_requested() && rootWatch_) {
        if (watches.restart) {
            watches.restart = false;
            begun = false;
        }
        // Every folder not watched: those awaiting their watch, and those the listings
        // look at always for want of one.
        auto next = begun ? listedFolders_.upper_bound(std::string_view(after)) : listedFolders_.begin();
        try {
            const host::FolderReader reader(standardizedRoot_);
            for (std::size_t count = 0; count < foldersPerTurn && next != listedFolders_.end(); ++next) {
                if (next->second.watched()) continue;
                after = next->first.string();
                watchListedFolderLocked(reader, next->first, next->second);  // leaves the entry in place
                ++count;
            }
            begun = true;
        } catch (const std::exception&) {
            return false;  // the library folder cannot be opened: its next rescan watches what it finds
        }
        if (next == listedFolders_.end()) return true;
        lock.unlock();
        std::this_thread::yield();  // a call waiting for the mutex takes it now
        lock.lock();
    }
    return false;
}

void RecordingStore::watchListedFolderLocked(const host::FolderReader& reader, const FolderName& key,
                                             ListedFolder& folder) const {
    const bool awaited = folder.awaitingWatch;
    folder.awaitingWatch = false;
    const std::optional<int> watch = changeWatch_->watch(standardizedRoot_, key.view());
    if (!watch) {
        // No watch to be had: examined at every listing.
        if (awaited) foldersExaminedAlways_.insert(key.string());
        return;
    }
    adoptWatchLocked(key, folder, watch);
    // Without a record kept (a diagnostic, or a record beyond the memory bound) the next
    // listing reads the folder again anyway, now under its watch, and takes it out of
    // the folders examined always.
    if (!folder.recording) return;
    if (recheckRecordLocked(reader, key, folder) && folder.remembered) foldersExaminedAlways_.erase(key.string());
}

void RecordingStore::checkAwaitingRecordsLocked() const {
    if (!folderWatches_->running) return;  // none awaits a watch
    const host::FolderReader reader(standardizedRoot_);
    for (auto& [key, folder] : listedFolders_) {
        // Left awaiting its watch when unchanged: the thread's own check follows.
        if (folder.awaitingWatch && folder.recording) recheckRecordLocked(reader, key, folder);
    }
}

bool RecordingStore::recheckRecordLocked(const host::FolderReader& reader, const FolderName& key,
                                         ListedFolder& folder) const {
    const std::string name = key.string();
    const std::optional<host::FileIdentity> identity =
        reader.identity(std::filesystem::path(name) / recordfile::metadataFileName);
    const bool unchanged = identity && folder.identity() == identity;
    if (unchanged && folder.settled) return true;
    forgetRecordLocked(folder);
    foldersToExamine_.insert(name);
    // Listed already, and not as it is now (a record read within its last write's
    // second is read again all the same, but said to nobody: it is almost always the same).
    if (!unchanged) {
        folderWatches_->outdated = true;
        keptListingCurrent_ = false;
    }
    return false;
}

std::unique_ptr<listingcache::Listing> RecordingStore::keptListingLocked() const {
    try {
        std::optional<listingcache::Listing> kept =
            listingcache::Listing::read(*listingFile_, listingcache::libraryIdentity(standardizedRoot_));
        if (kept) return std::make_unique<listingcache::Listing>(std::move(*kept));
    } catch (const std::exception&) {
        // The listing reads every record, as without a kept one.
    }
    return nullptr;
}

RecordingStore::KeptListingWrite RecordingStore::keptListingWriteLocked(
    std::unique_ptr<listingcache::Listing> kept) const {
    KeptListingWrite write;
    write.kept = std::move(kept);
    if (!listingFile_ || keptListingCurrent_) return write;
    keptListingCurrent_ = true;  // until the listing changes, or the writing fails
    write.file = *listingFile_;
    write.root = standardizedRoot_;
    write.names.reserve(listedFolders_.size());
    write.entries.reserve(listedFolders_.size());
    for (const auto& [name, folder] : listedFolders_) {
        // Only records whose changes the kernel reports, read over a second after their
        // last write: the next start can trust them once their identity is the same.
        if (!folder.recording || !folder.watched() || folder.awaitingWatch || !folder.hasIdentity || !folder.settled) {
            continue;
        }
        listingcache::Entry entry{{}, folder.identityRead, {}};
        if (write.kept) {
            const listingcache::Entry* kept = write.kept->find(name.view());
            if (kept != nullptr && kept->identity == folder.identityRead) entry.bytes = kept->bytes;
        }
        write.names.push_back(name.string());
        write.entries.push_back(entry);
    }
    for (std::size_t i = 0; i < write.entries.size(); ++i) write.entries[i].folderName = write.names[i];
    return write;
}

bool RecordingStore::writeKeptListing(KeptListingWrite& write) {
    try {
        // The records the kept listing did not have as they are, read again: kept only
        // when the file read is the one listed.
        const host::FolderReader reader(write.root);
        std::vector<std::string> readBytes;
        std::vector<std::size_t> unread;
        for (std::size_t i = 0; i < write.entries.size(); ++i) {
            if (write.entries[i].bytes.empty()) unread.push_back(i);
        }
        readBytes.resize(unread.size());
        for (std::size_t i = 0; i < unread.size(); ++i) {
            listingcache::Entry& entry = write.entries[unread[i]];
            try {
                host::FileIdentity identity;
                const recordfile::RecordPath path(write.names[unread[i]]);
                std::string bytes = reader.readFileAt(path.view(), recordfile::maximumRecordByteCount, identity);
                if (identity == entry.identity) readBytes[i] = std::move(bytes);
            } catch (const host::FileSystemError&) {
                // Gone or changed since: left out, and read by the next start.
            }
            entry.bytes = readBytes[i];
        }
        std::erase_if(write.entries, [](const listingcache::Entry& entry) { return entry.bytes.empty(); });
        listingcache::write(write.file, listingcache::libraryIdentity(write.root), write.entries);
    } catch (const std::exception&) {
        return false;  // the next start reads every record, and tries again
    }
    return true;
}

RecordingStore::ChangeListener::~ChangeListener() {
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stopDescriptor, &one, sizeof one);
        thread.join();
    }
    if (stopDescriptor >= 0) ::close(stopDescriptor);
}

std::unique_ptr<RecordingStore::ChangeListener> RecordingStore::startChangeListener() {
    auto listener = std::make_unique<ChangeListener>();
    listener->stopDescriptor = ::eventfd(0, EFD_CLOEXEC);
    if (listener->stopDescriptor < 0) return nullptr;  // changes are heard at the next listing
    try {
        listener->thread = std::thread([this, stop = listener->stopDescriptor] { listenForChanges(stop); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return listener;
}

void RecordingStore::listenForChanges(int stopDescriptor) {
    pollfd wanted[3] = {{changeWatch_->descriptor(), POLLIN, 0}, {changeNoticed_, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
    for (;;) {
        for (pollfd& one : wanted) one.revents = 0;
        if (::poll(wanted, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (wanted[2].revents != 0 || ((wanted[0].revents | wanted[1].revents) & (POLLERR | POLLNVAL)) != 0) return;
        if (readableWithin(stopDescriptor, gatheringMilliseconds)) return;
        std::uint64_t count = 0;
        (void)!::read(changeNoticed_, &count, sizeof count);  // non-blocking: set or not
        bool elsewhere = false;
        {
            const std::lock_guard lock(mutex_);
            takeNoticesLocked();
            elsewhere = std::exchange(changedElsewhere_, false);
        }
        if (elsewhere) {
            const std::lock_guard handlerLock(outdatedHandlerMutex_);
            if (outdatedHandler_) outdatedHandler_();
        }
    }
}

void RecordingStore::holdFolderWatchesForTesting(bool held) {
    const std::lock_guard lock(mutex_);
    folderWatches_->held = held;
    folderWatches_->changed.notify_all();
}

void RecordingStore::waitForFolderWatches() {
    std::unique_lock lock(mutex_);
    folderWatches_->changed.wait(lock, [this] { return !folderWatches_->running; });
}

}  // namespace kestovy
