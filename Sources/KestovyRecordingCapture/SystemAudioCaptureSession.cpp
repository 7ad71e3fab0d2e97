#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"

#include "Host/Concurrency/ThreadExecutor.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/CaptureBufferSamples.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureTimeline.hpp"
#include "KestovyRecordingCapture/CaptureTrackSupport.hpp"
#include "KestovyRecordingCapture/CaptureWriterQueue.hpp"
#include "KestovyRecordingCapture/MicrophoneFormatNormalizer.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace kestovy {

CaptureControllerError systemAudioStartError(const host::AudioDeviceError& error) {
    if (error.isAccessDenied()) return CaptureControllerError::systemAudioPermissionDenied();
    if (error.serverErrorCode() == 0) return CaptureControllerError::captureStartFailed(error.what());
    return CaptureControllerError::captureStartFailed(error.operation() + " failed with PulseAudio error " +
                                                      std::to_string(error.serverErrorCode()) + " (" +
                                                      error.serverErrorText() + ").");
}

struct SystemAudioCaptureSession::State : std::enable_shared_from_this<State> {
    static constexpr int followAttemptLimit = 5;
    static constexpr std::chrono::milliseconds followRetryDelay{300};

    SystemAudioCaptureSessionConfiguration configuration;
    std::shared_ptr<host::AudioCaptureEngineFactory> engines;
    std::shared_ptr<const host::Clock> clock;
    host::Logger logger{"Kestovy", "SystemAudioCapture"};
    std::unique_ptr<host::ThreadExecutor> controlQueue;
    std::unique_ptr<CaptureWriterQueue> writerQueue;

    // Control queue.
    std::unique_ptr<host::AudioCaptureEngine> engine;
    bool started = false;
    bool stopped = false;
    int followAttempts = 0;

    // Writer queue.
    std::unique_ptr<StreamingAudioWriting> writer;
    std::unique_ptr<MicrophoneFormatNormalizer> normalizer;
    std::exception_ptr writeError;
    std::optional<CaptureLevelPublisher> levels;
    std::vector<float> interleaved;
    std::vector<float> silence;
    DroppedSpanFiller droppedSpans;
    bool timelineApplied = false;
    std::int64_t trackOffset = 0;  // as the microphone session's
    std::int64_t headFramesToSkip = 0;
    bool followGapArmed = false;

    // Audio thread, then writer queue.
    CaptureFirstFrameStamp firstFrameStamp;
    std::shared_ptr<CaptureTimeline> timeline;

    // The first buffer, from the writer queue to the thread waiting in start().
    std::mutex firstBufferMutex;
    std::condition_variable firstBufferArrived;
    bool hasReceivedBuffer = false;

    // Runs `work` on the control queue and waits for it, passing its exception on.
    template <class Work>
    auto onControlQueue(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        controlQueue->post([&task] { task(); });
        return result.get();
    }

    void silenceEngine() noexcept {
        if (!engine) return;
        engine->setConfigurationChangeHandler(nullptr);
        engine->removeTap();
        engine->stop();
    }

    // A failed start: the stream goes, and the file keeps whatever was written.
    void tearDownAfterFailedStart() noexcept {
        silenceEngine();
        engine.reset();
        try {
            writerQueue->sync([this] {
                if (writer) writer->finalize();
            });
        } catch (...) {
        }
    }

