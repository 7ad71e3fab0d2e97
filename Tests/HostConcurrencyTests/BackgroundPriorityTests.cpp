#include "Host/Concurrency/BackgroundPriority.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sched.h>
#include <stdexcept>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

TEST(BackgroundPriority, RunsOnAnotherThreadAtIdlePriorityAndLeavesTheCallerAsItWas) {
    const int callerPolicy = ::sched_getscheduler(0);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn;
    const int policy = host::runAtBackgroundPriority([&] {
        ranOn = std::this_thread::get_id();
        return ::sched_getscheduler(0);
    });
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(policy, SCHED_IDLE);
    EXPECT_EQ(::sched_getscheduler(0), callerPolicy);
}

TEST(BackgroundPriority, HandsBackResultsAndExceptions) {
    // A move-only result, a void call, and a failure reach the caller as they left.
    EXPECT_EQ(*host::runAtBackgroundPriority([] { return std::make_unique<int>(7); }), 7);
    int calls = 0;
    host::runAtBackgroundPriority([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(host::runAtBackgroundPriority([]() -> int { throw std::runtime_error("no folder"); }),
                 std::runtime_error);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
