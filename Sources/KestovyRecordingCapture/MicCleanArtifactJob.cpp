/*
 * Produces the cleaned microphone track after a capture stops or during a repair.
 * `makeMicCleanArtifactJob` returns a callable that first decides whether cleaning applies, then
 * runs a `Job`. The `Job` marks the store record running, runs echo detection in automatic mode
 * (which may pass the raw mic track through), checks memory, runs the processor into a temporary
 * target, checks the result for residual echo and commits it. Every path ends in a terminal
 * metadata record that carries the runtime measurement. Progress reaches the handler at fixed
 * points 0.12, 0.28, 0.82, 0.94 and 1.0, with finer steps from inside the cleaning.
 */
#include "KestovyRecordingCapture/MicCleanArtifactJob.hpp"

#include "Host/Process/HeapTrim.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/MicCleanJobSupport.hpp"
#include "KestovyRecordingCapture/RecordingMicCleanRepairError.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace kestovy {

namespace {

using Metadata = RecordingMicCleanProcessingMetadata;
using Status = RecordingMicCleanProcessingStatus;
using Mode = RecordingMicProcessingMode;

// A rate of 0 or less gives 0 instead of dividing by it. Example: 96000 frames at 48000 Hz gives 2
// seconds.
double durationOf(const WAVAudioInfo& info) {
    return info.sampleRate > 0 ? static_cast<double>(info.frameCount) / info.sampleRate : 0;
}

class Job {
public:
    // Holds only references to its arguments, so a `Job` must finish inside the call that built
    // it, as both entry points do.
    Job(const MicCleanArtifactJobConfiguration& configuration, RecordingStore& store, const std::string& sessionID,
        const SystemAudioCaptureSessionResult& speaker, const MicrophoneCaptureSessionResult& mic,
        const CaptureStopEventHandler& handler)
        : c_(configuration), store_(store), sessionID_(sessionID), speaker_(speaker), mic_(mic), handler_(handler) {}

    MicCleanArtifactOutcome run() {
        // Taken first, so the running record's `startedAt` and the store update's time are the
        // same moment.
        start_ = c_.dateProvider();
        if (c_.mode == Mode::webRTCAEC3) {
            // The early estimate is computed only in the `webRTCAEC3` mode; it appears in the
            // running record and in any terminal record that has no guard estimate.
            earlyEstimate_ = estimatedMicCleanProcessingPeakByteCount(c_.processor.get(), speaker_.info, mic_.info);
        }
        try {
            const auto finalURL = store_.artifactURL(sessionID_, c_.micCleanRelativeAudioPath);
            // If this throws, `target_` stays empty, and `failed` skips the cleanup for it.
            target_ = makeMicCleanOutputTarget(finalURL);
            markRunning();
        } catch (...) {
            return failed(std::current_exception());
        }
        return proceed();
    }

    // From the running record to the terminal one.
    MicCleanArtifactOutcome proceed(const MicCleanOutputTarget& target, host::Date startedAt) {
        target_ = target;
        start_ = startedAt;
        return proceed();
    }

