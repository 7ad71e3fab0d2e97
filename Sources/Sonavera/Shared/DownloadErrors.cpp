/*
 * Builds the texts of the offline, hub download and HTTP status errors once, at construction, and
 * keeps each error's parts beside its text for callers that inspect them. Hub texts that would
 * name the public hub name instead the address from ModelRegistry::baseURL when it differs from
 * the default, passed through redactingCredentials. The address is therefore read when an error is
 * made, not when it is shown. Each factory fills only the fields its case uses; the others stay
 * empty or zero.
 */
#include "Sonavera/Shared/DownloadErrors.hpp"

#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <optional>
#include <utility>

namespace sonavera {

namespace {

// The hub in use when it is not the public one (REGISTRY_URL, a mirror): its address,
// so an error never blames the public hub for a mirror's answer.
std::optional<std::string> mirrorAddress() {
    const std::string base = ModelRegistry::baseURL();
    // An empty base is treated as the public hub, the same as the default address itself.
    if (base.empty() || base == ModelRegistry::defaultBaseURL) return std::nullopt;
    return ModelRegistry::redactingCredentials(base);
}

}  // namespace

OfflineError::OfflineError(Case errorCase, std::string operation, std::string repo, std::vector<std::string> missing)
    : case_(errorCase), operation_(std::move(operation)), repo_(std::move(repo)), missing_(std::move(missing)) {
    // networkDisabled uses only the operation; the repo and the missing list stay empty.
    if (case_ == Case::networkDisabled) {
        description_ = "Sonavera offline mode: " + operation_ + " blocked";
        return;
    }
    description_ = "Sonavera offline mode: required models missing for " + repo_ + ": ";
    // Joins the missing names with ", "; an empty list leaves the text ending in ": ".
    for (std::size_t i = 0; i < missing_.size(); ++i) {
        if (i > 0) description_ += ", ";
        description_ += missing_[i];
    }
}

OfflineError OfflineError::networkDisabled(std::string operation) {
    return OfflineError(Case::networkDisabled, std::move(operation), {}, {});
}

OfflineError OfflineError::modelMissing(std::string repo, std::vector<std::string> missing) {
    return OfflineError(Case::modelMissing, {}, std::move(repo), std::move(missing));
}

HuggingFaceDownloadError::HuggingFaceDownloadError(Case errorCase, std::string description)
    : case_(errorCase), description_(std::move(description)) {}

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode, std::string message) {
    const auto mirror = mirrorAddress();
    // With a mirror this gives "Rate limit encountered at <address>: <message>". The bare message
    // is also kept apart in message_.
    HuggingFaceDownloadError error(Case::rateLimited, mirror ? "Rate limit encountered at " + *mirror + ": " + message
                                                             : "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.message_ = std::move(message);
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    HuggingFaceDownloadError error(Case::downloadFailed,
                                   "Failed to download " + path + ": " + localizedDescription(underlying));
    error.path_ = std::move(path);
    error.underlying_ = std::move(underlying);
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(std::string path) {
    HuggingFaceDownloadError error(Case::modelNotFound, "Model file not found: " + path);
    error.path_ = std::move(path);
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    const auto mirror = mirrorAddress();
    // Here the public hub is written "HuggingFace", unlike the other texts.
    HuggingFaceDownloadError error(Case::htmlErrorResponse, (mirror ? *mirror : std::string("HuggingFace")) +
                                                                " returned HTML instead of JSON for " + path +
                                                                " (rate limit or server issue): " + snippet);
    error.path_ = std::move(path);
    error.snippet_ = std::move(snippet);
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
    const auto mirror = mirrorAddress();
    return HuggingFaceDownloadError(Case::invalidResponse,
                                    "Received an invalid response from " + (mirror ? *mirror : "Hugging Face") + ".");
}

HuggingFaceDownloadError HuggingFaceDownloadError::listingRefused(std::string path, std::string reason) {
    // An empty path stands for the root listing, so the text says "the repository root" while
    // path_ keeps the empty string.
    const std::string where = path.empty() ? std::string("the repository root") : path;
    HuggingFaceDownloadError error(Case::listingRefused,
                                   "Refused the repository listing of " + where + ": " + reason + ".");
    // The reason appears only in the text; no field keeps it apart.
    error.path_ = std::move(path);
    return error;
}

// The status goes into the text in decimal, so 404 ends the text with "(HTTP error 404.)".
HTTPStatusError::HTTPStatusError(int statusCode)
    : statusCode_(statusCode),
      description_("The operation couldn\xE2\x80\x99t be completed. (HTTP error " + std::to_string(statusCode) + ".)") {}

}  // namespace sonavera
