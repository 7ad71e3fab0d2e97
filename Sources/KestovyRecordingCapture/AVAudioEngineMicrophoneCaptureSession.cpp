/*
 * Adds microphone control to the shared track machinery of CaptureTrackSession. The control queue
 * runs the start: it builds an engine on the default input, optionally turns on voice processing,
 * opens the track and installs the tap before starting the engine. A configuration change is
 * posted to the control queue, which silences the old engine, builds a new one and retries a
 * limited number of times. It then arms a gap fill on the writer queue so the following buffers
 * can bridge the hole with silence. A failure tears the engine down once, reports why capture
 * ended and keeps the first error on the writer queue.
 */
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"

#include "KestovyAudioIO/StreamingAudioWriting.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureTrackSession.hpp"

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

// The stream name given to every engine built on the default input, both at start and on each
// rebuild.
constexpr const char* streamName = "Kestovy Microphone";

struct AVAudioEngineMicrophoneCaptureSession::State final : CaptureTrackSession {
    State()
        : CaptureTrackSession(
              "MicCapture",
              {"Microphone capture failed: %{public}s",
               "Microphone capture fell behind; %{public}lld frame(s) were written as silence.",
               "Microphone began %{public}.3fs after the recording's start; aligned with silence.",
               "Finalized partial microphone audio after capture failure: %{public}ld frames salvaged.",
               "Partial microphone audio did not finalize: %{public}s", "Audio writer was not initialized.",
               "Input buffer was not Float32 PCM.", nullptr, nullptr,
               "The sound server was away for %.1fs; the microphone track holds silence for that time.",
               "Recording did not resume within %.0fs of losing the sound server (%s); microphone recording ended early."}) {}

    // Read at start and at each rebuild for the tap buffer size; start also reads the first-audio
    // wait from it.
    MicrophoneCaptureSessionConfiguration configuration;

    // Control queue.
    int reconfigurationRetryCount = 0;

    // Writer queue.
    int gapFillArmedProbesRemaining = 0;

    // Written once on the control queue before the first buffer, read on the writer queue.
    std::atomic<bool> hasStartUptime{false};
    // Used only when the track has no first-frame stamp yet. The writer queue reads it only after
    // seeing hasStartUptime true with acquire, which pairs with the release store in start.
    host::Clock::MonotonicTime startUptime{};

    // Control queue ------------------------------------------------------------------

    void registerConfigurationChangeObserver(host::AudioCaptureEngine& target) {
        // The handler holds a weak reference so it neither keeps State alive nor touches it after
        // destruction, and it does the work on the control queue.
        target.setConfigurationChangeHandler([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->postToControl(&State::handleConfigurationChange);
        });
        watchServerOutages(target);
    }

    void start() {
        // A second start throws instead of touching the running engine.
        if (started) throw CaptureControllerError::captureStartFailed("Microphone session is already started.");
        noteStart();
        // An engine that already exists is reused; otherwise one is made on the default input.
        if (!engine) makeEngine(host::AudioCaptureSource::defaultInput, streamName);
        if (voiceProcessingEnabled) {
            try {
                engine->setVoiceProcessingEnabled(true);
            } catch (const std::exception& error) {
                throw CaptureControllerError::captureStartFailed(
                    std::string("Microphone voice processing did not enable: ") + error.what());
            }
        }
        const host::AudioStreamFormat format = engine->inputFormat();
        if (!format.isUsable()) {
            // Voice processing may have been turned on just above, so it is turned off again
            // before failing.
            turnVoiceProcessingOff();
            throw CaptureControllerError::microphoneInputUnavailable();
        }
        // The capacity is at least 4096 frames, times channels, times two; for example, a
        // 1024-frame tap in stereo gives 4096 × 2 × 2 = 16384.
        openTrack(format, std::max<std::size_t>(configuration.tapBufferSize, 4096) * format.channelCount * 2);
        registerConfigurationChangeObserver(*engine);
        engine->installTap(configuration.tapBufferSize, tapBlock());
        try {
            engine->start();
        } catch (...) {
            // Steps are undone in reverse: handler, tap, voice processing, then the writer and the
            // file.
            engine->setConfigurationChangeHandler(nullptr);
            engine->removeTap();
            turnVoiceProcessingOff();
            // Nothing was captured: the empty file goes with its writer.
            writerQueue->sync([&] {
                writer.reset();
                normalizer.reset();
            });
            std::error_code ignored;
            std::filesystem::remove(url, ignored);
            // The engine's own error reaches the caller.
            throw;
        }
        // The origin is stored before the release flag, and started is set last, so the failure
        // guards treat only a fully started session as running.
        startUptime = clock->monotonicNow();
        hasStartUptime.store(true, std::memory_order_release);
        started = true;
    }

