/*
 * Runs one capture track across three threads. setUp wires in the engine factory, the clock, the
 * shared timeline and two serial queues. Control-queue methods build, watch and stop the engine.
 * The tap block stamps the first frame and hands each buffer to the writer queue, where process()
 * normalises it, cuts what came after the stop, places the track on the timeline and writes
 * silence for lost spans before the audio itself. stopTrack notes the stop, runs stopInput on the
 * control queue and only then runs finish on the writer queue, so the file is finalised after
 * every buffer delivered before the stop.
 */
#include "KestovyRecordingCapture/CaptureTrackSession.hpp"

#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/MicrophoneFormatNormalizer.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

namespace kestovy {

// The flag is set under the lock but the notification is sent outside it. A repeated call returns
// early, so waiters are woken once.
void FirstAudioSignal::note() {
    {
        const std::lock_guard lock(mutex_);
        if (hasArrived_) return;
        hasArrived_ = true;
    }
    arrived_.notify_all();
}

// The predicate makes a note() that came before this wait count, and it absorbs spurious wakeups;
// the result is the flag's value when the wait ends.
bool FirstAudioSignal::waitFor(std::chrono::duration<double> limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [this] { return hasArrived_; });
}

CaptureTrackSession::CaptureTrackSession(const char* logCategory, CaptureTrackTexts trackTexts)
    : texts(trackTexts), logger("Kestovy", logCategory) {}

void CaptureTrackSession::setUp(Setup setup) {
    url = std::move(setup.url);
    relativePath = std::move(setup.relativePath);
    CaptureSessionEnvironment& environment = setup.environment;
    // The default clock is an aliasing shared_ptr with an empty owner, pointing at the
    // process-wide SystemClock, so releasing it never deletes that clock.
    engines = environment.engines ? std::move(environment.engines) : host::makePulseAudioCaptureEngineFactory();
    clock = environment.clock ? std::move(environment.clock)
                              : std::shared_ptr<const host::Clock>(std::shared_ptr<void>(), &host::SystemClock::shared());
    // Without a shared timeline the track is its own origin, so its offset comes out as 0.
    timeline = setup.timeline ? std::move(setup.timeline) : std::make_shared<CaptureTimeline>();
    endHandler = std::move(setup.endHandler);
    if (setup.levelHandler) {
        levels.emplace(setup.sessionID, setup.channelID, std::move(setup.levelHandler),
                       setup.levelSampleIntervalSeconds);
    }
    // For example, queueName "cap" and sessionID "s1" give "cap.s1" for the writer queue and
    // "cap.control.s1" for the control queue.
    std::string writerName = setup.queueName + "." + setup.sessionID;
    std::string controlName = setup.queueName + ".control." + setup.sessionID;
    controlQueue = std::make_unique<host::ThreadExecutor>(std::move(controlName));
    // The queue only reaches the state while the session, which owns both, lives.
    writerQueue = std::make_unique<CaptureWriterQueue>(
        std::move(writerName), [raw = this](const host::AudioBufferView& buffer) { raw->process(buffer); });
    // The default runs delayed work on the control queue itself.
    if (environment.scheduleAfter) {
        scheduleAfter = std::move(environment.scheduleAfter);
    } else {
        scheduleAfter = [control = controlQueue.get()](std::chrono::milliseconds delay, std::function<void()> work) {
            control->postAfter(delay, std::move(work));
        };
    }
}

// Control queue --------------------------------------------------------------------------

void CaptureTrackSession::noteStart() { timeline->noteStart(clock->monotonicNow()); }

// Only the first engine start counts; engines made after a device change leave both instants as
// set. Due time is the start plus the engine's latency plus one second.
void CaptureTrackSession::noteEngineStarted() {
    if (engineStarted) return;
    engineStarted = clock->monotonicNow();
    firstAudioDue = *engineStarted + engine->firstAudioLatency() + firstAudioMargin;
}

