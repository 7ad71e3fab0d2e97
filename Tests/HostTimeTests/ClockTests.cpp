/*
 * Checks both clock types through their wall and monotonic readings. The virtual clock is moved by
 * hand: advance shifts both readings, but setNow shifts only the wall reading. The shared system
 * clock is checked against the real date and for monotonic readings that do not decrease.
 */
#include "Host/Time/Clock.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

TEST(VirtualClockTest, AdvanceMovesBothReadingsAndSetNowOnlyTheWallClock) {
    host::VirtualClock clock(host::Date{1000});
    const auto start = clock.monotonicNow();

    clock.advance(1500ms);
    // The start date of 1000 s plus 1500 ms gives 1001.5 s.
    EXPECT_DOUBLE_EQ(clock.now().secondsSince1970, 1001.5);
    EXPECT_EQ(clock.monotonicNow() - start, 1500ms);

    clock.setNow(host::Date{10});  // the wall clock may jump back
    EXPECT_DOUBLE_EQ(clock.now().secondsSince1970, 10);
    EXPECT_EQ(clock.monotonicNow() - start, 1500ms);

    clock.advance(-5s);  // the monotonic reading never goes back
    EXPECT_EQ(clock.monotonicNow() - start, 1500ms);
}

TEST(SystemClockTest, ReadsTheRealClocks) {
    const auto& clock = host::SystemClock::shared();
    const auto before = host::Date::now();
    const auto reading = clock.now();
    EXPECT_GE(reading, before);
    EXPECT_GT(reading.secondsSince1970, 1.7e9);  // after 2023
    const auto m1 = clock.monotonicNow();
    EXPECT_LE(m1, clock.monotonicNow());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
