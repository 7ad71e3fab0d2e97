// How this layer's optional libraries fail: the capture, playback or voice processing
// that needed one fails with AudioDeviceError naming it; the process goes on.
#include "Host/AudioDevice/AudioCaptureEngine.hpp"

#include "LazyLibraries/LazyPulse.hpp"
#include "LazyLibraries/LazyWebRTCAudioProcessing.hpp"

#include <utility>

namespace host {

const lazy::LazyPulseFunctions& lazy::LazyPulse() {
    std::string reason;
    if (const LazyPulseFunctions* functions = findLazyPulse(reason)) return *functions;
    throw AudioDeviceError::libraryUnavailable(reason);
}

std::optional<std::string> soundLibraryUnavailableReason() noexcept {
    std::string reason;
    if (lazy::findLazyPulse(reason)) return std::nullopt;
    return std::optional<std::string>(std::move(reason));
}

const lazy::LazyWebRTCAudioProcessingFunctions& lazy::LazyWebRTCAudioProcessing() {
    std::string reason;
    if (const LazyWebRTCAudioProcessingFunctions* functions = findLazyWebRTCAudioProcessing(reason)) return *functions;
    throw AudioDeviceError("Voice processing could not be set up: " + reason);
}

}  // namespace host
