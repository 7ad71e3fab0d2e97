#include "Host/Concurrency/Cancellation.hpp"

#include <condition_variable>
#include <mutex>

namespace host {

const char* CancellationError::what() const noexcept { return "Cancelled"; }

void throwIfStopRequested(const std::stop_token& token) {
    if (token.stop_requested()) {
        throw CancellationError();
    }
}

bool sleepFor(std::chrono::nanoseconds duration, const std::stop_token& token) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Only a stop request ends the wait early; spurious wake-ups loop inside.
    wake.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

}  // namespace host
