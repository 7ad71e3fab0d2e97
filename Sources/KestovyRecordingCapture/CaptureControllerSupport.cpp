#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"

#include "Host/Text/NumberText.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <algorithm>

namespace kestovy {

CaptureStartGate::Pass CaptureStartGate::enter() {
    if (starting_.exchange(true, std::memory_order_acq_rel)) {
        throw CaptureControllerError::captureStartFailed("A capture start is already in progress.");
    }
    return Pass(&starting_);
}

void appendRejectedStartWarning(RecordingStore& store, const std::string& activeSessionID, host::Date now,
                                std::string_view warning) noexcept {
    try {
        store.update(activeSessionID, now, [&](Recording& recording) {
            recording.captureDiagnostics.warnings.emplace_back(warning);
        });
    } catch (...) {
    }
}

double elapsedSecondsSince(host::Date start, host::Date now) noexcept {
    return std::max(0.0, now.timeIntervalSince(start));
}

void markStopFailed(RecordingStore& store, const std::string& sessionID, host::Date now,
                    const std::string& message) noexcept {
    try {
        store.update(sessionID, now, [&](Recording& recording) {
            if (recording.status != RecordingStatus::recording) return;
            recording.status = RecordingStatus::failed;
            recording.stoppedAt = now;
            recording.captureDiagnostics.stoppedAt = now;
            recording.captureDiagnostics.failureMessage = message;
        });
    } catch (...) {
    }
}

void endRecoveryProtectionQuietly(RecordingStore& store, const std::string& sessionID) noexcept {
    try {
        store.endRecoveryProtection(sessionID);
    } catch (...) {
    }
}

SessionWaveformOutcome writeSessionWaveform(RecordingStore& store, const std::string& sessionID,
                                            const std::vector<std::filesystem::path>& tracks, host::Date now) {
    constexpr double bucketDurationSeconds = 0.05;
    SessionWaveformOutcome outcome;
    try {
        const auto outputURL = store.artifactURL(sessionID, WaveformBucketsDocument::fileName);
        const WaveformArtifactWriterResult written = WaveformArtifactWriter::write(
            tracks, outputURL, WaveformBucketsDocument::fileName, bucketDurationSeconds);
        outcome.waveform = RecordingWaveformArtifacts{written.relativePath, now,
                                                      static_cast<int>(written.document.buckets.size()),
                                                      written.document.bucketDurationSeconds};
    } catch (const std::exception& error) {
        outcome.warning = "Waveform generation failed: " + captureErrorPlainDescription(error);
    }
    return outcome;
}

std::optional<RecordingAudioProbeDescriptor> salvagePartialTrack(RecordingStore& store, const std::string& sessionID,
                                                                 const std::string& relativePath) noexcept {
    try {
        const RecordingAudioProbeDescriptor descriptor =
            RecordingAudioProbe::inspectDescriptor(store.artifactURL(sessionID, relativePath));
        if (descriptor.frameCount >= 1) return descriptor;
    } catch (...) {
    }
    return std::nullopt;
}

std::string oneDecimal(double value) { return host::Text::formatFixed(value, 1); }

}  // namespace kestovy
