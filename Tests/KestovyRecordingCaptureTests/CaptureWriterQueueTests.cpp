/*
 * Checks a queue that hands enqueued audio buffers to a writer callback on its own thread and runs
 * submitted work on that same thread in the order it was submitted. enqueueBuffer has to keep its
 * own copy of the samples, because every test passes a temporary vector that is gone before the
 * thread reads it. The tests fix the order of async and sync work against buffers, the rejecting
 * and counting of buffers that do not fit the ring, storage that wraps, and sync rethrowing its
 * work's exception.
 */
#include "KestovyRecordingCapture/CaptureWriterQueue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Wraps the vector as a 48 kHz mono view without copying, so it is valid only until enqueueBuffer
// returns.
host::AudioBufferView mono(const std::vector<float>& samples) {
    return {{48000, 1}, host::AudioSampleLayout::interleaved, static_cast<std::uint32_t>(samples.size()),
            samples.data()};
}

// What the queue's thread saw, in order: "b<first sample>" per buffer, "w<n>" per work.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        const std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
};

TEST(CaptureWriterQueueTest, WorkRunsAfterTheBuffersQueuedBeforeIt) {
    Journal journal;
    std::vector<std::vector<float>> seen;
    {
        // Every buffer repeats one value, so its first sample names it; the samples are copied out
        // inside the callback.
        CaptureWriterQueue queue("test", [&](const host::AudioBufferView& buffer) {
            journal.add("b" + std::to_string(static_cast<int>(buffer.samples[0])));
            seen.emplace_back(buffer.samples, buffer.samples + buffer.sampleCount());
        });
        // The first work blocks the thread until the buffers are in, so order is by submission.
        std::promise<void> release;
        auto released = release.get_future().share();
        queue.async([&, released] {
            released.wait();
            journal.add("w0");
        });
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.enqueueBuffer(mono(std::vector<float>(100, float(i)))));
        queue.async([&] { journal.add("w1"); });
        ASSERT_TRUE(queue.enqueueBuffer(mono(std::vector<float>(100, 4.0f))));
        // Released only after all submissions, so the thread drains them strictly in submission
        // order.
        release.set_value();
        queue.sync([&] { journal.add("w2"); });
    }
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"w0", "b1", "b2", "b3", "w1", "b4", "w2"}));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3], std::vector<float>(100, 4.0f));
}

TEST(CaptureWriterQueueTest, FullRingDropsAndWrapsWithoutCorruptingBuffers) {
    std::vector<float> sums;
    std::promise<void> release;
    auto released = release.get_future().share();
    CaptureWriterQueue queue(
        "test",
        [&](const host::AudioBufferView& buffer) {
            float sum = 0;
            for (std::size_t i = 0; i < buffer.sampleCount(); ++i) sum += buffer.samples[i];
            sums.push_back(sum);
        },
        1000, 4);
    // Holds the thread, so the four accepted buffers stay in the ring while the next ones are
    // offered.
    queue.async([released] { released.wait(); });
    // Four slots: the fifth buffer is dropped; 1200 samples never fit.
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(queue.enqueueBuffer(mono(std::vector<float>(200, float(i)))));
    EXPECT_FALSE(queue.enqueueBuffer(mono(std::vector<float>(200, 5.0f))));
    EXPECT_FALSE(queue.enqueueBuffer(mono(std::vector<float>(1200, 6.0f))));
    EXPECT_EQ(queue.droppedBuffers(), 2u);
    release.set_value();
    queue.sync([] {});
    // Storage wraps round many times; each buffer still reads back whole.
    for (int round = 0; round < 50; ++round) {
        // Each round queues 750 samples and waits for them, so the write position passes the end
        // of storage many times.
        ASSERT_TRUE(queue.enqueueBuffer(mono(std::vector<float>(300, 1.0f))));
        ASSERT_TRUE(queue.enqueueBuffer(mono(std::vector<float>(450, 2.0f))));
        queue.sync([] {});
    }
    // 4 from the first fill plus 2 for each of the 50 rounds; sums of 300 × 1 and 450 × 2 show
    // each buffer arrived whole.
    ASSERT_EQ(sums.size(), 104u);
    for (std::size_t i = 4; i < sums.size(); i += 2) {
        EXPECT_EQ(sums[i], 300.0f);
        EXPECT_EQ(sums[i + 1], 900.0f);
    }
}

TEST(CaptureWriterQueueTest, SyncPassesTheWorksExceptionOn) {
    CaptureWriterQueue queue("test", [](const host::AudioBufferView&) {});
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    int ran = 0;
    queue.sync([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
