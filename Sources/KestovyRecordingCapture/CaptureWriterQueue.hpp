#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestovy {

// A capture session's serial writer queue: one thread that takes, in order, the
// buffers an audio thread hands over and the work other threads submit. The audio
// thread's side (enqueueBuffer) copies into preallocated storage and never blocks,
// locks or allocates; work submitted after a buffer runs after that buffer.
class CaptureWriterQueue {
public:
    using BufferHandler = std::function<void(const host::AudioBufferView&)>;
    using Work = std::function<void()>;

    // `sampleCapacity` floats and `bufferCapacity` buffers may wait at once; a buffer
    // that does not fit is dropped and counted. `name` labels the thread.
    CaptureWriterQueue(std::string name, BufferHandler handler, std::size_t sampleCapacity = std::size_t{1} << 20,
                       std::size_t bufferCapacity = 1024);
    // Runs what is queued, then joins the thread. Never call it from the queue.
    ~CaptureWriterQueue();
    CaptureWriterQueue(const CaptureWriterQueue&) = delete;
    CaptureWriterQueue& operator=(const CaptureWriterQueue&) = delete;

    // Audio thread only (one producer). False when the buffer was dropped.
    bool enqueueBuffer(const host::AudioBufferView& buffer) noexcept;
    // Any thread.
    void async(Work work);
    // Any thread but the queue's own: runs `work` after everything queued and waits;
    // an exception from it reaches the caller.
    void sync(const Work& work);

    std::uint64_t droppedBuffers() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // The frames of the dropped buffers, in their own formats.
    std::uint64_t droppedFrames() const noexcept { return droppedFrames_.load(std::memory_order_relaxed); }
    // The time the dropped buffers covered, each at its own rate.
    std::uint64_t droppedNanoseconds() const noexcept { return droppedNanoseconds_.load(std::memory_order_acquire); }
    // Inside the handler (the queue's thread): droppedNanoseconds() as it stood when the
    // buffer being handled was queued. What rose since the previous buffer was lost just
    // before this one.
    std::uint64_t droppedNanosecondsBeforeCurrentBuffer() const noexcept { return currentDroppedBefore_; }

private:
    struct Slot {
        std::uint64_t start = 0;  // sample index in the ring, counted from the beginning
        host::AudioBufferView view;
        std::uint64_t droppedNanosecondsBefore = 0;
    };
    struct Item {
        std::uint64_t afterBuffer;  // buffers pushed before it was submitted
        Work work;
    };

    bool submit(Work work);
    void countDrop(const host::AudioBufferView& buffer) noexcept;
    void run();
    void drainBuffers(std::uint64_t upTo);
    void wake() noexcept;

    BufferHandler handler_;
    std::vector<float> samples_;
    std::vector<Slot> slots_;
    std::atomic<std::uint64_t> pushed_{0};    // slots written (producer)
    std::atomic<std::uint64_t> popped_{0};    // slots released (consumer)
    std::atomic<std::uint64_t> released_{0};  // sample index up to which storage is free again
    std::uint64_t writeIndex_ = 0;            // producer's next sample index
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> droppedFrames_{0};
    std::atomic<std::uint64_t> droppedNanoseconds_{0};  // written by the producer only
    std::uint64_t currentDroppedBefore_ = 0;             // queue thread
    std::atomic<std::uint64_t> wakeups_{0};
    std::atomic<bool> sleeping_{false};

    std::mutex mutex_;
    std::deque<Item> items_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestovy
