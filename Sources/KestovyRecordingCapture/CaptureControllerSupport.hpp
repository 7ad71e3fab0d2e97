#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyCore/RecordingArtifacts.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyRecordingCapture/CaptureTrackSessioning.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

class CaptureTrackSessioning;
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

// The one capture a controller runs at a time (its session, its track sessions and its
// start time), the start in progress and the level handler the next start passes on.
// Thread-safe; nothing here waits on anything but its own lock.
class ActiveCaptureSlot {
public:
    using Sessions = std::vector<std::unique_ptr<CaptureTrackSessioning>>;

    ActiveCaptureSlot();
    ~ActiveCaptureSlot();

    void setLevelHandler(RecordingLevelHandler handler);
    void setEndHandler(CaptureEndHandler handler);

    // A start that may go ahead: it holds the start gate until it ends.
    struct Start {
        CaptureStartGate::Pass pass;
        RecordingLevelHandler levelHandler;
        CaptureEndHandler endHandler;

        // What a track of `sessionID` tells when it ends: the capture's end (nothing
        // without a handler).
        CaptureTrackEndHandler trackEndHandler(const std::string& sessionID) const;
    };
    // While a capture runs: adds `rejectedWarning` to its record and throws
    // captureAlreadyActive. While another start is under way: captureStartFailed.
    Start beginStart(RecordingStore& store, host::Date now, std::string_view rejectedWarning);

    // Starts `sessions` side by side (each source opens while the others do) and makes
    // them the active capture: writes the start instant (`now()` once all started) into
    // the record and its diagnostics, then `change`, and from then on a stop finds the
    // capture; `sessions` are taken only then. When a start or the record fails, the
    // sessions that started are stopped (their answers dropped) and the first session's
    // failure is thrown.
    Recording startAndActivate(RecordingStore& store, const std::string& sessionID, Sessions& sessions,
                               const std::function<host::Date()>& now, const std::function<void(Recording&)>& change);

    struct Stop {
        std::string sessionID;
        std::vector<CaptureTrackSessioning*> sessions;  // in the order activate had them
        std::optional<host::Date> startedAt;
    };
    // Throws noActiveCapture when no capture runs or its stop is already under way.
    Stop beginStop();
    // Forgets the capture being stopped; its sessions are released after the lock. Does
    // nothing when no stop is under way, so a repeat never touches a capture started
    // since.
    void endStop();
    // The last steps of a stop whose record is written: "finalizing", the recovery
    // protection ends, the capture is forgotten, then "completed" or, when no track held
    // audio, "failed" with noAudioFramesCaptured, which is thrown.
    void finishStop(RecordingStore& store, const std::string& sessionID, bool heldAudio,
                    const CaptureStopEventHandler& eventHandler);
    // A stop that failed: the record (when still recording) says `recordMessage`, the
    // recovery protection ends, the capture is forgotten and "failed" reports
    // `eventMessage`. Store failures are ignored: the caller throws the stop's own.
    void abandonStop(RecordingStore& store, const std::string& sessionID, host::Date now,
                     const std::string& recordMessage, const std::string& eventMessage,
                     const CaptureStopEventHandler& eventHandler);

private:
    std::mutex mutex_;
    std::optional<std::string> sessionID_;
    Sessions sessions_;
    std::optional<host::Date> startedAt_;
    RecordingLevelHandler levelHandler_;
    CaptureEndHandler endHandler_;
    CaptureStartGate startGate_;
    bool stopping_ = false;
};

// What the capture controllers share: one capture at a time and the level and end
// handlers the next start passes on.
class SingleCaptureController : public CaptureStopProgressReporting,
                                public CaptureLevelReporting,
                                public CaptureEndReporting {
public:
    void setLevelHandler(RecordingLevelHandler handler) final { active_.setLevelHandler(std::move(handler)); }
    void setCaptureEndHandler(CaptureEndHandler handler) final { active_.setEndHandler(std::move(handler)); }
    using CaptureStopProgressReporting::stop;

protected:
    ActiveCaptureSlot active_;
};

// `provider`, or the system clock's date when it is empty.
std::function<host::Date()> dateProviderOrSystemClock(std::function<host::Date()> provider);

// Stops a session whose start failed after it ran; whatever it answers is dropped.
void stopQuietly(CaptureTrackSessioning& session) noexcept;

// A start refused before any capture: a session created with status failed, the instant
// as its start and stop, and `message`. Returns it.
Recording recordRefusedStart(RecordingStore& store, const std::optional<std::string>& sessionID, host::Date at,
                             const std::string& message);

// A start that failed after its session was made: the recovery protection ends and the
// record says failed with `message`; every failure here is ignored.
void markStartFailed(RecordingStore& store, const std::string& sessionID, host::Date failedAt,
                     const std::string& message) noexcept;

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