void CaptureTrackSession::makeEngine(host::AudioCaptureSource source, const std::string& streamName) {
    engine = engines->makeEngine(source);
    engine->setStreamName(streamName);
}

// Writer and normaliser are built on the calling thread and swapped in with sync on the writer
// queue, so process() sees the old pair or the new one, between buffers. The silence scratch holds
// one second of frames: 48000 Hz stereo gives 96000 zeros.
void CaptureTrackSession::openTrack(const host::AudioStreamFormat& format, std::size_t interleavedSamples) {
    auto newWriter = StreamingAudioFileWriter::make(url, format.sampleRate, format.channelCount);
    auto newNormalizer = std::make_unique<MicrophoneFormatNormalizer>(format.sampleRate, format.channelCount);
    const auto channels = static_cast<std::size_t>(format.channelCount);
    writerQueue->sync([&] {
        writer = std::move(newWriter);
        normalizer = std::move(newNormalizer);
        interleaved.reserve(interleavedSamples);
        silence.assign(static_cast<std::size_t>(format.sampleRate) * channels, 0.0f);
    });
}

// The weak pointer makes a tap that fires after the session is gone do nothing. The arrival time
// is read before the buffer is queued.
host::AudioCaptureEngine::TapBlock CaptureTrackSession::tapBlock() {
    return [weak = weak_from_this()](const host::AudioBufferView& buffer) {
        if (auto self = weak.lock()) {
            self->firstFrameStamp.noteBuffer(buffer, self->clock->monotonicNow());
            self->writerQueue->enqueueBuffer(buffer);
        }
    };
}

// Each phase hops to the queue that owns the state it touches. Gap arming and warnings go to the
// writer queue; the loss of the server goes to the control queue. Every hop locks the weak pointer
// again.
void CaptureTrackSession::watchServerOutages(host::AudioCaptureEngine& target) {
    target.setServerOutageHandler([weak = weak_from_this()](const host::AudioServerOutage& outage) {
        const auto self = weak.lock();
        if (!self) return;
        switch (outage.phase) {
        case host::AudioServerOutage::Phase::began:
            // Queued behind the last buffers of the lost connection.
            self->writerQueue->async([weak] {
                if (const auto state = weak.lock()) state->armGapFill();
            });
            return;
        case host::AudioServerOutage::Phase::resumed:
            self->logger.info("The sound server came back after %{public}.1fs; recording goes on.",
                              {outage.duration.count()});
            self->writerQueue->async([weak, seconds = outage.duration.count()] {
                if (const auto state = weak.lock()) state->addWarning(state->texts.serverOutageBridged, seconds);
            });
            return;
        case host::AudioServerOutage::Phase::lost: {
            // snprintf truncates the message to 511 characters.
            char text[512];
            std::snprintf(text, sizeof text, self->texts.serverLost,
                          std::chrono::duration<double>(host::AudioCaptureEngine::serverReturnLimit).count(),
                          outage.reason.c_str());
            self->controlQueue->post([weak, message = std::string(text)] {
                if (const auto state = weak.lock()) state->serverLost(message);
            });
            return;
        }
        }
    });
}

// Only a track that is running and has not reported yet tells the handler; a stop reached first
// suppresses it.
void CaptureTrackSession::reportEnd(CaptureEndReason reason) {
    if (!started || stopped || endReported) return;
    endReported = true;
    if (endHandler) endHandler(reason);
}

// Handlers are cleared and the tap removed before stop(), so callbacks do not reach the session
// while the engine stops.
void CaptureTrackSession::silenceEngine(host::AudioCaptureEngine& target) noexcept {
    target.setConfigurationChangeHandler(nullptr);
    target.setServerOutageHandler(nullptr);
    target.removeTap();
    target.stop();
}

// noexcept, so a failure to turn voice processing off is swallowed.
void CaptureTrackSession::turnVoiceProcessingOff() noexcept {
    if (!voiceProcessingEnabled || !engine) return;
    try {
        engine->setVoiceProcessingEnabled(false);
    } catch (...) {
    }
}

