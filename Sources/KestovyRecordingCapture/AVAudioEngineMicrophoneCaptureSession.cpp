#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"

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
#include <atomic>
#include <cmath>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace kestovy {

using Session = AVAudioEngineMicrophoneCaptureSession;

constexpr const char* streamName = "Kestovy Microphone";
constexpr std::chrono::milliseconds finalDeliveryTimeout{3000};

struct AVAudioEngineMicrophoneCaptureSession::State : std::enable_shared_from_this<State> {
    MicrophoneCaptureSessionConfiguration configuration;
    std::shared_ptr<host::AudioCaptureEngineFactory> engines;
    std::shared_ptr<const host::Clock> clock;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> scheduleAfter;
    host::Logger logger{"Kestovy", "MicCapture"};
    std::unique_ptr<host::ThreadExecutor> controlQueue;
    std::unique_ptr<CaptureWriterQueue> writerQueue;

    // Control queue.
    std::unique_ptr<host::AudioCaptureEngine> engine;
    bool started = false;
    bool stopped = false;
    bool failed = false;
    int reconfigurationRetryCount = 0;

    // Writer queue.
    std::unique_ptr<StreamingAudioWriting> writer;
    std::unique_ptr<MicrophoneFormatNormalizer> normalizer;
    std::exception_ptr writeError;
    std::optional<CaptureLevelPublisher> levels;
    int gapFillArmedProbesRemaining = 0;
    std::vector<float> interleaved;
    std::vector<float> silence;
    DroppedSpanFiller droppedSpans;
    bool timelineApplied = false;
    // Where the microphone's first frame sits on the recording's timeline: the silence
    // the track opened with (not captured by this microphone) or, negative, the frames
    // captured before the recording's start that it leaves out.
    std::int64_t trackOffset = 0;
    std::int64_t headFramesToSkip = 0;

    // Audio thread, then writer queue.
    CaptureFirstFrameStamp firstFrameStamp;
    // The configuration's, or the session's own for a recording of this track alone.
    std::shared_ptr<CaptureTimeline> timeline;

    // Written once on the control queue before the first buffer, read on the writer queue.
    std::atomic<bool> hasStartUptime{false};
    host::Clock::MonotonicTime startUptime{};

    // Runs `work` on the control queue and waits for it, passing its exception on.
    template <class Work>
    auto onControlQueue(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        controlQueue->post([&task] { task(); });
        return result.get();
    }

    void postToControl(void (State::*operation)()) {
        controlQueue->post([weak = weak_from_this(), operation] {
            if (auto self = weak.lock()) ((*self).*operation)();
        });
    }

    host::AudioCaptureEngine::TapBlock tapBlock() {
        // The audio thread's whole share of the work: one copy into the ring.
        return [weak = weak_from_this()](const host::AudioBufferView& buffer) {
            if (auto self = weak.lock()) {
                self->firstFrameStamp.noteBuffer(buffer, self->clock->monotonicNow());
                self->writerQueue->enqueueBuffer(buffer);
            }
        };
    }

    // Control queue ------------------------------------------------------------------

    void registerConfigurationChangeObserver(host::AudioCaptureEngine& target) {
        target.setConfigurationChangeHandler([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->postToControl(&State::handleConfigurationChange);
        });
    }

    void silenceEngine(host::AudioCaptureEngine& target) noexcept {
        target.setConfigurationChangeHandler(nullptr);
        target.removeTap();
        target.stop();
    }

    void turnVoiceProcessingOff() noexcept {
        if (!configuration.voiceProcessingEnabled || !engine) return;
        try {
            engine->setVoiceProcessingEnabled(false);
        } catch (...) {
        }
    }

