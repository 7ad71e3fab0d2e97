// The store's threads beside its calls: the one that runs the listing's watches pass
// (RecordingListingWatches.cpp) and the one that hears the kernel's notices between
// listings.
//
// The watches pass runs at the lowest priority, so a start on few processors does not
// share them with it; not in the idle class, which could leave it off the processors while
// it holds the mutex a window waits for. Once a round is through, the outdated-listing
// handler hears of any record found changed, and the kept listing is written anew unless
// it held exactly what is listed.

#include "Host/Concurrency/BackgroundPriority.hpp"
#include "Host/Process/HeapTrim.hpp"
#include "KestovyRecordingStore/RecordingListing.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingStore/RecordingStoreFolderWatches.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

bool RecordingStore::startFolderWatches() {
    FolderWatches& watches = *folderWatches_;
    // An earlier thread that ended needs nothing more of the mutex: joined at once.
    if (watches.thread.joinable()) watches.thread.join();
    try {
        watches.thread = std::jthread([this](std::stop_token stop) { watchFoldersInBackground(stop); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void RecordingStore::watchFoldersInBackground(const std::stop_token& stop) {
    host::lowerCurrentThreadShare();
    FolderWatches& watches = *folderWatches_;
    host::MutexLock lock(mutex_);
    watches.changed.wait(lock, stop, [this]() KESTOVY_REQUIRES(mutex_) { return !folderWatchesHeld_; });
    bool finished = false;
    do {
        listing_->beginWatchesRound();
        finished = watchUnwatchedFolders(stop);
        if (!finished) break;
        // Once every record listed has been checked: the listings given before are told
        // when one was not what is on disk now, and the kept listing is written anew when
        // it was not exactly what is listed.
        const bool outdated = listing_->takeFoundOutdated();
        RecordingListing::KeptWrite write = listing_->keptWriteAfterRound();
        lock.unlock();
        if (outdated) callOutdatedHandler();
        const bool written = write.entries.empty() || RecordingListing::write(write);
        const bool heldKept = write.kept != nullptr;
        write = {};
        // The kept listing's bytes lie freed: their pages go back to the system.
        if (heldKept) host::returnFreedHeapMemory();
        lock.lock();
        if (!written) listing_->keptWriteFailed();
    } while (listing_->watchesRoundRestarted() && !stop.stop_requested());
    // A store going away leaves the rest awaiting their watch.
    listing_->endWatchesPass(finished || stop.stop_requested());
    watches.changed.notify_all();
}

bool RecordingStore::watchUnwatchedFolders(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        switch (listing_->watchUnwatchedFolders(foldersPerTurn)) {
        case RecordingListing::Turn::done: return true;
        case RecordingListing::Turn::failed: return false;
        case RecordingListing::Turn::more: break;
        }
        mutex_.unlock();
        std::this_thread::yield();  // a call waiting for the mutex takes it now
        mutex_.lock();
    }
    return false;
}

void RecordingStore::callOutdatedHandler() {
    const host::MutexLock handlerLock(outdatedHandlerMutex_);
    if (outdatedHandler_) outdatedHandler_();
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
    const std::optional<RecordingListingNotices>& notices = noticeDescriptors_;
    if (!notices) return nullptr;  // no notices to hear
    auto listener = std::make_unique<ChangeListener>();
    listener->stopDescriptor = ::eventfd(0, EFD_CLOEXEC);
    if (listener->stopDescriptor < 0) return nullptr;  // changes are heard at the next listing
    try {
        listener->thread = std::thread([this, notices = *notices, stop = listener->stopDescriptor] {
            listenForChanges(notices.changes, notices.changedElsewhere, stop);
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return listener;
}

void RecordingStore::listenForChanges(int changes, int changedElsewhere, int stopDescriptor) {
    pollfd wanted[3] = {{changes, POLLIN, 0}, {changedElsewhere, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
    for (;;) {
        for (pollfd& one : wanted) one.revents = 0;
        if (::poll(wanted, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (wanted[2].revents != 0 || ((wanted[0].revents | wanted[1].revents) & (POLLERR | POLLNVAL)) != 0) return;
        if (readableWithin(stopDescriptor, gatheringMilliseconds)) return;
        std::uint64_t count = 0;
        (void)!::read(changedElsewhere, &count, sizeof count);  // non-blocking: set or not
        bool elsewhere = false;
        {
            const host::MutexLock lock(mutex_);
            elsewhere = listing_->takeNoticesOfChangesElsewhere();
        }
        if (elsewhere) callOutdatedHandler();
    }
}

void RecordingStore::holdFolderWatchesForTesting(bool held) {
    const host::MutexLock lock(mutex_);
    folderWatchesHeld_ = held;
    folderWatches_->changed.notify_all();
}

void RecordingStore::waitForFolderWatches() {
    host::MutexLock lock(mutex_);
    folderWatches_->changed.wait(lock, [this]() KESTOVY_REQUIRES(mutex_) { return !listing_->watchesPassRunning(); });
}

}  // namespace kestovy
