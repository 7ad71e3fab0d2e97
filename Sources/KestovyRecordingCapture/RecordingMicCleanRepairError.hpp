/*
 * Reports why a stored session cannot be repaired. It is built only through the four named
 * factories, each of which pairs a Case with a payload and a readable message.
 */
#pragma once

#include <exception>
#include <string>

namespace kestovy {

// Why a stored session cannot be repaired at all.
class RecordingMicCleanRepairError : public std::exception {
public:
    enum class Case { missingSpeakerAudio, missingMicrophoneAudio, emptyAudio, missingProcessor };

    // The payload is the session ID.
    static RecordingMicCleanRepairError missingSpeakerAudio(const std::string& sessionID) {
        return {Case::missingSpeakerAudio, sessionID, "Speaker audio is missing for recording " + sessionID + "."};
    }
    static RecordingMicCleanRepairError missingMicrophoneAudio(const std::string& sessionID) {
        return {Case::missingMicrophoneAudio, sessionID, "Microphone audio is missing for recording " + sessionID + "."};
    }
    // The payload is the track's relative path, not the session ID.
    static RecordingMicCleanRepairError emptyAudio(const std::string& relativePath) {
        return {Case::emptyAudio, relativePath, "Audio is empty: " + relativePath};
    }
    // The payload is empty, because no session or path is involved.
    static RecordingMicCleanRepairError missingProcessor() {
        return {Case::missingProcessor, {}, "Mic-clean processor is unavailable."};
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& payload() const noexcept { return payload_; }
    // The pointer stays valid for as long as this error object lives.
    const char* what() const noexcept override { return description_.c_str(); }
    // Equality compares only the case and the payload, and ignores the message text.
    friend bool operator==(const RecordingMicCleanRepairError& a, const RecordingMicCleanRepairError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

private:
    RecordingMicCleanRepairError(Case errorCase, std::string payload, std::string description)
        : case_(errorCase), payload_(std::move(payload)), description_(std::move(description)) {}

    Case case_;
    std::string payload_;
    std::string description_;
};

}  // namespace kestovy
