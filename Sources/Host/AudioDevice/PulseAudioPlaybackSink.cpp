/*
 * Plays stereo 32-bit float audio through a PulseAudio threaded main loop. start launches the loop
 * thread, then connects a context and a playback stream while holding the loop lock, waiting until
 * each is ready. After that, the server's write requests call the render callback to fill its
 * buffers. Cork, flush and drain run as server operations that the calling thread waits on under
 * the loop lock, and the loop thread's callbacks signal to wake those waits. If the context or
 * stream is lost after start, the failure callback hears of it once.
 */
#include "Host/AudioDevice/AudioPlaybackSink.hpp"

#include "LazyLibraries/LazyPulse.hpp"

#include <atomic>
#include <cmath>
#include <utility>

namespace host {
namespace {

// pa_context_errno gives the context's last error. A null context means no connection was ever
// made.
std::string contextError(pa_context* context) {
    return context ? pa_strerror(pa_context_errno(context)) : "no connection to the sound server";
}

class PulseAudioPlaybackSink final : public AudioPlaybackSink {
public:
    explicit PulseAudioPlaybackSink(std::string applicationName) : applicationName_(std::move(applicationName)) {}
    ~PulseAudioPlaybackSink() override { stop(); }

    // stop comes first, so calling start again tears down any earlier loop, context and stream
    // before building new ones.
    void start(double sampleRate, Render render, Failure failure) override {
        stop();
        // Written as a negated range so that NaN is rejected too, because every comparison with
        // NaN is false.
        if (!(sampleRate >= 1 && sampleRate <= PA_RATE_MAX)) {
            throw AudioDeviceError("Could not open the audio output: unsupported sample rate");
        }
        render_ = std::move(render);
        failure_ = std::move(failure);
        rate_ = sampleRate;
        // Reset so that this session can report its own failure once.
        failed_.store(false);
        loop_ = pa_threaded_mainloop_new();
        if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
            stop();
            throw AudioDeviceError("Could not open the audio output: the sound thread did not start");
        }
        // connectLocked waits with pa_threaded_mainloop_wait, which needs the lock held. On a
        // throw the lock is released before stop, because stop takes the lock itself and then
        // stops the loop thread, which must not be done while holding it.
        pa_threaded_mainloop_lock(loop_);
        try {
            connectLocked();
        } catch (...) {
            pa_threaded_mainloop_unlock(loop_);
            stop();
            throw;
        }
        // Set only after connecting succeeds, so state callbacks fired during connection do not
        // call failure_; those errors are thrown instead.
        running_ = true;
        pa_threaded_mainloop_unlock(loop_);
    }

