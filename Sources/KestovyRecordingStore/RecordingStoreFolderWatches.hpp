#pragma once

// The thread that adds the watches a large first listing left out (private to this
// module).

#include "KestovyRecordingStore/RecordingStore.hpp"

#include <condition_variable>
#include <thread>

namespace kestovy {

// Guarded by the store's mutex, but for the thread object itself, which only the
// store's calls (under that mutex) and its destructor touch.
struct RecordingStore::FolderWatches {
    std::condition_variable_any changed;  // `running` or `held` changed
    bool running = false;
    bool restart = false;  // a rescan left more folders unwatched while it ran
    bool held = false;
    bool outdated = false;  // a record listed was found changed since its read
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

}  // namespace kestovy
