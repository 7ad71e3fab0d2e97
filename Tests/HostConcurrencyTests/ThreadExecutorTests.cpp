/*
 * Checks host::ThreadExecutor, which runs posted closures one at a time on a thread of its own.
 * post() keeps submission order, postAfter() and postRepeating() run closures by deadline and
 * return a TimerHandle whose cancel() keeps them from running again, and shutdown() runs work
 * already queued while dropping pending timers and later posts. Each test waits on a promise set
 * from inside the executor, so the shared vectors and counters are read only after the last
 * closure that touched them.
 */
#include "Host/Concurrency/ThreadExecutor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

TEST(ThreadExecutorTest, RunsPostedWorkFIFOOnItsOwnThread) {
    host::ThreadExecutor executor("test-serial");
    std::vector<int> order;
    std::atomic<bool> allOnExecutor = true;
    std::promise<void> done;
    // The test's own thread is not the executor's thread.
    EXPECT_FALSE(executor.isCurrentThread());
    for (int i = 0; i < 1000; ++i) {
        executor.post([&, i] {
            order.push_back(i);
            if (!executor.isCurrentThread()) {
                allOnExecutor = false;
            }
        });
    }
    executor.post([&] { done.set_value(); });
    // Because posts run in FIFO order, once this promise is set all 1000 earlier closures have
    // finished, and the promise makes their writes to order visible here.
    done.get_future().get();
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_TRUE(allOnExecutor);
}

TEST(ThreadExecutorTest, TimersRunInDeadlineOrderAndCancelledOnesNever) {
    host::ThreadExecutor executor;
    std::vector<int> order;
    std::promise<void> done;
    // Deadlines far apart: the order must not depend on how quickly the three are posted
    // on a busy machine.
    executor.postAfter(300ms, [&] {
        order.push_back(3);
        done.set_value();
    });
    auto cancelled = executor.postAfter(150ms, [&] { order.push_back(2); });
    executor.postAfter(1ms, [&] { order.push_back(1); });
    // Cancelled long before its 150 ms deadline, so it is dropped instead of running.
    cancelled.cancel();
    done.get_future().get();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(ThreadExecutorTest, RepeatingTimerStopsWhenCancelled) {
    host::ThreadExecutor executor;
    int ticks = 0;
    std::promise<void> fifth;
    host::TimerHandle handle;
    std::latch handleSet(1);
    executor.post([&] { handleSet.wait(); });  // the handle is stored before any tick
    handle = executor.postRepeating(1ms, [&] {
        if (++ticks == 5) {
            // Cancelling from inside its own tick stops later ticks; the rest of this tick still
            // runs and sets the promise.
            handle.cancel();
            fifth.set_value();
        }
    });
    handleSet.count_down();
    fifth.get_future().get();
    std::promise<void> flushed;
    executor.postAfter(5ms, [&] { flushed.set_value(); });  // later than any further tick would be
    flushed.get_future().get();
    // ticks is only written on the executor thread, and the flushed promise orders its last write
    // before this read.
    EXPECT_EQ(ticks, 5);
}

TEST(ThreadExecutorTest, ShutdownRunsPostedWorkAndDropsTimersAndLatePosts) {
    auto executor = std::make_unique<host::ThreadExecutor>();
    std::latch release(1);
    std::vector<int> ran;
    executor->post([&] { release.wait(); });
    executor->post([&] { ran.push_back(1); });
    executor->postAfter(1h, [&] { ran.push_back(2); });
    // shutdown() starts on another thread while the first closure still blocks, so the one-hour
    // timer and the second post are both pending when it begins.
    std::thread stopper([&] { executor->shutdown(); });
    release.count_down();
    stopper.join();
    // Posted after shutdown returned, so it must never run.
    executor->post([&] { ran.push_back(3); });
    executor.reset();
    // Only the plain post queued before shutdown ran; neither the timer nor the late post did.
    EXPECT_EQ(ran, (std::vector<int>{1}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