    MicCleanArtifactOutcome proceed() {
        report(0.12);

        if (c_.mode == Mode::automatic) {
            try {
                // A verdict computed from the level summary alone skips reading the audio files;
                // full analysis runs only when there is no such verdict.
                detection_ = c_.detector->precomputedInsufficientSpeakerActivityResult(speaker_.levelSummary);
                if (!detection_) detection_ = c_.detector->analyze(speaker_.url, mic_.url, speaker_.levelSummary);
            } catch (...) {
                return failed(std::current_exception());
            }
            report(0.28);
            const bool inactive = detection_->analysisMetadata &&
                detection_->analysisMetadata->decisionReason ==
                    RecordingMicCleanProcessingReasonCode::insufficientSpeakerActivity;
            // The raw mic track is kept when detection allows it, or when the speaker was too
            // quiet for its analysis to decide.
            if (detection_->passThroughAllowed || inactive) return passThrough();
        }

        // Reached without a processor only when resuming through
        // `runMicCleanJobAfterRunningRecord`, because `makeMicCleanArtifactJob` already declines
        // to build a job in that case.
        if (!c_.processor) return failed(std::make_exception_ptr(RecordingMicCleanRepairError::missingProcessor()));
        const MicCleanMemoryGuardVerdict guard = checkMicCleanMemory(
            c_.processor.get(), c_.memoryLimitByteCount, speaker_.url, speaker_.info, mic_.url, mic_.info);
        // Kept so that `terminal` reports this later estimate in place of the early one.
        guardEstimate_ = guard.estimatedPeakByteCount;
        if (guard.tooLarge) {
            cleanupMicCleanOutput(*target_);
            report(1.0);
            Metadata record = terminal(Status::skipped);
            const std::string warning(c_.owner == MicCleanJobOwner::stop ? micCleanTooLargeWarning
                                                                         : micCleanRepairTooLargeWarning);
            record.reasonCode = RecordingMicCleanProcessingReasonCode::inputTooLarge;
            record.warningMessage = warning;
            return {std::nullopt, warning, record};
        }

        MicCleanProcessingResult result;
        try {
            // The cleaning's own share, inside the span its two fixed points bound.
            const double from = lastReported_;
            const double to = 0.82;
            MicCleanProcessingRequest request{speaker_.url, mic_.url, target_->temporaryURL,
                                              c_.micCleanRelativeAudioPath};
            request.progress = [this, from, to](double done) {
                // Maps the processor's 0–1 onto the span between the last fixed report and 0.82.
                // Example: from 0.28, done 0.5 gives 0.28 + 0.5 × 0.54 = 0.55. It is reported only
                // if at least 0.02 above the last report and below 0.82, which is left to the
                // fixed report after the call.
                const double fraction = from + std::clamp(done, 0.0, 1.0) * (to - from);
                if (fraction >= lastReported_ + progressStep && fraction < to) report(fraction);
            };
            result = c_.processor->process(request);
        } catch (...) {
            return failed(std::current_exception());
        }
        report(0.82);

        std::optional<std::string> residual;
        // Residual echo is checked only when detection ran, that is, in automatic mode.
        if (detection_) {
            residual = residualEchoValidationWarning(*c_.detector, speaker_.url, target_->temporaryURL,
                                                     speaker_.levelSummary, detection_->analysisMetadata);
        }
        if (residual) {
            // Failed validation discards the cleaned output, so only the raw track remains.
            cleanupMicCleanOutput(*target_);
            report(1.0);
            Metadata record = terminal(Status::failed);
            record.reasonCode = RecordingMicCleanProcessingReasonCode::outputValidationFailed;
            record.warningMessage = *residual;
            return {std::nullopt, residual, record};
        }

        WAVAudioInfo committed;
        try {
            // A commit failure goes to `failed`, which cleans up the target.
            committed = commitMicCleanOutput(*target_, result.audioInfo);
        } catch (...) {
            return failed(std::current_exception());
        }
        MicCleanProcessingResult finalResult = finalizedMicCleanResult(
            std::move(result), committed, target_->finalURL,
            c_.owner == MicCleanJobOwner::repair ? std::optional(c_.micCleanRelativeAudioPath) : std::nullopt);
        report(0.94);
        Metadata record = terminal(Status::completed);
        record.backend = finalResult.backend;
        record.outputAudioPath = finalResult.relativePath;
        record.processedDurationSeconds = durationOf(committed);
        return {std::move(finalResult), std::nullopt, record};
    }

private:
    void report(double fraction) {
        // Stored even when there is no handler, because the cleaning's progress gating compares
        // against it.
        lastReported_ = fraction;
        if (handler_) handler_(CaptureStopEvent::cleaningMicrophone(fraction));
    }

    // Least rise between two reports from inside the cleaning.
    static constexpr double progressStep = 0.02;
    double lastReported_ = 0;

    Metadata base() const {
        Metadata record;
        record.mode = c_.mode;
        record.sourceMicAudioPath = mic_.relativePath;
        record.sourceSpeakerAudioPath = speaker_.relativePath;
        record.startedAt = start_;
        return record;
    }

    void markRunning() {
        Metadata running = base();
        running.status = Status::running;
        running.jobID = target_->jobID;
        running.estimatedPeakMemoryByteCount = earlyEstimate_;
        const std::string& cleanPath = c_.micCleanRelativeAudioPath;
        store_.update(sessionID_, start_, [&](Recording& recording) {
            auto& artifacts = recording.artifacts;
            // Cleared so that, while the job runs, the record names no cleaned track from an
            // earlier run.
            artifacts.micCleanAudioPath.reset();
            // A summary that still describes a raw track stays.
            if (artifacts.micAudioPath != cleanPath && artifacts.speakerAudioPath != cleanPath) {
                artifacts.audioLevelSummaries.erase(cleanPath);
            }
            artifacts.micCleanProcessing = running;
        });
    }

    // The measured ending shared by every terminal record.
    Metadata terminal(Status status) {
        Metadata record = base();
        record.status = status;
        const MicCleanRuntimeMeasurement measured = monitor_.finish();
        record.completedAt = c_.dateProvider();
        record.observedPeakResidentMemoryByteCount = measured.observedPeakResidentMemoryByteCount;
        record.observedPeakResidentMemoryDeltaByteCount = measured.observedPeakResidentMemoryDeltaByteCount;
        record.processingWallClockDurationSeconds = measured.processingWallClockDurationSeconds;
        // An `optional` holding 0 still counts as set, so after `passThrough` sets it to 0 the
        // record shows an estimate of 0 instead of the early one.
        record.estimatedPeakMemoryByteCount = guardEstimate_ ? guardEstimate_ : earlyEstimate_;
        if (detection_) record.echoAnalysis = detection_->analysisMetadata;
        return record;
    }

