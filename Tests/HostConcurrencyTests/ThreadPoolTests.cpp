/*
 * Tests host::ThreadPool: submit() returns a std::future carrying the job's result or exception,
 * workers run jobs at the same time, and a requested count of zero still yields one thread.
 * shutdown() runs queued jobs in order before returning, later submits give futures with a broken
 * promise, and a second shutdown does nothing. The last test compares host::usableProcessorCount()
 * with the scheduler's CPU affinity mask of the calling thread, both as it is and for a thread
 * pinned to one processor.
 */
#include "Host/Concurrency/ThreadPool.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

namespace {

TEST(ThreadPoolTest, ResultsAndExceptionsReachTheFutures) {
    host::ThreadPool pool(3);
    std::vector<std::future<int>> futures;
    for (int i = 0; i < 100; ++i) {
        futures.push_back(pool.submit([i] { return i * i; }));
    }
    // The explicit return type makes this a std::future<std::string>, although the job only
    // throws.
    auto failing = pool.submit([]() -> std::string { throw std::runtime_error("boom"); });
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(futures[static_cast<std::size_t>(i)].get(), i * i);
    }
    EXPECT_THROW(
        {
            try {
                failing.get();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "boom");
                throw;
            }
        },
        std::runtime_error);
}

TEST(ThreadPoolTest, WorkersRunSideBySide) {
    // Each job waits for the other: only two threads at once can finish them.
    host::ThreadPool pool(2);
    std::latch both(2);
    // With fewer than two workers both jobs would wait on the latch forever, so finishing proves
    // two ran together.
    auto a = pool.submit([&] { both.arrive_and_wait(); });
    auto b = pool.submit([&] { both.arrive_and_wait(); });
    a.get();
    b.get();
    EXPECT_EQ(pool.threadCount(), 2u);
    // A requested count of zero is raised to one thread.
    EXPECT_EQ(host::ThreadPool(0).threadCount(), 1u);
}

TEST(ThreadPoolTest, ShutdownRunsQueuedJobsThenRefusesNewOnes) {
    host::ThreadPool pool(1);
    std::latch release(1);
    std::vector<int> order;
    // blocker holds the only worker, so all five jobs wait in the queue in submission order.
    auto blocker = pool.submit([&] { release.wait(); });
    std::vector<std::future<void>> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(pool.submit([&order, i] { order.push_back(i); }));
    }
    release.count_down();
    pool.shutdown();
    // order is read right after shutdown() returns, so every queued job must have finished by
    // then.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    auto late = pool.submit([] { return 1; });
    try {
        late.get();
        ADD_FAILURE() << "a job submitted after shutdown ran";
    } catch (const std::future_error& error) {
        // The refused job's promise is destroyed without a value, which std::future reports as
        // broken_promise.
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
    pool.shutdown();  // again: no effect
}

}  // namespace

// A thread limited to some processors (taskset, a container's CPU set) counts only those.
TEST(ThreadPoolTest, UsableProcessorsFollowTheAffinity) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(host::usableProcessorCount(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    std::size_t counted = 0;
    // A separate thread is pinned, so the test thread's own affinity stays as it was.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // If pinning fails, counted stays 0 and the check below fails instead of passing by
        // chance.
        if (::sched_setaffinity(0, sizeof one, &one) == 0) counted = host::usableProcessorCount();
    }).join();
    EXPECT_EQ(counted, 1u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
