/*
 * Supplies the pieces one mic-clean job is built from. A monitor thread samples resident memory
 * and wall time until finish() is called. Output goes to a hidden folder beside its final path, is
 * probed, renamed into place and then removed, so makeMicCleanOutputTarget comes before any write
 * and commit or cleanup ends the target. A memory check runs before processing and a residual-echo
 * check after it, and failures become reason codes and messages for the job record.
 */
#include "KestovyRecordingCapture/MicCleanJobSupport.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/Text/NumberText.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/MicCleanProcessingError.hpp"
#include "KestovyRecordingCapture/RecordingMicCleanRepairError.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

namespace kestovy {

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Caps the sum at int64 max rather than overflowing. It is right only for non-negative b, which is
// all it receives here, since fileByteCount never returns a negative size.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) { return a > int64Max - b ? int64Max : a + b; }

// Example: gain 0.4 with correlation -0.5 scores 0.2. Non-finite figures score 0, so they never
// win.
double echoScore(double gain, double correlation) {
    if (!std::isfinite(gain) || !std::isfinite(correlation)) return 0;
    return std::fabs(gain * correlation);
}

}  // namespace

// Multiplies the resident page count (the second statm field) by the page size. The result is
// absent when the file cannot be read or a value is invalid, and it saturates at int64 max.
std::optional<std::int64_t> currentResidentMemoryByteCount() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t totalPages = 0;
    std::int64_t residentPages = 0;
    if (!(statm >> totalPages >> residentPages) || residentPages < 0) return std::nullopt;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return std::nullopt;
    if (residentPages > int64Max / pageSize) return int64Max;
    return residentPages * pageSize;
}

// The baseline and peak start from a reading taken at construction. The sampler takes a reading,
// then sleeps for the interval (at least 1 ms) or until finish() sets stopping_. It drops the lock
// around sample() because sample() takes the mutex itself.
MicCleanRuntimeMonitor::MicCleanRuntimeMonitor(double sampleIntervalSeconds)
    : start_(std::chrono::steady_clock::now()), baseline_(currentResidentMemoryByteCount()), peak_(baseline_) {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(sampleIntervalSeconds, 0.001)));
    thread_ = std::thread([this, interval] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            sample();
            lock.lock();
            wake_.wait_for(lock, interval, [this] { return stopping_; });
        }
    });
}

// Joins the sampler; destroying a joinable std::thread would terminate the program.
MicCleanRuntimeMonitor::~MicCleanRuntimeMonitor() { finish(); }

// The reading is taken outside the lock, and readings that arrive after finish() are dropped, so
// the stored measurement stays fixed.
void MicCleanRuntimeMonitor::sample() {
    const auto reading = currentResidentMemoryByteCount();
    if (!reading) return;
    const std::lock_guard lock(mutex_);
    if (finished_) return;
    peak_ = peak_ ? std::max(*peak_, *reading) : *reading;
}

// A second or later call returns the stored measurement. The thread is moved out under the lock
// but joined outside it, so the sampler can still take the mutex and see stopping_. Example: a 200
// MB baseline and a 350 MB peak give a 150 MB delta; the delta is present only when both readings
// exist.
MicCleanRuntimeMeasurement MicCleanRuntimeMonitor::finish() {
    sample();
    std::thread sampler;
    MicCleanRuntimeMeasurement measurement;
    {
        const std::lock_guard lock(mutex_);
        if (finished_) return *finished_;
        stopping_ = true;
        sampler = std::move(thread_);
        measurement.observedPeakResidentMemoryByteCount = peak_;
        if (peak_ && baseline_) measurement.observedPeakResidentMemoryDeltaByteCount = std::max<std::int64_t>(*peak_ - *baseline_, 0);
        measurement.processingWallClockDurationSeconds =
            std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        finished_ = measurement;
    }
    wake_.notify_all();
    if (sampler.joinable()) sampler.join();
    return measurement;
}

