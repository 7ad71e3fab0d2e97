#pragma once

#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSessioning.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

class SystemAudioCaptureReadinessProviding;

// Records a session from the system audio alone: creates the session under recovery
// protection, drives one system-audio capture session that writes the track and, at
// stop, writes the waveform and the final record. A track whose stop failed after it
// was finalised still makes a ready recording from what it holds. One start and one
// stop at a time: a second start while one runs fails with captureStartFailed, a
// second stop with noActiveCapture, and neither changes anything.
class SystemAudioCaptureController final : public SingleCaptureController {
public:
    static constexpr const char* sessionName = "Kestovy System Audio";
    static constexpr double watchdogSeconds = 2;

    // Without a session factory the sound server's output monitor is used; without a
    // date provider the system clock.
    SystemAudioCaptureController(std::shared_ptr<SystemAudioCaptureReadinessProviding> readinessProvider,
                                 std::string relativeAudioPath, SystemAudioCaptureSessionFactory sessionFactory = {},
                                 std::function<host::Date()> dateProvider = {});

    Recording start(RecordingStore& store, const std::optional<std::string>& sessionID, host::Date now) override;
    using SingleCaptureController::stop;
    Recording stop(RecordingStore& store, host::Date now, const CaptureStopEventHandler& eventHandler) override;

private:
    Recording startLocked(RecordingStore& store, const std::optional<std::string>& sessionID,
                          const ActiveCaptureSlot::Start& pass);
    void discardSilentTrack(RecordingStore& store, const std::string& sessionID) noexcept;

    std::shared_ptr<SystemAudioCaptureReadinessProviding> readinessProvider_;
    SystemAudioCaptureSessionFactory sessionFactory_;
    std::string relativeAudioPath_;
    std::function<host::Date()> dateProvider_;
};

}  // namespace kestovy
