#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace host {

// Cancels a timer made by MainExecutor::postAfter / postRepeating. Copies share the
// timer; dropping a handle does not cancel it. A default handle refers to nothing.
class TimerHandle {
public:
    TimerHandle() = default;

    // Safe from any thread and idempotent. Work not yet started will not run; a run
    // already under way on the executor finishes.
    void cancel() const noexcept;
    bool isCancelled() const noexcept;

private:
    friend class MainExecutor;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A serial executor: posted work runs one item at a time, in FIFO order, on the
// executor's own thread (the GUI thread, a private thread, or the test's thread).
// post() and the timer calls are safe from any thread. Work must not throw.
class MainExecutor {
public:
    using Work = std::function<void()>;
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~MainExecutor() = default;

    virtual void post(Work work) = 0;
    // The executor's monotonic clock, against which timers are measured.
    virtual TimePoint now() const = 0;

    // Runs `work` once, no earlier than `delay` from now.
    TimerHandle postAfter(Duration delay, Work work);
    // Runs `work` every `interval` (> 0) from now until cancelled. Ticks keep their
    // phase; ticks missed while the executor was busy are skipped, not bunched.
    TimerHandle postRepeating(Duration interval, Work work);

protected:
    // Runs `work` once on the executor, no earlier than `deadline`. Works with the
    // same deadline run in the order they were scheduled.
    virtual void schedule(TimePoint deadline, Work work) = 0;

private:
    struct Repeating;
    void scheduleRepeating(const std::shared_ptr<Repeating>& repeating, TimePoint deadline);
};

}  // namespace host
