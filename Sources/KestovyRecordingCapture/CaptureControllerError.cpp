/*
 * Builds the capture error values: each case maps to one row of a text table, and the private
 * constructor fixes what() once from that row's description followed by the payload. The static
 * factories are the only way to make an error, so the cases without a payload always carry an
 * empty one. plainDescription() rebuilds a diagnostic form from the case name, and
 * captureErrorPlainDescription uses that form for capture errors and what() for any other
 * exception.
 */
#include "KestovyRecordingCapture/CaptureControllerError.hpp"

#include <utility>

namespace kestovy {

namespace {

// One row per Case: the name plainDescription starts with, the user text what() starts with, and
// whether a payload follows that text.
struct CaseText {
    const char* name;
    const char* description;  // followed directly by the payload where there is one
    bool hasPayload;
};

// The table is indexed by the enum's numeric value, so its rows must stay in the order Case
// declares them, and each case needs a row at its own position.
const CaseText& caseText(CaptureControllerError::Case errorCase) {
    static const CaseText texts[] = {
        {"captureAlreadyActive", "Capture is already active: ", true},
        {"captureStartFailed", "Capture could not start: ", true},
        {"captureStopFailed", "Capture could not stop: ", true},
        {"microphoneReconfigurationFailed", "Microphone capture could not follow a device change: ", true},
        {"noActiveCapture", "No capture session is active.", false},
        {"microphonePermissionDenied", "Microphone permission was denied.", false},
        {"microphoneInputUnavailable", "Microphone input is unavailable.", false},
        {"noAudioFramesCaptured", "No audio frames were captured.", false},
        {"systemAudioCaptureUnsupported", "System audio capture requires the sound server's output monitor.", false},
        {"systemAudioUsageDescriptionMissing", "NSAudioCaptureUsageDescription is missing from Info.plist.", false},
        {"systemAudioPermissionDenied", "System audio capture permission was denied.", false},
        {"noSystemAudioFramesWithinWatchdog", "No system audio frames were captured within the watchdog interval.",
         false},
    };
    return texts[static_cast<int>(errorCase)];
}

}  // namespace

// description_ is built once and stored in the object, so the pointer what() returns lives as long
// as the error. A case without a payload appends an empty string, so noActiveCapture gives just
// "No capture session is active."
CaptureControllerError::CaptureControllerError(Case errorCase, std::string payload)
    : case_(errorCase), payload_(std::move(payload)), description_(caseText(errorCase).description + payload_) {}

std::string CaptureControllerError::plainDescription() const {
    const CaseText& text = caseText(case_);
    if (!text.hasPayload) return text.name;
    // Only captureAlreadyActive labels its payload. captureAlreadyActive with "s1" gives
    // captureAlreadyActive(activeSessionID: "s1"), and captureStartFailed with "busy" gives
    // captureStartFailed("busy"). The payload is inserted as it stands, without escaping.
    const char* label = case_ == Case::captureAlreadyActive ? "activeSessionID: " : "";
    return std::string(text.name) + "(" + label + "\"" + payload_ + "\")";
}

CaptureControllerError CaptureControllerError::captureAlreadyActive(std::string activeSessionID) {
    return {Case::captureAlreadyActive, std::move(activeSessionID)};
}
CaptureControllerError CaptureControllerError::captureStartFailed(std::string text) {
    return {Case::captureStartFailed, std::move(text)};
}
CaptureControllerError CaptureControllerError::captureStopFailed(std::string text) {
    return {Case::captureStopFailed, std::move(text)};
}
CaptureControllerError CaptureControllerError::microphoneReconfigurationFailed(std::string text) {
    return {Case::microphoneReconfigurationFailed, std::move(text)};
}
CaptureControllerError CaptureControllerError::noActiveCapture() { return {Case::noActiveCapture, {}}; }
CaptureControllerError CaptureControllerError::microphonePermissionDenied() {
    return {Case::microphonePermissionDenied, {}};
}
CaptureControllerError CaptureControllerError::microphoneInputUnavailable() {
    return {Case::microphoneInputUnavailable, {}};
}
CaptureControllerError CaptureControllerError::noAudioFramesCaptured() { return {Case::noAudioFramesCaptured, {}}; }
CaptureControllerError CaptureControllerError::systemAudioCaptureUnsupported() {
    return {Case::systemAudioCaptureUnsupported, {}};
}
CaptureControllerError CaptureControllerError::systemAudioUsageDescriptionMissing() {
    return {Case::systemAudioUsageDescriptionMissing, {}};
}
CaptureControllerError CaptureControllerError::systemAudioPermissionDenied() {
    return {Case::systemAudioPermissionDenied, {}};
}
CaptureControllerError CaptureControllerError::noSystemAudioFramesWithinWatchdog() {
    return {Case::noSystemAudioFramesWithinWatchdog, {}};
}

// dynamic_cast finds a CaptureControllerError behind the std::exception reference; any other
// exception falls back to its own what().
std::string captureErrorPlainDescription(const std::exception& error) {
    if (const auto* capture = dynamic_cast<const CaptureControllerError*>(&error)) return capture->plainDescription();
    return error.what();
}

}  // namespace kestovy
