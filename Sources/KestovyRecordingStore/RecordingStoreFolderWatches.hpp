#pragma once

// The store's two threads beside its calls (private to this module).

#include "KestovyRecordingStore/RecordingStore.hpp"

#include <condition_variable>
#include <thread>

namespace kestovy {

// The thread that runs the listing's watches pass. Only the store's calls (under its
// mutex) and its destructor touch the thread object.
struct RecordingStore::FolderWatches {
    std::condition_variable_any changed;  // the pass ended, or holdFolderWatchesForTesting changed
    std::jthread thread;  // last: stopped and joined before the rest goes

    // Stops the thread and waits for it; it may be waiting for the store's mutex, so
    // never call this while holding it.
    void stop() noexcept {
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
    }
};

// The thread that hears the kernel's notices between listings, so that a change made by
// another program reaches the outdated-listing handler before anyone lists again. It
// only takes the notices (the handler's listing reads what they name) and never holds
// the store's mutex across a wait. Stopped and joined by its destructor.
struct RecordingStore::ChangeListener {
    int stopDescriptor = -1;  // an eventfd: readable once the thread is to end
    std::thread thread;

    ChangeListener() = default;
    ChangeListener(const ChangeListener&) = delete;
    ChangeListener& operator=(const ChangeListener&) = delete;
    ~ChangeListener();
};

}  // namespace kestovy
