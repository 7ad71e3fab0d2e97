#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyCore/RecordingArtifacts.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

class RecordingStore;

inline constexpr std::string_view captureAlreadyActiveWarning =
    "Start was rejected because another capture session is already active.";

// Lets one capture start of a controller run at a time: a start that begins while
// another is still starting (before either is active) is refused.
class CaptureStartGate {
public:
    // Held for the whole start; opens the gate again when it goes.
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_) gate_->store(false, std::memory_order_release);
        }

    private:
        friend class CaptureStartGate;
        explicit Pass(std::atomic<bool>* gate) noexcept : gate_(gate) {}
        std::atomic<bool>* gate_;
    };

    // Throws captureStartFailed("A capture start is already in progress.") while a pass
    // is held.
    Pass enter();

private:
    std::atomic<bool> starting_{false};
};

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
