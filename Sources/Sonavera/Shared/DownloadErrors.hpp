#pragma once

#include <exception>
#include <string>
#include <vector>

namespace sonavera {

// The hub client refused to reach the network, or a load found models missing, while
// the library's offline switch is on.
class OfflineError : public std::exception {
public:
    enum class Case { networkDisabled, modelMissing };

    // "Sonavera offline mode: <operation> blocked"
    static OfflineError networkDisabled(std::string operation);
    // "Sonavera offline mode: required models missing for <repo>: a, b"
    static OfflineError modelMissing(std::string repo, std::vector<std::string> missing);

    Case errorCase() const noexcept { return case_; }
    const std::string& operation() const noexcept { return operation_; }
    const std::string& repo() const noexcept { return repo_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    OfflineError(Case errorCase, std::string operation, std::string repo, std::vector<std::string> missing);

    Case case_;
    std::string operation_;
    std::string repo_;
    std::vector<std::string> missing_;
    std::string description_;
};

// The model hub's refusals and answers the library cannot use. The texts below name the
// public hub; with another (a mirror in REGISTRY_URL; read when the error is made) its address
// stands in its place: "Rate limit encountered at <address>: <message>", "<address>
// returned HTML instead of JSON for …", "Received an invalid response from <address>.".
class HuggingFaceDownloadError : public std::exception {
public:
    enum class Case { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse, listingRefused };

    // "Hugging Face rate limit encountered: <message>"
    static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
    // "Failed to download <path>: <underlying description>"
    static HuggingFaceDownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    // "Model file not found: <path>"
    static HuggingFaceDownloadError modelNotFound(std::string path);
    // "HuggingFace returned HTML instead of JSON for <path> (rate limit or server issue): <snippet>"
    static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet);
    // "Received an invalid response from Hugging Face."
    static HuggingFaceDownloadError invalidResponse();
    // "Refused the repository listing of <path>: <reason>." for a listing that is not a
    // finite tree (a folder that lists itself, too deep, too many entries).
    static HuggingFaceDownloadError listingRefused(std::string path, std::string reason);

    Case errorCase() const noexcept { return case_; }
    int statusCode() const noexcept { return statusCode_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& snippet() const noexcept { return snippet_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    HuggingFaceDownloadError(Case errorCase, std::string description);

    Case case_;
    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::string snippet_;
    std::exception_ptr underlying_;
    std::string description_;
};

// An HTTP status as an error of its own (domain "HTTP", the status as its code), the
// underlying error of a failed file download.
class HTTPStatusError : public std::exception {
public:
    explicit HTTPStatusError(int statusCode);
    int statusCode() const noexcept { return statusCode_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    int statusCode_;
    std::string description_;
};

}  // namespace sonavera
