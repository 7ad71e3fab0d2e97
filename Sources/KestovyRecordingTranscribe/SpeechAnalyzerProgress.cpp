/*
 * Turns the set-up, preparation and analysis phases of a speech run into rising progress values.
 * Both reporters test and record each value under a state mutex and send accepted values while
 * holding a delivery mutex. This keeps concurrent callers, such as heartbeat threads and analyzer
 * callbacks, delivering values in the order they were accepted. The heartbeat and monitor loops
 * drive a reporter from a timer whose sleeps end early on stop. The static helpers map elapsed
 * time, result times and preparation fractions onto fixed bands: 0.01–0.1 for preparation and 0.12
 * upward for analysis.
 */
#include "KestovyRecordingTranscribe/SpeechAnalyzerProgress.hpp"

#include "Host/Concurrency/Cancellation.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {

namespace {

// Real time: the steady clock, plus the host sleep that returns false when stopped early.
class SystemProgressTimer final : public SpeechProgressTimer {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop) const override {
        return host::sleepFor(duration, stop);
    }
};

double secondsSince(const SpeechProgressTimer& timer, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(timer.now() - start).count();
}

}  // namespace

const SpeechProgressTimer& SpeechProgressTimer::system() {
    // A function-local static, built once on first use and shared by every caller until program
    // exit.
    static const SystemProgressTimer timer;
    return timer;
}

void SpeechRecognitionSetupProgressReporter::report(double value) {
    // The delivery lock is held across both the test and the send, so a value accepted later can
    // never reach the handler before one accepted earlier.
    std::lock_guard delivery(deliveryMutex_);
    // Only the top is capped. Because last_ starts at -1, the first report of 0 already passes the
    // test.
    const double v = value > 1 ? 1 : value;
    {
        std::lock_guard lock(stateMutex_);
        // The value passes on a rise of at least 0.01, or when it reaches 1. With last 0.40, 0.405
        // is dropped and 0.41 is sent, and a 1 is sent even if it repeats.
        if (!(last_ + 0.01 <= v || v >= 1)) return;
        last_ = v;
    }
    send(eventHandler_, TranscribeEvent::preparingSpeechRecognition(v));
}

void SpeechRecognitionSetupProgressReporter::finish() {
    std::lock_guard delivery(deliveryMutex_);
    {
        std::lock_guard lock(stateMutex_);
        // This skips the rise test, so a 1 goes out here even after report(1) already sent one.
        last_ = 1;
    }
    send(eventHandler_, TranscribeEvent::preparingSpeechRecognition(1.0));
}

double SpeechRecognitionSetupProgressReporter::lastReportedProgress() const {
    std::lock_guard lock(stateMutex_);
    return last_;
}

void SpeechAnalyzerChannelProgressReporter::report(double value) {
    // The clamp happens before locking: NaN and negatives become 0, and anything above 1 becomes
    // 1.
    const double v = (std::isnan(value) || value < 0) ? 0 : std::min(value, 1.0);
    std::lock_guard delivery(deliveryMutex_);
    {
        std::lock_guard lock(stateMutex_);
        // The threshold is 0.005. With last 0.120, 0.124 is dropped and 0.125 is sent.
        if (!(v >= 1 || v >= last_ + 0.005)) return;
        last_ = v;
    }
    // With an empty handler, last_ still advances but nothing is delivered.
    if (progressHandler_) progressHandler_(v);
}

double SpeechAnalyzerChannelProgressReporter::lastReportedProgress() const {
    std::lock_guard lock(stateMutex_);
    return last_;
}

void SpeechAnalyzerProgress::runSetupHeartbeat(SpeechRecognitionSetupProgressReporter& reporter,
                                               const SpeechProgressTimer& timer, std::stop_token stop) {
    const auto start = timer.now();
    if (stop.stop_requested()) return;
    while (timer.sleepFor(std::chrono::seconds(1), stop)) {
        // The first report comes after one second, when the clamp lifts it to 0.02. At 60 s it is
        // 60/120 × 0.85 = 0.425, and the loop ends once 0.85 is reached at 120 s.
        const double v = std::clamp(secondsSince(timer, start) / 120.0 * 0.85, 0.02, 0.85);
        reporter.report(v);
        if (v >= 0.85 || stop.stop_requested()) return;
    }
}

double SpeechAnalyzerProgress::expectedAnalysisSeconds(double durationSeconds) {
    // The negated test also catches NaN. Durations under 120 s give 30, 600 s gives 150, and 10000
    // s is capped at 1800.
    if (!(durationSeconds >= 1) || durationSeconds * 0.25 < 30) return 30;
    return std::min(durationSeconds * 0.25, 1800.0);
}