// Example: a final path of dir/mic-clean.wav gets dir/.mic-clean.tmp-<id>/mic-clean.wav. Keeping
// the folder beside the final file lets the commit rename within one directory tree.
MicCleanOutputTarget makeMicCleanOutputTarget(const std::filesystem::path& finalURL) {
    MicCleanOutputTarget target;
    target.jobID = host::UUID::random().uuidString();
    target.finalURL = finalURL;
    target.temporaryDirectoryURL =
        finalURL.parent_path() / ("." + finalURL.stem().string() + ".tmp-" + target.jobID);
    std::filesystem::create_directory(target.temporaryDirectoryURL);  // throws filesystem_error
    target.temporaryURL = target.temporaryDirectoryURL / finalURL.filename();
    return target;
}

// symlink_status also sees a dangling link, so that link is removed too. All errors are ignored,
// keeping this noexcept.
void cleanupMicCleanOutput(const MicCleanOutputTarget& target) noexcept {
    std::error_code ignored;
    // remove_all removes links themselves, never what they point at.
    if (std::filesystem::symlink_status(target.temporaryDirectoryURL, ignored).type() !=
        std::filesystem::file_type::not_found) {
        std::filesystem::remove_all(target.temporaryDirectoryURL, ignored);
    }
}

// Any probe failure other than a MicCleanProcessingError becomes invalidOutput, and so does a file
// with no frames. Truncation and dropped frames cannot be read from the header, so they are
// carried over from preserving.
WAVAudioInfo probeMicCleanOutput(const std::filesystem::path& url, const WAVAudioInfo& preserving) {
    RecordingAudioProbeDescriptor header;
    try {
        header = RecordingAudioProbe::inspectDescriptor(url);
    } catch (const MicCleanProcessingError&) {
        throw;
    } catch (...) {
        throw MicCleanProcessingError::invalidOutput();
    }
    if (header.frameCount <= 0) throw MicCleanProcessingError::invalidOutput();
    WAVAudioInfo info;
    info.sampleRate = header.sampleRate;
    info.channelCount = static_cast<decltype(info.channelCount)>(header.channelCount);
    info.bitsPerSample = static_cast<decltype(info.bitsPerSample)>(header.bitsPerSample);
    info.frameCount = header.frameCount;
    info.isTruncated = preserving.isTruncated;
    info.droppedFrameCount = preserving.droppedFrameCount;
    return info;
}

// Probing before the rename keeps bad output from ever replacing the final file. A failed rename
// throws with errno and leaves the temporary folder in place. If the probe after the rename fails,
// the new final file is deleted and the folder removed.
WAVAudioInfo commitMicCleanOutput(const MicCleanOutputTarget& target, const WAVAudioInfo& preserving) {
    probeMicCleanOutput(target.temporaryURL, preserving);
    // One rename: a file at the final path is replaced atomically, never half-written.
    if (std::rename(target.temporaryURL.c_str(), target.finalURL.c_str()) != 0) {
        const int error = errno;
        throw std::filesystem::filesystem_error("The cleaned microphone track could not be moved into place",
                                                target.temporaryURL, target.finalURL,
                                                std::error_code(error, std::generic_category()));
    }
    WAVAudioInfo committed;
    try {
        committed = probeMicCleanOutput(target.finalURL, preserving);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(target.finalURL, ignored);
        cleanupMicCleanOutput(target);
        throw;
    }
    cleanupMicCleanOutput(target);
    return committed;
}

