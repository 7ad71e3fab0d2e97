// How this layer's optional libraries fail: the capture, playback or voice processing
// that needed one fails with AudioDeviceError naming it; the process goes on.
#include "Host/AudioDevice/AudioCaptureEngine.hpp"

#include "LazyLibraries/LazyPulse.hpp"
#include "LazyLibraries/LazyWebRTCAudioProcessing.hpp"

namespace host {

const lazy::LazyPulseFunctions& lazy::LazyPulse() {
    std::string reason;
    if (const LazyPulseFunctions* functions = findLazyPulse(reason)) return *functions;
    throw AudioDeviceError("The sound server cannot be used: " + reason);
}

const lazy::LazyWebRTCAudioProcessingFunctions& lazy::LazyWebRTCAudioProcessing() {
    std::string reason;
    if (const LazyWebRTCAudioProcessingFunctions* functions = findLazyWebRTCAudioProcessing(reason)) return *functions;
    throw AudioDeviceError("Voice processing could not be set up: " + reason);
}

}  // namespace host
