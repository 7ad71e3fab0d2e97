/*
 * Declares the recognition error type. A private constructor forces every instance through a
 * per-case factory. Each instance keeps its case, the optional message, path and underlying error,
 * and a prebuilt description. errorCase() lets callers branch on the kind of failure without
 * parsing text.
 */
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace sonavera {

// Failures of the recognition engines. what() is the case's English description;
// carried underlying errors are shared, not copied.
class ASRError : public std::exception {
public:
    enum class Case {
        processingFailed,           // message
        unsupportedPlatform,        // message
        streamingConversionFailed,  // underlying
        fileAccessFailed,           // path, underlying
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path path, std::exception_ptr underlying);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Case errorCase() const noexcept { return case_; }
    // Empty where the case carries no such value.
    const std::string& message() const noexcept { return message_; }
    // Empty except for fileAccessFailed.
    const std::filesystem::path& path() const noexcept { return path_; }
    // Null except for streamingConversionFailed and fileAccessFailed.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

    const std::string& errorDescription() const noexcept { return description_; }
    // The pointer is into description_, so it stays valid only while this error object lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so every error comes from a factory and each case carries only its own fields.
    ASRError(Case errorCase, std::string message, std::filesystem::path path, std::exception_ptr underlying,
             std::string description);

    Case case_;
    std::string message_;
    std::filesystem::path path_;
    std::exception_ptr underlying_;
    std::string description_;
};

}  // namespace sonavera
