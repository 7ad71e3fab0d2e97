#pragma once

// Private to the capture sessions: the steps the microphone and the system-audio
// sessions take alike, so that a fix to one of them lands in both.

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Concurrency/ThreadExecutor.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyAudioIO/StreamingAudioWriting.hpp"
#include "KestovyRecordingCapture/CaptureBufferSamples.hpp"
#include "KestovyRecordingCapture/CaptureSessionEnvironment.hpp"
#include "KestovyRecordingCapture/CaptureTrackSessioning.hpp"
#include "KestovyRecordingCapture/CaptureTimeline.hpp"
#include "KestovyRecordingCapture/CaptureTrackSupport.hpp"
#include "KestovyRecordingCapture/CaptureWriterQueue.hpp"
#include "KestovyRecordingCapture/MicrophoneFormatNormalizer.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestovy {

// Lets a thread wait for a track's first audio, which the writer queue notes.
class FirstAudioSignal {
public:
    void note();
    // True once audio arrived; false when `limit` passed first.
    bool waitFor(std::chrono::duration<double> limit);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool hasArrived_ = false;
};

// The log lines and texts of one kind of track.
struct CaptureTrackTexts {
    const char* failed;           // error, one argument: the reason
    const char* fellBehind;       // error, one argument: the frames written as silence
    const char* began;            // info, one argument: seconds after the recording's start
    const char* salvaged;         // info, one argument: the frames kept
    const char* salvageFailed;    // error, one argument: the reason
    const char* writerMissing;    // captureStopFailed text of a stop without a writer
    const char* unreadableBuffer; // captureStopFailed text for a buffer without samples; null: skipped
    // Capture warnings, printf formats; null: not raised.
    const char* beganLate;        // one double: seconds from the recording's start to the first audio
    const char* nothingArrived;   // one double: seconds the source was given for its first audio
    const char* serverOutageBridged;  // warning, one double: seconds the sound server was away
    const char* serverLost;           // one double: the seconds it was given to come back; one string: why
};

// One capture track: a control queue drives the engine (start, stop, device changes);
// the engine's audio thread only stamps the first frame and copies each buffer into the
// serial writer queue, which normalises it to the start's format, cuts what was captured
// after the recording's stop, places the track on the recording's timeline, writes the
// spans the ring lost as silence, appends the audio and publishes level samples. A
// session's state derives from it and adds what its source does differently.
struct CaptureTrackSession : std::enable_shared_from_this<CaptureTrackSession> {
    static constexpr std::chrono::milliseconds finalDeliveryTimeout{3000};
    // Reaching the server takes up to about a tenth of a second; a later first audio is
    // sound the source held back or never had.
    static constexpr double lateStartWarningSeconds = 0.15;
    // Beyond the source's own latency, before a silent source counts as delivering nothing.
    static constexpr std::chrono::seconds firstAudioMargin{1};

    struct Setup {
        std::string sessionID;
        std::string channelID;  // of the level samples
        std::string queueName;  // the writer queue's; the control queue adds ".control"
        std::filesystem::path url;
        std::string relativePath;
        RecordingLevelHandler levelHandler;
        double levelSampleIntervalSeconds = 0;
        std::shared_ptr<CaptureTimeline> timeline;  // empty: the track's own
        CaptureSessionEnvironment environment;
        CaptureTrackEndHandler endHandler;  // empty: nobody is told
    };

    CaptureTrackSession(const char* logCategory, CaptureTrackTexts texts);
    virtual ~CaptureTrackSession() = default;
    // Makes the queues; called once, before anything else runs.
    void setUp(Setup setup);

    CaptureTrackTexts texts;
    std::filesystem::path url;
    std::string relativePath;
    std::shared_ptr<host::AudioCaptureEngineFactory> engines;
    std::shared_ptr<const host::Clock> clock;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> scheduleAfter;
    host::Logger logger;
    std::unique_ptr<host::ThreadExecutor> controlQueue;
    std::unique_ptr<CaptureWriterQueue> writerQueue;
    std::shared_ptr<CaptureTimeline> timeline;
    FirstAudioSignal firstAudio;

    // Control queue.
    std::unique_ptr<host::AudioCaptureEngine> engine;
    bool started = false;
    bool stopped = false;
    bool failed = false;
    bool voiceProcessingEnabled = false;
    CaptureTrackEndHandler endHandler;
    bool endReported = false;
    // When the first engine started and by when its first audio was due (read by the
    // writer queue at the stop).
    std::optional<host::Clock::MonotonicTime> engineStarted;
    std::optional<host::Clock::MonotonicTime> firstAudioDue;

