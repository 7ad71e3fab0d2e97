#pragma once

#include <exception>
#include <string>

namespace kestovy {

// The failures of capture controllers and capture sessions. what() is the English
// description shown to the user; plainDescription() the diagnostic form
// ("captureStartFailed(\"text\")") that records keep where they ask for it.
class CaptureControllerError : public std::exception {
public:
    enum class Case {
        captureAlreadyActive,               // activeSessionID
        captureStartFailed,                 // text
        captureStopFailed,                  // text
        microphoneReconfigurationFailed,    // text
        noActiveCapture,
        microphonePermissionDenied,
        microphoneInputUnavailable,
        noAudioFramesCaptured,
        systemAudioCaptureUnsupported,
        systemAudioUsageDescriptionMissing,
        systemAudioPermissionDenied,
        noSystemAudioFramesWithinWatchdog,
    };

    static CaptureControllerError captureAlreadyActive(std::string activeSessionID);
    static CaptureControllerError captureStartFailed(std::string text);
    static CaptureControllerError captureStopFailed(std::string text);
    static CaptureControllerError microphoneReconfigurationFailed(std::string text);
    static CaptureControllerError noActiveCapture();
    static CaptureControllerError microphonePermissionDenied();
    static CaptureControllerError microphoneInputUnavailable();
    static CaptureControllerError noAudioFramesCaptured();
    static CaptureControllerError systemAudioCaptureUnsupported();
    static CaptureControllerError systemAudioUsageDescriptionMissing();
    static CaptureControllerError systemAudioPermissionDenied();
    static CaptureControllerError noSystemAudioFramesWithinWatchdog();

    Case errorCase() const noexcept { return case_; }
    // The identifier or text of the cases that carry one; empty otherwise.
    const std::string& payload() const noexcept { return payload_; }
    const char* what() const noexcept override { return description_.c_str(); }
    std::string plainDescription() const;

    friend bool operator==(const CaptureControllerError& a, const CaptureControllerError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

private:
    CaptureControllerError(Case errorCase, std::string payload);

    Case case_;
    std::string payload_;
    std::string description_;
};

// The two texts of any error a capture writes into a record: the description shown
// to the user (what()), and the plain diagnostic form (plainDescription() for capture
// errors, what() for every other error, whose messages already name their cause).
std::string captureErrorPlainDescription(const std::exception& error);

}  // namespace kestovy