    void start() {
        if (started) throw CaptureControllerError::captureStartFailed("Microphone session is already started.");
        // The recording starts now: the time spent reaching the server is part of it.
        timeline->noteStart(clock->monotonicNow());
        if (!engine) engine = engines->makeEngine(host::AudioCaptureSource::defaultInput);
        engine->setStreamName(streamName);
        const bool voiceProcessing = configuration.voiceProcessingEnabled;
        if (voiceProcessing) {
            try {
                engine->setVoiceProcessingEnabled(true);
            } catch (const std::exception& error) {
                throw CaptureControllerError::captureStartFailed(
                    std::string("Microphone voice processing did not enable: ") + error.what());
            }
        }
        const host::AudioStreamFormat format = engine->inputFormat();
        if (!format.isUsable()) {
            turnVoiceProcessingOff();
            throw CaptureControllerError::microphoneInputUnavailable();
        }
        auto newWriter = StreamingAudioFileWriter::make(configuration.url, format.sampleRate, format.channelCount);
        auto newNormalizer = std::make_unique<MicrophoneFormatNormalizer>(format.sampleRate, format.channelCount);
        const auto channels = static_cast<std::size_t>(format.channelCount);
        const auto secondFrames = static_cast<std::size_t>(format.sampleRate);
        writerQueue->sync([&] {
            writer = std::move(newWriter);
            normalizer = std::move(newNormalizer);
            interleaved.reserve(std::max<std::size_t>(configuration.tapBufferSize, 4096) * channels * 2);
            silence.assign(secondFrames * channels, 0.0f);
        });
        registerConfigurationChangeObserver(*engine);
        engine->installTap(configuration.tapBufferSize, tapBlock());
        try {
            engine->start();
        } catch (...) {
            engine->setConfigurationChangeHandler(nullptr);
            engine->removeTap();
            turnVoiceProcessingOff();
            // Nothing was captured: the empty file goes with its writer.
            writerQueue->sync([&] {
                writer.reset();
                normalizer.reset();
            });
            std::error_code ignored;
            std::filesystem::remove(configuration.url, ignored);
            throw;
        }
        startUptime = clock->monotonicNow();
        hasStartUptime.store(true, std::memory_order_release);
        started = true;
    }

    void stopInput(host::Clock::MonotonicTime stoppedAt) {
        if (!started || stopped) throw CaptureControllerError::noActiveCapture();
        // What the server still holds of the time before the stop belongs to the track.
        if (engine && !failed) engine->deliverUntil(stoppedAt, finalDeliveryTimeout);
        if (engine) {
            silenceEngine(*engine);
            turnVoiceProcessingOff();
        }
        stopped = true;
    }

    void tearDownEngineAfterFailure() {
        if (!started || stopped || failed) return;
        failed = true;
        if (engine) {
            silenceEngine(*engine);
            turnVoiceProcessingOff();
        }
    }

    void recordWriteError(const std::exception_ptr& error) {
        logger.error("Microphone capture failed: %{public}s", {describe(error)});
        writerQueue->async([weak = weak_from_this(), error] {
            if (auto self = weak.lock(); self && !self->writeError) self->writeError = error;
        });
    }

    void handleConfigurationChange() {
        if (!started || stopped || failed) return;
        if (engine) silenceEngine(*engine);
        engine = engines->makeEngine(host::AudioCaptureSource::defaultInput);
        engine->setStreamName(streamName);
        if (configuration.voiceProcessingEnabled && !engine->isVoiceProcessingEnabled()) {
            try {
                engine->setVoiceProcessingEnabled(true);
            } catch (const std::exception& error) {
                tearDownEngineAfterFailure();
                recordWriteError(std::make_exception_ptr(CaptureControllerError::microphoneReconfigurationFailed(
                    std::string("Voice processing did not re-enable: ") + error.what())));
                return;
            }
        }
        const host::AudioStreamFormat format = engine->inputFormat();
        if (!format.isUsable()) {
            scheduleReconfigurationRetry("input device is not available yet");
            return;
        }
        registerConfigurationChangeObserver(*engine);
        requestGapFill();
        engine->installTap(configuration.tapBufferSize, tapBlock());
        try {
            engine->start();
        } catch (const std::exception& error) {
            engine->setConfigurationChangeHandler(nullptr);
            engine->removeTap();
            scheduleReconfigurationRetry(std::string("engine restart failed: ") + error.what());
            return;
        }
        reconfigurationRetryCount = 0;
        logger.info("Microphone engine restarted after configuration change: %{public}fHz/%{public}uch",
                    {format.sampleRate, format.channelCount});
    }