    void connect(host::AudioCaptureEngine& target) {
        target.setConfigurationChangeHandler([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->controlQueue->post([weak = self->weak_from_this()] {
                    if (auto again = weak.lock()) again->followDefaultOutput();
                });
            }
        });
        target.installTap(4096, [weak = weak_from_this()](const host::AudioBufferView& buffer) {
            if (auto self = weak.lock()) {
                self->firstFrameStamp.noteBuffer(buffer, self->clock->monotonicNow());
                self->writerQueue->enqueueBuffer(buffer);
            }
        });
    }

    // Control queue.
    void startEngine() {
        if (started) throw CaptureControllerError::captureStartFailed("System audio session is already started.");
        // The recording starts now: the time spent reaching the server is part of it.
        timeline->noteStart(clock->monotonicNow());
        if (configuration.excludeCurrentProcess) {
            logger.info("The output monitor carries this process's own sound too: nothing can be excluded.", {});
        }
        engine = engines->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
        engine->setStreamName(configuration.name);
        try {
            host::AudioStreamFormat format = engine->inputFormat();
            if (!format.isUsable()) {
                // The engine's own start names why there is no format (no server, no monitor).
                engine->start();
                throw CaptureControllerError::captureStartFailed("The output monitor returned an invalid stream format.");
            }
            auto newWriter = StreamingAudioFileWriter::make(configuration.url, format.sampleRate, format.channelCount);
            auto newNormalizer = std::make_unique<MicrophoneFormatNormalizer>(format.sampleRate, format.channelCount);
            const auto channels = static_cast<std::size_t>(format.channelCount);
            writerQueue->sync([&] {
                writer = std::move(newWriter);
                normalizer = std::move(newNormalizer);
                interleaved.reserve(std::size_t{8192} * channels);
                silence.assign(static_cast<std::size_t>(format.sampleRate) * channels, 0.0f);
            });
            connect(*engine);
            engine->start();
        } catch (const host::AudioDeviceError& error) {
            logger.error("System audio capture did not start: %{public}s", {error.what()});
            tearDownAfterFailedStart();
            throw systemAudioStartError(error);
        } catch (...) {
            tearDownAfterFailedStart();
            throw;
        }
        started = true;
    }

    // A new default output (or the old one back after a change): the track follows it,
    // in the start's format, with the time the change took written as silence.
    void followDefaultOutput() {
        if (!started || stopped) return;
        if (followAttempts == 0) logger.info("The default output changed; system audio recording follows it.", {});
        silenceEngine();
        engine = engines->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
        engine->setStreamName(configuration.name);
        std::string failure;
        if (!engine->inputFormat().isUsable()) {
            failure = "the default output has no monitor yet";
        } else {
            writerQueue->async([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->followGapArmed = true;
            });
            connect(*engine);
            try {
                engine->start();
                followAttempts = 0;
                return;
            } catch (const std::exception& error) {
                silenceEngine();
                failure = error.what();
            }
        }
        if (++followAttempts > followAttemptLimit) {
            logger.error("System audio did not follow the default output after %{public}ld attempts (%{public}s); "
                         "the recording ended early.",
                         {static_cast<long>(followAttemptLimit), failure});
            return;
        }
        controlQueue->postAfter(followRetryDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->followDefaultOutput();
        });
    }

    // Writer queue ---------------------------------------------------------------------

    void writeDroppedSpanAsSilence(std::uint64_t droppedNanoseconds) {
        const std::int64_t frames = droppedSpans.fill(droppedNanoseconds, *writer, silence);
        if (frames <= 0) return;
        logger.error("System audio capture fell behind; %{public}llu frame(s) were written as silence.",
                     {static_cast<unsigned long long>(frames)});
    }

    // After a change of output: silence for the time between the old stream's last frame
    // and the new stream's first (or `end`, without one), measured from the track's own
    // first frame.
    void fillFollowGap(std::int64_t incomingFrames, const host::AudioBufferView* incoming,
                       host::Clock::MonotonicTime end) {
        if (!followGapArmed) return;
        followGapArmed = false;
        const auto ownStart = firstFrameStamp.firstFrame();
        if (!ownStart) return;
        const double rate = writer->sampleRate();
        const std::int64_t captured = writer->framesWritten() - trackOffset;
        const std::int64_t shortfall = incoming && incoming->hasCaptureTime
            ? trackShortfallFrames(*ownStart, incoming->captureTime, rate, captured)
            : trackShortfallFrames(*ownStart, end, rate, captured + incomingFrames);
        // Below a hundredth of a second is timing noise, not a hole.
        if (shortfall < static_cast<std::int64_t>(rate / 100)) return;
        appendSilence(*writer, shortfall, silence);
        logger.info("Inserted %{public}fs of silence to bridge a change of the default output.",
                    {static_cast<double>(shortfall) / rate});
    }

    // Before the first frame: silence for the time the recording's earlier tracks ran alone.
    void alignToTimeline() {
        if (timelineApplied) return;
        timelineApplied = true;
        trackOffset = alignTrackStart(timeline.get(), firstFrameStamp, *writer, silence);
        headFramesToSkip = std::max<std::int64_t>(-trackOffset, 0);
        if (trackOffset <= 0) return;
        logger.info("System audio began %{public}.3fs after the recording's start; aligned with silence.",
                    {static_cast<double>(trackOffset) / writer->sampleRate()});
    }

    void process(const host::AudioBufferView& buffer) {
        if (buffer.sampleCount() == 0 || buffer.samples == nullptr) return;
        {
            const std::lock_guard lock(firstBufferMutex);
            if (!hasReceivedBuffer) {
                hasReceivedBuffer = true;
                firstBufferArrived.notify_all();
            }
        }
        if (writeError || !writer || !normalizer) return;
        std::span<const float> samples;
        try {
            samples = keepBeforeStop(*timeline, buffer, interleavedSamples(normalizer->normalize(buffer), interleaved),
                                     writer->sampleRate(), writer->channelCount());
            // Captured after the stop: a stop that waited for a new stream to start.
            if (samples.empty()) return;
            alignToTimeline();
            samples = skipHead(samples, headFramesToSkip, writer->channelCount());
            const auto frames = static_cast<std::int64_t>(samples.size()) / writer->channelCount();
            writeDroppedSpanAsSilence(writerQueue->droppedNanosecondsBeforeCurrentBuffer());
            fillFollowGap(frames, &buffer, clock->monotonicNow());
            writer->appendInterleavedFloat32(samples);
        } catch (const std::exception& error) {
            logger.error("System audio capture failed: %{public}s", {error.what()});
            writeError = std::current_exception();
            return;
        }
        try {
            if (levels) levels->publishIfDue(samples, clock->now());
        } catch (...) {
            // A failing level receiver never costs the recording.
        }
    }

    SystemAudioCaptureSessionResult finish(host::Clock::MonotonicTime stoppedAt) {
        if (writeError) {
            finalizePartialTrack(writer.get(), logger,
                                 "Finalized partial system audio after capture failure: %{public}ld frames salvaged.",
                                 "Partial system audio did not finalize: %{public}s");
            std::rethrow_exception(writeError);
        }
        if (!writer) throw CaptureControllerError::captureStopFailed("System audio writer was not initialized.");
        if (timelineApplied) writeDroppedSpanAsSilence(writerQueue->droppedNanoseconds());
        fillFollowGap(0, nullptr, stoppedAt);
        const WAVAudioInfo info = writer->finalize();
        std::optional<std::int64_t> byteCount;
        std::error_code error;
        const auto size = std::filesystem::file_size(configuration.url, error);
        if (!error) byteCount = static_cast<std::int64_t>(size);
        RecordingAudioLevelSummary summary = writer->levelSummary(byteCount);
        return SystemAudioCaptureSessionResult{
            configuration.relativePath, configuration.url, info,
            RecordingAudioProbeMetrics::fromLevelSummary(summary, info.bitsPerSample), std::move(summary)};
    }
};