    // Writer queue.
    std::unique_ptr<StreamingAudioWriting> writer;
    std::unique_ptr<MicrophoneFormatNormalizer> normalizer;
    std::exception_ptr writeError;
    std::optional<CaptureLevelPublisher> levels;
    std::vector<float> interleaved;
    std::vector<float> silence;
    DroppedSpanFiller droppedSpans;
    bool timelineApplied = false;
    // Where the track's first frame sits on the recording's timeline: the silence the
    // track opened with (not captured by this source) or, negative, the frames captured
    // before the recording's start that it leaves out.
    std::int64_t trackOffset = 0;
    std::int64_t headFramesToSkip = 0;
    // Frames the source handed over, as written (no silence of ours).
    std::int64_t deliveredFrames = 0;
    std::vector<std::string> warnings;

    // Audio thread, then writer queue.
    CaptureFirstFrameStamp firstFrameStamp;

    // Runs `work` on the control queue and waits for it, passing its exception on.
    template <class Work>
    auto onControlQueue(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        controlQueue->post([&task] { task(); });
        return result.get();
    }

    // Runs `operation` of the derived state on the control queue while the state lives.
    template <class Self>
    void postToControl(void (Self::*operation)()) {
        controlQueue->post([weak = weak_from_this(), operation] {
            if (auto self = weak.lock()) (static_cast<Self&>(*self).*operation)();
        });
    }
    // The same once `delay` has passed.
    template <class Self>
    void postToControlAfter(std::chrono::milliseconds delay, void (Self::*operation)()) {
        scheduleAfter(delay, [weak = weak_from_this(), operation] {
            if (auto self = weak.lock()) self->postToControl(operation);
        });
    }

    // Control queue --------------------------------------------------------------------

    // The recording starts now: the time spent reaching the server is part of it.
    void noteStart();
    // The engine runs: its first audio is due within its latency and a margin.
    void noteEngineStarted();
    // A new engine for `source`, named `streamName` on the server.
    void makeEngine(host::AudioCaptureSource source, const std::string& streamName);
    // The writer and normaliser for `format`, with room for `interleavedSamples` at once.
    void openTrack(const host::AudioStreamFormat& format, std::size_t interleavedSamples);
    // The audio thread's whole share of the work: a stamp and one copy into the ring.
    host::AudioCaptureEngine::TapBlock tapBlock();
    // Follows `target` through an outage of the sound server: the time it was away is
    // written as silence (armGapFill()) and said in a warning; a server that does not
    // come back ends the track (serverLost()).
    void watchServerOutages(host::AudioCaptureEngine& target);
    // Once per track, while it runs: tells the end handler.
    void reportEnd(CaptureEndReason reason);
    static void silenceEngine(host::AudioCaptureEngine& target) noexcept;
    void turnVoiceProcessingOff() noexcept;
    // The engine silenced, with voice processing off; nothing without one.
    void quietEngine() noexcept;
    // The stop's first step: what the server still holds of the time before the stop
    // belongs to the track; then the engine goes quiet.
    void stopInput(host::Clock::MonotonicTime stoppedAt);
    // The session's destruction: the engine goes first, so no audio or notification
    // thread reaches the state again; then both queues.
    void shutDown() noexcept;

    // Writer queue ---------------------------------------------------------------------

    // Measured from the track's own first frame (`ownStart`) and against the frames it
    // captured since, so the silence the track opened with for another track's head
    // start is not taken for recorded audio. A buffer the server stamped is placed by
    // its capture time; otherwise it is taken to end at `end`.
    std::int64_t shortfallFrames(host::Clock::MonotonicTime ownStart, std::int64_t incomingFrames,
                                 const host::AudioBufferView* incoming, host::Clock::MonotonicTime end) const;
    void writeDroppedSpanAsSilence(std::uint64_t droppedNanoseconds);
    // Before the first frame: silence for the time the recording's earlier tracks ran alone.
    void alignToTimeline();
    void addWarning(const char* format, double seconds);
    void process(const host::AudioBufferView& buffer);
    CaptureSessionResult finish(host::Clock::MonotonicTime stoppedAt);

    // What a source does in its own way.
    // A hole the source reported since the last buffer, filled with silence; `incoming`
    // is null at the stop.
    virtual void fillGap(std::int64_t incomingFrames, const host::AudioBufferView* incoming,
                         host::Clock::MonotonicTime end) = 0;
    // After the writer queue's first failure.
    virtual void afterWriteFailure() {}
    // Writer queue: the next buffers (or the stop) measure the hole the source leaves.
    virtual void armGapFill() = 0;
    // Control queue: recording did not resume after the sound server went away; `text` says so.
    virtual void serverLost(const std::string& text) = 0;

    // The stop of a session: notes the stop on the timeline before the control queue
    // (which may still be starting a stream for a new device), stops the input, and
    // finalises the track behind every buffer the input delivered before it stopped.
    CaptureSessionResult stopTrack();
};

}  // namespace kestovy
