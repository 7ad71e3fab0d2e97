#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/AudioDevice/FirstFramePlacement.hpp"
#include "Host/AudioDevice/VoiceProcessor.hpp"

#include "LazyLibraries/LazyPulse.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace host {

namespace {

constexpr pa_usec_t operationTimeoutMicroseconds = 3'000'000;
// Between two attempts to reach a server that went away.
constexpr std::chrono::milliseconds serverRetryInterval{250};

std::string serverError(pa_context* context) {
    return context ? pa_strerror(pa_context_errno(context)) : "no connection to the sound server";
}

// `prefix` + the server's reason, with the operation and the error number kept apart.
AudioDeviceError serverFailure(const std::string& prefix, const char* operation, int code) {
    const std::string text = code != 0 ? pa_strerror(code) : "no connection to the sound server";
    return AudioDeviceError(prefix + text, operation, code, text, code == PA_ERR_ACCESS);
}

// A capture stream on a connection of its own, driven by a private threaded main loop:
// every callback below runs on that loop's thread with its lock held, and every public
// operation takes the lock.
class PulseAudioCaptureEngine final : public AudioCaptureEngine {
public:
    explicit PulseAudioCaptureEngine(AudioCaptureSource source) : source_(source) {}

    ~PulseAudioCaptureEngine() override {
        stop();
        if (loop_) {
            pa_threaded_mainloop_lock(loop_);
            dropContext();
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
        }
    }

    void setVoiceProcessingEnabled(bool enabled) override {
        if (source_ != AudioCaptureSource::defaultInput && enabled) {
            throw AudioDeviceError("Voice processing is only available for the microphone");
        }
        if (enabled && !processor_) processor_ = std::make_unique<VoiceProcessor>();
        voiceProcessing_ = enabled;
    }

    bool isVoiceProcessingEnabled() const noexcept override { return voiceProcessing_; }

    void setStreamName(std::string name) override {
        Guard guard(loop_);
        streamName_ = name.empty() ? "Kestovy" : std::move(name);
    }

    AudioStreamFormat inputFormat() override {
        if (!connect()) return {};
        Lock lock(loop_);
        resolveSource();
        // A start that follows at once opens this source: every round trip before the
        // stream runs is time the track has no audio for.
        resolvedForStart_ = true;
        if (!sourceFormat_.isUsable()) return {};
        return voiceProcessing_ ? AudioStreamFormat{VoiceProcessor::sampleRate, 1} : sourceFormat_;
    }

    void installTap(std::uint32_t bufferFrames, TapBlock block) override {
        Guard guard(loop_);
        tapFrames_ = bufferFrames;
        tap_ = std::move(block);
    }

    void removeTap() noexcept override {
        Guard guard(loop_);
        tap_ = nullptr;
    }

    void setConfigurationChangeHandler(ConfigurationChangeHandler handler) override {
        Guard guard(loop_);
        changeHandler_ = std::move(handler);
    }

    void setServerOutageHandler(ServerOutageHandler handler) override {
        Guard guard(loop_);
        outageHandler_ = std::move(handler);
    }

