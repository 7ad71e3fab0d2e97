#pragma once

#include <exception>
#include <string>

namespace kestovy {

// Failures of the recordings library. what() is the English description shown to
// the user; the payload accessors give the parts it was built from. Failures of
// the file system itself (folder creation, listing, removal) are not wrapped: they
// reach the caller as host::FileSystemError.
class RecordingStoreError : public std::exception {
public:
    enum class Case {
        invalidSessionID,        // sessionID
        notFound,                // sessionID
        alreadyExists,           // sessionID
        unreadableMetadata,      // sessionID, reason
        writeFailed,             // sessionID, reason
        invalidRelativePath,     // relativePath
        operationAlreadyActive,  // sessionID, operation
    };

    static RecordingStoreError invalidSessionID(std::string sessionID);
    static RecordingStoreError notFound(std::string sessionID);
    static RecordingStoreError alreadyExists(std::string sessionID);
    static RecordingStoreError unreadableMetadata(std::string sessionID, std::string reason);
    static RecordingStoreError writeFailed(std::string sessionID, std::string reason);
    static RecordingStoreError invalidRelativePath(std::string relativePath);
    // `operation` is an operation's raw string, or "recording" for a session under
    // recovery protection.
    static RecordingStoreError operationAlreadyActive(std::string sessionID, std::string operation);

    Case errorCase() const noexcept { return case_; }
    // Empty where the case has no such payload.
    const std::string& sessionID() const noexcept { return sessionID_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& relativePath() const noexcept { return relativePath_; }
    const std::string& operation() const noexcept { return operation_; }

    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RecordingStoreError& a, const RecordingStoreError& b) {
        return a.case_ == b.case_ && a.sessionID_ == b.sessionID_ && a.reason_ == b.reason_
            && a.relativePath_ == b.relativePath_ && a.operation_ == b.operation_;
    }

private:
    RecordingStoreError(Case errorCase, std::string sessionID, std::string reason,
                        std::string relativePath, std::string operation, std::string description);

    Case case_;
    std::string sessionID_;
    std::string reason_;
    std::string relativePath_;
    std::string operation_;
    std::string description_;
};

}  // namespace kestovy
