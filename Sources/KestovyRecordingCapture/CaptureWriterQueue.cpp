/*
 * Runs one worker thread that takes audio buffers from a single-producer ring and work items from
 * a mutex-guarded deque, in the order they were handed over. `enqueueBuffer` copies the samples
 * into one contiguous region of `samples_`, fills a `Slot` and publishes it by bumping `pushed_`.
 * The thread passes each slot to the handler, then advances `released_` and `popped_`, which frees
 * that storage and slot for the producer. Each work item records `pushed_` when it is submitted,
 * and the thread drains buffers up to that count before running it. `wake` and `run` pair a
 * counter with a sleeping flag, so the thread blocks only when nothing new has arrived.
 */
#include "KestovyRecordingCapture/CaptureWriterQueue.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>

namespace kestovy {

CaptureWriterQueue::CaptureWriterQueue(std::string name, BufferHandler handler, std::size_t sampleCapacity,
                                       std::size_t bufferCapacity)
    : handler_(std::move(handler)), samples_(std::max<std::size_t>(sampleCapacity, 1)),
      slots_(std::max<std::size_t>(bufferCapacity, 1)) {
    // The thread starts in the body, after every member initializer has run, because `run` reads
    // those members at once.
    thread_ = std::thread([this] { run(); });
    // Thread names are limited to 15 characters plus the terminator, and `pthread_setname_np`
    // fails on a longer name, so the name is cut to 15.
    name.resize(std::min<std::size_t>(name.size(), 15));
    if (!name.empty()) pthread_setname_np(thread_.native_handle(), name.c_str());
}

CaptureWriterQueue::~CaptureWriterQueue() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock so that a `submit` racing with destruction either queues before this
        // point or is refused. `run` returns only after it finds the deque empty and has drained
        // the buffers, so everything already queued still runs.
        stopping_ = true;
    }
    wake();
    thread_.join();
}

bool CaptureWriterQueue::enqueueBuffer(const host::AudioBufferView& buffer) noexcept {
    const std::size_t count = buffer.sampleCount();
    const std::uint64_t pushed = pushed_.load(std::memory_order_relaxed);
    // The first test rejects a buffer larger than the whole ring, which could never fit. The
    // second detects a full slot ring: with 1024 slots, pushed 1030 and popped 6 gives 1024
    // waiting, so the buffer is dropped.
    if (count > samples_.size() || pushed - popped_.load(std::memory_order_acquire) >= slots_.size()) {
        countDrop(buffer);
        return false;
    }
    // Each buffer is stored contiguously; a tail too short for it is skipped.
    std::uint64_t start = writeIndex_;
    const std::size_t offset = static_cast<std::size_t>(start % samples_.size());
    // Example: ring size 100, `writeIndex_` 190, count 20. The offset is 90 and 90 + 20 > 100, so
    // `start` moves to 200 and the last 10 floats of this lap stay unused.
    if (offset + count > samples_.size()) start += samples_.size() - offset;
    // Space is free only up to `released_`, the end of the last buffer the handler finished. With
    // `released_` 120, start 200 and count 20, 200 + 20 − 120 = 100 ≤ 100, so the buffer fits. One
    // more float would overwrite unread data.
    if (start + count - released_.load(std::memory_order_acquire) > samples_.size()) {
        countDrop(buffer);
        return false;
    }
    float* destination = samples_.data() + static_cast<std::size_t>(start % samples_.size());
    if (count > 0) std::memcpy(destination, buffer.samples, count * sizeof(float));
    Slot& slot = slots_[static_cast<std::size_t>(pushed % slots_.size())];
    slot.start = start;
    slot.view = buffer;
    // The view points at the ring copy, so the handler reads samples that stay put after the audio
    // thread reuses its own buffer.
    slot.view.samples = destination;
    slot.droppedNanosecondsBefore = droppedNanoseconds_.load(std::memory_order_relaxed);
    writeIndex_ = start + count;
    // The release store publishes the slot and the copied samples. The consumer reads `pushed_`
    // with acquire before it touches them.
    pushed_.store(pushed + 1, std::memory_order_release);
    wake();
    return true;
}

