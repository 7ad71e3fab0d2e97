#pragma once

// Private to the hub client (DownloadUtils*.cpp): requests, listing bodies and the
// checks every listed path passes.

#include "Host/Net/HttpClient.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera::hub {

const AppLogger& logger();

// One entry of a tree listing: a "file" or "directory" with its path from the
// repository's root; size -1 when the listing gave no integer size.
struct ListingEntry {
    bool isDirectory = false;
    std::string path;
    std::int64_t size = -1;
};

struct ListedFile {
    std::string path;
    std::int64_t size = -1;
};

// A hidden, unique file name beside a destination for a transfer that is moved into
// place once accepted (the same folder, so the move is one rename). Whatever is still
// at that name when the object goes away is removed.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& destination);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// "/"-separated, relative, without empty, "." or ".." components and without NUL.
bool isSafeRepositoryPath(std::string_view path);

// Percent-encodes everything but the characters a URL path may hold as they are.
std::string percentEncodedPath(std::string_view path);

// A GET for the address with the hub token when the address is the hub's.
host::HttpRequest hubRequest(const std::string& url);
host::DownloadRequest hubDownloadRequest(const std::string& url, std::filesystem::path destination);

// Throws htmlErrorResponse when the body (trimmed) starts with "<" or holds
// "<!doctype html" in any letter case.
void validateJSONResponse(std::string_view body, std::string_view path);

// The entries of a tree listing's answer: 429 and 503 give rateLimited with
// `rateLimitMessage`, an HTML body htmlErrorResponse, a body that is not JSON the
// parser's error, one that is not an array of objects invalidResponse. Entries
// without a text "path" and "type", or of another type, are left out; an unsafe path
// is refused with invalidResponse.
std::vector<ListingEntry> readListing(const host::HttpResponse& response, std::string_view listingPath,
                                      const std::string& rateLimitMessage);

}  // namespace sonavera::hub
