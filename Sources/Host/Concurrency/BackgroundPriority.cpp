#include "Host/Concurrency/BackgroundPriority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace host {

void lowerCurrentThreadPriority() noexcept {
    const sched_param parameters{};
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &parameters) == 0) return;
    // A kernel without the idle class still has the lowest nice value.
    lowerCurrentThreadShare();
}

void lowerCurrentThreadShare() noexcept { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

}  // namespace host
