/*
 * Builds each error case with its English description, keeping any payload apart from that text so
 * that equality compares only the case and the payload.
 */
#include "KestovyRecordingCapture/MicCleanProcessingError.hpp"

#include "Host/Text/NumberText.hpp"

namespace kestovy {

MicCleanProcessingError MicCleanProcessingError::invalidSampleRate(double sampleRate) {
    // The rate is formatted in Swift's Double style, so 44100 reads "44100.0".
    MicCleanProcessingError error(Case::invalidSampleRate,
                                  "Invalid microphone sample rate: " + host::Text::swiftDescription(sampleRate));
    error.sampleRate_ = sampleRate;
    return error;
}

MicCleanProcessingError MicCleanProcessingError::helperFailed(std::string message) {
    MicCleanProcessingError error(Case::helperFailed, "WebRTC AEC3 helper failed: " + message);
    // The message is stored without its prefix, so message() returns the text exactly as passed
    // in.
    error.message_ = std::move(message);
    return error;
}

MicCleanProcessingError MicCleanProcessingError::emptyMicrophoneAudio() {
    return {Case::emptyMicrophoneAudio, "Microphone audio is empty."};
}

MicCleanProcessingError MicCleanProcessingError::emptySpeakerAudio() {
    return {Case::emptySpeakerAudio, "Speaker reference audio is empty."};
}

MicCleanProcessingError MicCleanProcessingError::helperUnavailable() {
    return {Case::helperUnavailable, "WebRTC AEC3 helper is unavailable."};
}

MicCleanProcessingError MicCleanProcessingError::invalidHelperOutput() {
    return {Case::invalidHelperOutput, "WebRTC AEC3 helper output is invalid."};
}

MicCleanProcessingError MicCleanProcessingError::invalidOutput() {
    return {Case::invalidOutput, "Mic-clean output is invalid."};
}

bool operator==(const MicCleanProcessingError& lhs, const MicCleanProcessingError& rhs) noexcept {
    // The description is not compared because it follows from the case and payload. A NaN rate
    // makes two otherwise equal errors unequal.
    return lhs.case_ == rhs.case_ && lhs.sampleRate_ == rhs.sampleRate_ && lhs.message_ == rhs.message_;
}

}  // namespace kestovy