std::unique_ptr<SystemAudioCaptureSessioning> SystemAudioCaptureSession::make(
    const SystemAudioCaptureSessionConfiguration& configuration) {
    return std::make_unique<SystemAudioCaptureSession>(configuration, SystemAudioCaptureSessionEnvironment{});
}

SystemAudioCaptureSessionFactory SystemAudioCaptureSession::factory(SystemAudioCaptureSessionEnvironment environment) {
    return [environment](const SystemAudioCaptureSessionConfiguration& configuration) {
        return std::unique_ptr<SystemAudioCaptureSessioning>(
            std::make_unique<SystemAudioCaptureSession>(configuration, environment));
    };
}

SystemAudioCaptureSession::SystemAudioCaptureSession(SystemAudioCaptureSessionConfiguration configuration,
                                                     SystemAudioCaptureSessionEnvironment environment)
    : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.configuration = std::move(configuration);
    state.engines = environment.engines ? std::move(environment.engines) : host::makePulseAudioCaptureEngineFactory();
    state.clock = environment.clock ? std::move(environment.clock)
                                    : std::shared_ptr<const host::Clock>(std::shared_ptr<void>(), &host::SystemClock::shared());
    if (state.configuration.levelHandler) {
        state.levels.emplace(state.configuration.sessionID, "speaker", state.configuration.levelHandler,
                             state.configuration.levelSampleIntervalSeconds);
    }
    state.timeline = state.configuration.timeline ? state.configuration.timeline : std::make_shared<CaptureTimeline>();
    state.controlQueue =
        std::make_unique<host::ThreadExecutor>("kestovy.system-audio-capture.control." + state.configuration.sessionID);
    state.writerQueue = std::make_unique<CaptureWriterQueue>(
        "kestovy.system-audio-capture." + state.configuration.sessionID,
        [raw = state_.get()](const host::AudioBufferView& buffer) { raw->process(buffer); });
}

SystemAudioCaptureSession::~SystemAudioCaptureSession() {
    State& state = *state_;
    // The stream goes first, so no audio thread reaches the state again.
    state.onControlQueue([&state] {
        state.silenceEngine();
        state.engine.reset();
    });
    state.controlQueue->shutdown();
    state.writerQueue.reset();
}

void SystemAudioCaptureSession::start() {
    State& state = *state_;
    state.onControlQueue([&state] { state.startEngine(); });
    if (state.configuration.watchdogSeconds <= 0) return;
    std::unique_lock lock(state.firstBufferMutex);
    const bool arrived = state.firstBufferArrived.wait_for(
        lock, std::chrono::duration<double>(state.configuration.watchdogSeconds), [&state] { return state.hasReceivedBuffer; });
    lock.unlock();
    if (!arrived) {
        state.onControlQueue([&state] { state.tearDownAfterFailedStart(); });
        throw CaptureControllerError::noSystemAudioFramesWithinWatchdog();
    }
}

SystemAudioCaptureSessionResult SystemAudioCaptureSession::stop() {
    State& state = *state_;
    // Taken before the control queue, which may still be starting a stream for a new output.
    const auto stoppedAt = state.timeline->noteStop(state.clock->monotonicNow());
    state.onControlQueue([&state, stoppedAt] {
        if (!state.started || state.stopped) throw CaptureControllerError::noActiveCapture();
        // What the server still holds of the time before the stop belongs to the track.
        if (state.engine) state.engine->deliverUntil(stoppedAt, std::chrono::seconds(3));
        state.silenceEngine();
        state.stopped = true;
    });
    std::optional<SystemAudioCaptureSessionResult> result;
    // Queued behind every buffer the stream delivered before it stopped.
    state.writerQueue->sync([&] { result = state.finish(stoppedAt); });
    state.onControlQueue([&state] { state.engine.reset(); });
    return std::move(*result);
}

}  // namespace kestovy
