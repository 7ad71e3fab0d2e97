/*
 * Builds each AudioIOError through a factory that sets the case, stores that case's payload in the
 * shared fields, then calls describe to fill the English text once. what() returns a pointer into
 * that stored text, so the pointer stays valid as long as the error does and no formatting happens
 * at throw time. Equality compares only the payload each case uses, never the description.
 */
#include "KestovyAudioIO/AudioIOError.hpp"

#include <utility>

#include "Host/Text/NumberText.hpp"

namespace kestovy {

AudioIOError AudioIOError::invalidFormat(std::string message) {
    AudioIOError error(Case::invalidFormat);
    error.text_ = std::move(message);
    error.describe();
    return error;
}

AudioIOError AudioIOError::unsupportedFormat(std::string message) {
    AudioIOError error(Case::unsupportedFormat);
    error.text_ = std::move(message);
    error.describe();
    return error;
}

AudioIOError AudioIOError::invalidSampleRate(double sampleRate) {
    AudioIOError error(Case::invalidSampleRate);
    error.sampleRate_ = sampleRate;
    error.describe();
    return error;
}

AudioIOError AudioIOError::invalidChannelCount(std::int64_t channelCount) {
    AudioIOError error(Case::invalidChannelCount);
    error.first_ = channelCount;
    error.describe();
    return error;
}

AudioIOError AudioIOError::invalidSampleCount(std::int64_t expectedMultipleOf, std::int64_t actual) {
    AudioIOError error(Case::invalidSampleCount);
    error.first_ = expectedMultipleOf;
    error.second_ = actual;
    error.describe();
    return error;
}

AudioIOError AudioIOError::missingChunk(std::string chunkName) {
    AudioIOError error(Case::missingChunk);
    error.text_ = std::move(chunkName);
    error.describe();
    return error;
}

AudioIOError AudioIOError::unreadable(std::filesystem::path location) {
    AudioIOError error(Case::unreadable);
    error.location_ = std::move(location);
    error.describe();
    return error;
}

AudioIOError AudioIOError::writerAlreadyFinalized() {
    AudioIOError error(Case::writerAlreadyFinalized);
    error.describe();
    return error;
}

AudioIOError AudioIOError::writerFailed() {
    AudioIOError error(Case::writerFailed);
    error.describe();
    return error;
}

AudioIOError AudioIOError::fileTooLarge() {
    AudioIOError error(Case::fileTooLarge);
    error.describe();
    return error;
}

// describe reads the payload fields, so each factory must set them before calling it.
void AudioIOError::describe() {
    switch (case_) {
    case Case::invalidFormat:
        description_ = "Invalid audio format: " + text_;
        break;
    case Case::unsupportedFormat:
        description_ = "Unsupported audio format: " + text_;
        break;
    case Case::invalidSampleRate:
        // The rate is formatted by host::Text::swiftDescription rather than std::to_string.
        description_ = "Invalid sample rate: " + host::Text::swiftDescription(sampleRate_);
        break;
    case Case::invalidChannelCount:
        description_ = "Invalid channel count: " + std::to_string(first_);
        break;
    case Case::invalidSampleCount:
        // invalidSampleCount(4, 10) reads "Sample count 10 is not divisible by channel count 4.":
        // second_ is the count and first_ the divisor.
        description_ = "Sample count " + std::to_string(second_) + " is not divisible by channel count " +
                       std::to_string(first_) + ".";
        break;
    case Case::missingChunk:
        description_ = "WAV file is missing " + text_ + " chunk.";
        break;
    case Case::unreadable:
        description_ = "Audio file is unreadable: " + location_.string();
        break;
    case Case::writerAlreadyFinalized:
        description_ = "WAV writer is already finalized.";
        break;
    case Case::writerFailed:
        description_ = "WAV writer is in a failed state after a write error.";
        break;
    case Case::fileTooLarge:
        description_ = "WAV file exceeds the RIFF 32-bit size limit.";
        break;
    }
}

bool operator==(const AudioIOError& lhs, const AudioIOError& rhs) noexcept {
    if (lhs.case_ != rhs.case_) {
        return false;
    }
    switch (lhs.case_) {
    // message and chunkName share text_, so these three cases compare it the same way.
    case AudioIOError::Case::invalidFormat:
    case AudioIOError::Case::unsupportedFormat:
    case AudioIOError::Case::missingChunk:
        return lhs.text_ == rhs.text_;
    case AudioIOError::Case::invalidSampleRate:
        // This is a plain double comparison, so 0.0 and -0.0 are equal.
        return lhs.sampleRate_ == rhs.sampleRate_;
    case AudioIOError::Case::invalidChannelCount:
        return lhs.first_ == rhs.first_;
    case AudioIOError::Case::invalidSampleCount:
        return lhs.first_ == rhs.first_ && lhs.second_ == rhs.second_;
    case AudioIOError::Case::unreadable:
        return lhs.location_ == rhs.location_;
    // These cases carry no payload, so any two errors of the same one of them compare equal.
    case AudioIOError::Case::writerAlreadyFinalized:
    case AudioIOError::Case::writerFailed:
    case AudioIOError::Case::fileTooLarge:
        return true;
    }
    // Reached only for a case_ value outside the enumerators.
    return false;
}

}  // namespace kestovy
