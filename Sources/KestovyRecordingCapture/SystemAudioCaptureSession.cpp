#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"

#include "Host/Log/Logger.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/CaptureBufferSamples.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureTimeline.hpp"
#include "KestovyRecordingCapture/CaptureWriterQueue.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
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
    SystemAudioCaptureSessionConfiguration configuration;
    std::shared_ptr<host::AudioCaptureEngineFactory> engines;
    std::shared_ptr<const host::Clock> clock;
    host::Logger logger{"Kestovy", "SystemAudioCapture"};
    std::unique_ptr<CaptureWriterQueue> writerQueue;

    // Owner's thread.
    std::unique_ptr<host::AudioCaptureEngine> engine;
    bool started = false;
    bool stopped = false;

    // Writer queue.
    std::unique_ptr<StreamingAudioWriting> writer;
    std::exception_ptr writeError;
    std::optional<CaptureLevelPublisher> levels;
    std::vector<float> interleaved;
    std::vector<float> silence;
    std::uint64_t accountedDroppedFrames = 0;
    bool timelineApplied = false;

    // Audio thread, then writer queue.
    CaptureFirstFrameStamp firstFrameStamp;

    // The first buffer, from the writer queue to the thread waiting in start().
    std::mutex firstBufferMutex;
    std::condition_variable firstBufferArrived;
    bool hasReceivedBuffer = false;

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

    void start() {
        if (started) throw CaptureControllerError::captureStartFailed("System audio session is already started.");
        if (configuration.excludeCurrentProcess) {
            logger.info("The output monitor carries this process's own sound too: nothing can be excluded.", {});
        }
        engine = engines->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
        try {
            host::AudioStreamFormat format = engine->inputFormat();
            if (!format.isUsable()) {
                // The engine's own start names why there is no format (no server, no monitor).
                engine->start();
                throw CaptureControllerError::captureStartFailed("The output monitor returned an invalid stream format.");
            }
            auto newWriter = StreamingAudioFileWriter::make(configuration.url, format.sampleRate, format.channelCount);
            const auto channels = static_cast<std::size_t>(format.channelCount);
            writerQueue->sync([&] {
                writer = std::move(newWriter);
                interleaved.reserve(std::size_t{8192} * channels);
                silence.assign(static_cast<std::size_t>(format.sampleRate) * channels, 0.0f);
            });
            engine->setConfigurationChangeHandler([weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->logger.error("The default output changed or went away; system audio recording ended early.", {});
                }
            });
            engine->installTap(4096, [weak = weak_from_this()](const host::AudioBufferView& buffer) {
                if (auto self = weak.lock()) {
                    self->firstFrameStamp.noteBuffer(buffer, self->clock->monotonicNow());
                    self->writerQueue->enqueueBuffer(buffer);
                }
            });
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
        if (configuration.watchdogSeconds <= 0) return;
        std::unique_lock lock(firstBufferMutex);
        const bool arrived = firstBufferArrived.wait_for(
            lock, std::chrono::duration<double>(configuration.watchdogSeconds), [this] { return hasReceivedBuffer; });
        lock.unlock();
        if (!arrived) {
            tearDownAfterFailedStart();
            throw CaptureControllerError::noSystemAudioFramesWithinWatchdog();
        }
    }

    // Writer queue ---------------------------------------------------------------------

    // The frames the ring had no room for, as silence in their place.
    void writeDroppedSpanAsSilence() {
        const std::uint64_t dropped = writerQueue->droppedFrames();
        if (dropped == accountedDroppedFrames) return;
        const std::uint64_t missing = dropped - accountedDroppedFrames;
        accountedDroppedFrames = dropped;
        const auto channels = static_cast<std::size_t>(writer->channelCount());
        const std::size_t chunkFrames = channels > 0 ? silence.size() / channels : 0;
        std::uint64_t remaining = missing;
        while (remaining > 0 && chunkFrames > 0) {
            const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunkFrames));
            writer->appendInterleavedFloat32(std::span<const float>(silence.data(), frames * channels));
            remaining -= frames;
        }
        logger.error("System audio capture fell behind; %{public}llu frame(s) were written as silence.",
                     {static_cast<unsigned long long>(missing)});
    }

    // Before the first frame: silence for the time the recording's earlier tracks ran alone.
    void alignToTimeline() {
        if (timelineApplied) return;
        timelineApplied = true;
        const std::int64_t frames = alignTrackStart(configuration.timeline.get(), firstFrameStamp, *writer, silence);
        if (frames <= 0) return;
        logger.info("System audio began %{public}.3fs after the recording's first track; aligned with silence.",
                    {static_cast<double>(frames) / writer->sampleRate()});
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
        if (writeError || !writer) return;
        std::span<const float> samples;
        try {
            alignToTimeline();
            writeDroppedSpanAsSilence();
            samples = interleavedSamples(buffer, interleaved);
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

    SystemAudioCaptureSessionResult finish() {
        if (writeError) {
            if (writer) {
                try {
                    const WAVAudioInfo info = writer->finalize();
                    logger.info("Finalized partial system audio after capture failure: %{public}ld frames salvaged.",
                                {static_cast<long>(info.frameCount)});
                } catch (const std::exception& error) {
                    logger.error("Partial system audio did not finalize: %{public}s", {error.what()});
                }
            }
            std::rethrow_exception(writeError);
        }
        if (!writer) throw CaptureControllerError::captureStopFailed("System audio writer was not initialized.");
        writeDroppedSpanAsSilence();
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
    state.writerQueue = std::make_unique<CaptureWriterQueue>(
        "kestovy.system-audio-capture." + state.configuration.sessionID,
        [raw = state_.get()](const host::AudioBufferView& buffer) { raw->process(buffer); });
}

SystemAudioCaptureSession::~SystemAudioCaptureSession() {
    // The stream goes first, so no audio thread reaches the state again.
    state_->silenceEngine();
    state_->engine.reset();
    state_->writerQueue.reset();
}

void SystemAudioCaptureSession::start() { state_->start(); }

SystemAudioCaptureSessionResult SystemAudioCaptureSession::stop() {
    State& state = *state_;
    if (!state.started || state.stopped) throw CaptureControllerError::noActiveCapture();
    state.silenceEngine();
    state.stopped = true;
    std::optional<SystemAudioCaptureSessionResult> result;
    // Queued behind every buffer the stream delivered before it stopped.
    state.writerQueue->sync([&] { result = state.finish(); });
    state.engine.reset();
    return std::move(*result);
}

}  // namespace kestovy
