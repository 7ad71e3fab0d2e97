/*
 * Builds the HTTP requests sent to the model hub and checks what comes back. authorize attaches
 * the hub token only when the request URL's scheme, host and port equal the configured base URL's,
 * compared in lower case and without user information. A listing response passes a rate-limit
 * check, a guard against HTML error pages and a JSON shape check; then each entry's path is
 * validated and its size is clamped into a signed 64-bit value. TemporaryFile names a hidden
 * sibling of a download destination and removes it when destroyed, ignoring errors.
 */
#include "Sonavera/Shared/HubRequests.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace sonavera::hub {

namespace {

// "scheme://host[:port]" in lower case, without user information; empty when the
// address has no authority.
std::string originOf(std::string_view url) {
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) return {};
    const std::size_t start = separator + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
    // rfind keeps only the text after the last '@', so user information is dropped even when it
    // contains an '@' of its own.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string origin = std::string(url.substr(0, separator)) + "://" + std::string(authority);
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

template <class Request>
void authorize(Request& request, const std::string& url) {
    const std::optional<std::string> token = DownloadUtils::huggingFaceToken();
    // Without a configured token the request goes out with no Authorization at all.
    if (!token) return;
    if (token->empty()) {
        // An empty token is no secret: the header goes out as it is, "Bearer " alone.
        request.headers.push_back({"Authorization", "Bearer "});
        return;
    }
    // Only the configured hub's own address gets the token; the HTTP layer further
    // keeps it to https and off redirects to other hosts.
    const std::string hub = originOf(ModelRegistry::baseURL());
    // An empty hub origin never matches, so a base URL without an authority sends the token to no
    // address.
    if (!hub.empty() && originOf(url) == hub) request.bearerToken = *token;
}

}  // namespace

const AppLogger& logger() {
    // A function-local static: it is created on first use and shared by every later call.
    static const AppLogger instance("DownloadUtils");
    return instance;
}

TemporaryFile::TemporaryFile(const std::filesystem::path& destination) {
    // For example, a destination of "/m/model.bin" gives "/m/.model.bin.download-" followed by a
    // random UUID, in the same folder.
    std::string name = ".";
    name += destination.filename().string();
    name += ".download-";
    name += host::UUID::random().uuidString();
    path_ = destination.parent_path() / name;
}

TemporaryFile::~TemporaryFile() {
    // The error_code overload keeps the destructor from throwing, including when the file was
    // already moved away or never created.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

bool isSafeRepositoryPath(std::string_view path) {
    // Empty paths, absolute paths and paths containing a NUL byte are refused before the
    // components are checked.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Every component must be non-empty and not "." or "..": "a//b", "a/", "./a" and "a/../b"
        // are refused, while "a/b.txt" passes.
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string percentEncodedPath(std::string_view path) {
    // Letters, digits and these marks pass unchanged, so '/' separators survive and the path keeps
    // its structure.
    static constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // The byte is passed as unsigned char because std::isalnum requires a non-negative value.
        if (std::isalnum(byte) || allowed.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            // For example, a space (0x20) becomes "%20"; each byte of a multibyte UTF-8 character
            // is encoded on its own.
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

host::HttpRequest hubRequest(const std::string& url) {
    host::HttpRequest request;
    request.url = url;
    authorize(request, url);
    return request;
}

host::DownloadRequest hubDownloadRequest(const std::string& url, std::filesystem::path destination) {
    host::DownloadRequest request;
    request.url = url;
    request.destination = std::move(destination);
    authorize(request, url);
    return request;
}

void validateJSONResponse(std::string_view body, std::string_view path) {
    if (!host::Text::isValidUTF8(body)) return;  // the JSON parser decides
    const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(body);
    std::string lower = trimmed;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Text starting with '<', or containing a doctype anywhere in any letter case, is reported as
    // an HTML page with its first 100 graphemes.
    if (trimmed.starts_with('<') || lower.find("<!doctype html") != std::string::npos) {
        throw HuggingFaceDownloadError::htmlErrorResponse(std::string(path), host::Text::graphemePrefix(trimmed, 100));
    }
}

std::vector<ListingEntry> readListing(const host::HttpResponse& response, std::string_view listingPath,
                                      const std::string& rateLimitMessage) {
    // 429 and 503 are reported as rate limiting before the body is looked at.
    if (response.status == 429 || response.status == 503) {
        throw HuggingFaceDownloadError::rateLimited(response.status, rateLimitMessage);
    }
    validateJSONResponse(response.body, listingPath);
    // Invalid JSON makes the parser throw its own exception, which propagates to the caller.
    const nlohmann::json json = nlohmann::json::parse(response.body);
    if (!json.is_array()) throw HuggingFaceDownloadError::invalidResponse();
    std::vector<ListingEntry> entries;
    for (const auto& item : json) {
        if (!item.is_object()) throw HuggingFaceDownloadError::invalidResponse();
        const auto path = item.find("path");
        const auto type = item.find("type");
        // An entry without a string path or a string type is skipped, as is any type other than
        // file or directory.
        if (path == item.end() || !path->is_string() || type == item.end() || !type->is_string()) continue;
        const std::string& kind = type->get_ref<const std::string&>();
        if (kind != "file" && kind != "directory") continue;
        const std::string& entryPath = path->get_ref<const std::string&>();
        // One unsafe path rejects the whole listing, not just that entry; the logged text is cut
        // at the first NUL byte and repaired into valid UTF-8.
        if (!isSafeRepositoryPath(entryPath)) {
            logger().warning("Refusing unsafe path in a hub listing: " +
                             host::Text::repairedUTF8(entryPath.substr(0, entryPath.find('\0'))));
            throw HuggingFaceDownloadError::invalidResponse();
        }
        ListingEntry entry;
        entry.isDirectory = kind == "directory";
        entry.path = entryPath;
        if (const auto size = item.find("size"); size != item.end() && size->is_number_integer()) {
            // An unsigned size above INT64_MAX is clamped to INT64_MAX, a signed value is taken as
            // it is, and a non-integer size leaves entry.size at its default.
            entry.size = size->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                          size->get<std::uint64_t>(), INT64_MAX))
                                                    : size->get<std::int64_t>();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace sonavera::hub