    MicCleanArtifactOutcome passThrough() {
        MicCleanProcessingResult result;
        result.relativePath = mic_.relativePath;
        result.audioInfo = mic_.info;
        result.metrics = mic_.metrics;
        result.estimatedDelayMilliseconds = detection_->estimatedDelayMilliseconds;
        result.referenceGain = detection_->referenceGain;
        result.correlation = detection_->correlation;
        result.backend = MicCleanProcessingBackend::passThrough;
        result.levelSummary = mic_.levelSummary;
        result.diagnosticSummary = passThroughDiagnosticSummary(*detection_, c_.owner);
        cleanupMicCleanOutput(*target_);
        // Two fixed reports stand in for the cleaning steps that a pass-through skips, so
        // listeners still see progress rise to 0.92.
        report(0.72);
        report(0.92);
        guardEstimate_ = 0;
        Metadata record = terminal(Status::completed);
        record.backend = MicCleanProcessingBackend::passThrough;
        // Always `automatic` here, because only that mode runs detection and can reach a
        // pass-through.
        record.mode = Mode::automatic;
        record.outputAudioPath = mic_.relativePath;
        record.processedDurationSeconds = durationOf(mic_.info);
        return {std::move(result), std::nullopt, record};
    }

    MicCleanArtifactOutcome failed(const std::exception_ptr& failure) {
        // `target_` is empty when failure came before the target was made, so there is nothing to
        // remove.
        if (target_) cleanupMicCleanOutput(*target_);
        report(1.0);
        // The prefix says whether the failure came from a stop or a repair; the rest is the
        // message taken from the exception.
        const std::string warning = (c_.owner == MicCleanJobOwner::stop ? "Mic-clean generation failed: "
                                                                        : "Mic-clean regeneration failed: ") +
            micCleanFailureMessage(failure);
        Metadata record = terminal(Status::failed);
        record.reasonCode = micCleanFailureReasonCode(failure);
        record.warningMessage = warning;
        return {std::nullopt, warning, record};
    }

    const MicCleanArtifactJobConfiguration& c_;
    RecordingStore& store_;
    const std::string& sessionID_;
    const SystemAudioCaptureSessionResult& speaker_;
    const MicrophoneCaptureSessionResult& mic_;
    const CaptureStopEventHandler& handler_;

    MicCleanRuntimeMonitor monitor_{0.25};
    host::Date start_;
    std::optional<std::int64_t> earlyEstimate_;
    std::optional<std::int64_t> guardEstimate_;
    std::optional<MicCleanOutputTarget> target_;
    std::optional<MicCleanEchoDetectionResult> detection_;
};

}  // namespace

MicCleanArtifactOutcome runMicCleanJobAfterRunningRecord(const MicCleanArtifactJobConfiguration& configuration,
                                                         RecordingStore& store, const std::string& sessionID,
                                                         const SystemAudioCaptureSessionResult& speaker,
                                                         const MicrophoneCaptureSessionResult& mic,
                                                         const MicCleanOutputTarget& target, host::Date startedAt) {
    // An empty handler makes every `report` a no-op while still tracking `lastReported_`.
    const CaptureStopEventHandler noReports;
    return Job(configuration, store, sessionID, speaker, mic, noReports).proceed(target, startedAt);
}

MicCleanStopJob makeMicCleanArtifactJob(MicCleanArtifactJobConfiguration configuration) {
    // Filled in once, so every job built from this configuration can call `dateProvider` without a
    // null check.
    if (!configuration.dateProvider) configuration.dateProvider = [] { return host::Date::now(); };
    return [c = std::move(configuration)](RecordingStore& store, const std::string& sessionID,
                                          const SystemAudioCaptureSessionResult& speaker,
                                          const MicrophoneCaptureSessionResult& mic,
                                          const CaptureStopEventHandler& handler) -> std::optional<MicCleanArtifactOutcome> {
        const bool modeCleans = c.mode == Mode::automatic || c.mode == Mode::webRTCAEC3;
        // `nullopt` means no job at all: other modes, a missing processor or detector, or either
        // track with no frames.
        if (!modeCleans || !c.processor || !c.detector || speaker.info.frameCount < 1 || mic.info.frameCount < 1) {
            return std::nullopt;
        }
        // Declared before the `Job`, so it is destroyed after the `Job` and any buffers it held
        // are gone.
        const host::HeapTrimOnExit trim;  // both tracks' working buffers
        return Job(c, store, sessionID, speaker, mic, handler).run();
    };
}

}  // namespace kestovy
