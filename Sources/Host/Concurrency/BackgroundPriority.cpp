/*
 * Lowers only the calling thread to nice 19, by passing its thread id to setpriority.
 */
#include "Host/Concurrency/BackgroundPriority.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace host {

void lowerCurrentThreadShare() noexcept { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

}  // namespace host
