#pragma once

// Live audio capture: one engine per capture stream, shaped like the platform audio
// engine its callers were designed around (an input with a format, a tap on it,
// start/stop, voice processing and a configuration-change notification). The
// microphone is the default input; the default output's monitor (what the system
// plays) is the second source of the same engines.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace host {

struct AudioStreamFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;

    // A format a stream can carry: both figures above 0.
    bool isUsable() const noexcept { return sampleRate > 0 && channelCount > 0; }
    friend bool operator==(const AudioStreamFormat&, const AudioStreamFormat&) = default;
};

enum class AudioSampleLayout {
    interleaved,    // frame after frame
    deinterleaved,  // channel after channel, frameCount samples each
};

// One buffer of 32-bit float samples in [-1, 1]; only valid during the call that hands
// it over.
struct AudioBufferView {
    AudioStreamFormat format;
    AudioSampleLayout layout = AudioSampleLayout::interleaved;
    std::uint32_t frameCount = 0;
    const float* samples = nullptr;  // frameCount × format.channelCount values
    // When the device captured the first frame, on the monotonic clock, from the sound
    // server's own timing (its capture position and latency); only when hasCaptureTime.
    std::chrono::steady_clock::time_point captureTime{};
    bool hasCaptureTime = false;

    std::size_t sampleCount() const noexcept {
        return static_cast<std::size_t>(frameCount) * format.channelCount;
    }
};

enum class AudioCaptureSource {
    defaultInput,          // the default source, never a monitor: the microphone
    defaultOutputMonitor,  // the default sink's monitor source, as the server names it: the system's audio
};

// A failure of the audio system; what() names the operation and the server's reason.
// A failure the server reported with an error number also carries the operation, that
// number and the server's text for it, so callers can word it themselves.
class AudioDeviceError : public std::exception {
public:
    explicit AudioDeviceError(std::string message) : message_(std::move(message)) {}
    AudioDeviceError(std::string message, std::string operation, int serverErrorCode, std::string serverErrorText,
                     bool accessDenied)
        : message_(std::move(message)), operation_(std::move(operation)), serverErrorCode_(serverErrorCode),
          serverErrorText_(std::move(serverErrorText)), accessDenied_(accessDenied) {}

    // The sound server's client library cannot be used (missing, too old, cut short):
    // "The sound library could not be loaded: <reason>.", the reason naming the library
    // and any file to blame. No device or server was reached.
    static AudioDeviceError libraryUnavailable(const std::string& reason) {
        AudioDeviceError error("The sound library could not be loaded: " + reason + ".");
        error.libraryUnavailable_ = true;
        return error;
    }

    const char* what() const noexcept override { return message_.c_str(); }
    bool isLibraryUnavailable() const noexcept { return libraryUnavailable_; }
    // Empty, 0 and empty when the server gave no error number.
    const std::string& operation() const noexcept { return operation_; }
    int serverErrorCode() const noexcept { return serverErrorCode_; }
    const std::string& serverErrorText() const noexcept { return serverErrorText_; }
    // The server refused this client access to the device.
    bool isAccessDenied() const noexcept { return accessDenied_; }

private:
    std::string message_;
    std::string operation_;
    int serverErrorCode_ = 0;
    std::string serverErrorText_;
    bool accessDenied_ = false;
    bool libraryUnavailable_ = false;
};

// Why the sound server's client library (libpulse) cannot be used, as the optional
// libraries say it: "libpulse could not be loaded: /…/libpulse.so.0 is cut short: …";
// none when it loads. The first call opens the library; the answer then holds for the
// process. Safe from any thread; never throws.
std::optional<std::string> soundLibraryUnavailableReason() noexcept;

// What became of a running engine's connection to the sound server. A server that goes
// away is not a device change: the engine keeps trying to reach it again and reopens its
// source there, for up to AudioCaptureEngine::serverReturnLimit, so a server restart
// costs the recording only the time it took.
struct AudioServerOutage {
    enum class Phase {
        began,    // the connection was lost; nothing comes until it resumes or is given up
        resumed,  // the source runs on a new connection; its buffers come after this call
        lost,     // the server or the source did not come back within the limit; nothing more comes
    };
    Phase phase = Phase::began;
    // How long the engine has been without the server; 0 when it began.
    std::chrono::duration<double> duration{};
    // lost: why the last attempt to reach the source failed.
    std::string reason;
};

