#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kestovy {

// Failures of microphone cleaning. what() is the English description; a rate payload
// is written as Swift prints a Double ("0.0", "44100.0", "nan").
class MicCleanProcessingError : public std::exception {
public:
    enum class Case {
        invalidSampleRate,  // also a bad speaker, processing or source rate
        helperFailed,
        emptyMicrophoneAudio,
        emptySpeakerAudio,
        helperUnavailable,
        invalidHelperOutput,
        invalidOutput,  // raised by callers whose own checks of a written output fail
    };

    static MicCleanProcessingError invalidSampleRate(double sampleRate);
    static MicCleanProcessingError helperFailed(std::string message);
    static MicCleanProcessingError emptyMicrophoneAudio();
    static MicCleanProcessingError emptySpeakerAudio();
    static MicCleanProcessingError helperUnavailable();
    static MicCleanProcessingError invalidHelperOutput();
    static MicCleanProcessingError invalidOutput();

    Case errorCase() const noexcept { return case_; }
    double sampleRate() const noexcept { return sampleRate_; }         // invalidSampleRate
    const std::string& message() const noexcept { return message_; }  // helperFailed
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and payload; a not-a-number rate never equals itself.
    friend bool operator==(const MicCleanProcessingError& lhs, const MicCleanProcessingError& rhs) noexcept;

private:
    MicCleanProcessingError(Case errorCase, std::string description)
        : case_(errorCase), description_(std::move(description)) {}

    Case case_;
    double sampleRate_ = 0;
    std::string message_;
    std::string description_;
};

}  // namespace kestovy
