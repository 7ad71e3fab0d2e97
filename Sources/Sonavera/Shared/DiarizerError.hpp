/*
 * Declares the diarizer's error type, which holds a case, an optional message and a description
 * built from both. It has one static factory per case and a private constructor, so errors are
 * made only through the factories.
 */
#pragma once

#include <exception>
#include <string>

namespace sonavera {

// Failures of the online speaker diarizer and of the aligned model-array functions.
// what() is the case's English description.
class DiarizerError : public std::exception {
public:
    // Only processingFailed carries a message; the other factories pass an empty one.
    enum class Case {
        processingFailed,  // message
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string message);
    static DiarizerError notInitialized() { return DiarizerError(Case::notInitialized); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Case::modelDownloadFailed); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Case::modelCompilationFailed); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Case::embeddingExtractionFailed); }
    static DiarizerError invalidAudioData() { return DiarizerError(Case::invalidAudioData); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds); }

    Case errorCase() const noexcept { return case_; }
    // Empty unless the case is processingFailed.
    const std::string& message() const noexcept { return message_; }

    const std::string& errorDescription() const noexcept { return description_; }
    // what() and errorDescription() return the same stored text.
    const char* what() const noexcept override { return description_.c_str(); }

    // Equality compares the case and the message only. The description follows from them, so it
    // needs no comparison.
    friend bool operator==(const DiarizerError& a, const DiarizerError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    // Every factory other than processingFailed relies on the default empty message.
    explicit DiarizerError(Case errorCase, std::string message = {});

    Case case_;
    std::string message_;
    std::string description_;
};

}  // namespace sonavera
