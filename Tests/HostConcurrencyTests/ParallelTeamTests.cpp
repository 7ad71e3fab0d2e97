/*
 * Tests ParallelTeam, which runs a callable once per part index and returns when every part has
 * ended, and its static split, which divides rows among parts. The tests check that every part
 * runs exactly once per run over thousands of runs. They also check that the lowest part's
 * exception reaches the caller after all parts, that concurrent callers' runs never overlap, and
 * that split tiles the rows in whole granules.
 */
#include "Host/Concurrency/ParallelTeam.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ParallelTeam;

TEST(ParallelTeamTest, EachPartRunsOncePerRunOnATeamThread) {
    for (const std::size_t parts : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
        ParallelTeam team(parts);
        const std::size_t n = team.parts();
        // A request for zero parts still yields one part.
        EXPECT_EQ(n, std::max<std::size_t>(parts, 1));
        std::vector<std::atomic<int>> calls(n);
        std::mutex threadsMutex;
        std::set<std::thread::id> threads;
        // Many short runs back to back: a lost wake-up would hang, a stale one run a part
        // twice or in the wrong run. Now and then a pause long enough for the workers to
        // fall asleep, so that waking them is tried as well as catching them spinning.
        for (int run = 0; run < 3000; ++run) {
            if (run % 500 == 499) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
                while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
            }
            team.run([&](std::size_t k) {
                // fetch_add returns the previous count, which must equal the run number, so a part
                // that is missed or run twice shows up in that run.
                EXPECT_EQ(calls[k].fetch_add(1), run) << "part " << k;
                const std::lock_guard lock(threadsMutex);
                threads.insert(std::this_thread::get_id());
            });
        }
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(calls[k].load(), 3000) << "part " << k;
        EXPECT_LE(threads.size(), n);
        // With one part the work runs on the calling thread itself.
        if (n == 1) {
            EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
        }
    }
}

TEST(ParallelTeamTest, TheLowestFailingPartsErrorArrivesAfterEveryPartEnded) {
    ParallelTeam team(4);
    std::atomic<int> ended{0};
    try {
        team.run([&](std::size_t k) {
            ++ended;
            if (k >= 2) throw std::runtime_error("part " + std::to_string(k));
        });
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // Parts 2 and 3 both throw; only part 2's error, the lowest index, reaches the caller.
        EXPECT_STREQ(error.what(), "part 2");
    }
    EXPECT_EQ(ended.load(), 4);
    // The team carries no error into the next run.
    int calls = 0;
    std::atomic<int> total{0};
    team.run([&](std::size_t k) {
        if (k == 0) ++calls;
        ++total;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(total.load(), 4);
}

TEST(ParallelTeamTest, RunsFromSeveralThreadsTakeTurns) {
    ParallelTeam team(3);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> total{0};
    const auto caller = [&] {
        for (int run = 0; run < 500; ++run) {
            team.run([&](std::size_t k) {
                // Only part 0 counts entries, so a nonzero count on entry means two runs' part 0
                // were live at once.
                if (k == 0 && inside.fetch_add(1) != 0) ++overlaps;
                ++total;
                if (k == 0) --inside;
            });
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(total.load(), 2 * 500 * 3);
}

TEST(ParallelTeamTest, SplitCoversTheRowsInWholeGranules) {
    struct Case {
        std::size_t count, parts, granule;
        std::vector<std::size_t> edges;  // parts + 1 edges
    };
    const Case cases[] = {
        {10, 3, 1, {0, 3, 6, 10}},
        {10, 3, 4, {0, 4, 8, 10}},
        {2024, 4, 4, {0, 504, 1012, 1516, 2024}},
        {2, 4, 1, {0, 0, 1, 1, 2}},
        {0, 3, 1, {0, 0, 0, 0}},
        {5, 1, 4, {0, 5}},
    };
    // The cases fit ceil(count ÷ granule) granules with edge k at floor(k × granules ÷ parts)
    // granules, capped at count: for 2024 rows in granules of 4, part 1 starts at floor(506 ÷ 4) =
    // 126 granules, row 504, and for 10 rows in granules of 4 the last edge 12 is capped to 10.
    for (const Case& c : cases) {
        for (std::size_t k = 0; k < c.parts; ++k) {
            const auto range = ParallelTeam::split(c.count, c.parts, k, c.granule);
            EXPECT_EQ(range.begin, c.edges[k]) << c.count << "/" << c.parts << "/" << c.granule << " part " << k;
            EXPECT_EQ(range.end, c.edges[k + 1]) << c.count << "/" << c.parts << "/" << c.granule << " part " << k;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
