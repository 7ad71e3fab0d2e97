/*
 * Declares the single exception type of the StyleTTS2 engine, which carries a Code for branching
 * and a readable description for what(). The constructor is private, so every instance comes from
 * a static factory and has that factory's message.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace sonavera {

// The one error of the StyleTTS2 engine; what() is the description.
class StyleTTS2Error : public std::exception {
public:
    // Callers branch on code() instead of parsing the message text.
    enum class Code {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(const std::string& name);
    static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
    static StyleTTS2Error downloadFailed(const std::string& message);
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& message);
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(const std::string& message);
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
    static StyleTTS2Error notInitialized();

    Code code() const noexcept { return code_; }
    // The pointer refers into description_ and is valid only while this error object lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so a code can't be paired with a message other than the one its factory builds.
    StyleTTS2Error(Code code, std::string description) : code_(code), description_(std::move(description)) {}

    Code code_;
    std::string description_;
};

}  // namespace sonavera