    void tearDownEngineAfterFailure(CaptureEndReason reason) {
        // Makes the teardown run at most once, and never before start or after stop.
        if (!started || stopped || failed) return;
        failed = true;
        quietEngine();
        reportEnd(reason);
    }

    void tearDownEngineAfterWriteFailure() { tearDownEngineAfterFailure(CaptureEndReason::writeFailed); }

    // The engine already waited for the server as long as a restart takes: a rebuild
    // would find no server either.
    void serverLost(const std::string& text) override {
        // Checked here as well, because once teardown sets failed, a later loss must not record a
        // second error.
        if (!started || stopped || failed) return;
        tearDownEngineAfterFailure(CaptureEndReason::soundServerLost);
        recordWriteError(std::make_exception_ptr(host::AudioDeviceError(text)));
    }

    void recordWriteError(const std::exception_ptr& error) {
        logger.error("Microphone capture failed: %{public}s", {describe(error)});
        // The log line is written at once, but the error itself is stored on the writer queue,
        // where the first one recorded wins.
        writerQueue->async([weak = weak_from_this(), error] {
            if (auto self = weak.lock(); self && !self->writeError) self->writeError = error;
        });
    }

    void handleConfigurationChange() {
        if (!started || stopped || failed) return;
        // The old engine is silenced before the new one replaces it.
        if (engine) silenceEngine(*engine);
        makeEngine(host::AudioCaptureSource::defaultInput, streamName);
        // A new engine may already have voice processing on. If turning it on fails, capture ends
        // with no retry.
        if (voiceProcessingEnabled && !engine->isVoiceProcessingEnabled()) {
            try {
                engine->setVoiceProcessingEnabled(true);
            } catch (const std::exception& error) {
                tearDownEngineAfterFailure(CaptureEndReason::sourceLost);
                recordWriteError(std::make_exception_ptr(CaptureControllerError::microphoneReconfigurationFailed(
                    std::string("Voice processing did not re-enable: ") + error.what())));
                return;
            }
        }
        const host::AudioStreamFormat format = engine->inputFormat();
        if (!format.isUsable()) {
            // An input that is not ready yet counts as one retry rather than a failure.
            scheduleReconfigurationRetry("input device is not available yet");
            return;
        }
        registerConfigurationChangeObserver(*engine);
        // The gap fill is armed before the new tap is installed.
        requestGapFill();
        engine->installTap(configuration.tapBufferSize, tapBlock());
        try {
            engine->start();
        } catch (const std::exception& error) {
            // The handler and tap are undone so the retry can install them again on a fresh
            // engine.
            engine->setConfigurationChangeHandler(nullptr);
            engine->removeTap();
            scheduleReconfigurationRetry(std::string("engine restart failed: ") + error.what());
            return;
        }
        // A success resets the count, so a later change gets the full set of attempts.
        reconfigurationRetryCount = 0;
        logger.info("Microphone engine restarted after configuration change: %{public}fHz/%{public}uch",
                    {format.sampleRate, format.channelCount});
    }

    void scheduleReconfigurationRetry(const std::string& reason) {
        ++reconfigurationRetryCount;
        // With a limit of 5, failures 1 to 5 each schedule a retry, and the sixth failure ends
        // capture; that makes six tries in all.
        if (reconfigurationRetryCount > reconfigurationAttemptLimit) {
            const std::string text = "Reconfiguration did not succeed after " +
                std::to_string(reconfigurationAttemptLimit) + " attempts; last failure: " + reason;
            tearDownEngineAfterFailure(CaptureEndReason::sourceLost);
            recordWriteError(std::make_exception_ptr(CaptureControllerError::microphoneReconfigurationFailed(text)));
            return;
        }
        logger.info("Microphone reconfiguration attempt %{public}ld/%{public}ld did not complete (%{public}s); retrying.",
                    {static_cast<long>(reconfigurationRetryCount), static_cast<long>(reconfigurationAttemptLimit), reason});
        // The retry runs on the control queue 300 ms later and builds yet another engine.
        postToControlAfter(reconfigurationRetryDelay, &State::handleConfigurationChange);
    }

    // Writer queue -------------------------------------------------------------------

    void requestGapFill() {
        writerQueue->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->armGapFill();
        });
    }

    // Each call restores all 24 probes, so a second change starts the count again.
    void armGapFill() override { gapFillArmedProbesRemaining = gapFillArmedProbes; }

    // After a device change: the hole the change left, once it is at least a quarter
    // of a second, measured over the next buffers (or at the stop).
    void fillGap(std::int64_t incomingFrameCount, const host::AudioBufferView* incoming,
                 host::Clock::MonotonicTime end) override {
        if (gapFillArmedProbesRemaining <= 0) return;
        std::optional<host::Clock::MonotonicTime> ownStart = firstFrameStamp.firstFrame();
        // The measurement starts from the first frame's stamp, and from the start's uptime when no
        // frame has arrived yet.
        if (!ownStart && hasStartUptime.load(std::memory_order_acquire)) ownStart = startUptime;
        const double rate = writer->sampleRate();
        const std::int64_t shortfall = ownStart ? shortfallFrames(*ownStart, incomingFrameCount, incoming, end) : 0;
        // A quarter second of frames: 12000 at 48000 Hz. The test for a non-positive shortfall
        // also covers a threshold of zero.
        const auto threshold = static_cast<std::int64_t>(rate * 0.25);
        if (shortfall < threshold || shortfall <= 0) {
            // Each buffer below the threshold uses up one probe, so after 24 such buffers the fill
            // is given up.
            --gapFillArmedProbesRemaining;
            return;
        }
        // The gap is filled at most once per arming.
        gapFillArmedProbesRemaining = 0;
        appendSilence(*writer, shortfall, silence);
        logger.info("Inserted %{public}fs of silence to bridge a device change.",
                    {static_cast<double>(shortfall) / rate});
    }

    // The engine belongs to the control queue, so a failure seen on the writer queue is sent there
    // to be torn down.
    void afterWriteFailure() override { postToControl(&State::tearDownEngineAfterWriteFailure); }

    static std::string describe(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            // A thrown value that is not a std::exception is logged with this fixed text.
            return "unknown error";
        }
    }
};

std::unique_ptr<MicrophoneCaptureSessioning> Session::make(const MicrophoneCaptureSessionConfiguration& configuration) {
    // Builds the session with a default-constructed environment.
    return std::make_unique<Session>(configuration, MicrophoneCaptureSessionEnvironment{});
}

MicrophoneCaptureSessionFactory Session::factory(MicrophoneCaptureSessionEnvironment environment) {
    // The lambda keeps its own copy of the environment, and each session it makes is given a copy
    // of that.
    return [environment](const MicrophoneCaptureSessionConfiguration& configuration) {
        return std::unique_ptr<MicrophoneCaptureSessioning>(std::make_unique<Session>(configuration, environment));
    };
}

Session::AVAudioEngineMicrophoneCaptureSession(MicrophoneCaptureSessionConfiguration configuration,
                                               MicrophoneCaptureSessionEnvironment environment)
    : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.configuration = std::move(configuration);
    state.voiceProcessingEnabled = state.configuration.voiceProcessingEnabled;
    // Refers to the stored configuration, because the parameter was moved from just above.
    const MicrophoneCaptureSessionConfiguration& c = state.configuration;
    state.setUp({c.sessionID, "mic", "kestovy.microphone-capture", c.url, c.relativePath, c.levelHandler,
                 c.levelSampleIntervalSeconds, c.timeline, std::move(environment), c.endHandler});
}

// Delegates to State::shutDown.
Session::~AVAudioEngineMicrophoneCaptureSession() { state_->shutDown(); }

void Session::start() {
    State& state = *state_;
    state.onControlQueue([&state] { state.start(); });
    const double limit = state.configuration.firstAudioWaitSeconds;
    // A limit of zero or less skips the wait. A wait that runs out only logs, and start still
    // returns normally.
    if (limit <= 0 || state.firstAudio.waitFor(std::chrono::duration<double>(limit))) return;
    state.logger.error("The microphone delivered no audio within %{public}.1fs of its start; recording goes on.",
                       {limit});
}

// Delegates to the track's stop.
MicrophoneCaptureSessionResult Session::stop() { return state_->stopTrack(); }

}  // namespace kestovy
