/*
 * Builds each DiarizerError's English description once, at construction, from its case.
 * processingFailed puts "Processing failed: " before its message; every other case has a fixed
 * sentence and ignores the message. Because the text is stored, what() can return a pointer that
 * lives as long as the error.
 */
#include "Sonavera/Shared/DiarizerError.hpp"

#include <utility>

namespace sonavera {

namespace {

std::string describe(DiarizerError::Case errorCase, const std::string& message) {
    using Case = DiarizerError::Case;
    switch (errorCase) {
        case Case::processingFailed: return "Processing failed: " + message;
        case Case::notInitialized: return "Diarization system not initialized. Call initialize() first.";
        case Case::modelDownloadFailed: return "Failed to download required models.";
        case Case::modelCompilationFailed: return "Failed to compile CoreML models.";
        case Case::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
        case Case::invalidAudioData: return "Invalid audio data provided.";
        case Case::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only for a value outside the enumerators, which gives an empty description.
    return {};
}

}  // namespace

// description_ is declared after case_ and message_, so it is initialized after them. describe
// therefore reads the moved-in member, not the moved-from parameter.
DiarizerError::DiarizerError(Case errorCase, std::string message)
    : case_(errorCase), message_(std::move(message)), description_(describe(case_, message_)) {}

DiarizerError DiarizerError::processingFailed(std::string message) {
    return DiarizerError(Case::processingFailed, std::move(message));
}

}  // namespace sonavera
