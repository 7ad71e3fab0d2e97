/*
 * Exercises host::Task on a host::ThreadPool: the started function receives a std::stop_token,
 * get() returns its value or rethrows what it threw, and cancel() requests a stop on that token.
 * Destroying or overwriting a running task stops it and waits for it to return. The last test
 * checks the cancellation helpers: sleepFor returns true after a full sleep and false when a stop
 * request ends it, and throwIfStopRequested throws CancellationError only for a stopped token.
 */
#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Concurrency/Task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

TEST(TaskTest, ReturnsTheResultOrRethrows) {
    host::ThreadPool pool(2);
    auto sum = host::Task<int>::start(pool, [](std::stop_token) { return 42; });
    EXPECT_EQ(sum.get(), 42);
    // Task<> has no value, so get() here only rethrows the logic_error thrown on the worker.
    auto failing = host::Task<>::start(pool, [](std::stop_token) { throw std::logic_error("bad"); });
    EXPECT_THROW(failing.get(), std::logic_error);
}

TEST(TaskTest, CancelReachesTheFunctionThroughItsToken) {
    host::ThreadPool pool(1);
    std::latch started(1);
    auto task = host::Task<int>::start(pool, [&](std::stop_token token) {
        started.count_down();
        host::sleepFor(1h, token);
        host::throwIfStopRequested(token);
        return 1;
    });
    // Waiting on the latch makes cancel() land while the function is inside sleepFor, not before
    // it has started.
    started.wait();
    EXPECT_FALSE(task.isCancelled());
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    // The stop cuts the one-hour sleep short, then throwIfStopRequested raises the
    // CancellationError that get() rethrows.
    EXPECT_THROW(task.get(), host::CancellationError);
}

TEST(TaskTest, DestroyingARunningTaskStopsAndJoinsIt) {
    host::ThreadPool pool(1);
    std::atomic<bool> returned = false;
    {
        std::latch started(1);
        auto task = host::Task<>::start(pool, [&](std::stop_token token) {
            started.count_down();
            host::sleepFor(1h, token);
            returned = true;
        });
        // Leaving the block destroys the task while it is still asleep.
        started.wait();
    }
    EXPECT_TRUE(returned);  // the task was joined, not left behind

    auto first = host::Task<>::start(pool, [](std::stop_token token) { host::sleepFor(1h, token); });
    first = host::Task<>::start(pool, [](std::stop_token) {});  // stops and joins the first
    first.wait();
    EXPECT_TRUE(first.isFinished());
    EXPECT_FALSE(host::Task<>().valid());
}

TEST(CancellationTest, SleepEndsEarlyOnlyOnAStopRequest) {
    std::stop_source source;
    EXPECT_TRUE(host::sleepFor(0ns, source.get_token()));
    std::jthread sleeper([&] { EXPECT_FALSE(host::sleepFor(1h, source.get_token())); });
    source.request_stop();
    sleeper.join();
    EXPECT_FALSE(host::sleepFor(1h, source.get_token()));  // already stopped: at once
    EXPECT_THROW(host::throwIfStopRequested(source.get_token()), host::CancellationError);
    // A default-constructed token has no stop state and can never be stopped, so nothing is
    // thrown.
    EXPECT_NO_THROW(host::throwIfStopRequested(std::stop_token()));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
