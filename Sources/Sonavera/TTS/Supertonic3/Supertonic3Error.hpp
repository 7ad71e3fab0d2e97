/*
 * Carries every failure of the Supertonic-3 engine as one exception type: a Code that callers can
 * switch on, and a description that what() returns. Instances come only from the static factories,
 * because the constructor is private, and each factory sets its own Code.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace sonavera {

// The one error of the Supertonic-3 engine; what() is the description.
class Supertonic3Error : public std::exception {
public:
    // There is one value per factory below, in the same order. Callers that must react
    // differently, for instance to notInitialized rather than inferenceFailed, compare code()
    // instead of parsing the text.
    enum class Code {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(const std::string& name);
    static Supertonic3Error corruptedModel(const std::string& name, const std::string& underlying);
    static Supertonic3Error downloadFailed(const std::string& message);
    static Supertonic3Error unsupportedLanguage(const std::string& language);
    static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
    static Supertonic3Error voiceStyleShapeMismatch(const std::string& component, const std::vector<std::int64_t>& expected,
                                                    const std::vector<std::int64_t>& got);
    static Supertonic3Error unicodeIndexerLoadFailed(const std::string& message);
    static Supertonic3Error configLoadFailed(const std::string& message);
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                               const std::string& got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    Code code() const noexcept { return code_; }
    // The pointer stays valid only as long as this object, since it points into description_.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so outside code can obtain an error only through a factory.
    Supertonic3Error(Code code, std::string description) : code_(code), description_(std::move(description)) {}

    Code code_;
    std::string description_;
};

}  // namespace sonavera
