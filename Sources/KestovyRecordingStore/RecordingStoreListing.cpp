// The store's calls that list the library; the listing itself: RecordingListing.hpp.

#include "KestovyRecordingStore/RecordingListing.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <memory>
#include <vector>

namespace kestovy {

// Each Recording is copied by value while the mutex is held, so the result shares no object with
// the listing as it changes later.
RecordingListResult RecordingStore::list() {
    const host::MutexLock lock(mutex_);
    const RecordingListing::Sessions& sessions = listing_->refreshed();
    RecordingListResult result;
    result.sessions.reserve(sessions.size());
    for (const std::shared_ptr<Recording>& recording : sessions) result.sessions.push_back(*recording);
    // Taken under the same lock as the sessions, so the diagnostics describe exactly the listing
    // just copied.
    result.diagnostics = listing_->diagnostics();
    return result;
}

RecordingListSnapshot RecordingStore::listSnapshot() {
    const host::MutexLock lock(mutex_);
    return listing_->snapshot();
}

std::shared_ptr<const RecordingListSnapshot> RecordingStore::sharedListSnapshot() {
    const host::MutexLock lock(mutex_);
    return listing_->sharedSnapshot();
}

std::size_t RecordingStore::sessionCount() {
    const host::MutexLock lock(mutex_);
    // Counts through refreshed(), as list() does, so the count matches what a list() at this
    // moment would return.
    return listing_->refreshed().size();
}


}  // namespace kestovy
