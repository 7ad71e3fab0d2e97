#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace host {

// How one fake engine behaves.
struct FakeAudioEngineScript {
    AudioStreamFormat format{48000, 1};              // {0, 0}: the input is unavailable
    std::optional<std::string> startError;           // start() throws AudioDeviceError with it
    std::optional<std::string> voiceProcessingError;  // enabling voice processing throws it
    // With startError: the server's error number behind it, and whether it is a refusal.
    int startErrorCode = 0;
    bool startErrorAccessDenied = false;
    // The started engine's source is suspended (nothing comes until it resumes).
    bool sourceSuspended = false;
    // The started engine's firstAudioLatency().
    std::chrono::microseconds firstAudioLatency{};
    // The started engine runs but hands nothing to its tap: deliver() returns false.
    bool neverDelivers = false;

    static FakeAudioEngineScript running(AudioStreamFormat format) { return {format, std::nullopt, std::nullopt}; }
    static FakeAudioEngineScript unavailable() { return running({}); }
    static FakeAudioEngineScript failingStart(AudioStreamFormat format, std::string error) {
        return {format, std::move(error), std::nullopt};
    }
    // start() throws like a server that answered `code` to `operation`.
    static FakeAudioEngineScript failingStartWithServerError(AudioStreamFormat format, std::string text, int code,
                                                             bool accessDenied) {
        FakeAudioEngineScript script{format, std::move(text), std::nullopt};
        script.startErrorCode = code;
        script.startErrorAccessDenied = accessDenied;
        return script;
    }
    static FakeAudioEngineScript suspended(AudioStreamFormat format) {
        FakeAudioEngineScript script{format, std::nullopt, std::nullopt};
        script.sourceSuspended = true;
        return script;
    }
    // A source the server reports as running that delivers nothing.
    static FakeAudioEngineScript neverDelivering(AudioStreamFormat format, std::chrono::microseconds latency) {
        FakeAudioEngineScript script{format, std::nullopt, std::nullopt};
        script.firstAudioLatency = latency;
        script.neverDelivers = true;
        return script;
    }
    static FakeAudioEngineScript failingVoiceProcessing(AudioStreamFormat format, std::string error) {
        return {format, std::nullopt, std::move(error)};
    }
};

// A scripted stand-in for the sound server, for tests: the test hands buffers to the
// newest running engine as its audio thread would, posts configuration changes and
// waits for the engines' starts. Thread-safe.
class FakeAudioCaptureEngineFactory final : public AudioCaptureEngineFactory {
public:
    explicit FakeAudioCaptureEngineFactory(FakeAudioEngineScript defaultScript = {});

    std::unique_ptr<AudioCaptureEngine> makeEngine(AudioCaptureSource source) override;

    // Scripts of the next engines made, in order; then the default one.
    void enqueueScript(FakeAudioEngineScript script);
    void setDefaultScript(FakeAudioEngineScript script);

    // Calls the running engine's tap with `samples` in its format (whole frames) and
    // `layout`; false when no engine runs with a tap.
    bool deliver(std::span<const float> samples, AudioSampleLayout layout = AudioSampleLayout::interleaved);
    // The same with the first frame stamped as captured at `captureTime`, as the sound
    // server's timing stamps it.
    bool deliver(std::span<const float> samples, std::chrono::steady_clock::time_point captureTime);
    // Posts the newest engine's configuration change, on the calling thread; false when
    // it has no handler.
    bool postConfigurationChange();
    // Posts a phase of a server outage to the newest running engine, on the calling
    // thread; `lost` ends its delivery. False when it does not run or has no handler.
    bool postServerOutage(const AudioServerOutage& outage);

    std::size_t enginesMade() const;
    // The source the newest engine was made for.
    std::optional<AudioCaptureSource> lastSource() const;
    std::size_t startAttempts() const;
    bool isRunning() const;
    // The stream name the newest engine was given ("Kestovy" when none).
    std::string streamName() const;
    // Whether the newest engine has voice processing on.
    bool voiceProcessingEnabled() const;
    // Blocks until at least `count` starts were tried; false after `timeout`.
    bool waitForStartAttempts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Blocks until an engine runs (or none does, with `running` false).
    bool waitForRunning(bool running, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace host
