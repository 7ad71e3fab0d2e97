#pragma once

#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Time/Clock.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace host {

// The test executor: nothing runs until the test says so, on the test's thread.
// Time is virtual: the executor's clock (wall and monotonic) moves only through
// advance() or clock().advance(). Other threads may post at any time.
//
// Order: posted work runs FIFO; a timer that falls due joins the back of that queue
// (timers due at once in deadline order, then scheduling order).
class ManualExecutor final : public MainExecutor {
public:
    explicit ManualExecutor(Date wallStart = Date{});

    void post(Work work) override;
    TimePoint now() const override;

    // The virtual clock timers are measured against; hand it to code that takes a Clock.
    VirtualClock& clock() noexcept { return clock_; }

    // Runs posted work and due timers, including work they post, until none is left.
    // Returns the number of items run (cancelled timers count as run).
    std::size_t runUntilIdle();
    // Moves virtual time forward step by step to each timer deadline up to
    // now + duration, running everything due on the way; then runUntilIdle().
    std::size_t advance(std::chrono::nanoseconds duration);
    // For work posted from other threads: runs work as it arrives until `done()`
    // holds (checked after each idle point). Virtual time does not move. Returns
    // false if `done()` still fails after `realTimeout` of real time.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds realTimeout = std::chrono::seconds(10));

    // Posted work waiting to run (timers not included).
    bool hasPostedWork() const;

protected:
    void schedule(TimePoint deadline, Work work) override;

private:
    bool takeNext(Work& work);  // moves due timers to the queue, pops its front
    std::chrono::nanoseconds timeToNextTimer(std::chrono::nanoseconds limit) const;

    VirtualClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Work> queue_;
    std::map<std::pair<TimePoint, std::uint64_t>, Work> timers_;
    std::uint64_t nextSequence_ = 0;
};

}  // namespace host
