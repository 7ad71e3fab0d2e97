// The watches of a large library's first listing, added after it on a thread of the
// store's: a few folders at a time under the store's mutex, released between them so
// that no call waits long. The thread runs at the lowest nice value, so a start on few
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

#include "Host/Concurrency/BackgroundPriority.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/FileSystem/FolderChangeWatch.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingStore/RecordingStoreFolderWatches.hpp"
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace kestovy {

namespace {

// About 10 µs each (the watch and a stat): the mutex is held well under a millisecond.
constexpr std::size_t foldersPerTurn = 32;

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
    std::string after;  // the last name handled
    bool begun = false;
    bool finished = false;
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
            break;  // the library folder cannot be opened: its next rescan watches what it finds
        }
        if (next == listedFolders_.end()) {
            finished = true;
            break;
        }
        lock.unlock();
        std::this_thread::yield();  // a call waiting for the mutex takes it now
        lock.lock();
    }
    if (!finished && !stop.stop_requested()) stopAwaitingWatchesLocked();
    watches.running = false;
    watches.changed.notify_all();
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
    const std::string name = key.string();
    if (folder.settled) {
        const std::optional<host::FileIdentity> identity =
            reader.identity(std::filesystem::path(name) / recordfile::metadataFileName);
        if (identity && folder.identity() == identity) {
            if (folder.remembered) foldersExaminedAlways_.erase(name);
            return;
        }
    }
    forgetRecordLocked(folder);
    foldersToExamine_.insert(name);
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
