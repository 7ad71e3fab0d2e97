#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace kestovy {

// The shared error of the audio file layer. Every writer and reader raises the same
// texts, so the CAF and ALAC writers also report "WAV writer ..." for the writer states.
class AudioIOError : public std::exception {
public:
    enum class Case {
        invalidFormat,
        unsupportedFormat,
        invalidSampleRate,
        invalidChannelCount,
        invalidSampleCount,
        missingChunk,
        unreadable,
        writerAlreadyFinalized,
        writerFailed,
        fileTooLarge,
    };

    static AudioIOError invalidFormat(std::string message);
    static AudioIOError unsupportedFormat(std::string message);
    static AudioIOError invalidSampleRate(double sampleRate);
    static AudioIOError invalidChannelCount(std::int64_t channelCount);
    static AudioIOError invalidSampleCount(std::int64_t expectedMultipleOf, std::int64_t actual);
    // `chunkName` without the padding of the chunk identifier: "fmt", "data".
    static AudioIOError missingChunk(std::string chunkName);
    static AudioIOError unreadable(std::filesystem::path location);
    static AudioIOError writerAlreadyFinalized();
    static AudioIOError writerFailed();
    static AudioIOError fileTooLarge();

    Case errorCase() const noexcept { return case_; }
    // Payloads; each is meaningful only for the cases that carry it.
    const std::string& message() const noexcept { return text_; }      // invalidFormat, unsupportedFormat
    const std::string& chunkName() const noexcept { return text_; }    // missingChunk
    double sampleRate() const noexcept { return sampleRate_; }         // invalidSampleRate
    std::int64_t channelCount() const noexcept { return first_; }      // invalidChannelCount
    std::int64_t expectedMultipleOf() const noexcept { return first_; }  // invalidSampleCount
    std::int64_t actual() const noexcept { return second_; }           // invalidSampleCount
    const std::filesystem::path& location() const noexcept { return location_; }  // unreadable

    // The English description, e.g. "Sample count 5 is not divisible by channel count 2.".
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and equal payloads; a not-a-number rate never equals itself.
    friend bool operator==(const AudioIOError& lhs, const AudioIOError& rhs) noexcept;

private:
    explicit AudioIOError(Case errorCase) : case_(errorCase) {}
    void describe();

    Case case_;
    std::string text_;
    double sampleRate_ = 0;
    std::int64_t first_ = 0;
    std::int64_t second_ = 0;
    std::filesystem::path location_;
    std::string description_;
};

}  // namespace kestovy
