#include "Host/Concurrency/BackgroundPriority.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {
namespace KESTOVY_UNITY_ID {

TEST(BackgroundPriority, RunsOnAnotherThreadAtTheLowestNormalPriorityAndLeavesTheCallerAsItWas) {
    // The work takes locks others wait for: never in the idle class, which a busy
    // machine keeps off the processors while it holds them.
    const int callerPolicy = ::sched_getscheduler(0);
    errno = 0;
    const int callerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn;
    const auto [policy, nice] = host::runAtBackgroundPriority([&] {
        ranOn = std::this_thread::get_id();
        return std::pair(::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    });
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(nice, 19);
    EXPECT_EQ(::sched_getscheduler(0), callerPolicy);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), callerNice);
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
