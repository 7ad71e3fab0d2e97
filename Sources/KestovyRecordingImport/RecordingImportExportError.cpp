/*
 * Builds RecordingImportExportError values. One constructor stores the case, a session ID, the raw
 * text and a finished description. Each static factory composes its description from a fixed
 * English sentence and its argument, then passes both the argument and the description to that
 * constructor.
 */
#include "KestovyRecordingImport/RecordingImportExportError.hpp"

#include <utility>

namespace kestovy {

// All strings are taken by value and moved into the members.
RecordingImportExportError::RecordingImportExportError(Case errorCase, std::string sessionID, std::string text,
                                                       std::string description)
    : case_(errorCase), sessionID_(std::move(sessionID)), text_(std::move(text)), description_(std::move(description)) {}

RecordingImportExportError RecordingImportExportError::sourceNotFound(std::string path) {
    // The description is built before path is moved into the text field, so both carry the path.
    std::string description = "Import source was not found: " + path;
    return {Case::sourceNotFound, {}, std::move(path), std::move(description)};
}

RecordingImportExportError RecordingImportExportError::sourceIsDirectory(std::string path) {
    std::string description = "Import source is a directory: " + path;
    return {Case::sourceIsDirectory, {}, std::move(path), std::move(description)};
}

RecordingImportExportError RecordingImportExportError::unsupportedFormat(std::string detail) {
    std::string description = "Unsupported import format: " + detail;
    return {Case::unsupportedFormat, {}, std::move(detail), std::move(description)};
}

RecordingImportExportError RecordingImportExportError::invalidChannel(std::string channel) {
    std::string description = "Invalid recording artifact channel: " + channel;
    return {Case::invalidChannel, {}, std::move(channel), std::move(description)};
}

// Only missingArtifact fills the session ID; every other factory passes an empty one.
RecordingImportExportError RecordingImportExportError::missingArtifact(std::string sessionID, std::string channel) {
    std::string description = "Recording " + sessionID + " does not have a " + channel + " artifact.";
    return {Case::missingArtifact, std::move(sessionID), std::move(channel), std::move(description)};
}

RecordingImportExportError RecordingImportExportError::destinationIsSource(std::string path) {
    std::string description = "Export destination matches the source artifact: " + path;
    return {Case::destinationIsSource, {}, std::move(path), std::move(description)};
}

RecordingImportExportError RecordingImportExportError::writeFailed(std::string detail) {
    std::string description = "Recording import/export write failed: " + detail;
    // The detail is kept raw as the text, and the description adds the prefix.
    return {Case::writeFailed, {}, std::move(detail), std::move(description)};
}

}  // namespace kestovy