    void start() override {
        if (!connect()) {
            if (libraryUnavailable_) throw AudioDeviceError::libraryUnavailable(connectError_);
            if (connectErrno_ == 0) throw AudioDeviceError("Could not connect to the sound server: " + connectError_);
            throw serverFailure("Could not connect to the sound server: ", "pa_context_connect", connectErrno_);
        }
        Lock lock(loop_);
        if (stream_) return;
        if (!std::exchange(resolvedForStart_, false)) resolveSource();
        if (!sourceFormat_.isUsable()) {
            throw AudioDeviceError(source_ == AudioCaptureSource::defaultInput
                                       ? "No audio input device is available"
                                       : "The default output has no monitor to record from");
        }
        const AudioStreamFormat format =
            voiceProcessing_ ? AudioStreamFormat{VoiceProcessor::sampleRate, 1} : sourceFormat_;
        // Opened with 10 ms fragments while its first frame is placed (see
        // locateFirstFrame), then given the tap's buffer size.
        stream_ = openStream(sourceName_, streamName_, format, 0, &PulseAudioCaptureEngine::onCaptureRead);
        if (!stream_) {
            throw serverFailure("Could not open the audio input: ", "pa_stream_connect_record",
                                pa_context_errno(context_));
        }
        if (!waitForStream(stream_)) {
            const int code = pa_context_errno(context_);
            closeStream(stream_);
            throw serverFailure("The audio input did not start: ", "pa_stream_connect_record", code);
        }
        silence_.assign(std::size_t{1} << 14, 0.0f);
        {
            const std::lock_guard reconnectLock(reconnectMutex_);
            reconnectStopped_ = false;
        }
        streamFormat_ = format;
        processed_.assign(VoiceProcessor::maxOutputSamples(1 << 16), 0.0f);
        running_ = true;
        deliveredFrames_ = 0;
        // Until the server's timing places the stream's first frame, its audio waits in
        // the stream's buffer; then every frame's capture time follows from its index.
        // The placement runs on the loop, so the start does not wait for the first audio:
        // an idle output's monitor hands it over only when the block its sink is
        // rendering ends, up to the sink's latency later (2 s for a null sink).
        beginPlacement();
        if (voiceProcessing_ && !monitorName_.empty()) {
            // Without a monitor the processing still suppresses noise and levels the gain.
            reference_ = openStream(monitorName_, streamName_ + " Echo Reference", format, 0,
                                    &PulseAudioCaptureEngine::onReferenceRead);
            if (reference_ && !waitForStream(reference_)) closeStream(reference_);
        }
    }

    void deliverUntil(std::chrono::steady_clock::time_point until, std::chrono::milliseconds timeout) noexcept override {
        if (!loop_) return;
        Guard guard(loop_);
        // Nothing is held while the server is away.
        if (!context_ || inOutage_) return;
        const auto timeoutMicroseconds =
            static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
        // A stop soon after the start: the held audio is delivered once it is placed. A
        // source that has handed over nothing yet (an idle output in its first block)
        // holds nothing of the recording to wait for.
        waitUntil(
            [this] {
                return !placement_ || !running_ || !stream_ ||
                    (!placement_->firstReply && pa_stream_readable_size(stream_) == 0);
            },
            timeoutMicroseconds);
        // Processed audio carries no capture times: nothing to wait for.
        if (!stream_ || !running_ || voiceProcessing_ || !hasFirstFrameTime_) return;
        if (captureTimeOf(deliveredFrames_) >= until) {
            drained_ = true;
            return;
        }
        deliverUntil_ = until;
        draining_ = true;
        waitUntil([this] { return !draining_ || !running_ || !stream_; }, timeoutMicroseconds);
        // Whatever comes after the deadline is not the recording's any more.
        draining_ = false;
        drained_ = true;
    }

    bool isSourceSuspended() noexcept override {
        if (!loop_) return false;
        Guard guard(loop_);
        return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_is_suspended(stream_) == 1;
    }

    std::chrono::microseconds firstAudioLatency() noexcept override {
        if (!loop_) return {};
        Guard guard(loop_);
        return stream_ ? std::chrono::microseconds(std::min<pa_usec_t>(sourceConfiguredLatency_, 10'000'000))
                       : std::chrono::microseconds{};
    }

    void stop() noexcept override {
        if (!loop_) return;
        {
            Guard guard(loop_);
            running_ = false;
            abandonWaits_ = true;
            pa_threaded_mainloop_signal(loop_, 0);
        }
        {
            const std::lock_guard lock(reconnectMutex_);
            reconnectStopped_ = true;
        }
        reconnectWake_.notify_all();
        if (reconnector_.joinable()) reconnector_.join();
        Guard guard(loop_);
        abandonWaits_ = false;
        inOutage_ = false;
        endPlacement();
        closeStream(reference_);
        closeStream(stream_);
    }

private:
    // Holds the loop's lock; nothing when there is no loop yet.
    class Guard {
    public:
        explicit Guard(pa_threaded_mainloop* loop) : loop_(loop) {
            if (loop_) pa_threaded_mainloop_lock(loop_);
        }
        ~Guard() {
            if (loop_) pa_threaded_mainloop_unlock(loop_);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };
    using Lock = Guard;

