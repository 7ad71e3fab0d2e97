/*
 * A test double for the capture engine: the factory hands out engines that follow a script, and a
 * test drives the newest engine through the factory (delivering buffers, posting configuration
 * changes and outages) and waits on its start attempts and running state. All state, the factory's
 * counters and every engine's fields alike, sits behind the one mutex in Shared. Engines hold
 * Shared by shared_ptr, so an engine that outlives its factory still locks valid state. Scripts
 * queued with enqueueScript are used first in, first out, one per engine; after that each engine
 * gets a copy of the default script.
 */
#include "Host/AudioDevice/FakeAudioCaptureEngine.hpp"

#include <utility>

namespace host {

class FakeAudioCaptureEngine;

// One mutex guards both the factory's figures and every engine's fields, which lets the factory
// reach into the newest engine under the same lock; the condition variable is notified on start,
// stop and engine destruction.
struct FakeAudioCaptureEngineFactory::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    FakeAudioEngineScript defaultScript;
    std::deque<FakeAudioEngineScript> scripts;
    // Only the most recently made engine; an older engine still alive cannot be reached through
    // the factory. The engine's destructor sets it back to null.
    FakeAudioCaptureEngine* newest = nullptr;
    std::size_t made = 0;
    std::size_t startAttempts = 0;
    std::optional<AudioCaptureSource> lastSource;
};

class FakeAudioCaptureEngine final : public AudioCaptureEngine {
public:
    FakeAudioCaptureEngine(std::shared_ptr<FakeAudioCaptureEngineFactory::Shared> shared, FakeAudioEngineScript script)
        : shared_(std::move(shared)), script_(std::move(script)) {}

    // Clears newest only if it still points here, so destroying an older engine leaves a newer one
    // reachable; the notify lets waitForRunning(false) see the engine gone.
    ~FakeAudioCaptureEngine() override {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->newest == this) shared_->newest = nullptr;
        shared_->changed.notify_all();
    }

    void setVoiceProcessingEnabled(bool enabled) override {
        const std::lock_guard lock(shared_->mutex);
        // Only enabling consults the scripted error, so turning processing off never throws.
        if (enabled && script_.voiceProcessingError) throw AudioDeviceError(*script_.voiceProcessingError);
        voiceProcessing_ = enabled;
    }
    bool isVoiceProcessingEnabled() const noexcept override {
        const std::lock_guard lock(shared_->mutex);
        return voiceProcessing_;
    }
    // Read without the lock: script_ is only set at construction.
    AudioStreamFormat inputFormat() override { return script_.format; }
    void setStreamName(std::string name) override {
        const std::lock_guard lock(shared_->mutex);
        name_ = std::move(name);
    }

    // The preferred buffer size is ignored; each delivered buffer is exactly what the test passes
    // to deliver.
    void installTap(std::uint32_t, TapBlock block) override {
        const std::lock_guard lock(shared_->mutex);
        tap_ = std::move(block);
    }
    void removeTap() noexcept override {
        const std::lock_guard lock(shared_->mutex);
        tap_ = nullptr;
    }

    void start() override {
        const std::lock_guard lock(shared_->mutex);
        // The attempt is counted and waiters woken before any scripted failure, so
        // waitForStartAttempts counts failed starts too.
        ++shared_->startAttempts;
        shared_->changed.notify_all();
        // A nonzero scripted code selects the server-error form, with the script's text as both
        // message and server text; with code 0 only the plain message is thrown.
        if (script_.startError && script_.startErrorCode != 0) {
            throw AudioDeviceError(*script_.startError, "pa_stream_connect_record", script_.startErrorCode,
                                   *script_.startError, script_.startErrorAccessDenied);
        }
        if (script_.startError) throw AudioDeviceError(*script_.startError);
        // An unusable format such as {0, 0} fails the way a missing device does.
        if (!script_.format.isUsable()) throw AudioDeviceError("No audio input device is available");
        running_ = true;
    }
    void stop() noexcept override {
        const std::lock_guard lock(shared_->mutex);
        running_ = false;
        shared_->changed.notify_all();
    }
    bool isSourceSuspended() noexcept override {
        const std::lock_guard lock(shared_->mutex);
        return running_ && script_.sourceSuspended;
    }
    std::chrono::microseconds firstAudioLatency() noexcept override {
        const std::lock_guard lock(shared_->mutex);
        return running_ ? script_.firstAudioLatency : std::chrono::microseconds{};
    }
    // Returns at once, as an engine does when it cannot tell when its frames were captured.
    void deliverUntil(std::chrono::steady_clock::time_point, std::chrono::milliseconds) noexcept override {}
    void setConfigurationChangeHandler(ConfigurationChangeHandler handler) override {
        const std::lock_guard lock(shared_->mutex);
        changeHandler_ = std::move(handler);
    }
    void setServerOutageHandler(ServerOutageHandler handler) override {
        const std::lock_guard lock(shared_->mutex);
        outageHandler_ = std::move(handler);
    }

    // The factory's lock is held by the callers below.
    bool deliverLocked(std::span<const float> samples, AudioSampleLayout layout,
                       std::optional<std::chrono::steady_clock::time_point> captureTime) const {
        // False when stopped, without a tap, with no channels, or when the script never delivers.
        // The frame count is truncated: 7 samples in stereo make 3 frames and the seventh sample
        // is not covered.
        if (!running_ || !tap_ || script_.format.channelCount == 0 || script_.neverDelivers) return false;
        AudioBufferView view{script_.format, layout,
                             static_cast<std::uint32_t>(samples.size() / script_.format.channelCount), samples.data()};
        if (captureTime) {
            view.captureTime = *captureTime;
            view.hasCaptureTime = true;
        }
        // The tap runs with the mutex held, so it must not call back into the engine or factory.
        tap_(view);
        return true;
    }
    const std::string& nameLocked() const { return name_; }
    // Runs whether or not the engine is running; false only when no handler is set.
    bool postChangeLocked() const {
        if (!changeHandler_) return false;
        changeHandler_();
        return true;
    }
    // Unlike a change, an outage is only posted to a running engine.
    bool postOutageLocked(const AudioServerOutage& outage) {
        if (!running_ || !outageHandler_) return false;
        // A lost server ends the engine's delivery, as the real one does.
        if (outage.phase == AudioServerOutage::Phase::lost) running_ = false;
        outageHandler_(outage);
        return true;
    }
    bool runningLocked() const { return running_; }
    bool voiceProcessingLocked() const { return voiceProcessing_; }

