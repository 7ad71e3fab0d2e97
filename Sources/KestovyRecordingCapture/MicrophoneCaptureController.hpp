#pragma once

#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureSessioning.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

class MicrophonePermissionProviding;

// Records a session from the microphone alone: checks (and if need be requests) the
// permission, creates the session under recovery protection, drives one capture session
// that writes the track and, at stop, writes the waveform and the final record. Failures
// of foreign components reach the caller wrapped in captureStartFailed or
// captureStopFailed; store failures before the capture runs pass unchanged.
class MicrophoneCaptureController final : public SingleCaptureController {
public:
    // A start returns once the microphone delivers audio, so that the recording shows
    // as running only when what is said is kept; a silent device ends the wait here.
    static constexpr double firstAudioWaitSeconds = 5;

    // Without a session factory the sound server's microphone is used; without a date
    // provider the system clock.
    MicrophoneCaptureController(std::shared_ptr<MicrophonePermissionProviding> permissionProvider,
                                std::string relativeAudioPath, RecordingMicProcessingMode micProcessingMode,
                                MicrophoneCaptureSessionFactory sessionFactory = {},
                                std::function<host::Date()> dateProvider = {});

    Recording start(RecordingStore& store, const std::optional<std::string>& sessionID, host::Date now) override;
    using SingleCaptureController::stop;
    Recording stop(RecordingStore& store, host::Date now, const CaptureStopEventHandler& eventHandler) override;

private:
    [[noreturn]] void failStart(RecordingStore& store, const std::string& sessionID, const std::exception& error);

    std::shared_ptr<MicrophonePermissionProviding> permissionProvider_;
    MicrophoneCaptureSessionFactory sessionFactory_;
    std::string relativeAudioPath_;
    RecordingMicProcessingMode micProcessingMode_;
    std::function<host::Date()> dateProvider_;
};

}  // namespace kestovy
