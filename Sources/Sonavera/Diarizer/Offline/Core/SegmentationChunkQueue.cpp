/*
 * Passes chunks from one side to the other under a single mutex. push appends only while the state
 * is open; finish or fail close it once; abandon empties the queue from any state. Each change
 * wakes every waiter after the lock is released.
 */
#include "Sonavera/Diarizer/Offline/Core/SegmentationChunkQueue.hpp"

#include "Host/Concurrency/Cancellation.hpp"

namespace sonavera {

bool SegmentationChunkQueue::push(SegmentationChunk chunk) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::open) return false;
        chunks_.push_back(std::move(chunk));
    }
    changed_.notify_all();
    return true;
}

void SegmentationChunkQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::open) state_ = State::finished;
    }
    changed_.notify_all();
}

void SegmentationChunkQueue::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::open) return;
        state_ = State::failed;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

void SegmentationChunkQueue::abandon() {
    {
        std::lock_guard lock(mutex_);
        state_ = State::abandoned;
        chunks_.clear();
    }
    changed_.notify_all();
}

std::optional<SegmentationChunk> SegmentationChunkQueue::next(std::stop_token stopToken) {
    std::unique_lock lock(mutex_);
    // The stop_token wait returns when a chunk is queued, when the state leaves open, or when a
    // stop is requested; only the last of these can leave the queue open and empty.
    changed_.wait(lock, stopToken, [&] { return !chunks_.empty() || state_ != State::open; });
    if (!chunks_.empty()) {
        SegmentationChunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }
    if (state_ == State::failed) std::rethrow_exception(error_);
    if (state_ == State::open) throw host::CancellationError();
    return std::nullopt;
}

}  // namespace sonavera
