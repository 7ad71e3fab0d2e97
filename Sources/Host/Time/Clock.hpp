#pragma once

#include "Host/Time/Date.hpp"

#include <chrono>
#include <mutex>

namespace host {

// The source of "now" that components take by injection so tests run in virtual time.
// Implementations are safe to call from any thread.
class Clock {
public:
    using MonotonicTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Wall-clock time: stamps, ages, file dates.
    virtual Date now() const = 0;
    // Never goes backwards: elapsed times, time-outs, timer deadlines.
    virtual MonotonicTime monotonicNow() const = 0;
};

class SystemClock final : public Clock {
public:
    Date now() const override;
    MonotonicTime monotonicNow() const override;

    // One shared instance for defaults; it has no state.
    static const SystemClock& shared();
};

// Moves only when told to. advance() moves both readings; setNow() moves the wall
// clock alone (as a user or NTP changing the time would).
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(Date start = Date{}, MonotonicTime monotonicStart = MonotonicTime{});

    Date now() const override;
    MonotonicTime monotonicNow() const override;

    void advance(std::chrono::nanoseconds duration);  // negative durations are ignored
    void setNow(Date date);

private:
    mutable std::mutex mutex_;
    Date wall_;
    MonotonicTime monotonic_;
};

}  // namespace host
