/*
 * Downloads model assets over an HTTP client, following a descriptor's instructions. ensure skips
 * the work when a cached file is already allowed to stand. It checks the offline switch, then
 * either writes a fetched body through the descriptor's writer or streams to a temporary file that
 * the descriptor's mover puts in place. Responses outside 200–299 become Error::invalidResponse
 * with the status.
 */
#include "Sonavera/Shared/AssetDownloader.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/HubRequests.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <cerrno>
#include <cstdio>

namespace sonavera::AssetDownloader {

namespace fs = std::filesystem;

namespace {

void offlineGuard(const std::string& operation) {
    // Throws when network use is disabled, and names the operation in the error.
    if (DownloadUtils::enforceOffline()) throw OfflineError::networkDisabled(operation);
}

// Any 2xx status counts as success; redirects and errors do not.
bool accepted(int status) { return status >= 200 && status <= 299; }

}  // namespace

Error::Error(std::string description, int statusCode)
    : description_(std::move(description)),
      statusCode_(statusCode),
      text_("Unexpected response (status " + std::to_string(statusCode_) + ") while downloading " + description_) {}

Error Error::invalidResponse(std::string description, int statusCode) { return Error(std::move(description), statusCode); }

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
    // Writes the whole body atomically with permission bits 0644.
    host::writeFileAtomically(destination, bytes, 0644);
}

void defaultFileMover(const fs::path& source, const fs::path& destination) {
    // Removes an existing destination without following links, so the rename replaces it and never
    // replaces a link's target.
    if (host::fileExistsNoFollow(destination)) host::removeItemNoFollow(destination);
    if (std::rename(source.c_str(), destination.c_str()) != 0) {
        throw host::FileSystemError("move the download to", destination, errno);
    }
}

fs::path ensure(const Descriptor& descriptor, const host::HttpClient& session, const AppLogger& logger,
                std::stop_token stopToken) {
    const fs::path& destination = descriptor.destinationURL;
    // Checked before the offline guard, so an existing cached asset is returned even when the
    // network is disabled.
    if (descriptor.skipIfExists && host::fileExistsNoFollow(destination)) return destination;
    offlineGuard("ensure(" + descriptor.description + ")");
    // Creates missing parent directories; this throws on failure before any download starts.
    fs::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\xE2\x80\xA6");

    if (const auto* data = std::get_if<DataTransfer>(&descriptor.transferMode)) {
        host::HttpRequest request;
        request.url = descriptor.remoteURL;
        const host::HttpResponse response = session.send(request, stopToken);
        if (!accepted(response.status)) throw Error::invalidResponse(descriptor.description, response.status);
        data->writer(response.body, destination);
    } else {
        // Received beside the destination so the mover's rename stays on one file
        // system; removed unless the mover took it.
        const hub::TemporaryFile temporary(destination);
        host::DownloadRequest request;
        request.url = descriptor.remoteURL;
        request.destination = temporary.path();
        try {
            session.download(request, stopToken);
        } catch (const host::NetError& error) {
            // Only HTTP status failures become invalidResponse. Cancellation and transport errors
            // are rethrown unchanged.
            if (error.code() != host::NetErrorCode::httpStatus) throw;
            throw Error::invalidResponse(descriptor.description, error.httpStatus());
        }
        // The mover must consume the temporary path. If it leaves the file there, the temporary
        // file removes it when it goes out of scope.
        std::get<FileTransfer>(descriptor.transferMode).mover(temporary.path(), destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::string fetchData(const std::string& url, std::string_view description, const host::HttpClient& session,
                      const AppLogger& logger, std::stop_token stopToken) {
    offlineGuard("fetchData(" + std::string(description) + ")");
    // The logged URL has its credentials redacted; the request itself uses the full URL.
    logger.debug("Fetching " + std::string(description) + " from " + ModelRegistry::redactingCredentials(url));
    host::HttpRequest request;
    request.url = url;
    host::HttpResponse response = session.send(request, stopToken);
    if (!accepted(response.status)) throw Error::invalidResponse(std::string(description), response.status);
    // Moving the body out avoids copying a possibly large payload.
    return std::move(response.body);
}

}  // namespace sonavera::AssetDownloader