private:
    std::shared_ptr<FakeAudioCaptureEngineFactory::Shared> shared_;
    FakeAudioEngineScript script_;
    TapBlock tap_;
    ConfigurationChangeHandler changeHandler_;
    ServerOutageHandler outageHandler_;
    bool running_ = false;
    bool voiceProcessing_ = false;
    std::string name_ = "Kestovy";
};

FakeAudioCaptureEngineFactory::FakeAudioCaptureEngineFactory(FakeAudioEngineScript defaultScript)
    : shared_(std::make_shared<Shared>()) {
    shared_->defaultScript = std::move(defaultScript);
}

std::unique_ptr<AudioCaptureEngine> FakeAudioCaptureEngineFactory::makeEngine(AudioCaptureSource source) {
    const std::lock_guard lock(shared_->mutex);
    shared_->lastSource = source;
    // Starts from a copy of the default script and swaps in the front of the queue when one is
    // waiting.
    FakeAudioEngineScript script = shared_->defaultScript;
    if (!shared_->scripts.empty()) {
        script = std::move(shared_->scripts.front());
        shared_->scripts.pop_front();
    }
    auto engine = std::make_unique<FakeAudioCaptureEngine>(shared_, std::move(script));
    shared_->newest = engine.get();
    ++shared_->made;
    return engine;
}

void FakeAudioCaptureEngineFactory::enqueueScript(FakeAudioEngineScript script) {
    const std::lock_guard lock(shared_->mutex);
    shared_->scripts.push_back(std::move(script));
}

void FakeAudioCaptureEngineFactory::setDefaultScript(FakeAudioEngineScript script) {
    const std::lock_guard lock(shared_->mutex);
    shared_->defaultScript = std::move(script);
}

bool FakeAudioCaptureEngineFactory::deliver(std::span<const float> samples, AudioSampleLayout layout) {
    const std::lock_guard lock(shared_->mutex);
    // Reaches only the newest engine; false when there is none or it does not deliver.
    return shared_->newest && shared_->newest->deliverLocked(samples, layout, std::nullopt);
}

// Always interleaved, and the buffer carries the given capture time.
bool FakeAudioCaptureEngineFactory::deliver(std::span<const float> samples,
                                            std::chrono::steady_clock::time_point captureTime) {
    const std::lock_guard lock(shared_->mutex);
    return shared_->newest && shared_->newest->deliverLocked(samples, AudioSampleLayout::interleaved, captureTime);
}

std::string FakeAudioCaptureEngineFactory::streamName() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->newest ? shared_->newest->nameLocked() : std::string();
}

bool FakeAudioCaptureEngineFactory::postConfigurationChange() {
    const std::lock_guard lock(shared_->mutex);
    return shared_->newest && shared_->newest->postChangeLocked();
}

bool FakeAudioCaptureEngineFactory::postServerOutage(const AudioServerOutage& outage) {
    const std::lock_guard lock(shared_->mutex);
    return shared_->newest && shared_->newest->postOutageLocked(outage);
}

std::size_t FakeAudioCaptureEngineFactory::enginesMade() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->made;
}

std::optional<AudioCaptureSource> FakeAudioCaptureEngineFactory::lastSource() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->lastSource;
}

std::size_t FakeAudioCaptureEngineFactory::startAttempts() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->startAttempts;
}

bool FakeAudioCaptureEngineFactory::isRunning() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->newest && shared_->newest->runningLocked();
}

bool FakeAudioCaptureEngineFactory::voiceProcessingEnabled() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->newest && shared_->newest->voiceProcessingLocked();
}

bool FakeAudioCaptureEngineFactory::waitForStartAttempts(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // wait_for with a predicate returns the predicate's last value, so false means the count was
    // still short when the timeout ran out; failed starts count.
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->startAttempts >= count; });
}

// Waiting for false is also met when no newest engine exists, such as after it was destroyed.
bool FakeAudioCaptureEngineFactory::waitForRunning(bool running, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] {
        const bool now = shared_->newest && shared_->newest->runningLocked();
        return now == running;
    });
}

}  // namespace host
