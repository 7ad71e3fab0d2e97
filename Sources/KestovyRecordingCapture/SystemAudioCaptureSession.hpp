#pragma once

#include "KestovyRecordingCapture/CaptureSessionEnvironment.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSessioning.hpp"

#include <memory>

namespace kestovy {

class CaptureControllerError;

using SystemAudioCaptureSessionEnvironment = CaptureSessionEnvironment;

// The system-audio track of one recording: the monitor of the default output, in its
// own rate and channels. The audio thread only copies each buffer into a preallocated
// ring; the serial writer queue ("kestovy.system-audio-capture.<id>") appends it to the
// streaming writer and publishes "speaker" level samples. A buffer the ring had no
// room for is written as silence of its length, so the track keeps its timing.
class SystemAudioCaptureSession final : public SystemAudioCaptureSessioning {
public:
    static std::unique_ptr<SystemAudioCaptureSessioning> make(const SystemAudioCaptureSessionConfiguration& configuration);
    static SystemAudioCaptureSessionFactory factory(SystemAudioCaptureSessionEnvironment environment);

    SystemAudioCaptureSession(SystemAudioCaptureSessionConfiguration configuration,
                              SystemAudioCaptureSessionEnvironment environment);
    // Stops a running stream without finalising the track.
    ~SystemAudioCaptureSession() override;

    void start() override;
    SystemAudioCaptureSessionResult stop() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The capture error for a failure of the sound server: a refusal of access is the
// permission's; any other failure names the operation, the error number and its text.
CaptureControllerError systemAudioStartError(const host::AudioDeviceError& error);

}  // namespace kestovy
