#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/AudioDevice/VoiceProcessor.hpp"

#include "LazyLibraries/LazyPulse.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

namespace {

constexpr pa_usec_t operationTimeoutMicroseconds = 3'000'000;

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
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
                context_ = nullptr;
            }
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

    void start() override {
        if (!connect()) {
            if (connectErrno_ == 0) throw AudioDeviceError("Could not connect to the sound server: " + connectError_);
            throw serverFailure("Could not connect to the sound server: ", "pa_context_connect", connectErrno_);
        }
        Lock lock(loop_);
        if (stream_) return;
        resolveSource();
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
        // Until the server's timing places the stream's first frame, its audio waits in
        // the stream's buffer; then every frame's capture time follows from its index.
        holding_ = true;
        restartIdleSinkIfSilent();
        silence_.assign(std::size_t{1} << 14, 0.0f);
        streamFormat_ = format;
        processed_.assign(VoiceProcessor::maxOutputSamples(1 << 16), 0.0f);
        locateFirstFrame();
        holding_ = false;
        if (tapFrames_ > 0) {
            pa_buffer_attr attributes;
            attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq =
                static_cast<std::uint32_t>(-1);
            attributes.fragsize = tapFrames_ * static_cast<std::uint32_t>(pa_frame_size(pa_stream_get_sample_spec(stream_)));
            if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attributes, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
        }
        running_ = true;
        deliveredFrames_ = 0;
        drainCapture(stream_);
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
        // Processed audio carries no capture times: nothing to wait for.
        if (!stream_ || !running_ || voiceProcessing_ || !hasFirstFrameTime_) return;
        if (captureTimeOf(deliveredFrames_) >= until) {
            drained_ = true;
            return;
        }
        deliverUntil_ = until;
        draining_ = true;
        waitUntil([this] { return !draining_ || !running_ || !stream_; },
                  static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
        // Whatever comes after the deadline is not the recording's any more.
        draining_ = false;
        drained_ = true;
    }

    void stop() noexcept override {
        if (!loop_) return;
        Guard guard(loop_);
        running_ = false;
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
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Kestovy");
        if (!context_) {
            connectFailed_ = true;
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
            connectFailed_ = true;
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
        while (!done() && !expiry.timedOut) pa_threaded_mainloop_wait(loop_);
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return done();
    }

    template <class Operation>
    bool runOperation(Operation start) {
        bool finished = false;
        pa_operation* op = start(&finished);
        if (!op) return false;
        const bool ok = waitUntil([&] { return finished; });
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    // Finds the default source (or the default sink's monitor) and its format; lock held.
    void resolveSource() {
        sourceName_.clear();
        monitorName_.clear();
        monitoredSinkIndex_ = PA_INVALID_INDEX;
        sourceFormat_ = {};
        struct ServerReply {
            std::string source;
            std::string sink;
            bool* finished = nullptr;
            pa_threaded_mainloop* loop = nullptr;
        } server;
        server.loop = loop_;
        runOperation([&](bool* finished) {
            server.finished = finished;
            return pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* r = static_cast<ServerReply*>(data);
                    if (info) {
                        r->source = info->default_source_name ? info->default_source_name : "";
                        r->sink = info->default_sink_name ? info->default_sink_name : "";
                    }
                    *r->finished = true;
                    pa_threaded_mainloop_signal(r->loop, 0);
                },
                &server);
        });
        const std::string& defaultSource = server.source;
        const std::string& defaultSink = server.sink;
        defaultSource_ = defaultSource;
        defaultSink_ = defaultSink;
        if (!defaultSink.empty()) monitorName_ = monitorOfSink(defaultSink);
        const std::string wanted = source_ == AudioCaptureSource::defaultInput ? defaultSource : monitorName_;
        if (wanted.empty()) return;
        struct SourceReply {
            pa_sample_spec sampleFormat{};
            pa_usec_t configuredLatency = 0;
            std::uint32_t index = PA_INVALID_INDEX;
            std::uint32_t monitoredSink = PA_INVALID_INDEX;
            bool isMonitor = false;
            bool found = false;
            bool* finished = nullptr;
            pa_threaded_mainloop* loop = nullptr;
        } reply;
        reply.loop = loop_;
        runOperation([&](bool* finished) {
            reply.finished = finished;
            return pa_context_get_source_info_by_name(
                context_, wanted.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* r = static_cast<SourceReply*>(data);
                    if (info && eol == 0) {
                        r->sampleFormat = info->sample_spec;
                        r->configuredLatency = info->configured_latency;
                        r->index = info->index;
                        r->monitoredSink = info->monitor_of_sink;
                        r->isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                        r->found = true;
                        return;
                    }
                    *r->finished = true;
                    pa_threaded_mainloop_signal(r->loop, 0);
                },
                &reply);
        });
        // A monitor as the default input is what the system plays, not a microphone.
        if (!reply.found || (source_ == AudioCaptureSource::defaultInput && reply.isMonitor)) return;
        sourceName_ = wanted;
        sourceIndex_ = reply.index;
        monitoredSinkIndex_ = reply.monitoredSink;
        sourceConfiguredLatency_ = reply.configuredLatency;
        sourceFormat_ = {static_cast<double>(reply.sampleFormat.rate), reply.sampleFormat.channels};
    }

    // The monitor source of `sink` as the server names it; empty when it has none.
    std::string monitorOfSink(const std::string& sink) {
        struct SinkReply {
            std::string monitor;
            bool* finished = nullptr;
            pa_threaded_mainloop* loop = nullptr;
        } reply;
        reply.loop = loop_;
        runOperation([&](bool* finished) {
            reply.finished = finished;
            return pa_context_get_sink_info_by_name(
                context_, sink.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                    auto* r = static_cast<SinkReply*>(data);
                    if (info && eol == 0) {
                        r->monitor = info->monitor_source_name ? info->monitor_source_name : "";
                        return;
                    }
                    *r->finished = true;
                    pa_threaded_mainloop_signal(r->loop, 0);
                },
                &reply);
        });
        return reply.monitor;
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
        if (!running_ || changeReported_) return;
        changeReported_ = true;
        if (changeHandler_) changeHandler_();
    }

    static void onContextState(pa_context* context, void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->reportChange();
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void onStreamState(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseAudioCaptureEngine*>(data);
        if (stream == self->stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->reportChange();
        pa_threaded_mainloop_signal(self->loop_, 0);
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
        if (self->holding_) {
            // Kept in the stream's buffer until the start has placed its first frame.
            pa_threaded_mainloop_signal(self->loop_, 0);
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

    // A sink with nothing playing may render ahead in blocks of its largest latency (a
    // null sink: 2 s) and take the shorter one this stream asks for only when the block in
    // progress ends, so a stream on its monitor hears nothing for up to that long; a sink
    // resumed from suspension starts a block at once, at the latency asked for then. So
    // when the monitor stays silent past a short grace (a sink that takes the new latency
    // at once hands over the first 10 ms fragment within about 15 ms, busy cores beside
    // it) and its sink plays nothing (idle: nothing to hear, nothing to interrupt), the
    // sink is suspended and resumed. Both requests go out together, so the sink is not
    // left suspended if this process ends in between; a sink suspended by anyone else is
    // not idle and is left alone. The stream's own suspension notices arrive before the
    // resumption's reply, while it is not yet running, so they end nothing. Lock held.
    void restartIdleSinkIfSilent() {
        if (monitoredSinkIndex_ == PA_INVALID_INDEX) return;
        constexpr pa_usec_t graceMicroseconds = 50'000;
        const auto heard = [this] {
            return pa_stream_readable_size(stream_) != 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
        };
        if (waitUntil(heard, graceMicroseconds)) return;
        struct SinkReply {
            std::optional<pa_sink_state_t> state;
            bool* finished = nullptr;
            pa_threaded_mainloop* loop = nullptr;
        } sink;
        sink.loop = loop_;
        runOperation([&](bool* finished) {
            sink.finished = finished;
            return pa_context_get_sink_info_by_index(
                context_, monitoredSinkIndex_,
                [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                    auto* r = static_cast<SinkReply*>(data);
                    if (info && eol == 0) {
                        r->state = info->state;
                        return;
                    }
                    *r->finished = true;
                    pa_threaded_mainloop_signal(r->loop, 0);
                },
                &sink);
        });
        if (sink.state != PA_SINK_IDLE || pa_stream_readable_size(stream_) != 0) return;
        pa_operation* suspend = pa_context_suspend_sink_by_index(context_, monitoredSinkIndex_, 1, nullptr, nullptr);
        if (!suspend) return;
        pa_operation_unref(suspend);
        struct Acknowledgement {
            bool* finished = nullptr;
            pa_threaded_mainloop* loop = nullptr;
        } resumed;
        resumed.loop = loop_;
        runOperation([&](bool* finished) {
            resumed.finished = finished;
            return pa_context_suspend_sink_by_index(
                context_, monitoredSinkIndex_, 0,
                [](pa_context*, int, void* data) {
                    auto* r = static_cast<Acknowledgement*>(data);
                    *r->finished = true;
                    pa_threaded_mainloop_signal(r->loop, 0);
                },
                &resumed);
        });
    }

    // Places the stream's first frame by the server's timing. Each reply puts it at the
    // reply's time less the audio accounted for since: what the stream queued, the
    // source's own latency, and for a monitor less the audio its sink rendered ahead
    // (that sounds later; its capture time is when it sounds, as for the server's own
    // stream clock, so a source fed from the monitor places the same sound at the same
    // time). Audio the server has not accounted for yet only makes a reply place the
    // frame later, never earlier: a reply composed late on a busy server, a source that
    // hands its audio over in blocks and reports no latency for the time since its last
    // one (a remapped monitor is late by up to a whole block). So the earliest placement
    // is kept, from requests sent every millisecond without waiting for the replies,
    // over at least 0.3 s, while the stream asks for 10 ms fragments: sources and sinks
    // that follow the latency their streams ask for then hand their audio over in small
    // blocks, and a reply follows one of the many closely even on busy cores (with the
    // tap's 85 ms fragments the best reply of six blocks was up to 25 ms late).
    void locateFirstFrame() {
        hasFirstFrameTime_ = false;
        double fragmentSeconds = 0.1;
        if (const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_)) {
            fragmentSeconds =
                static_cast<double>(pa_bytes_to_usec(attributes->fragsize, pa_stream_get_sample_spec(stream_))) / 1e6;
        }
        struct Probing {
            pa_threaded_mainloop* loop = nullptr;
            double earliest = 0;  // seconds on the monotonic clock
            std::size_t count = 0;
            std::optional<std::chrono::steady_clock::time_point> firstReply;
        } probing;
        probing.loop = loop_;
        const auto onReply = [](pa_stream* stream, int success, void* data) {
            auto* p = static_cast<Probing*>(data);
            const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
            // Until the first fragment is queued a reply places nothing.
            if (timing && !timing->write_index_corrupt && timing->write_index > 0) {
                const auto steadyNow = std::chrono::steady_clock::now();
                const double since =
                    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                    (static_cast<double>(timing->timestamp.tv_sec) +
                     static_cast<double>(timing->timestamp.tv_usec) / 1e6);
                const double queued =
                    static_cast<double>(pa_bytes_to_usec(static_cast<std::uint64_t>(timing->write_index),
                                                         pa_stream_get_sample_spec(stream))) /
                    1e6;
                const double estimate = std::chrono::duration<double>(steadyNow.time_since_epoch()).count() - since -
                    queued - static_cast<double>(timing->source_usec) / 1e6 +
                    static_cast<double>(timing->sink_usec) / 1e6;
                p->earliest = p->count == 0 ? estimate : std::min(p->earliest, estimate);
                ++p->count;
                if (!p->firstReply) p->firstReply = steadyNow;
            }
            pa_threaded_mainloop_signal(p->loop, 0);
        };
        const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::clamp(fragmentSeconds * 6, 0.3, 0.6)));
        // An idle source (a monitor above all: its sink renders ahead by as much as its
        // configured latency, 2 s for a null sink) hands over its first audio only when
        // the block it is in ends, so the wait allows for that block; a busy machine then
        // still gets its stamp from the server rather than a rough arrival estimate.
        const auto blockAhead = std::chrono::microseconds(std::min<pa_usec_t>(sourceConfiguredLatency_, 10'000'000));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2) + blockAhead;
        constexpr std::size_t maximumInFlight = 4;
        std::vector<pa_operation*> inFlight;
        inFlight.reserve(maximumInFlight);
        const auto forgetFinished = [&inFlight] {
            std::erase_if(inFlight, [](pa_operation* op) {
                if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
                pa_operation_unref(op);
                return true;
            });
        };
        while (true) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (probing.firstReply && now >= *probing.firstReply + window)) break;
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) == 0) break;
            forgetFinished();
            if (!probing.firstReply && pa_stream_readable_size(stream_) == 0) {
                // Nothing queued yet: wait for the first fragment rather than ask in vain.
                waitUntil([this] { return pa_stream_readable_size(stream_) != 0; }, 100'000);
            }
            if (inFlight.size() < maximumInFlight) {
                if (pa_operation* op = pa_stream_update_timing_info(stream_, onReply, &probing)) inFlight.push_back(op);
            }
            waitUntil([] { return false; }, 1'000);
        }
        // The replies still due write into `probing`: wait for them, or drop them.
        waitUntil([&] {
            forgetFinished();
            return inFlight.empty();
        }, 200'000);
        for (pa_operation* op : inFlight) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (probing.count == 0) return;
        firstFrameTime_ = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(probing.earliest)));
        hasFirstFrameTime_ = true;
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
    bool holding_ = false;
    std::chrono::steady_clock::time_point deliverUntil_{};
    bool draining_ = false;
    bool drained_ = false;
    std::uint32_t sourceIndex_ = PA_INVALID_INDEX;
    std::uint32_t monitoredSinkIndex_ = PA_INVALID_INDEX;
    pa_usec_t sourceConfiguredLatency_ = 0;
    AudioStreamFormat sourceFormat_;
    AudioStreamFormat streamFormat_;
    std::uint32_t tapFrames_ = 0;
    TapBlock tap_;
    ConfigurationChangeHandler changeHandler_;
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