    // A corked value of 1 pauses the stream and 0 resumes it. If no stream is ready, nothing is
    // done.
    void setCorked(bool corked) override { runOperation([&](pa_stream_success_cb_t done, void* self) {
        return pa_stream_cork(stream_, corked ? 1 : 0, done, self);
    }); }
    void flush(std::function<void()> afterDrop) override {
        // Stored before the operation starts so that flushDone, on the loop thread, can run and
        // clear it. If runOperation starts nothing, the fallback below runs it here instead.
        afterFlush_ = std::move(afterDrop);
        runOperation([&](pa_stream_success_cb_t, void* self) {
            return pa_stream_flush(stream_, &PulseAudioPlaybackSink::flushDone, self);
        });
        // No stream to flush: nothing was buffered.
        if (afterFlush_) std::exchange(afterFlush_, nullptr)();
    }
    // The server answers a drain once the stream runs dry, so nothing is written while it
    // lasts; afterwards the stream is refilled at once.
    void drain() override {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        // Set under the lock so that writable, which runs with the lock held, sees it and writes
        // nothing during the drain.
        draining_ = true;
        pa_threaded_mainloop_unlock(loop_);
        runOperation([&](pa_stream_success_cb_t done, void* self) { return pa_stream_drain(stream_, done, self); });
        pa_threaded_mainloop_lock(loop_);
        draining_ = false;
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            const std::size_t bytes = pa_stream_writable_size(stream_);
            // writable is called directly while the lock is held. A size of (size_t)-1 means
            // pa_stream_writable_size failed.
            if (bytes != static_cast<std::size_t>(-1) && bytes > 0) writable(stream_, bytes, this);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    void stop() override {
        // Returning early makes stop safe to repeat. The destructor and start both call it.
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        running_ = false;
        if (stream_) {
            // The callbacks are detached before disconnecting, so state changes during teardown
            // neither report a failure nor render into a sink that is going away.
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        // Cleared only after the loop thread is freed, so no callback can still be running them.
        render_ = nullptr;
        failure_ = nullptr;
    }

    std::int64_t playedFrames() const override {
        if (!loop_) return 0;
        pa_threaded_mainloop_lock(loop_);
        pa_usec_t usec = 0;
        const bool known = stream_ && pa_stream_get_time(stream_, &usec) == 0;
        pa_threaded_mainloop_unlock(loop_);
        // If the time is unknown, the last computed value is returned again.
        if (!known) return lastPlayed_;
        // Unclamped: the server's estimate steps back at times (an underrun, a sink that
        // changes its latency); the player bounds it by what it rendered.
        lastPlayed_ = static_cast<std::int64_t>(std::floor(static_cast<double>(usec) * rate_ / 1e6));
        return lastPlayed_;
    }

    double sampleRate() const override { return rate_; }
    // The loop thread holds this lock while running callbacks, so holding it keeps writable, and
    // therefore render_, from running.
    void lockRender() override { if (loop_) pa_threaded_mainloop_lock(loop_); }
    void unlockRender() override { if (loop_) pa_threaded_mainloop_unlock(loop_); }

private:
    // The caller must hold the loop lock.
    void connectLocked() {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), applicationName_.c_str(), props);
        pa_proplist_free(props);
        if (!context_) throw AudioDeviceError("Could not open the audio output: no sound-server context");
        pa_context_set_state_callback(context_, &PulseAudioPlaybackSink::contextState, this);
        // PA_CONTEXT_NOAUTOSPAWN means no server is started if none is running.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            throw AudioDeviceError("Could not connect to the sound server: " + contextError(context_));
        }
        // contextState signals on every state change, which wakes this wait so it can check again.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                throw AudioDeviceError("Could not connect to the sound server: " + contextError(context_));
            }
            pa_threaded_mainloop_wait(loop_);
        }
        pa_sample_spec sampleFormat{};
        sampleFormat.format = PA_SAMPLE_FLOAT32LE;
        // The rate is rounded to a whole number, so 44100.4 becomes 44100.
        sampleFormat.rate = static_cast<std::uint32_t>(std::lround(rate_));
        sampleFormat.channels = 2;
        stream_ = pa_stream_new(context_, "Playback", &sampleFormat, nullptr);
        if (!stream_) throw AudioDeviceError("Could not open the audio output: " + contextError(context_));
        pa_stream_set_state_callback(stream_, &PulseAudioPlaybackSink::streamState, this);
        pa_stream_set_write_callback(stream_, &PulseAudioPlaybackSink::writable, this);
        // About 100 ms buffered: short enough that pause and seek answer quickly.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // The target length is 100 ms in bytes. At 48000 Hz with 8-byte frames, that is 4800
        // frames, or 38400 bytes. The fields set to -1 leave the choice to the server.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100'000, &sampleFormat));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // The timing flags keep pa_stream_get_time current between server updates.
        // PA_STREAM_NOT_MONOTONIC lets the time go backwards, which playedFrames passes through
        // unchanged.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                          PA_STREAM_ADJUST_LATENCY | PA_STREAM_NOT_MONOTONIC);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            throw AudioDeviceError("Could not open the audio output: " + contextError(context_));
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                throw AudioDeviceError("Could not open the audio output: " + contextError(context_));
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // start receives the completion callback and this, and returns the operation, or null if it
    // could not be started. A null result skips the wait. The wait returns once a callback signals
    // and the operation has left the running state.
    template <class Start>
    void runOperation(Start start) {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            if (pa_operation* op = start(&PulseAudioPlaybackSink::operationDone, this)) {
                while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
                pa_operation_unref(op);
            }
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    static void operationDone(pa_stream*, int, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseAudioPlaybackSink*>(self)->loop_, 0);
    }

    // Runs before the server's next request for data, which the flush makes.
    static void flushDone(pa_stream*, int, void* self) {
        auto* sink = static_cast<PulseAudioPlaybackSink*>(self);
        if (sink->afterFlush_) std::exchange(sink->afterFlush_, nullptr)();
        pa_threaded_mainloop_signal(sink->loop_, 0);
    }

    static void contextState(pa_context* context, void* self) {
        auto* sink = static_cast<PulseAudioPlaybackSink*>(self);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) sink->reportFailure(contextError(context));
        // The signal wakes the connection wait loops in connectLocked as well as any other waits.
        pa_threaded_mainloop_signal(sink->loop_, 0);
    }

    static void streamState(pa_stream* stream, void* self) {
        auto* sink = static_cast<PulseAudioPlaybackSink*>(self);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            sink->reportFailure(contextError(pa_stream_get_context(stream)));
        }
        pa_threaded_mainloop_signal(sink->loop_, 0);
    }

    // Lost after start: tell the owner once. Failures while connecting throw instead.
    void reportFailure(const std::string& reason) {
        // running_ is false while connecting and after stop. The exchange lets only the first
        // failure through.
        if (!running_ || failed_.exchange(true)) return;
        if (failure_) failure_(reason);
    }

    static void writable(pa_stream* stream, std::size_t bytes, void* self) {
        auto* sink = static_cast<PulseAudioPlaybackSink*>(self);
        if (sink->draining_) return;
        // The loop continues while at least one whole frame of 8 bytes is requested.
        while (bytes >= 2 * sizeof(float)) {
            void* data = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
            // begin_write may return less than was asked for. Any bytes left over from a partial
            // frame are not written: a size of 100 gives 12 frames, or 96 bytes.
            const std::size_t frames = size / (2 * sizeof(float));
            if (frames == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            sink->render_(static_cast<float*>(data), frames);
            pa_stream_write(stream, data, frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
            bytes -= frames * 2 * sizeof(float);
        }
    }

    std::string applicationName_;
    Render render_;
    Failure failure_;
    std::function<void()> afterFlush_;
    // This is the start rate. playedFrames uses it to convert microseconds into frames.
    double rate_ = 0;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool running_ = false;
    // Read and written only while the loop lock is held.
    bool draining_ = false;
    std::atomic<bool> failed_{false};
    // mutable so that the const playedFrames can cache its last result.
    mutable std::int64_t lastPlayed_ = 0;
};

}  // namespace

// This is the only way to create the sink. The class is hidden in an anonymous namespace.
std::unique_ptr<AudioPlaybackSink> makePulseAudioPlaybackSink(std::string applicationName) {
    return std::make_unique<PulseAudioPlaybackSink>(std::move(applicationName));
}

}  // namespace host