// One capture stream. Not thread-safe: one owner calls it from one thread or serial
// queue. The tap and the change handler run on the engine's own audio thread.
class AudioCaptureEngine {
public:
    // Called for every captured buffer, on the audio thread: must not block, allocate
    // or throw.
    using TapBlock = std::function<void(const AudioBufferView&)>;
    // Called (on any thread, at most once per engine) when the device behind a running
    // engine went away, moved, was suspended or the server changed its default:
    // the engine then delivers nothing more and its owner builds a new one.
    using ConfigurationChangeHandler = std::function<void()>;
    // Called on the engine's own threads, each outage's phases in order: began, then
    // resumed or lost. Must not block.
    using ServerOutageHandler = std::function<void(const AudioServerOutage&)>;

    // Covers a server restarted by hand or by its service manager, which takes a few
    // seconds; past it the server is taken to be gone.
    static constexpr std::chrono::seconds serverReturnLimit{10};

    virtual ~AudioCaptureEngine() = default;

    // Noise suppression, gain control and, where the default output has a monitor,
    // echo cancellation against it. Set before inputFormat() and start(): the processed
    // stream has its own format (48 kHz mono). Throws AudioDeviceError when the
    // processing cannot be set up.
    virtual void setVoiceProcessingEnabled(bool enabled) = 0;
    virtual bool isVoiceProcessingEnabled() const noexcept = 0;

    // Before start(): the name the stream carries on the sound server (its mixer shows
    // it); "Kestovy" when never set.
    virtual void setStreamName(std::string name) = 0;

    // The format the tap will deliver; {0, 0} when the source is unavailable (no
    // server, no such device). Never throws.
    virtual AudioStreamFormat inputFormat() = 0;

    // At most one tap; installing replaces it. `bufferFrames` is the preferred size of
    // a delivered buffer, not a promise.
    virtual void installTap(std::uint32_t bufferFrames, TapBlock block) = 0;
    // After it returns the old tap is never called again.
    virtual void removeTap() noexcept = 0;

    // Connects the stream and begins delivering to the tap; returns once the server runs
    // the stream, never waiting for its first audio. Never changes the state of a device
    // (suspends, defaults, volumes). Throws AudioDeviceError when the source is
    // unavailable or the server refuses the stream.
    virtual void start() = 0;
    // Idempotent; no tap call, change or outage notification follows it, and an outage
    // being bridged ends with it.
    virtual void stop() noexcept = 0;

    // After start(): whether the source is suspended, so that nothing comes until it
    // resumes. A running source delivers, though not at once when it is idle: an idle
    // output's monitor hands over its first audio only when the block its sink is
    // rendering ends, up to the sink's latency later. False when not started.
    virtual bool isSourceSuspended() noexcept = 0;

    // After start(): how long after it the running source may still hand over its first
    // audio: its configured latency (a monitor's sink renders that far ahead and its
    // first block can take as long). 0 when not started or not known.
    virtual std::chrono::microseconds firstAudioLatency() noexcept = 0;

    // At the end of a capture, before stop(): keeps delivering until the tap has had
    // every frame captured before `until` (the buffer that runs past it is cut there),
    // waiting at most `timeout`, so audio the server still holds is not lost. Returns at
    // once when the engine cannot tell when its frames were captured.
    virtual void deliverUntil(std::chrono::steady_clock::time_point until, std::chrono::milliseconds timeout) noexcept = 0;

    // Replaces the handler; an empty one clears it. After it returns the old handler is
    // never called again.
    virtual void setConfigurationChangeHandler(ConfigurationChangeHandler handler) = 0;
    // The same for the server outage handler.
    virtual void setServerOutageHandler(ServerOutageHandler handler) = 0;
};

// Makes engines; safe to call from any thread.
class AudioCaptureEngineFactory {
public:
    virtual ~AudioCaptureEngineFactory() = default;
    // Never touches the device: a new engine connects when first asked for its format.
    virtual std::unique_ptr<AudioCaptureEngine> makeEngine(AudioCaptureSource source) = 0;
};

// Engines on the user's PulseAudio (or PipeWire's PulseAudio) server, reached the
// usual way ($PULSE_SERVER, $XDG_RUNTIME_DIR/pulse/native); never spawns a server.
std::shared_ptr<AudioCaptureEngineFactory> makePulseAudioCaptureEngineFactory();

}  // namespace host