void CaptureTrackSession::quietEngine() noexcept {
    if (!engine) return;
    silenceEngine(*engine);
    turnVoiceProcessingOff();
}

// A second stop, or a stop before start, throws. A failed engine is not asked to deliver;
// otherwise the server gets up to 3000 ms to hand over what it holds before stoppedAt.
void CaptureTrackSession::stopInput(host::Clock::MonotonicTime stoppedAt) {
    if (!started || stopped) throw CaptureControllerError::noActiveCapture();
    if (engine && !failed) engine->deliverUntil(stoppedAt, finalDeliveryTimeout);
    quietEngine();
    stopped = true;
}

// Exceptions from the control-queue hop are swallowed, so the queues are still shut down. The
// engine goes before the queues it feeds.
void CaptureTrackSession::shutDown() noexcept {
    try {
        onControlQueue([this] {
            quietEngine();
            engine.reset();
        });
    } catch (...) {
    }
    controlQueue->shutdown();
    writerQueue.reset();
}

// noteStop returns the recording's first stop instant, which can be earlier than now. An exception
// from stopInput comes back through onControlQueue's future, and finish is then never run.
CaptureSessionResult CaptureTrackSession::stopTrack() {
    const auto stoppedAt = timeline->noteStop(clock->monotonicNow());
    onControlQueue([this, stoppedAt] { stopInput(stoppedAt); });
    std::optional<CaptureSessionResult> result;
    writerQueue->sync([&] { result = finish(stoppedAt); });
    return std::move(*result);
}

// Writer queue ---------------------------------------------------------------------------

std::int64_t CaptureTrackSession::shortfallFrames(host::Clock::MonotonicTime ownStart, std::int64_t incomingFrames,
                                                  const host::AudioBufferView* incoming,
                                                  host::Clock::MonotonicTime end) const {
    // Subtracting the offset removes opening silence from the count. A negative offset adds the
    // skipped head frames back, since ownStart is the first captured frame. Example: 48000 Hz, 1.5
    // s from ownStart to the capture time is 72000 frames; with 70000 captured, 2000 are short.
    const double rate = writer->sampleRate();
    const std::int64_t captured = writer->framesWritten() - trackOffset;
    return incoming && incoming->hasCaptureTime
        ? trackShortfallFrames(ownStart, incoming->captureTime, rate, captured)
        : trackShortfallFrames(ownStart, end, rate, captured + incomingFrames);
}

// fill returns only frames not written before, so repeated cumulative totals add no silence twice.
void CaptureTrackSession::writeDroppedSpanAsSilence(std::uint64_t droppedNanoseconds) {
    const std::int64_t frames = droppedSpans.fill(droppedNanoseconds, *writer, silence);
    if (frames <= 0) return;
    logger.error(texts.fellBehind, {static_cast<long long>(frames)});
}

// Applied once, on the first buffer that survives the stop cut. At 48000 Hz an offset of 2400
// frames is 0.05 s, which is logged only. 9600 frames is 0.2 s, which exceeds 0.15 s and adds
// beganLate. A negative offset skips that many head frames.
void CaptureTrackSession::alignToTimeline() {
    if (timelineApplied) return;
    timelineApplied = true;
    trackOffset = alignTrackStart(timeline.get(), firstFrameStamp, *writer, silence);
    headFramesToSkip = std::max<std::int64_t>(-trackOffset, 0);
    if (trackOffset <= 0) return;
    const double seconds = static_cast<double>(trackOffset) / writer->sampleRate();
    logger.info(texts.began, {seconds});
    // Said in the record rather than left as unexplained silence at the track's head.
    if (seconds > lateStartWarningSeconds) addWarning(texts.beganLate, seconds);
}

// snprintf truncates the warning to 255 characters.
void CaptureTrackSession::addWarning(const char* format, double seconds) {
    if (!format) return;
    char text[256];
    std::snprintf(text, sizeof text, format, seconds);
    warnings.emplace_back(text);
}

