#pragma once

#include "KestovyRecordingCapture/CaptureSessionEnvironment.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureSessioning.hpp"

#include <chrono>
#include <memory>

namespace kestovy {

using MicrophoneCaptureSessionEnvironment = CaptureSessionEnvironment;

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

    // Never from either queue. With a first-audio wait in the configuration it returns
    // once the input's first audio reached the writer queue, or when the wait passed.
    void start() override;
    MicrophoneCaptureSessionResult stop() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestovy
