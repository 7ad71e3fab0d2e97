/*
 * Tests the manual executor, which runs posted work and timers only when the test drives it and
 * keeps a virtual clock moved by advance or by clock().advance. The fixture starts that clock at
 * Date{1000}, records progress in log and measures elapsed virtual time from construction. Posted
 * work runs first-in first-out, and timers run in deadline order with ties in scheduling order.
 * runUntil also waits in real time for work posted from other threads.
 */
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Concurrency/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

class ManualExecutorTest : public ::testing::Test {
protected:
    host::ManualExecutor executor{host::Date{1000}};
    std::vector<std::string> log;

    host::MainExecutor::Work note(std::string text) {
        return [this, text = std::move(text)] { log.push_back(text); };
    }
    std::chrono::nanoseconds elapsed() const { return executor.now() - start; }

private:
    // start is declared after executor, so it is initialised from an executor that already exists.
    host::MainExecutor::TimePoint start = executor.now();
};

TEST_F(ManualExecutorTest, PostedWorkWaitsForTheTestAndRunsFIFO) {
    executor.post(note("a"));
    executor.post([this] {
        log.push_back("b");
        executor.post(note("d"));  // joins the back of the queue
    });
    executor.post(note("c"));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(executor.hasPostedWork());

    // Four runs: d was posted while b ran and still runs in the same drain.
    EXPECT_EQ(executor.runUntilIdle(), 4u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_FALSE(executor.hasPostedWork());
}

TEST_F(ManualExecutorTest, TimersRunInDeadlineOrderAsVirtualTimeAdvances) {
    executor.postAfter(300ms, note("300"));
    executor.postAfter(100ms, note("100a"));
    executor.postAfter(100ms, note("100b"));  // same deadline: scheduling order
    executor.postAfter(200ms, [this] {
        log.push_back("200 at " + std::to_string(elapsed() / 1ms));
        executor.postAfter(50ms, note("250"));
        executor.post(note("posted by 200"));
    });

    // No virtual time has passed, so no timer is due yet.
    EXPECT_EQ(executor.runUntilIdle(), 0u);
    EXPECT_EQ(executor.advance(99ms), 0u);
    EXPECT_EQ(executor.advance(1ms), 2u);
    // From 100 to 350 ms the 200 ms timer runs, its posted work goes before its new 250 ms timer,
    // then 300 fires; the clock ends at 1000 + 0.35 s.
    executor.advance(250ms);
    EXPECT_EQ(log, (std::vector<std::string>{"100a", "100b", "200 at 200", "posted by 200", "250", "300"}));
    EXPECT_EQ(elapsed(), 350ms);
    EXPECT_DOUBLE_EQ(executor.clock().now().secondsSince1970, 1000.35);
}

TEST_F(ManualExecutorTest, ZeroDelayTimerWaitsBehindWorkAlreadyPosted) {
    executor.postAfter(0ms, note("timer"));
    executor.post(note("posted"));
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"posted", "timer"}));
}

TEST_F(ManualExecutorTest, CancelledTimersDoNotRun) {
    auto handle = executor.postAfter(100ms, note("cancelled"));
    executor.postAfter(100ms, note("kept"));
    EXPECT_FALSE(handle.isCancelled());
    handle.cancel();
    // A second cancel is allowed and changes nothing.
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    executor.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
    host::TimerHandle().cancel();  // an empty handle is harmless
}

TEST_F(ManualExecutorTest, RepeatingTimerTicksAtFifteenHertzUntilCancelled) {
    // Integer division gives 66,666,666 ns, so the fifteenth tick lands 10 ns before one second
    // and the sixteenth after it.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / 15);
    std::vector<std::chrono::nanoseconds> ticks;
    auto handle = executor.postRepeating(interval, [&] { ticks.push_back(elapsed()); });

    executor.advance(1s);
    ASSERT_EQ(ticks.size(), 15u);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i], interval * static_cast<long>(i + 1));  // no drift
    }

    handle.cancel();
    executor.advance(1s);
    EXPECT_EQ(ticks.size(), 15u);
}

TEST_F(ManualExecutorTest, RepeatingTimerCanCancelItselfFromItsTick) {
    int ticks = 0;
    host::TimerHandle handle;
    handle = executor.postRepeating(10ms, [&] {
        if (++ticks == 3) {
            handle.cancel();
        }
    });
    // Ticks come at 10, 20 and 30 ms; the third cancels the handle from inside its own run, so
    // none follow.
    executor.advance(1s);
    EXPECT_EQ(ticks, 3);
    EXPECT_THROW(executor.postRepeating(0ms, [] {}), std::invalid_argument);
}

TEST_F(ManualExecutorTest, RepeatingTimerSkipsTicksMissedWhileTimeJumped) {
    int ticks = 0;
    executor.postRepeating(100ms, [&] { ++ticks; });
    executor.clock().advance(350ms);  // time moves without the executor running
    executor.runUntilIdle();
    EXPECT_EQ(ticks, 1);  // one late tick, not three
    executor.advance(49ms);
    EXPECT_EQ(ticks, 1);
    executor.advance(1ms);  // phase kept: next tick at 400 ms
    EXPECT_EQ(ticks, 2);
}

TEST_F(ManualExecutorTest, RunUntilTakesWorkPostedFromOtherThreads) {
    std::atomic<int> arrived = 0;
    int applied = 0;
    host::ThreadPool pool(2);  // joined before the counters go
    for (int i = 0; i < 20; ++i) {
        pool.submit([&] {
            ++arrived;
            executor.post([&] { ++applied; });
        });
    }
    // applied is a plain int because posted work runs on this thread inside runUntil, which keeps
    // taking it until the predicate holds.
    EXPECT_TRUE(executor.runUntil([&] { return applied == 20; }));
    EXPECT_EQ(arrived.load(), 20);
}

TEST_F(ManualExecutorTest, RunUntilGivesUpAfterItsRealTimeout) {
    executor.postAfter(1ms, note("virtual timer"));  // virtual time does not move
    // The 5 ms is real time; virtual time stays put, so the 1 ms timer never becomes due and
    // runUntil returns false with the log empty.
    EXPECT_FALSE(executor.runUntil([] { return false; }, 5ms));
    EXPECT_TRUE(log.empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