    void scheduleReconfigurationRetry(const std::string& reason) {
        ++reconfigurationRetryCount;
        if (reconfigurationRetryCount > reconfigurationAttemptLimit) {
            const std::string text = "Reconfiguration did not succeed after " +
                std::to_string(reconfigurationAttemptLimit) + " attempts; last failure: " + reason;
            tearDownEngineAfterFailure();
            recordWriteError(std::make_exception_ptr(CaptureControllerError::microphoneReconfigurationFailed(text)));
            return;
        }
        logger.info("Microphone reconfiguration attempt %{public}ld/%{public}ld did not complete (%{public}s); retrying.",
                    {static_cast<long>(reconfigurationRetryCount), static_cast<long>(reconfigurationAttemptLimit), reason});
        scheduleAfter(reconfigurationRetryDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->postToControl(&State::handleConfigurationChange);
        });
    }

    // Writer queue -------------------------------------------------------------------

    void requestGapFill() {
        writerQueue->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->gapFillArmedProbesRemaining = gapFillArmedProbes;
        });
    }

    // Measured from the microphone's own first frame (or, before any, its start) and
    // against the frames it captured since, so the silence the track opened with for the
    // other track's head start is not taken for recorded audio. A buffer the server
    // stamped is placed by its capture time; otherwise it is taken to end at `end`.
    void fillPendingGapIfNeeded(std::int64_t incomingFrameCount, const host::AudioBufferView* incoming,
                                host::Clock::MonotonicTime end) {
        if (gapFillArmedProbesRemaining <= 0) return;
        std::optional<host::Clock::MonotonicTime> ownStart = firstFrameStamp.firstFrame();
        if (!ownStart && hasStartUptime.load(std::memory_order_acquire)) ownStart = startUptime;
        const double rate = writer->sampleRate();
        const std::int64_t captured = writer->framesWritten() - trackOffset;
        std::int64_t shortfall = 0;
        if (ownStart) {
            shortfall = incoming && incoming->hasCaptureTime
                ? trackShortfallFrames(*ownStart, incoming->captureTime, rate, captured)
                : trackShortfallFrames(*ownStart, end, rate, captured + incomingFrameCount);
        }
        const auto threshold = static_cast<std::int64_t>(rate * 0.25);
        if (shortfall < threshold || shortfall <= 0) {
            --gapFillArmedProbesRemaining;
            return;
        }
        gapFillArmedProbesRemaining = 0;
        appendSilence(*writer, shortfall, silence);
        logger.info("Inserted %{public}fs of silence to bridge a device change.",
                    {static_cast<double>(shortfall) / rate});
    }

    // The spans the ring had no room for, as silence where they were lost.
    void writeDroppedSpanAsSilence(std::uint64_t droppedNanoseconds) {
        const std::int64_t frames = droppedSpans.fill(droppedNanoseconds, *writer, silence);
        if (frames <= 0) return;
        logger.error("Microphone capture fell behind; %{public}lld frame(s) were written as silence.",
                     {static_cast<long long>(frames)});
    }

    // Before the first frame: silence for the time the recording's earlier tracks ran alone.
    void alignToTimeline() {
        if (timelineApplied) return;
        timelineApplied = true;
        trackOffset = alignTrackStart(timeline.get(), firstFrameStamp, *writer, silence);
        headFramesToSkip = std::max<std::int64_t>(-trackOffset, 0);
        if (trackOffset <= 0) return;
        logger.info("Microphone began %{public}.3fs after the recording's start; aligned with silence.",
                    {static_cast<double>(trackOffset) / writer->sampleRate()});
    }

    void process(const host::AudioBufferView& buffer) {
        if (writeError || !writer || !normalizer) return;
        std::span<const float> samples;
        try {
            if (buffer.samples == nullptr && buffer.sampleCount() > 0) {
                throw CaptureControllerError::captureStopFailed("Input buffer was not Float32 PCM.");
            }
            samples = keepBeforeStop(*timeline, buffer, interleavedSamples(normalizer->normalize(buffer), interleaved),
                                     writer->sampleRate(), writer->channelCount());
            // Captured after the stop: a stop that waited for a new input to start.
            if (samples.empty()) return;
            alignToTimeline();
            samples = skipHead(samples, headFramesToSkip, writer->channelCount());
            const auto frames = static_cast<std::int64_t>(samples.size()) / writer->channelCount();
            writeDroppedSpanAsSilence(writerQueue->droppedNanosecondsBeforeCurrentBuffer());
            fillPendingGapIfNeeded(frames, &buffer, clock->monotonicNow());
            writer->appendInterleavedFloat32(samples);
        } catch (const std::exception& error) {
            logger.error("Microphone capture failed: %{public}s", {error.what()});
            writeError = std::current_exception();
            postToControl(&State::tearDownEngineAfterFailure);
            return;
        }
        try {
            if (levels) levels->publishIfDue(samples, clock->now());
        } catch (...) {
            // A failing level receiver never costs the recording.
        }
    }

    MicrophoneCaptureSessionResult finish(host::Clock::MonotonicTime stoppedAt) {
        if (writeError) {
            finalizePartialTrack(writer.get(), logger,
                                 "Finalized partial microphone audio after capture failure: %{public}ld frames salvaged.",
                                 "Partial microphone audio did not finalize: %{public}s");
            std::rethrow_exception(writeError);
        }
        if (!writer) throw CaptureControllerError::captureStopFailed("Audio writer was not initialized.");
        if (timelineApplied) writeDroppedSpanAsSilence(writerQueue->droppedNanoseconds());
        fillPendingGapIfNeeded(0, nullptr, stoppedAt);
        const WAVAudioInfo info = writer->finalize();
        std::optional<std::int64_t> byteCount;
        std::error_code error;
        const auto size = std::filesystem::file_size(configuration.url, error);
        if (!error) byteCount = static_cast<std::int64_t>(size);
        RecordingAudioLevelSummary summary = writer->levelSummary(byteCount);
        return MicrophoneCaptureSessionResult{
            configuration.relativePath, configuration.url, info,
            RecordingAudioProbeMetrics::fromLevelSummary(summary, info.bitsPerSample), std::move(summary)};
    }

    static std::string describe(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown error";
        }
    }
};

