// The watches a large library's first listing left out (rule 1's "afterwards"), added by
// a thread of the store's a few folders at a time, each in one call under the store's
// mutex, which the thread lets go between turns so that no call waits long.
//
// Until the pass reaches a folder, the listings keep the record that listing read
// (awaiting watch), as a change made during a listing is seen by the next. Once watched,
// a change is noticed; one made between the read and the watch shows as an identity other
// than the one kept, which was taken before the read (rule 3), and the folder is read
// again. So the watch is added, then the identity compared, in one call (rule 2): a
// listing in between cannot take the watch's notices before its handle is known (it
// would drop them). A record written within a second before its read could be written
// again within the same tick of the file times and keep its identity: it is read again,
// under its watch, by the next listing. Names are looked up afresh at each turn, so a
// rescan, a folder gone or the library folder's watch lost in between leave nothing stale.
//
// Records a start took from the kept listing are checked the same way: their identity is
// the one taken before that run read them.

#include "KestovyRecordingStore/RecordingListing.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/FileSystem/FolderChangeWatch.hpp"
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kestovy {

void RecordingListing::startWatchesPass() {
    if (passRunning_) {
        passRestart_ = true;
        return;
    }
    if (passStarter_ && passStarter_()) {
        passRunning_ = true;
    } else {
        // No thread to be had: the listings that look at the folders watch them.
        stopAwaitingWatches();
    }
}

void RecordingListing::stopAwaitingWatches() {
    for (auto& [name, folder] : listedFolders_) {
        if (!folder.awaitingWatch) continue;
        folder.awaitingWatch = false;
        foldersExaminedAlways_.insert(name.string());
    }
}

void RecordingListing::beginWatchesRound() {
    passRestart_ = false;
    passBegun_ = false;
}

RecordingListing::Turn RecordingListing::watchUnwatchedFolders(std::size_t count) {
    if (!rootWatch_) return Turn::failed;
    if (std::exchange(passRestart_, false)) passBegun_ = false;
    // Every folder not watched: those awaiting their watch, and those the listings look at
    // always for want of one.
    auto next = passBegun_ ? listedFolders_.upper_bound(std::string_view(passAfter_)) : listedFolders_.begin();
    try {
        const host::FolderReader reader(root_);
        for (std::size_t watched = 0; watched < count && next != listedFolders_.end(); ++next) {
            if (next->second.watched()) continue;
            passAfter_ = next->first.string();
            watchListedFolder(reader, next->first, next->second);  // leaves the entry in place
            ++watched;
        }
        passBegun_ = true;
    } catch (const std::exception&) {
        return Turn::failed;  // the library folder cannot be opened: its next rescan watches what it finds
    }
    return next == listedFolders_.end() ? Turn::done : Turn::more;
}

void RecordingListing::watchListedFolder(const host::FolderReader& reader, const FolderName& key,
                                         ListedFolder& folder) {
    const bool awaited = folder.awaitingWatch;
    folder.awaitingWatch = false;
    const std::optional<int> watch = changeWatch_->watch(root_, key.view());
    if (!watch) {
        // No watch to be had: examined at every listing.
        if (awaited) foldersExaminedAlways_.insert(key.string());
        return;
    }
    adoptWatch(key, folder, watch);
    // Without a record kept (a diagnostic, or a record beyond the memory bound) the next
    // listing reads the folder again anyway, now under its watch, and takes it out of
    // the folders examined always.
    if (!folder.recording) return;
    if (recheckRecord(reader, key, folder) && folder.remembered) foldersExaminedAlways_.erase(key.string());
}

bool RecordingListing::recheckRecord(const host::FolderReader& reader, const FolderName& key, ListedFolder& folder) {
    return recheckRecord(key, folder, reader.identity(std::filesystem::path(key.string()) / recordfile::metadataFileName));
}

bool RecordingListing::recheckRecord(const FolderName& key, ListedFolder& folder,
                                     const std::optional<host::FileIdentity>& identity) {
    const bool unchanged = identity && folder.identity() == identity;
    if (unchanged && folder.settled) return true;
    forgetRecord(folder);
    foldersToExamine_.insert(key.string());
    // Listed already, and not as it is now (a record read within its last write's
    // second is read again all the same, but said to nobody: it is almost always the same).
    if (!unchanged) {
        passFoundOutdated_ = true;
        keptListingCurrent_ = false;
    }
    return false;
}

bool RecordingListing::takeFoundOutdated() { return std::exchange(passFoundOutdated_, false); }

void RecordingListing::endWatchesPass(bool finished) {
    if (!finished) stopAwaitingWatches();
    passRunning_ = false;
}

}  // namespace kestovy
