/*
 * Builds the recognition errors through one named factory per case. Each factory fills only the
 * fields its case carries and fixes the English description once, at construction. what() later
 * returns that description.
 */
#include "Sonavera/Shared/ASRError.hpp"

#include "Sonavera/Shared/ErrorDescription.hpp"

#include <utility>

namespace sonavera {

ASRError::ASRError(Case errorCase, std::string message, std::filesystem::path path,
                   std::exception_ptr underlying, std::string description)
    : case_(errorCase),
      message_(std::move(message)),
      path_(std::move(path)),
      underlying_(std::move(underlying)),
      description_(std::move(description)) {}

// The message is stored unchanged, and the description prefixes it. An empty message gives a
// description that ends in ": ".
ASRError ASRError::processingFailed(std::string message) {
    std::string description = "ASR processing failed: " + message;
    return ASRError(Case::processingFailed, std::move(message), {}, nullptr, std::move(description));
}

// The description is the message itself, with no prefix.
ASRError ASRError::unsupportedPlatform(std::string message) {
    std::string description = message;
    return ASRError(Case::unsupportedPlatform, std::move(message), {}, nullptr, std::move(description));
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    // The description is built before the constructor call takes ownership of the underlying
    // error. The message and path stay empty.
    std::string description = "Streaming audio conversion failed: " + localizedDescription(underlying);
    return ASRError(Case::streamingConversionFailed, {}, {}, std::move(underlying), std::move(description));
}

ASRError ASRError::fileAccessFailed(std::filesystem::path path, std::exception_ptr underlying) {
    // The plain file-system path, never a percent-encoded address.
    std::string description =
        "Failed to access audio file at " + path.string() + ": " + localizedDescription(underlying);
    return ASRError(Case::fileAccessFailed, {}, std::move(path), std::move(underlying), std::move(description));
}

ASRError ASRError::notInitialized() {
    // The remaining cases carry no message, path or underlying error, only a fixed description.
    return ASRError(Case::notInitialized, {}, {}, nullptr, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Case::invalidAudioData, {}, {}, nullptr,
                    "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Case::modelLoadFailed, {}, {}, nullptr, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Case::modelCompilationFailed, {}, {}, nullptr,
                    "CoreML model compilation failed after recovery attempts.");
}

}  // namespace sonavera
