#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureSessioning.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace kestovy {

class CaptureWriterQueue;

// What a microphone session runs on besides its configuration.
struct MicrophoneCaptureSessionEnvironment {
    // Makes the audio engines (a new one after every device change); the sound server's
    // when absent.
    std::shared_ptr<host::AudioCaptureEngineFactory> engines;
    // Wall-clock level stamps and the monotonic time the gap filling measures against;
    // the system clock when absent.
    std::shared_ptr<const host::Clock> clock;
    // Runs `work` once `delay` has passed, on any thread; a timer of the control queue
    // when absent.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> scheduleAfter;
};

// The microphone track of one recording, from the default input through a tap whose
// audio thread only copies each buffer into a preallocated ring. The session's serial
// writer queue ("kestovy.microphone-capture.<id>") normalises each buffer to the
// format of the start, appends it to the track's streaming writer and publishes
// level samples; its control queue ("kestovy.microphone-capture.control.<id>")
// runs start, the stop's first step and the rebuilds after device changes: a new
// engine, retried 300 ms apart up to 5 times, with the hole in the track filled with
// silence so the track stays as long as the time since the start.
class AVAudioEngineMicrophoneCaptureSession final : public MicrophoneCaptureSessioning {
public:
    static constexpr std::chrono::milliseconds reconfigurationRetryDelay{300};
    static constexpr int reconfigurationAttemptLimit = 5;
    static constexpr int gapFillArmedProbes = 24;

    // A session on the sound server; never fails.
    static std::unique_ptr<MicrophoneCaptureSessioning> make(const MicrophoneCaptureSessionConfiguration& configuration);
    static MicrophoneCaptureSessionFactory factory(MicrophoneCaptureSessionEnvironment environment);

    AVAudioEngineMicrophoneCaptureSession(MicrophoneCaptureSessionConfiguration configuration,
                                          MicrophoneCaptureSessionEnvironment environment);
    // Stops the input and joins both queues without finalising an unstopped track.
    ~AVAudioEngineMicrophoneCaptureSession() override;

    // Never from either queue.
    void start() override;
    MicrophoneCaptureSessionResult stop() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestovy
