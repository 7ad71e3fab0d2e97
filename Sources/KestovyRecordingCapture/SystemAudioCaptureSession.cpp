#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"

#include "KestovyAudioIO/StreamingAudioWriting.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/CaptureTrackSession.hpp"

#include <chrono>
#include <string>

namespace kestovy {

CaptureControllerError systemAudioStartError(const host::AudioDeviceError& error) {
    if (error.isAccessDenied()) return CaptureControllerError::systemAudioPermissionDenied();
    if (error.serverErrorCode() == 0) return CaptureControllerError::captureStartFailed(error.what());
    return CaptureControllerError::captureStartFailed(error.operation() + " failed with PulseAudio error " +
                                                      std::to_string(error.serverErrorCode()) + " (" +
                                                      error.serverErrorText() + ").");
}

struct SystemAudioCaptureSession::State final : CaptureTrackSession {
    static constexpr int followAttemptLimit = 5;
    static constexpr std::chrono::milliseconds followRetryDelay{300};

    State()
        : CaptureTrackSession(
              "SystemAudioCapture",
              {"System audio capture failed: %{public}s",
               "System audio capture fell behind; %{public}llu frame(s) were written as silence.",
               "System audio began %{public}.3fs after the recording's start; aligned with silence.",
               "Finalized partial system audio after capture failure: %{public}ld frames salvaged.",
               "Partial system audio did not finalize: %{public}s", "System audio writer was not initialized.",
               nullptr,
               "System audio began %.1fs after the recording's start; the output gave no earlier sound, and the "
               "track opens with silence.",
               "No system audio arrived within %.1fs of the start; the track is silence.",
               "The sound server was away for %.1fs; the system audio track holds silence for that time.",
               "Recording did not resume within %.0fs of losing the sound server (%s); system audio recording ended early."}) {}

    SystemAudioCaptureSessionConfiguration configuration;

    // Control queue.
    int followAttempts = 0;
    bool sourceSuspendedAtStart = false;

    // Writer queue.
    bool followGapArmed = false;

