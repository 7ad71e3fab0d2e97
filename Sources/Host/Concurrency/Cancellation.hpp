#pragma once

#include <chrono>
#include <exception>
#include <stop_token>

namespace host {

// Thrown by long operations that end early because their stop token was triggered.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override;
};

void throwIfStopRequested(const std::stop_token& token);

// Waits `duration` of real time unless a stop is requested first. Returns true
// when the full time passed, false when stopped (at once if already stopped).
bool sleepFor(std::chrono::nanoseconds duration, const std::stop_token& token);

}  // namespace host
