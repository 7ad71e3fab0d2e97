#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Time/Clock.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace kestovy {

// What a capture session runs on besides its configuration.
struct CaptureSessionEnvironment {
    // Makes the audio engines (a new one after every device change); the sound server's
    // when absent.
    std::shared_ptr<host::AudioCaptureEngineFactory> engines;
    // Wall-clock level stamps and the monotonic time the gap filling measures against;
    // the system clock when absent.
    std::shared_ptr<const host::Clock> clock;
    // Runs `work` once `delay` has passed, on any thread (the retries after a device
    // change); a timer of the session's control queue when absent.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> scheduleAfter{};
};

}  // namespace kestovy