    // A failed start: the stream goes, and the file keeps whatever was written.
    void tearDownAfterFailedStart() noexcept {
        quietEngine();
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
            if (auto self = weak.lock()) self->postToControl(&State::followDefaultOutput);
        });
        watchServerOutages(target);
        target.installTap(4096, tapBlock());
    }

    // Control queue.
    void startEngine() {
        if (started) throw CaptureControllerError::captureStartFailed("System audio session is already started.");
        noteStart();
        if (configuration.excludeCurrentProcess) {
            logger.info("The output monitor carries this process's own sound too: nothing can be excluded.", {});
        }
        makeEngine(host::AudioCaptureSource::defaultOutputMonitor, configuration.name);
        try {
            host::AudioStreamFormat format = engine->inputFormat();
            if (!format.isUsable()) {
                // The engine's own start names why there is no format (no server, no monitor).
                engine->start();
                throw CaptureControllerError::captureStartFailed("The output monitor returned an invalid stream format.");
            }
            openTrack(format, std::size_t{8192} * format.channelCount);
            connect(*engine);
            engine->start();
            noteEngineStarted();
            sourceSuspendedAtStart = engine->isSourceSuspended();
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
        if (!started || stopped || endReported) return;
        if (followAttempts == 0) logger.info("The default output changed; system audio recording follows it.", {});
        quietEngine();
        makeEngine(host::AudioCaptureSource::defaultOutputMonitor, configuration.name);
        std::string failure;
        if (!engine->inputFormat().isUsable()) {
            failure = "the default output has no monitor yet";
        } else {
            writerQueue->async([weak = weak_from_this()] {
                if (auto self = weak.lock()) static_cast<State&>(*self).followGapArmed = true;
            });
            connect(*engine);
            try {
                engine->start();
                followAttempts = 0;
                return;
            } catch (const std::exception& error) {
                quietEngine();
                failure = error.what();
            }
        }
        if (++followAttempts > followAttemptLimit) {
            logger.error("System audio did not follow the default output after %{public}ld attempts (%{public}s); "
                         "system audio recording ended early.",
                         {static_cast<long>(followAttemptLimit), failure});
            endEarly(CaptureEndReason::sourceLost,
                     "System audio did not follow the default output after " + std::to_string(followAttemptLimit) +
                         " attempts (" + failure + "); system audio recording ended early.");
            return;
        }
        postToControlAfter(followRetryDelay, &State::followDefaultOutput);
    }

    // The engine already waited for the server as long as a restart takes.
    void serverLost(const std::string& text) override {
        if (!started || stopped || endReported) return;
        logger.error("%{public}s", {text});
        quietEngine();
        endEarly(CaptureEndReason::soundServerLost, text);
    }

    // The track stays as written, and its record says why it ends before the stop.
    void endEarly(CaptureEndReason reason, std::string warning) {
        writerQueue->async([weak = weak_from_this(), warning = std::move(warning)] {
            if (const auto self = weak.lock()) self->warnings.push_back(warning);
        });
        reportEnd(reason);
    }

    // Writer queue ---------------------------------------------------------------------

    void armGapFill() override { followGapArmed = true; }

    // After a change of output: silence for the time between the old stream's last frame
    // and the new stream's first (or `end`, without one).
    void fillGap(std::int64_t incomingFrames, const host::AudioBufferView* incoming,
                 host::Clock::MonotonicTime end) override {
        if (!incoming && !timelineApplied) {
            // Stopped before the output handed over anything: an idle output's first block
            // was still due, and it played silence all along.
            const std::int64_t frames = timeline->trackOffsetFrames(end, writer->sampleRate());
            if (frames > 0) appendSilence(*writer, frames, silence);
            return;
        }
        if (!followGapArmed) return;
        followGapArmed = false;
        const auto ownStart = firstFrameStamp.firstFrame();
        if (!ownStart) return;
        const double rate = writer->sampleRate();
        const std::int64_t shortfall = shortfallFrames(*ownStart, incomingFrames, incoming, end);
        // Below a hundredth of a second is timing noise, not a hole.
        if (shortfall < static_cast<std::int64_t>(rate / 100)) return;
        appendSilence(*writer, shortfall, silence);
        logger.info("Inserted %{public}fs of silence to bridge a change of the default output.",
                    {static_cast<double>(shortfall) / rate});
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
    const SystemAudioCaptureSessionConfiguration& c = state.configuration;
    state.setUp({c.sessionID, "speaker", "kestovy.system-audio-capture", c.url, c.relativePath, c.levelHandler,
                 c.levelSampleIntervalSeconds, c.timeline, std::move(environment), c.endHandler});
}

SystemAudioCaptureSession::~SystemAudioCaptureSession() { state_->shutDown(); }

void SystemAudioCaptureSession::start() {
    State& state = *state_;
    state.onControlQueue([&state] { state.startEngine(); });
    // An output that plays nothing still runs: it plays silence, and its monitor's first
    // audio comes when its sink ends the block it is rendering (up to 2 s later); the
    // track opens with that time as silence, and the result says how late the audio
    // began, or that none came. Only a suspended output is refused.
    if (state.configuration.watchdogSeconds <= 0 || !state.sourceSuspendedAtStart) return;
    if (!state.firstAudio.waitFor(std::chrono::duration<double>(state.configuration.watchdogSeconds))) {
        state.onControlQueue([&state] { state.tearDownAfterFailedStart(); });
        throw CaptureControllerError::noSystemAudioFramesWithinWatchdog();
    }
}

SystemAudioCaptureSessionResult SystemAudioCaptureSession::stop() {
    State& state = *state_;
    SystemAudioCaptureSessionResult result = state.stopTrack();
    state.onControlQueue([&state] { state.engine.reset(); });
    return result;
}

}  // namespace kestovy