void SpeechAnalyzerProgress::runAnalysisHeartbeat(double durationSeconds,
                                                  SpeechAnalyzerChannelProgressReporter& reporter,
                                                  const SpeechProgressTimer& timer, std::stop_token stop) {
    const double expected = expectedAnalysisSeconds(durationSeconds);
    const auto start = timer.now();
    if (stop.stop_requested()) return;
    while (timer.sleepFor(std::chrono::seconds(1), stop)) {
        const double x = secondsSince(timer, start) / expected;
        // With an expected time of 150 s, the report after 75 s is 0.12 + 0.6 × 0.5 = 0.42. The
        // climb tops out at 0.72.
        reporter.report(x < 0 ? 0.12 : 0.12 + 0.6 * std::min(x, 1.0));
        if (x >= 1 || stop.stop_requested()) return;
    }
}

std::optional<double> SpeechAnalyzerProgress::volatileRangeProgress(double endSeconds, double durationSeconds,
                                                                    std::optional<std::int64_t> limitSeconds) {
    // With a limit, the larger of the duration and the limit is the denominator. For example, an
    // end of 30 over 60 gives 0.12 + 0.82 × 0.5 = 0.53, and the most it can give is 0.94.
    const double denominator =
        limitSeconds ? std::max(durationSeconds, static_cast<double>(*limitSeconds)) : durationSeconds;
    if (!std::isfinite(endSeconds) || !(denominator > 0)) return std::nullopt;
    const double x = endSeconds / denominator;
    return x < 0 ? 0.12 : 0.12 + 0.82 * std::min(x, 1.0);
}

void SpeechAnalyzerProgress::runPreparationMonitor(
    const std::function<std::shared_ptr<host::SpeechPreparationProgress>()>& progress,
    SpeechAnalyzerChannelProgressReporter& reporter, const SpeechProgressTimer& timer, std::stop_token stop) {
    // Counts only the polls that find no usable fraction. Its 0.004 steps are below the reporter's
    // 0.005 threshold, so creep values pass only when they add up to a large enough rise.
    int ticks = 0;
    if (stop.stop_requested()) return;
    while (timer.sleepFor(std::chrono::milliseconds(500), stop)) {
        const std::shared_ptr<host::SpeechPreparationProgress> current = progress();
        // A missing progress object and a non-finite fraction are both treated as no usable
        // fraction.
        const double fraction = current ? current->fractionCompleted() : std::nan("");
        if (current && std::isfinite(fraction)) {
            const double f = std::clamp(fraction, 0.0, 1.0);
            reporter.report(0.02 + 0.08 * f);
            if (f >= 1) return;
        } else {
            ++ticks;
            reporter.report(std::min(0.01 + 0.004 * ticks, 0.04));
        }
        if (stop.stop_requested()) return;
    }
}

std::optional<double> SpeechAnalyzerProgress::progressFraction(const host::SpeechResult& result,
                                                               double channelDurationSeconds,
                                                               std::optional<std::int64_t> limitSeconds) {
    std::optional<double> latest;
    for (const double t : {result.range.end, result.resultsFinalizationTime}) {
        // Takes the later of the range end and the finalization time, counting only times
        // speechTimeCounts accepts; if neither counts, the result is nullopt.
        if (host::speechTimeCounts(t)) latest = latest ? std::max(*latest, t) : t;
    }
    if (!latest) return std::nullopt;
    const double denominator =
        limitSeconds ? std::max(channelDurationSeconds, static_cast<double>(*limitSeconds)) : channelDurationSeconds;
    if (!(denominator > 0)) return std::nullopt;
    const double fraction = *latest / denominator;
    // The cap of 0.99 keeps results from claiming completion. For example, a latest time of 45
    // over 60 gives 0.75.
    return (std::isnan(fraction) || fraction < 0) ? 0 : std::min(fraction, 0.99);
}

double SpeechAnalyzerProgress::effectiveTranscriptionDuration(const TranscriptionAudioChannel& channel,
                                                              const Recording* recording,
                                                              std::optional<std::int64_t> limitSeconds) {
    std::optional<double> d = channel.durationSeconds;
    // Fallback order: the channel's duration, then the recording's duration if set, then its
    // audio's duration. A limit of 120 cuts 300 to 120.
    if (!d && recording) d = recording->durationSeconds ? recording->durationSeconds : recording->audio.durationSeconds;
    if (d) {
        const double result = limitSeconds ? std::min(*d, static_cast<double>(*limitSeconds)) : *d;
        return (std::isnan(result) || result < 0) ? 0 : result;
    }
    // With no duration, a negative limit is ignored and the result is 0.
    if (limitSeconds && *limitSeconds >= 0) return static_cast<double>(*limitSeconds);
    return 0;
}

}  // namespace kestovy
