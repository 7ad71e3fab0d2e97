#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"

#include "Host/Concurrency/ThreadExecutor.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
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
    std::optional<host::Date> lastLevelSampleAt;
    int gapFillArmedProbesRemaining = 0;
    std::vector<float> interleaved;
    std::vector<float> silence;
    std::uint64_t reportedDrops = 0;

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
            if (auto self = weak.lock()) self->writerQueue->enqueueBuffer(buffer);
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
        if (!engine) engine = engines->makeEngine(host::AudioCaptureSource::defaultInput);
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

    void stopInput() {
        if (!started || stopped) throw CaptureControllerError::noActiveCapture();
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

    void fillPendingGapIfNeeded(std::int64_t incomingFrameCount) {
        if (gapFillArmedProbesRemaining <= 0) return;
        double elapsed = 0;
        if (hasStartUptime.load(std::memory_order_acquire)) {
            elapsed = std::chrono::duration<double>(clock->monotonicNow() - startUptime).count();
        }
        const double rate = writer->sampleRate();
        std::int64_t shortfall = 0;
        if (elapsed > 0 && rate > 0) {
            shortfall = static_cast<std::int64_t>(elapsed * rate) - (writer->framesWritten() + incomingFrameCount);
            shortfall = std::max<std::int64_t>(shortfall, 0);
        }
        const auto threshold = static_cast<std::int64_t>(rate * 0.25);
        if (shortfall < threshold || shortfall <= 0) {
            --gapFillArmedProbesRemaining;
            return;
        }
        gapFillArmedProbesRemaining = 0;
        const auto chunkFrames = static_cast<std::int64_t>(rate);
        const auto channels = static_cast<std::size_t>(writer->channelCount());
        if (silence.size() < static_cast<std::size_t>(chunkFrames) * channels) {
            silence.assign(static_cast<std::size_t>(chunkFrames) * channels, 0.0f);
        }
        std::int64_t remaining = shortfall;
        while (remaining > 0) {
            const std::int64_t frames = std::min(remaining, chunkFrames);
            writer->appendInterleavedFloat32(std::span<const float>(silence.data(), static_cast<std::size_t>(frames) * channels));
            remaining -= frames;
        }
        logger.info("Inserted %{public}fs of silence to bridge a device change.",
                    {static_cast<double>(shortfall) / rate});
    }

    std::span<const float> interleavedSamples(const host::AudioBufferView& buffer) {
        const std::size_t count = buffer.sampleCount();
        if (buffer.layout == host::AudioSampleLayout::interleaved || buffer.format.channelCount <= 1) {
            return {buffer.samples, count};
        }
        if (interleaved.size() < count) interleaved.resize(count);
        const std::size_t channels = buffer.format.channelCount;
        const std::size_t frames = buffer.frameCount;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            const float* source = buffer.samples + channel * frames;
            for (std::size_t frame = 0; frame < frames; ++frame) interleaved[frame * channels + channel] = source[frame];
        }
        return {interleaved.data(), count};
    }

    void publishLevelSampleIfNeeded(std::span<const float> samples) {
        const RecordingLevelHandler& handler = configuration.levelHandler;
        if (!handler) return;
        const host::Date now = clock->now();
        if (lastLevelSampleAt && now.timeIntervalSince(*lastLevelSampleAt) < configuration.levelSampleIntervalSeconds) {
            return;
        }
        if (samples.empty()) return;
        float peak = 0;
        double sumOfSquares = 0;
        for (const float sample : samples) {
            peak = std::max(peak, std::fabs(sample));
            sumOfSquares += static_cast<double>(sample * sample);
        }
        const auto rms = static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(samples.size())));
        lastLevelSampleAt = now;
        handler(RecordingLevelSample{configuration.sessionID, "mic", std::min(rms, 1.0f), std::min(peak, 1.0f), now});
    }

    void process(const host::AudioBufferView& buffer) {
        if (const std::uint64_t drops = writerQueue->droppedBuffers(); drops != reportedDrops) {
            logger.error("Microphone capture dropped %{public}llu buffer(s): the writer fell behind.",
                         {static_cast<unsigned long long>(drops - reportedDrops)});
            reportedDrops = drops;
        }
        if (writeError || !writer || !normalizer) return;
        std::span<const float> samples;
        try {
            if (buffer.samples == nullptr && buffer.sampleCount() > 0) {
                throw CaptureControllerError::captureStopFailed("Input buffer was not Float32 PCM.");
            }
            samples = interleavedSamples(normalizer->normalize(buffer));
            const auto frames = static_cast<std::int64_t>(samples.size()) / writer->channelCount();
            fillPendingGapIfNeeded(frames);
            writer->appendInterleavedFloat32(samples);
        } catch (const std::exception& error) {
            logger.error("Microphone capture failed: %{public}s", {error.what()});
            writeError = std::current_exception();
            postToControl(&State::tearDownEngineAfterFailure);
            return;
        }
        try {
            publishLevelSampleIfNeeded(samples);
        } catch (...) {
            // A failing level receiver never costs the recording.
        }
    }

    MicrophoneCaptureSessionResult finish() {
        if (writeError) {
            if (writer) {
                try {
                    const WAVAudioInfo info = writer->finalize();
                    logger.info("Finalized partial microphone audio after capture failure: %{public}ld frames salvaged.",
                                {static_cast<long>(info.frameCount)});
                } catch (const std::exception& error) {
                    logger.error("Partial microphone audio did not finalize: %{public}s", {error.what()});
                }
            }
            std::rethrow_exception(writeError);
        }
        if (!writer) throw CaptureControllerError::captureStopFailed("Audio writer was not initialized.");
        fillPendingGapIfNeeded(0);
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
    state_->onControlQueue([this] { state_->stopInput(); });
    std::optional<MicrophoneCaptureSessionResult> result;
    // Queued behind every buffer the input delivered before it stopped.
    state_->writerQueue->sync([&] { result = state_->finish(); });
    return std::move(*result);
}

}  // namespace kestovy
