/*
 * Builds one-shot and repeating timers on top of the subclass's schedule(). Each timer shares an
 * atomic cancelled flag with its TimerHandle, and the scheduled work checks that flag before it
 * runs. A repeating timer reschedules itself after each run, starting from its previous deadline.
 */
#include "Host/Concurrency/MainExecutor.hpp"

#include <stdexcept>
#include <utility>

namespace host {

void TimerHandle::cancel() const noexcept {
    if (cancelled_) {
        cancelled_->store(true);
    }
}

bool TimerHandle::isCancelled() const noexcept { return cancelled_ && cancelled_->load(); }

struct MainExecutor::Repeating {
    Duration interval;
    Work work;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

TimerHandle MainExecutor::postAfter(Duration delay, Work work) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The flag is read when the work runs, so cancelling after scheduling still prevents the run.
    schedule(now() + delay, [cancelled, work = std::move(work)] {
        if (!cancelled->load()) {
            work();
        }
    });
    return TimerHandle(std::move(cancelled));
}

TimerHandle MainExecutor::postRepeating(Duration interval, Work work) {
    if (interval <= Duration::zero()) {
        throw std::invalid_argument("A repeating timer needs a positive interval");
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The state is shared so that every rescheduled closure sees the same interval, work and flag.
    auto repeating = std::make_shared<Repeating>(Repeating{interval, std::move(work), cancelled});
    scheduleRepeating(repeating, now() + interval);
    return TimerHandle(std::move(cancelled));
}

void MainExecutor::scheduleRepeating(const std::shared_ptr<Repeating>& repeating, TimePoint deadline) {
    schedule(deadline, [this, repeating, deadline] {
        if (repeating->cancelled->load()) {
            return;
        }
        repeating->work();
        // Checked again so that work which cancels its own timer ends the repetition.
        if (repeating->cancelled->load()) {
            return;
        }
        TimePoint next = deadline + repeating->interval;
        const TimePoint current = now();
        if (next < current) {
            // Skips missed ticks but keeps the phase. For example, interval 10, deadline 100, now
            // 135: next is 110, 110 + (25/10+1)*10 = 140, so the ticks at 120 and 130 are dropped.
            next += ((current - next) / repeating->interval + 1) * repeating->interval;
        }
        scheduleRepeating(repeating, next);
    });
}

}  // namespace host