std::unique_ptr<MicrophoneCaptureSessioning> Session::make(const MicrophoneCaptureSessionConfiguration& configuration) {
    return std::make_unique<Session>(configuration, MicrophoneCaptureSessionEnvironment{});
}

MicrophoneCaptureSessionFactory Session::factory(MicrophoneCaptureSessionEnvironment environment) {
    return [environment](const MicrophoneCaptureSessionConfiguration& configuration) {
        return std::unique_ptr<MicrophoneCaptureSessioning>(std::make_unique<Session>(configuration, environment));
    };
}

Session::AVAudioEngineMicrophoneCaptureSession(MicrophoneCaptureSessionConfiguration configuration,
                                               MicrophoneCaptureSessionEnvironment environment)
    : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.configuration = std::move(configuration);
    state.engines = environment.engines ? std::move(environment.engines) : host::makePulseAudioCaptureEngineFactory();
    state.clock = environment.clock ? std::move(environment.clock)
                                    : std::shared_ptr<const host::Clock>(std::shared_ptr<void>(), &host::SystemClock::shared());
    const std::string& id = state.configuration.sessionID;
    state.controlQueue = std::make_unique<host::ThreadExecutor>("kestovy.microphone-capture.control." + id);
    state.timeline = state.configuration.timeline ? state.configuration.timeline : std::make_shared<CaptureTimeline>();
    if (state.configuration.levelHandler) {
        state.levels.emplace(state.configuration.sessionID, "mic", state.configuration.levelHandler,
                             state.configuration.levelSampleIntervalSeconds);
    }
    state.writerQueue = std::make_unique<CaptureWriterQueue>(
        "kestovy.microphone-capture." + id, [raw = state_.get()](const host::AudioBufferView& buffer) {
            raw->process(buffer);
        });
    if (environment.scheduleAfter) {
        state.scheduleAfter = std::move(environment.scheduleAfter);
    } else {
        host::ThreadExecutor* control = state.controlQueue.get();
        state.scheduleAfter = [control](std::chrono::milliseconds delay, std::function<void()> work) {
            control->postAfter(delay, std::move(work));
        };
    }
}

Session::~AVAudioEngineMicrophoneCaptureSession() {
    State& state = *state_;
    // The engine goes first, so no audio or notification thread reaches the state again.
    state.onControlQueue([&state] {
        if (state.engine) state.silenceEngine(*state.engine);
        state.turnVoiceProcessingOff();
        state.engine.reset();
    });
    state.controlQueue->shutdown();
    state.writerQueue.reset();
}

void Session::start() {
    state_->onControlQueue([this] { state_->start(); });
}

MicrophoneCaptureSessionResult Session::stop() {
    // Taken before the control queue, which may still be starting a stream for a new input.
    const auto stoppedAt = state_->timeline->noteStop(state_->clock->monotonicNow());
    state_->onControlQueue([this, stoppedAt] { state_->stopInput(stoppedAt); });
    std::optional<MicrophoneCaptureSessionResult> result;
    // Queued behind every buffer the input delivered before it stopped.
    state_->writerQueue->sync([&] { result = state_->finish(stoppedAt); });
    return std::move(*result);
}

}  // namespace kestovy
