#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestovy {

// A failure the model-asset manager detects itself; what() is the Japanese text users see.
// Failures of the file system or the network layer are passed on as their own types.
class ModelAssetError : public std::exception {
public:
    enum class Code {
        httpStatus,               // a download answered outside 200-299
        checksumMismatch,         // a file's SHA-256 differs from the manifest
        insufficientDiskSpace,    // the models volume has too little room
        archiveExtractionFailed,  // unpacking, staging, placing or verifying failed (English detail)
        offline,                  // no usable connection
        cancelled,                // the download was cancelled
        notConfigured,            // the manifest names no usable source (settings missing)
    };

    static ModelAssetError httpStatus(int status);
    static ModelAssetError checksumMismatch(std::string expected, std::string actual);
    static ModelAssetError insufficientDiskSpace(std::int64_t requiredByteCount, std::int64_t availableByteCount);
    static ModelAssetError archiveExtractionFailed(std::string detail);
    static ModelAssetError offline();
    static ModelAssetError cancelled();
    static ModelAssetError notConfigured();

    Code code() const noexcept { return code_; }
    int status() const noexcept { return status_; }
    const std::string& expected() const noexcept { return expected_; }
    const std::string& actual() const noexcept { return actual_; }
    const std::string& detail() const noexcept { return detail_; }
    std::int64_t requiredByteCount() const noexcept { return required_; }
    std::int64_t availableByteCount() const noexcept { return available_; }

    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const ModelAssetError& a, const ModelAssetError& b) {
        return a.code_ == b.code_ && a.status_ == b.status_ && a.expected_ == b.expected_ && a.actual_ == b.actual_ &&
               a.detail_ == b.detail_ && a.required_ == b.required_ && a.available_ == b.available_;
    }

private:
    explicit ModelAssetError(Code code) : code_(code) {}
    void describe();

    Code code_;
    int status_ = 0;
    std::string expected_;
    std::string actual_;
    std::string detail_;
    std::int64_t required_ = 0;
    std::int64_t available_ = 0;
    std::string message_;
};

}  // namespace kestovy
