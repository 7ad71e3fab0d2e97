/*
 * Builds the bridge's error values. Each factory sets the case, the payload used for equality and
 * diagnostics, and the user-facing description returned by what().
 */
#include "KestovyCLIBridge/KestovyCLIBridgeError.hpp"

#include <utility>

namespace kestovy {

KestovyCLIBridgeError::KestovyCLIBridgeError(Case errorCase, std::string payload, std::string description)
    : case_(errorCase), payload_(std::move(payload)), description_(std::move(description)) {}

KestovyCLIBridgeError KestovyCLIBridgeError::notFound(std::string sessionID) {
    // The description is built before sessionID is moved into the payload, so it never reads a
    // moved-from string.
    std::string description = "Recording was not found: " + sessionID;
    return {Case::notFound, std::move(sessionID), std::move(description)};
}

KestovyCLIBridgeError KestovyCLIBridgeError::invalidRequest(std::string message) {
    // The message is copied first, because the original is moved into the payload.
    std::string description = message;
    return {Case::invalidRequest, std::move(message), std::move(description)};
}

std::string KestovyCLIBridgeError::diagnosticDescription() const {
    // Any case other than notFound is printed as invalidRequest.
    const char* name = case_ == Case::notFound ? "notFound" : "invalidRequest";
    return std::string(name) + "(\"" + payload_ + "\")";
}

}  // namespace kestovy
