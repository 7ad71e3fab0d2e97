/*
 * Two blocking queues, each a mutex, a condition_variable_any, a deque and a finished_ flag:
 * AudioBufferQueue carries PCM buffers to one reader, and SlidingWindowUpdateStream carries
 * transcription updates out. finish refuses new items but lets readers drain what is already
 * queued. The waiting reads end on an item, on finish, or on a stop request through the stop_token
 * overload of wait.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowQueues.hpp"

namespace sonavera {

bool AudioBufferQueue::push(AudioPCMBuffer buffer) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return false;
        buffers_.push_back(std::move(buffer));
    }
    // Notifying after the lock is released lets the woken reader take the mutex at once; one
    // notify is enough because there is one reader.
    changed_.notify_one();
    return true;
}

void AudioBufferQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::optional<AudioPCMBuffer> AudioBufferQueue::pop(std::stop_token stopToken) {
    std::unique_lock lock(mutex_);
    // wait returns false only when a stop is requested while the queue is still empty and
    // unfinished; if a buffer is waiting, it is returned even after a stop.
    if (!changed_.wait(lock, stopToken, [this] { return !buffers_.empty() || finished_; })) return std::nullopt;
    // Reached when the queue is finished and drained.
    if (buffers_.empty()) return std::nullopt;
    AudioPCMBuffer buffer = std::move(buffers_.front());
    buffers_.pop_front();
    return buffer;
}

std::optional<SlidingWindowTranscriptionUpdate> SlidingWindowUpdateStream::next(std::stop_token stopToken) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stopToken, [this] { return !updates_.empty() || finished_; })) return std::nullopt;
    if (updates_.empty()) return std::nullopt;
    auto update = std::move(updates_.front());
    updates_.pop_front();
    return update;
}

// Ignores finished_, so it keeps draining queued updates after finish.
std::optional<SlidingWindowTranscriptionUpdate> SlidingWindowUpdateStream::tryNext() {
    std::lock_guard lock(mutex_);
    if (updates_.empty()) return std::nullopt;
    auto update = std::move(updates_.front());
    updates_.pop_front();
    return update;
}

bool SlidingWindowUpdateStream::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

// notify_all, since next() may be waited on from more than one thread.
void SlidingWindowUpdateStream::yield(SlidingWindowTranscriptionUpdate update) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        updates_.push_back(std::move(update));
    }
    changed_.notify_all();
}

void SlidingWindowUpdateStream::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

}  // namespace sonavera
