#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyCore/RecordingArtifacts.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

class RecordingStore;

inline constexpr std::string_view captureAlreadyActiveWarning =
    "Start was rejected because another capture session is already active.";

// Adds `warning` to the running session's capture warnings, ignoring any failure: the
// refusal that follows is what the caller must learn.
void appendRejectedStartWarning(RecordingStore& store, const std::string& activeSessionID, host::Date now,
                                std::string_view warning) noexcept;

// now − start in seconds, 0 when negative.
double elapsedSecondsSince(host::Date start, host::Date now) noexcept;

inline void sendStopEvent(const CaptureStopEventHandler& handler, const CaptureStopEvent& event) {
    if (handler) handler(event);
}

// The failure of a stop, written only over a record still marked recording (a record
// the stop already finalised keeps what it says); a failure to write it is ignored.
void markStopFailed(RecordingStore& store, const std::string& sessionID, host::Date now,
                    const std::string& message) noexcept;

// Ends the session's recovery protection, ignoring a failure.
void endRecoveryProtectionQuietly(RecordingStore& store, const std::string& sessionID) noexcept;

struct SessionWaveformOutcome {
    std::optional<RecordingWaveformArtifacts> waveform;
    std::optional<std::string> warning;  // "Waveform generation failed: …"
};

// Writes the session's waveform.json from `tracks` (0.05 s buckets, loudest track per
// bucket); never throws.
SessionWaveformOutcome writeSessionWaveform(RecordingStore& store, const std::string& sessionID,
                                            const std::vector<std::filesystem::path>& tracks, host::Date now);

// What the partial file a failed track stop left holds, when it holds at least a frame.
std::optional<RecordingAudioProbeDescriptor> salvagePartialTrack(RecordingStore& store, const std::string& sessionID,
                                                                 const std::string& relativePath) noexcept;

// "%.1f": the form the salvage warnings use.
std::string oneDecimal(double value);

}  // namespace kestovy
