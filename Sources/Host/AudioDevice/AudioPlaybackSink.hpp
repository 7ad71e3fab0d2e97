#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace host {

// One output stream of interleaved float32 stereo. The sink pulls audio from `render` on
// its own thread; render must neither block nor allocate, and writes exactly `frames`
// frames (silence where it has nothing). start/cork/flush/drain/stop and the render lock
// are called from one controlling thread.
class AudioPlaybackSink {
public:
    using Render = std::function<void(float* interleavedStereo, std::size_t frames)>;
    // A lost device or server; called once, on the sink's thread (never from render).
    using Failure = std::function<void(const std::string& reason)>;

    virtual ~AudioPlaybackSink() = default;

    // Opens and starts the stream at `sampleRate`. Throws AudioDeviceError.
    virtual void start(double sampleRate, Render render, Failure failure) = 0;
    // A corked stream pulls nothing and its played position stands still.
    virtual void setCorked(bool corked) = 0;
    // Drops what is buffered but not yet heard; `afterDrop` runs on the sink's thread
    // after the drop and before render is asked for anything that follows it.
    virtual void flush(std::function<void()> afterDrop) = 0;
    // Waits until what is buffered has been heard.
    virtual void drain() = 0;
    virtual void stop() = 0;
    // Frames heard since start, as the sound server estimates them;
    // moves only while the stream plays, but the estimate may step back or leap (an
    // underrun, a device that changes its latency).
    virtual std::int64_t playedFrames() const = 0;
    virtual double sampleRate() const = 0;

    // While held, render does not run; the player resets its rings under it.
    virtual void lockRender() = 0;
    virtual void unlockRender() = 0;
};

using AudioPlaybackSinkFactory = std::function<std::unique_ptr<AudioPlaybackSink>()>;

// The sound server's default output through PulseAudio's asynchronous API.
std::unique_ptr<AudioPlaybackSink> makePulseAudioPlaybackSink(std::string applicationName = "Kestovy");

}  // namespace host
