/*
 * Keeps a FIFO queue of posted work and a map of timers keyed by (deadline, sequence), so equal
 * deadlines run in scheduling order; one mutex guards both. Work runs only on the thread calling
 * runUntilIdle, advance or runUntil. Each takeNext first moves every due timer to the back of the
 * queue and then pops the front. Timers fall due only as the VirtualClock is moved forward.
 */
#include "Host/Concurrency/ManualExecutor.hpp"

#include <algorithm>

namespace host {

ManualExecutor::ManualExecutor(Date wallStart) : clock_(wallStart) {}

void ManualExecutor::post(Work work) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    posted_.notify_all();
}

MainExecutor::TimePoint ManualExecutor::now() const { return clock_.monotonicNow(); }

void ManualExecutor::schedule(TimePoint deadline, Work work) {
    {
        const std::lock_guard lock(mutex_);
        // The rising sequence number keeps keys unique and orders timers that share a deadline.
        timers_.emplace(std::make_pair(deadline, nextSequence_++), std::move(work));
    }
    posted_.notify_all();
}

bool ManualExecutor::takeNext(Work& work) {
    // The time is read before taking the lock, because the clock is not guarded by mutex_.
    const TimePoint current = now();
    const std::lock_guard lock(mutex_);
    while (!timers_.empty() && timers_.begin()->first.first <= current) {
        queue_.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
    }
    if (queue_.empty()) {
        return false;
    }
    work = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    Work work;
    while (takeNext(work)) {
        // Runs outside the lock, so the work may post or schedule without blocking.
        work();
        // Releases the closure's captures before the next item is taken.
        work = nullptr;
        ++count;
    }
    return count;
}

std::chrono::nanoseconds ManualExecutor::timeToNextTimer(std::chrono::nanoseconds limit) const {
    const TimePoint current = now();
    const std::lock_guard lock(mutex_);
    if (timers_.empty()) {
        return limit;
    }
    const auto untilDeadline = std::chrono::duration_cast<std::chrono::nanoseconds>(timers_.begin()->first.first - current);
    // Clamped so that an overdue timer gives a zero step and a step never exceeds the remaining
    // time.
    return std::max(std::chrono::nanoseconds::zero(), std::min(untilDeadline, limit));
}

std::size_t ManualExecutor::advance(std::chrono::nanoseconds duration) {
    std::size_t count = runUntilIdle();
    auto remaining = std::max(duration, std::chrono::nanoseconds::zero());
    while (remaining > std::chrono::nanoseconds::zero()) {
        // For example, advance(100ms) with one timer due in 30ms steps 30ms, runs it, then steps
        // the remaining 70ms.
        const auto step = timeToNextTimer(remaining);
        clock_.advance(step);
        remaining -= step;
        count += runUntilIdle();
    }
    return count;
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
    const auto giveUpAt = std::chrono::steady_clock::now() + realTimeout;
    while (true) {
        runUntilIdle();
        if (done()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        // Timers do not count as arrivals: virtual time stands still here.
        if (!posted_.wait_until(lock, giveUpAt, [this] { return !queue_.empty(); })) {
            lock.unlock();
            // One last drain so that work arriving at the deadline still counts toward done().
            runUntilIdle();
            return done();
        }
    }
}

bool ManualExecutor::hasPostedWork() const {
    const std::lock_guard lock(mutex_);
    return !queue_.empty();
}

}  // namespace host