// Sizes above int64 max are clamped; any filesystem error gives an absent size.
std::optional<std::int64_t> fileByteCount(const std::filesystem::path& url) noexcept {
    std::error_code error;
    const auto size = std::filesystem::file_size(url, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(std::min<std::uintmax_t>(size, static_cast<std::uintmax_t>(int64Max)));
}

// Overwrites the format fields of the metrics and level summary with the committed figures.
// Example: 480000 frames at 48000 Hz give 10 s; a non-positive rate gives 0. RMS and peak are
// taken only from a present summary, and the path is replaced only when one is given.
MicCleanProcessingResult finalizedMicCleanResult(MicCleanProcessingResult result, const WAVAudioInfo& committedInfo,
                                                 const std::filesystem::path& finalURL,
                                                 const std::optional<std::string>& relativePath) {
    const double duration = committedInfo.sampleRate > 0
        ? static_cast<double>(committedInfo.frameCount) / committedInfo.sampleRate
        : 0;
    result.audioInfo = committedInfo;
    RecordingAudioProbeMetrics metrics = result.metrics;
    metrics.durationSeconds = duration;
    metrics.sampleRate = committedInfo.sampleRate;
    metrics.channelCount = committedInfo.channelCount;
    metrics.frameCount = committedInfo.frameCount;
    metrics.bitsPerSample = committedInfo.bitsPerSample;
    if (result.levelSummary) {
        metrics.rms = result.levelSummary->overallRMS;
        metrics.peak = result.levelSummary->peak;
        result.levelSummary->sampleRate = committedInfo.sampleRate;
        result.levelSummary->channelCount = committedInfo.channelCount;
        result.levelSummary->frameCount = committedInfo.frameCount;
        result.levelSummary->durationSeconds = duration;
        result.levelSummary->audioFileByteCount = fileByteCount(finalURL);
    }
    result.metrics = metrics;
    if (relativePath) result.relativePath = *relativePath;
    return result;
}

// Processors that implement the estimating interface report their own peak; all others get the
// conservative full-buffer figure, called with 48000.
std::int64_t estimatedMicCleanProcessingPeakByteCount(const MicCleanProcessing* processor, const WAVAudioInfo& speaker,
                                                      const WAVAudioInfo& microphone) {
    if (const auto* estimating = dynamic_cast<const MicCleanProcessingMemoryEstimating*>(processor)) {
        return estimating->estimatedPeakMemoryByteCount(speaker, microphone);
    }
    return MicCleanMemoryEstimate::conservativeFullBufferPeakByteCount(speaker, microphone, 48000);
}

// The job is too large when the estimate exceeds the limit, or, for a processor that cannot
// estimate, when the two input files together exceed it. A missing file counts as 0. Example: with
// a 1.5e9 limit, 1.6e9 bytes of input trip a processor that cannot estimate even if its estimate
// is lower.
MicCleanMemoryGuardVerdict checkMicCleanMemory(const MicCleanProcessing* processor, std::int64_t limit,
                                               const std::filesystem::path& speakerURL, const WAVAudioInfo& speaker,
                                               const std::filesystem::path& microphoneURL,
                                               const WAVAudioInfo& microphone) {
    const std::int64_t inputSize =
        saturatingAdd(fileByteCount(speakerURL).value_or(0), fileByteCount(microphoneURL).value_or(0));
    const std::int64_t estimate = estimatedMicCleanProcessingPeakByteCount(processor, speaker, microphone);
    const bool estimating = dynamic_cast<const MicCleanProcessingMemoryEstimating*>(processor) != nullptr;
    return {(inputSize > limit && !estimating) || estimate > limit, estimate};
}

// Only windows with echo count; the result is absent when there are none.
std::optional<double> strongestEchoScore(const RecordingMicCleanEchoAnalysisMetadata& analysis) {
    std::optional<double> strongest;
    for (const auto& window : analysis.windows) {
        if (!window.hasEcho) continue;
        const double score = echoScore(window.referenceGain, window.correlation);
        strongest = strongest ? std::max(*strongest, score) : score;
    }
    return strongest;
}

// Returns a warning, meaning the raw microphone is used instead, only when the raw track had echo
// with a positive score. Example: a raw score of 0.2 with ratio 0.5 warns for a residual score of
// 0.12 but passes 0.08. A failed analysis becomes a warning instead of an exception.
std::optional<std::string> residualEchoValidationWarning(
    const MicCleanEchoDetector& detector, const std::filesystem::path& speakerURL,
    const std::filesystem::path& micCleanURL, const std::optional<RecordingAudioLevelSummary>& speakerSummary,
    const std::optional<RecordingMicCleanEchoAnalysisMetadata>& rawEchoAnalysis) {
    if (!rawEchoAnalysis || !rawEchoAnalysis->hasEcho) return std::nullopt;
    const auto rawScore = strongestEchoScore(*rawEchoAnalysis);
    if (!rawScore || !(*rawScore > 0)) return std::nullopt;
    std::optional<MicCleanEchoDetectionResult> residual;
    try {
        residual = detector.analyze(speakerURL, micCleanURL, speakerSummary);
    } catch (...) {
        return "エコー補正マイクの残留エコー検証に失敗したため、通常マイク音声を使用します（" +
            micCleanFailureMessage(std::current_exception()) + "）。";
    }
    if (!residual->hasEcho) return std::nullopt;
    const double ratio = std::clamp(detector.policy.maximumResidualEchoScoreRatio, 0.0, 1.0);
    if (echoScore(residual->referenceGain, residual->correlation) < *rawScore * ratio) return std::nullopt;
    return "補正後もPC音声の残留が強いため、通常マイク音声を使用します（残留相関 " +
        host::Text::formatFixed(residual->correlation, 3) + "、残留ゲイン " +
        host::Text::formatFixed(residual->referenceGain, 3) + "）。";
}

// Exceptions not derived from std::exception get fixed text.
std::string micCleanFailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// A case not listed in the switch, and any other exception type, map to outputWriteFailed; repair
// errors map to metadataInvalid.
RecordingMicCleanProcessingReasonCode micCleanFailureReasonCode(const std::exception_ptr& failure) {
    using Reason = RecordingMicCleanProcessingReasonCode;
    try {
        std::rethrow_exception(failure);
    } catch (const MicCleanProcessingError& error) {
        switch (error.errorCase()) {
        case MicCleanProcessingError::Case::helperFailed: return Reason::helperFailed;
        case MicCleanProcessingError::Case::helperUnavailable: return Reason::helperUnavailable;
        case MicCleanProcessingError::Case::invalidHelperOutput:
        case MicCleanProcessingError::Case::invalidOutput: return Reason::outputValidationFailed;
        case MicCleanProcessingError::Case::invalidSampleRate:
        case MicCleanProcessingError::Case::emptyMicrophoneAudio:
        case MicCleanProcessingError::Case::emptySpeakerAudio: return Reason::metadataInvalid;
        }
        return Reason::outputWriteFailed;
    } catch (const RecordingMicCleanRepairError&) {
        return Reason::metadataInvalid;
    } catch (...) {
        return Reason::outputWriteFailed;
    }
}

// The processor's own non-empty summary wins. Otherwise the wording follows the owner, with the
// delay at one decimal and the gain at three.
std::string micCleanDiagnosticSummary(const MicCleanProcessingResult& result, MicCleanJobOwner owner) {
    if (result.diagnosticSummary && !result.diagnosticSummary->empty()) return *result.diagnosticSummary;
    return std::string(owner == MicCleanJobOwner::stop ? "Mic-clean audio generated with reference delay "
                                                       : "Mic-clean audio regenerated with reference delay ") +
        host::Text::formatFixed(result.estimatedDelayMilliseconds, 1) + " ms, gain " +
        host::Text::formatFixed(result.referenceGain, 3) + ".";
}

// Tells insufficient speaker activity apart from absent echo; the correlation and gain are shown
// to three decimals.
std::string passThroughDiagnosticSummary(const MicCleanEchoDetectionResult& detection, MicCleanJobOwner owner) {
    const bool inactive = detection.analysisMetadata &&
        detection.analysisMetadata->decisionReason == RecordingMicCleanProcessingReasonCode::insufficientSpeakerActivity;
    const char* who = owner == MicCleanJobOwner::stop ? "automatic mode" : "automatic repair";
    return std::string("Mic-clean audio copied from raw microphone because ") + who +
        (inactive ? " found no usable speaker activity. Correlation " : " did not detect speaker echo. Correlation ") +
        host::Text::formatFixed(detection.correlation, 3) + ", gain " + host::Text::formatFixed(detection.referenceGain, 3) +
        ".";
}

}  // namespace kestovy
