/*
 * SystemClock reads the system and steady clocks directly; VirtualClock holds both readings under
 * one mutex, so each read or change of it is atomic across threads.
 */
#include "Host/Time/Clock.hpp"

namespace host {

Date SystemClock::now() const { return Date::now(); }

Clock::MonotonicTime SystemClock::monotonicNow() const { return std::chrono::steady_clock::now(); }

const SystemClock& SystemClock::shared() {
    static const SystemClock clock;
    return clock;
}

VirtualClock::VirtualClock(Date start, MonotonicTime monotonicStart)
    : wall_(start), monotonic_(monotonicStart) {}

Date VirtualClock::now() const {
    const std::lock_guard lock(mutex_);
    return wall_;
}

Clock::MonotonicTime VirtualClock::monotonicNow() const {
    const std::lock_guard lock(mutex_);
    return monotonic_;
}

void VirtualClock::advance(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) {
        return;
    }
    const std::lock_guard lock(mutex_);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    // The same span goes to the wall clock as fractional seconds: 1,500,000,000 ns adds 1.5.
    wall_ = wall_.addingSeconds(std::chrono::duration<double>(duration).count());
}

void VirtualClock::setNow(Date date) {
    const std::lock_guard lock(mutex_);
    wall_ = date;
}

}  // namespace host