    // Connects once; false (with connectError_) when no server answers.
    bool connect() {
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
        if (connectFailed_) return false;
        if (!loop_) {
            if (!lazy::findLazyPulse(connectError_)) {
                connectFailed_ = true;
                libraryUnavailable_ = true;
                return false;
            }
            loop_ = pa_threaded_mainloop_new();
            if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
                if (loop_) pa_threaded_mainloop_free(loop_);
                loop_ = nullptr;
                connectFailed_ = true;
                connectError_ = "the sound server's event loop did not start";
                return false;
            }
        }
        Lock lock(loop_);
        if (openContext()) return true;
        connectFailed_ = true;
        return false;
    }

    // A new connection in place of the old one; false (with connectError_) when no
    // server answers. A failed connection is kept: its timers still serve waitUntil.
    // Lock held.
    bool openContext() {
        dropContext();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Kestovy");
        if (!context_) {
            connectError_ = "out of memory";
            return false;
        }
        pa_context_set_state_callback(context_, &PulseAudioCaptureEngine::onContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            !waitUntil([this] {
                const pa_context_state_t state = pa_context_get_state(context_);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            }) ||
            pa_context_get_state(context_) != PA_CONTEXT_READY) {
            connectError_ = serverError(context_);
            connectErrno_ = pa_context_errno(context_);
            return false;
        }
        pa_context_set_subscribe_callback(context_, &PulseAudioCaptureEngine::onSubscription, this);
        if (pa_operation* op = pa_context_subscribe(
                context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
                nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        return true;
    }

    // Lock held.
    void dropContext() {
        if (!context_) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    // Runs the loop until `done` holds or the time-out passes; lock held.
    template <class Done>
    bool waitUntil(Done done, pa_usec_t timeout = operationTimeoutMicroseconds) {
        struct Timer {
            bool timedOut = false;
            pa_threaded_mainloop* loop = nullptr;
        } expiry;
        expiry.loop = loop_;
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + timeout,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* t = static_cast<Timer*>(data);
                t->timedOut = true;
                pa_threaded_mainloop_signal(t->loop, 0);
            },
            &expiry);
        while (!done() && !expiry.timedOut && !abandonWaits_) pa_threaded_mainloop_wait(loop_);
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return done();
    }

    // Finds the default source (or the default sink's monitor) and its format; lock held.
    // The three questions go out together, so they cost one round trip: the server
    // answers them in order, from one state.
    void resolveSource() {
        sourceName_.clear();
        monitorName_.clear();
        sourceFormat_ = {};
        struct Replies {
            std::string defaultSource;
            std::string defaultSink;
            std::string monitor;  // of the default sink
            std::string source;   // the one asked for
            pa_sample_spec sampleFormat{};
            pa_usec_t configuredLatency = 0;
            std::uint32_t index = PA_INVALID_INDEX;
            bool isMonitor = false;
            int pending = 3;
            pa_threaded_mainloop* loop = nullptr;
            void answered() {
                --pending;
                pa_threaded_mainloop_signal(loop, 0);
            }
        } replies;
        replies.loop = loop_;
        pa_operation* operations[] = {
            pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* r = static_cast<Replies*>(data);
                    if (info) {
                        r->defaultSource = info->default_source_name ? info->default_source_name : "";
                        r->defaultSink = info->default_sink_name ? info->default_sink_name : "";
                    }
                    r->answered();
                },
                &replies),
            pa_context_get_sink_info_by_name(
                context_, "@DEFAULT_SINK@",
                [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                    auto* r = static_cast<Replies*>(data);
                    if (info && eol == 0) {
                        r->monitor = info->monitor_source_name ? info->monitor_source_name : "";
                        return;
                    }
                    r->answered();
                },
                &replies),
            pa_context_get_source_info_by_name(
                context_, source_ == AudioCaptureSource::defaultInput ? "@DEFAULT_SOURCE@" : "@DEFAULT_MONITOR@",
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* r = static_cast<Replies*>(data);
                    if (info && eol == 0) {
                        r->source = info->name ? info->name : "";
                        r->sampleFormat = info->sample_spec;
                        r->configuredLatency = info->configured_latency;
                        r->index = info->index;
                        r->isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                        return;
                    }
                    r->answered();
                },
                &replies),
        };
        for (pa_operation*& op : operations) {
            if (!op) replies.answered();
        }
        const bool answered = waitUntil([&] { return replies.pending <= 0; });
        for (pa_operation* op : operations) {
            if (!op) continue;
            // Unanswered after the time-out: its callback must not reach `replies` any more.
            if (!answered) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (!answered) return;
        defaultSource_ = replies.defaultSource;
        defaultSink_ = replies.defaultSink;
        monitorName_ = replies.monitor;
        // A monitor as the default input is what the system plays, not a microphone.
        if (replies.source.empty() || (source_ == AudioCaptureSource::defaultInput && replies.isMonitor)) return;
        sourceName_ = replies.source;
        sourceIndex_ = replies.index;
        sourceConfiguredLatency_ = replies.configuredLatency;
        sourceFormat_ = {static_cast<double>(replies.sampleFormat.rate), replies.sampleFormat.channels};
    }

