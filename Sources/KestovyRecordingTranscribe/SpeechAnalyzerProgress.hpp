#pragma once

// Progress of a speech-analyzer run: the set-up reporter and its heartbeat, the
// per-channel reporter that funnels several sources into one rising sequence, the
// analysis heartbeat, the analyzer-preparation monitor and the fractions they use.

#include "Host/Speech/SpeechEngine.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kestovy {

// Time for heartbeats and monitors; tests inject a virtual one.
class SpeechProgressTimer {
public:
    virtual ~SpeechProgressTimer() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // False when stopped before the time passed.
    virtual bool sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop) const = 0;

    static const SpeechProgressTimer& system();
};

// Forwards only rises of at least 0.01 (and 1 always) as preparingSpeechRecognition.
// Thread-safe; values reach the handler in the order they were accepted.
class SpeechRecognitionSetupProgressReporter {
public:
    explicit SpeechRecognitionSetupProgressReporter(TranscribeEventHandler eventHandler)
        : eventHandler_(std::move(eventHandler)) {}
    void report(double value);
    // Marks 1 as forwarded and sends it, without the rise test.
    void finish();
    double lastReportedProgress() const;

private:
    TranscribeEventHandler eventHandler_;
    mutable std::mutex stateMutex_;
    std::mutex deliveryMutex_;
    double last_ = -1.0;
};

// One channel's progress: values clamped to 0...1, forwarded when at least 0.005 above
// the last forwarded one, or 1. Thread-safe; values reach the handler in rising order.
class SpeechAnalyzerChannelProgressReporter {
public:
    explicit SpeechAnalyzerChannelProgressReporter(std::function<void(double)> progressHandler)
        : progressHandler_(std::move(progressHandler)) {}
    void report(double value);
    double lastReportedProgress() const;

private:
    std::function<void(double)> progressHandler_;
    mutable std::mutex stateMutex_;
    std::mutex deliveryMutex_;
    double last_ = -1.0;
};

struct SpeechAnalyzerProgress {
    SpeechAnalyzerProgress() = delete;

    // Climbs 0.02 → 0.85 over two minutes, one report a second, until stopped.
    static void runSetupHeartbeat(SpeechRecognitionSetupProgressReporter& reporter, const SpeechProgressTimer& timer,
                                  std::stop_token stop);
    // Expected analysis time: a quarter of D, 30 s to 1800 s.
    static double expectedAnalysisSeconds(double durationSeconds);
    // Climbs 0.12 → 0.72 over the expected analysis time, one report a second.
    static void runAnalysisHeartbeat(double durationSeconds, SpeechAnalyzerChannelProgressReporter& reporter,
                                     const SpeechProgressTimer& timer, std::stop_token stop);
    // The value a volatile range ending at `endSeconds` reports, if any.
    static std::optional<double> volatileRangeProgress(double endSeconds, double durationSeconds,
                                                       std::optional<std::int64_t> limitSeconds);
    // Every 0.5 s: 0.02 + 0.08 × the preparation's fraction, or a creep to 0.04 while
    // there is no usable fraction.
    static void runPreparationMonitor(const std::function<std::shared_ptr<host::SpeechPreparationProgress>()>& progress,
                                      SpeechAnalyzerChannelProgressReporter& reporter,
                                      const SpeechProgressTimer& timer, std::stop_token stop);
    // A result's end over the channel's duration (or the limit when larger), at most 0.99.
    static std::optional<double> progressFraction(const host::SpeechResult& result, double channelDurationSeconds,
                                                  std::optional<std::int64_t> limitSeconds);
    // The channel's duration (else the recording's) cut to the limit, never negative;
    // the limit (or 0) when no duration is known.
    static double effectiveTranscriptionDuration(const TranscriptionAudioChannel& channel, const Recording* recording,
                                                 std::optional<std::int64_t> limitSeconds);
};

}  // namespace kestovy