// Empty buffers are dropped. A buffer without samples is skipped silently when there is no
// unreadableBuffer text; otherwise it becomes a write failure below. First audio is signalled even
// after a write failure.
void CaptureTrackSession::process(const host::AudioBufferView& buffer) {
    if (buffer.sampleCount() == 0) return;
    if (buffer.samples == nullptr && !texts.unreadableBuffer) return;
    if (buffer.samples != nullptr) firstAudio.note();
    if (writeError || !writer || !normalizer) return;
    std::span<const float> samples;
    try {
        if (buffer.samples == nullptr) throw CaptureControllerError::captureStopFailed(texts.unreadableBuffer);
        // The stop is cut before alignment, so a buffer wholly after the stop never places the
        // track on the timeline.
        samples = keepBeforeStop(*timeline, buffer, interleavedSamples(normalizer->normalize(buffer), interleaved),
                                 writer->sampleRate(), writer->channelCount());
        // Captured after the stop: a stop that waited for a new input to start.
        if (samples.empty()) return;
        alignToTimeline();
        // headFramesToSkip is consumed across buffers until the negative offset is used up.
        samples = skipHead(samples, headFramesToSkip, writer->channelCount());
        const auto frames = static_cast<std::int64_t>(samples.size()) / writer->channelCount();
        // Lost-span silence, then the source's gap, then the samples: the silence lands before the
        // audio that follows the hole.
        writeDroppedSpanAsSilence(writerQueue->droppedNanosecondsBeforeCurrentBuffer());
        fillGap(frames, &buffer, clock->monotonicNow());
        writer->appendInterleavedFloat32(samples);
        // Only source audio is counted here, after the head skip; silence is not.
        deliveredFrames += frames;
    } catch (const std::exception& error) {
        logger.error(texts.failed, {error.what()});
        // Only the first failure is kept, since later buffers return early on writeError.
        writeError = std::current_exception();
        afterWriteFailure();
        return;
    }
    try {
        // Levels are computed from the samples as written, after both trims.
        if (levels) levels->publishIfDue(samples, clock->now());
    } catch (...) {
        // A failing level receiver never costs the recording.
    }
}

// After a failure during capture, the partial file is finalised and the stored exception is
// rethrown.
CaptureSessionResult CaptureTrackSession::finish(host::Clock::MonotonicTime stoppedAt) {
    if (writeError) {
        finalizePartialTrack(writer.get(), logger, texts.salvaged, texts.salvageFailed);
        std::rethrow_exception(writeError);
    }
    if (!writer) throw CaptureControllerError::captureStopFailed(texts.writerMissing);
    // Dropped spans are written only once the track is placed; before its first frame there is no
    // position to put them at.
    if (timelineApplied) writeDroppedSpanAsSilence(writerQueue->droppedNanoseconds());
    // A stream the server runs may still hand over nothing at all: the track is then
    // silence the source never delivered, not silence it played.
    if (!timelineApplied && firstAudioDue && stoppedAt > *firstAudioDue) {
        // The seconds given are the engine latency plus the one-second margin.
        addWarning(texts.nothingArrived, std::chrono::duration<double>(*firstAudioDue - *engineStarted).count());
    }
    // A null buffer lets the session fill its gap up to the stop instant.
    fillGap(0, nullptr, stoppedAt);
    const WAVAudioInfo info = writer->finalize();
    std::optional<std::int64_t> byteCount;
    std::error_code error;
    const auto size = std::filesystem::file_size(url, error);
    // If the file size cannot be read, the byte count stays empty rather than failing the stop.
    if (!error) byteCount = static_cast<std::int64_t>(size);
    RecordingAudioLevelSummary summary = writer->levelSummary(byteCount);
    return CaptureSessionResult{relativePath,
                                url,
                                info,
                                RecordingAudioProbeMetrics::fromLevelSummary(summary, info.bitsPerSample),
                                std::move(summary),
                                warnings,
                                deliveredFrames > 0};
}

}  // namespace kestovy