    pa_stream* openStream(const std::string& device, const std::string& name, AudioStreamFormat format,
                          std::uint32_t bufferFrames, pa_stream_request_cb_t onRead) {
        pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.sampleRate),
                            static_cast<std::uint8_t>(format.channelCount)};
        pa_stream* stream = pa_stream_new(context_, name.c_str(), &sampleFormat, nullptr);
        if (!stream) return nullptr;
        pa_stream_set_state_callback(stream, &PulseAudioCaptureEngine::onStreamState, this);
        pa_stream_set_read_callback(stream, onRead, this);
        if (stream != reference_ && onRead == &PulseAudioCaptureEngine::onCaptureRead) {
            pa_stream_set_moved_callback(stream, &PulseAudioCaptureEngine::onStreamMoved, this);
            pa_stream_set_suspended_callback(stream, &PulseAudioCaptureEngine::onStreamSuspended, this);
        }
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = bufferFrames > 0
            ? bufferFrames * static_cast<std::uint32_t>(pa_frame_size(&sampleFormat))
            : static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sampleFormat));
        // Interpolated timing lets the read callback stamp each buffer without a round trip.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream, device.c_str(), &attributes, flags) < 0) {
            pa_stream_unref(stream);
            return nullptr;
        }
        return stream;
    }

    bool waitForStream(pa_stream* stream) {
        return waitUntil([&] {
                   const pa_stream_state_t state = pa_stream_get_state(stream);
                   return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
               }) &&
            pa_stream_get_state(stream) == PA_STREAM_READY;
    }

    void closeStream(pa_stream*& stream) {
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    void reportChange() {
        if (!running_ || changeReported_ || inOutage_) return;
        changeReported_ = true;
        if (changeHandler_) changeHandler_();
    }

    static void onContextState(pa_context* context, void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->beginServerOutage();
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void onStreamState(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        if (stream == self->stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            // A stream fails with its connection too; only a stream of its own is a device's doing.
            if (self->context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(self->context_))) {
                self->reportChange();
            } else {
                self->beginServerOutage();
            }
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // The server went away under a running stream: a thread of the engine's own reaches
    // for it again while the loop goes on. Loop thread, lock held.
    void beginServerOutage() {
        if (!running_ || changeReported_ || inOutage_) return;
        inOutage_ = true;
        endPlacement();
        const auto began = std::chrono::steady_clock::now();
        // The previous outage's thread ended with it; it no longer needs the lock.
        if (reconnector_.joinable()) reconnector_.join();
        reconnector_ = std::thread([this, began] { bridgeServerOutage(began); });
        if (outageHandler_) outageHandler_(AudioServerOutage{AudioServerOutage::Phase::began, {}, {}});
    }

    // The reconnecting thread: a new connection and stream every serverRetryInterval
    // until one runs, the limit passes or the engine stops.
    void bridgeServerOutage(std::chrono::steady_clock::time_point began) {
        const auto deadline = began + serverReturnLimit;
        std::string failure;
        for (;;) {
            {
                Guard guard(loop_);
                if (!running_ || !inOutage_) return;
                const std::optional<std::string> reopened = reopenStream();
                if (!running_ || !inOutage_) return;
                if (!reopened) {
                    inOutage_ = false;
                    // Before the new stream's first audio, which waits for its placement.
                    if (outageHandler_) {
                        outageHandler_(AudioServerOutage{AudioServerOutage::Phase::resumed,
                                                         std::chrono::steady_clock::now() - began, {}});
                    }
                    beginPlacement();
                    return;
                }
                failure = *reopened;
            }
            std::unique_lock lock(reconnectMutex_);
            if (std::chrono::steady_clock::now() >= deadline ||
                reconnectWake_.wait_for(lock, serverRetryInterval, [this] { return reconnectStopped_; })) {
                break;
            }
        }
        Guard guard(loop_);
        if (!running_ || !inOutage_) return;
        running_ = false;
        closeStream(reference_);
        closeStream(stream_);
        if (outageHandler_) {
            outageHandler_(AudioServerOutage{AudioServerOutage::Phase::lost, std::chrono::steady_clock::now() - began,
                                             failure});
        }
    }

    // The stream again, on a new connection, in the stream format the engine ran with
    // when the source still offers it; its audio waits until beginPlacement(). What
    // failed, or nothing. Lock held.
    std::optional<std::string> reopenStream() {
        closeStream(reference_);
        closeStream(stream_);
        if (!openContext()) return connectError_;
        resolveSource();
        if (!sourceFormat_.isUsable()) {
            return std::string(source_ == AudioCaptureSource::defaultInput ? "no audio input device is available"
                                                                           : "the default output has no monitor");
        }
        const AudioStreamFormat format =
            voiceProcessing_ ? AudioStreamFormat{VoiceProcessor::sampleRate, 1} : sourceFormat_;
        stream_ = openStream(sourceName_, streamName_, format, 0, &PulseAudioCaptureEngine::onCaptureRead);
        if (!stream_ || !waitForStream(stream_)) {
            const std::string reason = std::string("the audio input did not start: ") + serverError(context_);
            closeStream(stream_);
            return reason;
        }
        streamFormat_ = format;
        deliveredFrames_ = 0;
        if (voiceProcessing_ && !monitorName_.empty()) {
            reference_ = openStream(monitorName_, streamName_ + " Echo Reference", format, 0,
                                    &PulseAudioCaptureEngine::onReferenceRead);
            if (reference_ && !waitForStream(reference_)) closeStream(reference_);
        }
        return std::nullopt;
    }

    static void onStreamMoved(pa_stream*, void* data) { static_cast<PulseAudioCaptureEngine*>(data)->reportChange(); }

    static void onStreamSuspended(pa_stream* stream, void* data) {
        if (pa_stream_is_suspended(stream) == 1) static_cast<PulseAudioCaptureEngine*>(data)->reportChange();
    }

    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                               void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
            index == self->sourceIndex_) {
            self->reportChange();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && self->running_) {
            // The default may have moved to another device: follow it.
            if (pa_operation* op = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* d) {
                        auto* engine = static_cast<PulseAudioCaptureEngine*>(d);
                        if (!info) return;
                        const std::string source = info->default_source_name ? info->default_source_name : "";
                        const std::string sink = info->default_sink_name ? info->default_sink_name : "";
                        const bool moved = engine->source_ == AudioCaptureSource::defaultInput
                            ? source != engine->defaultSource_
                            : sink != engine->defaultSink_;
                        if (moved) engine->reportChange();
                    },
                    self)) {
                pa_operation_unref(op);
            }
        }
    }

    // Hands every readable fragment to `consume`; a hole (a span the server has no data
    // for) goes to `consumeHole` with its length in samples.
    template <class Consume, class ConsumeHole>
    static void drain(pa_stream* stream, Consume consume, ConsumeHole consumeHole) {
        const void* bytes = nullptr;
        std::size_t length = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
            if (bytes) {
                consume(static_cast<const float*>(bytes), length / sizeof(float));
            } else {
                consumeHole(length / sizeof(float));
            }
            pa_stream_drop(stream);
        }
    }

    static void onCaptureRead(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        // A stream reopened after an outage keeps its audio until its placement begins.
        if (self->inOutage_) return;
        if (self->placement_) {
            // Kept in the stream's buffer until its first frame is placed; the first
            // fragment starts the timing requests.
            if (!self->placement_->firstReply) self->askForTiming();
            return;
        }
        self->drainCapture(stream);
    }

    void drainCapture(pa_stream* stream) {
        // A hole becomes silence so the track keeps the time it covers.
        drain(
            stream, [this](const float* samples, std::size_t count) { deliver(samples, count); },
            [this](std::size_t count) {
                const std::size_t channels = std::max<std::size_t>(streamFormat_.channelCount, 1);
                const std::size_t chunk = silence_.size() / channels * channels;
                while (count > 0 && chunk > 0) {
                    const std::size_t part = std::min(count, chunk);
                    deliver(silence_.data(), part);
                    count -= part;
                }
            });
    }

    static void onReferenceRead(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        drain(
            stream,
            [self](const float* samples, std::size_t count) {
                if (self->processor_) self->processor_->addReference({samples, count});
            },
            [](std::size_t) {});
    }

    // Places the stream's first frame by the server's timing. Each reply puts it at the
    // reply's time less the audio accounted for since: what the stream queued, the
    // source's own latency, and for a monitor less the audio its sink rendered ahead
    // (that sounds later; its capture time is when it sounds, as for the server's own
    // stream clock, so a source fed from the monitor places the same sound at the same
    // time). Audio the server has not accounted for yet makes a reply place the frame
    // later: a reply composed late on a busy server, a source that hands its audio over
    // in blocks and reports no latency for the time since its last one (a remapped
    // monitor is late by up to a whole block). So the earliest placement that others
    // confirm is kept (placeFirstFrame), from requests sent every millisecond without
    // waiting for the replies, over at least 0.3 s, while the stream asks for 10 ms
    // fragments: sources and sinks that follow the latency their streams ask for then
    // hand their audio over in small blocks, and a reply follows one of the many closely
    // even on busy cores (with large fragments even the best reply came late).
    //
    // It runs on the loop from the start on (a timer and the read callback), never
    // touching the device: an idle source (a monitor above all: its sink renders ahead
    // by as much as its configured latency, 2 s for a null sink) hands over its first
    // audio only when the block it is in ends, and until then there is nothing to place.
    struct Placement {
        double fragmentSeconds = 0.1;
        std::chrono::steady_clock::time_point deadline;
        std::vector<double> estimates;  // seconds on the monotonic clock
        std::optional<std::chrono::steady_clock::time_point> firstReply;
        std::optional<std::chrono::steady_clock::time_point> closing;  // when the asking ended
        std::vector<pa_operation*> inFlight;
        pa_time_event* timer = nullptr;
    };

    static constexpr std::size_t maximumTimingRequestsInFlight = 4;
    // An unloaded machine gathers a hundred or more within the window.
    static constexpr std::size_t minimumTimingReplies = 32;

    // Lock held.
    void beginPlacement() {
        hasFirstFrameTime_ = false;
        placement_ = std::make_unique<Placement>();
        if (const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_)) {
            placement_->fragmentSeconds =
                static_cast<double>(pa_bytes_to_usec(attributes->fragsize, pa_stream_get_sample_spec(stream_))) / 1e6;
        }
        // Past the block an idle source is in, a busy machine still gets its stamp from
        // the server rather than a rough arrival estimate.
        const auto blockAhead = std::chrono::microseconds(std::min<pa_usec_t>(sourceConfiguredLatency_, 10'000'000));
        placement_->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2) + blockAhead;
        placement_->inFlight.reserve(maximumTimingRequestsInFlight);
        rearmPlacement(0);
    }

    // From within the timer's own callback too: the loop frees a dispatched event later.
    // Without a timer the audio goes out unplaced rather than wait for ever.
    void rearmPlacement(pa_usec_t delay) {
        if (placement_->timer) pa_threaded_mainloop_get_api(loop_)->time_free(placement_->timer);
        placement_->timer =
            pa_context_rttime_new(context_, pa_rtclock_now() + delay, &PulseAudioCaptureEngine::onPlacementTimer, this);
        if (!placement_->timer) {
            endPlacement();
            deliverHeldAudio();
        }
    }

    void forgetFinishedTimingRequests() {
        std::erase_if(placement_->inFlight, [](pa_operation* op) {
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
            pa_operation_unref(op);
            return true;
        });
    }

    void askForTiming() {
        forgetFinishedTimingRequests();
        if (placement_->inFlight.size() >= maximumTimingRequestsInFlight) return;
        if (pa_operation* op = pa_stream_update_timing_info(stream_, &PulseAudioCaptureEngine::onTimingReply, this)) {
            placement_->inFlight.push_back(op);
        }
    }

    static void onPlacementTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        if (self->placement_) self->continuePlacement();
    }

    void continuePlacement() {
        Placement& p = *placement_;
        const auto now = std::chrono::steady_clock::now();
        const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::clamp(p.fragmentSeconds * 6, 0.3, 0.6)));
        // On starved cores a window can pass with a handful of replies, up to a block
        // apart, and the earliest of them was a fragment late: the asking goes on until
        // enough replies came in, within a second of the first.
        const bool windowOpen = !p.firstReply || now < *p.firstReply + window ||
            (p.estimates.size() < minimumTimingReplies && now < *p.firstReply + std::chrono::seconds(1));
        const bool asking = windowOpen && (p.firstReply || now < p.deadline) &&
            PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
        if (!asking) {
            // The replies still due count too; a server that keeps them is not waited for.
            forgetFinishedTimingRequests();
            if (!p.closing) p.closing = now;
            if (!p.inFlight.empty() && now < *p.closing + std::chrono::milliseconds(200)) {
                rearmPlacement(1'000);
                return;
            }
            if (const std::optional<double> placed = placeFirstFrame(std::move(p.estimates))) {
                firstFrameTime_ = std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*placed)));
                hasFirstFrameTime_ = true;
            }
            endPlacement();
            deliverHeldAudio();
            return;
        }
        if (!p.firstReply && pa_stream_readable_size(stream_) == 0) {
            // Nothing queued yet: the first fragment's read callback asks, not a timer in vain.
            rearmPlacement(100'000);
            return;
        }
        askForTiming();
        rearmPlacement(1'000);
    }

    static void onTimingReply(pa_stream* stream, int success, void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        if (!self->placement_) return;
        Placement& p = *self->placement_;
        const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
        // Until the first fragment is queued a reply places nothing.
        if (!timing || timing->write_index_corrupt || timing->write_index <= 0) return;
        const auto steadyNow = std::chrono::steady_clock::now();
        const double since =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
            (static_cast<double>(timing->timestamp.tv_sec) + static_cast<double>(timing->timestamp.tv_usec) / 1e6);
        const double queued =
            static_cast<double>(pa_bytes_to_usec(static_cast<std::uint64_t>(timing->write_index),
                                                 pa_stream_get_sample_spec(stream))) /
            1e6;
        const double estimate = std::chrono::duration<double>(steadyNow.time_since_epoch()).count() - since - queued -
            static_cast<double>(timing->source_usec) / 1e6 + static_cast<double>(timing->sink_usec) / 1e6;
        p.estimates.push_back(estimate);
        if (!p.firstReply) {
            p.firstReply = steadyNow;
            self->rearmPlacement(0);
        }
    }

    // Drops the timer and the requests still due (their replies never come); lock held.
    void endPlacement() {
        if (!placement_) return;
        if (placement_->timer) pa_threaded_mainloop_get_api(loop_)->time_free(placement_->timer);
        for (pa_operation* op : placement_->inFlight) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        placement_.reset();
        pa_threaded_mainloop_signal(loop_, 0);
    }

    // After the placement: the stream takes the tap's buffer size and its held audio goes out.
    void deliverHeldAudio() {
        if (!stream_) return;
        if (tapFrames_ > 0) {
            pa_buffer_attr attributes;
            attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq =
                static_cast<std::uint32_t>(-1);
            attributes.fragsize = tapFrames_ * static_cast<std::uint32_t>(pa_frame_size(pa_stream_get_sample_spec(stream_)));
            if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attributes, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
        }
        drainCapture(stream_);
    }

    std::chrono::steady_clock::time_point captureTimeOf(std::uint64_t frame) const noexcept {
        return firstFrameTime_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(frame) / streamFormat_.sampleRate));
    }

    void deliver(const float* samples, std::size_t count) {
        if (!running_ || !tap_ || drained_) return;
        const std::uint32_t channels = streamFormat_.channelCount;
        auto frames = static_cast<std::uint32_t>(count / std::max<std::uint32_t>(channels, 1));
        if (draining_ && hasFirstFrameTime_ && !voiceProcessing_) {
            const double left = std::chrono::duration<double>(deliverUntil_ - captureTimeOf(deliveredFrames_)).count();
            const auto wanted = left > 0 ? static_cast<std::uint32_t>(std::ceil(left * streamFormat_.sampleRate)) : 0u;
            if (wanted <= frames) {
                frames = wanted;
                count = static_cast<std::size_t>(frames) * channels;
                draining_ = false;
                drained_ = true;
                pa_threaded_mainloop_signal(loop_, 0);
                if (frames == 0) return;
            }
        }
        if (voiceProcessing_ && processor_) {
            while (count > 0) {
                const std::size_t chunk = std::min<std::size_t>(count, 1 << 16);
                const std::size_t written = processor_->process({samples, chunk}, processed_);
                if (written > 0) {
                    tap_(AudioBufferView{streamFormat_, AudioSampleLayout::interleaved,
                                         static_cast<std::uint32_t>(written), processed_.data()});
                }
                samples += chunk;
                count -= chunk;
            }
            return;
        }
        AudioBufferView view{streamFormat_, AudioSampleLayout::interleaved, frames, samples};
        view.captureTime = captureTimeOf(deliveredFrames_);
        view.hasCaptureTime = hasFirstFrameTime_;
        deliveredFrames_ += frames;
        tap_(view);
    }

    const AudioCaptureSource source_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_stream* reference_ = nullptr;
    bool connectFailed_ = false;
    bool libraryUnavailable_ = false;
    std::string connectError_;
    int connectErrno_ = 0;
    std::vector<float> silence_;
    std::string sourceName_;
    std::string defaultSource_;
    std::string monitorName_;
    std::string defaultSink_;
    std::string streamName_ = "Kestovy";
    // The capture time of the stream's first frame and the frames handed on since.
    std::chrono::steady_clock::time_point firstFrameTime_{};
    bool hasFirstFrameTime_ = false;
    std::uint64_t deliveredFrames_ = 0;
    bool resolvedForStart_ = false;
    std::unique_ptr<Placement> placement_;  // while the first frame is being placed
    std::chrono::steady_clock::time_point deliverUntil_{};
    bool draining_ = false;
    bool drained_ = false;
    std::uint32_t sourceIndex_ = PA_INVALID_INDEX;
    pa_usec_t sourceConfiguredLatency_ = 0;
    AudioStreamFormat sourceFormat_;
    AudioStreamFormat streamFormat_;
    std::uint32_t tapFrames_ = 0;
    TapBlock tap_;
    ConfigurationChangeHandler changeHandler_;
    ServerOutageHandler outageHandler_;
    // While the server is away (loop lock); the thread that reaches for it again.
    bool inOutage_ = false;
    bool abandonWaits_ = false;  // stop(): every wait of the loop ends
    std::thread reconnector_;
    std::mutex reconnectMutex_;
    std::condition_variable reconnectWake_;
    bool reconnectStopped_ = false;  // under reconnectMutex_
    bool running_ = false;
    bool changeReported_ = false;
    bool voiceProcessing_ = false;
    std::unique_ptr<VoiceProcessor> processor_;
    std::vector<float> processed_;
};

class PulseAudioCaptureEngineFactory final : public AudioCaptureEngineFactory {
public:
    std::unique_ptr<AudioCaptureEngine> makeEngine(AudioCaptureSource source) override {
        return std::make_unique<PulseAudioCaptureEngine>(source);
    }
};

}  // namespace

std::shared_ptr<AudioCaptureEngineFactory> makePulseAudioCaptureEngineFactory() {
    return std::make_shared<PulseAudioCaptureEngineFactory>();
}

}  // namespace host
