/*
 * Builds RecordingStoreError values through one static factory per case. Each factory fills only
 * the payload fields its case carries and leaves the rest as empty strings. It also composes the
 * English description that what() returns. The description is built from the arguments before they
 * are moved into the error, so the text still holds them.
 */
#include "KestovyRecordingStore/RecordingStoreError.hpp"

#include <utility>

namespace kestovy {

// Every string is taken by value and moved into its member, so a factory's local strings are
// handed over rather than copied again.
RecordingStoreError::RecordingStoreError(Case errorCase, std::string sessionID, std::string reason,
                                         std::string relativePath, std::string operation,
                                         std::string description)
    : case_(errorCase), sessionID_(std::move(sessionID)), reason_(std::move(reason)),
      relativePath_(std::move(relativePath)), operation_(std::move(operation)),
      description_(std::move(description)) {}

RecordingStoreError RecordingStoreError::invalidSessionID(std::string sessionID) {
    std::string description = "Invalid session ID: " + sessionID;
    // The braced return calls the private constructor. The three empty braces leave reason,
    // relativePath and operation empty, as the accessors promise for a case without them.
    return {Case::invalidSessionID, std::move(sessionID), {}, {}, {}, std::move(description)};
}

RecordingStoreError RecordingStoreError::notFound(std::string sessionID) {
    std::string description = "Recording session was not found: " + sessionID;
    return {Case::notFound, std::move(sessionID), {}, {}, {}, std::move(description)};
}

RecordingStoreError RecordingStoreError::alreadyExists(std::string sessionID) {
    std::string description = "Recording session already exists: " + sessionID;
    return {Case::alreadyExists, std::move(sessionID), {}, {}, {}, std::move(description)};
}

RecordingStoreError RecordingStoreError::unreadableMetadata(std::string sessionID, std::string reason) {
    // For session "abc" and reason "bad JSON" this reads "Recording metadata could not be read for
    // abc: bad JSON".
    std::string description = "Recording metadata could not be read for " + sessionID + ": " + reason;
    return {Case::unreadableMetadata, std::move(sessionID), std::move(reason), {}, {}, std::move(description)};
}

RecordingStoreError RecordingStoreError::writeFailed(std::string sessionID, std::string reason) {
    std::string description = "Recording metadata could not be written for " + sessionID + ": " + reason;
    return {Case::writeFailed, std::move(sessionID), std::move(reason), {}, {}, std::move(description)};
}

RecordingStoreError RecordingStoreError::invalidRelativePath(std::string relativePath) {
    std::string description = "Invalid recording-relative path: " + relativePath;
    // This is the only case without a session ID: sessionID stays empty and the path fills the
    // fourth slot.
    return {Case::invalidRelativePath, {}, {}, std::move(relativePath), {}, std::move(description)};
}

RecordingStoreError RecordingStoreError::operationAlreadyActive(std::string sessionID, std::string operation) {
    // For operation "recording" and session "abc" this reads "Recording session already has an
    // active operation (recording): abc".
    std::string description =
        "Recording session already has an active operation (" + operation + "): " + sessionID;
    return {Case::operationAlreadyActive, std::move(sessionID), {}, {}, std::move(operation),
            std::move(description)};
}

}  // namespace kestovy