void CaptureWriterQueue::countDrop(const host::AudioBufferView& buffer) noexcept {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    droppedFrames_.fetch_add(buffer.frameCount, std::memory_order_relaxed);
    if (buffer.format.sampleRate > 0) {
        const auto nanoseconds =
            static_cast<std::uint64_t>(static_cast<double>(buffer.frameCount) * 1e9 / buffer.format.sampleRate);
        // A plain load and store instead of `fetch_add`, because only the producer writes this
        // counter. Example: 480 frames at 48000 Hz add 10,000,000 ns. A zero or negative rate
        // counts the drop but adds no time.
        droppedNanoseconds_.store(droppedNanoseconds_.load(std::memory_order_relaxed) + nanoseconds,
                                  std::memory_order_release);
    }
}

void CaptureWriterQueue::async(Work work) { submit(std::move(work)); }

bool CaptureWriterQueue::submit(Work work) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // `afterBuffer` is the number of buffers pushed so far, so `run` drains exactly those
        // buffers before this work runs.
        items_.push_back({pushed_.load(std::memory_order_acquire), std::move(work)});
    }
    wake();
    return true;
}

void CaptureWriterQueue::sync(const Work& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference is sound only because this call waits on `finished` before returning.
    const bool queued = submit([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    // Refused work never runs and the promise would never be set, so throwing here keeps `get`
    // from waiting forever.
    if (!queued) throw std::logic_error("The capture writer queue was shut down");
    finished.get();
}

void CaptureWriterQueue::wake() noexcept {
    wakeups_.fetch_add(1);
    // The system call only when the thread sleeps; both sides use sequential consistency,
    // so either it sees this wake-up or this sees it asleep.
    if (sleeping_.load()) wakeups_.notify_one();
}

void CaptureWriterQueue::drainBuffers(std::uint64_t upTo) {
    std::uint64_t popped = popped_.load(std::memory_order_relaxed);
    while (popped < upTo) {
        const Slot& slot = slots_[static_cast<std::size_t>(popped % slots_.size())];
        // Set before the handler runs, so `droppedNanosecondsBeforeCurrentBuffer` answers for this
        // buffer during the call.
        currentDroppedBefore_ = slot.droppedNanosecondsBefore;
        try {
            handler_(slot.view);
        } catch (...) {
            // The handler keeps its own failures; one bad buffer never stops the queue.
        }
        // Storage is released only after the handler returns, so the producer cannot overwrite
        // samples the handler is still reading. Any tail skipped before `slot.start` is freed as
        // well, because `released_` jumps past it.
        released_.store(slot.start + slot.view.sampleCount(), std::memory_order_release);
        ++popped;
        popped_.store(popped, std::memory_order_release);
    }
}

void CaptureWriterQueue::run() {
    while (true) {
        // Read before the drain, so a wake that arrives during the drain changes the counter and
        // the `wait` below returns at once.
        const std::uint64_t seen = wakeups_.load();
        while (true) {
            Item item;
            bool haveItem = false;
            bool stopping = false;
            {
                const std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    item = std::move(items_.front());
                    items_.pop_front();
                    haveItem = true;
                }
                stopping = stopping_;
            }
            if (haveItem) {
                drainBuffers(item.afterBuffer);
                try {
                    item.work();
                } catch (...) {
                    // Work keeps its own failures; the queue serves the next item.
                }
                continue;
            }
            // With no item left, every published buffer is handled. Returning only after this
            // drain means stop never loses buffers queued before it.
            drainBuffers(pushed_.load(std::memory_order_acquire));
            if (stopping) return;
            break;
        }
        sleeping_.store(true);
        // The counter is checked again after `sleeping_` is set, so a wake that bumped it in
        // between is not slept through.
        if (wakeups_.load() == seen) wakeups_.wait(seen);
        sleeping_.store(false);
    }
}

}  // namespace kestovy
