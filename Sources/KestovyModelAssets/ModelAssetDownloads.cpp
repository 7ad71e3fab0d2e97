/*
 * Downloads for ModelAssetManager: a model archive goes to a ".part" file in the partial folder
 * and can resume from saved resume data, while a single file of a file set always downloads fresh
 * and is capped at its expected size. Each download is registered for its asset to get a stop
 * token and is unregistered on both the success and the failure path. Network failures are
 * translated into ModelAssetError by throwMapped. Archive progress and per-file progress use the
 * manifest's or the file's byte count when the server reports no total.
 */
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Net/HttpClient.hpp"
#include "KestovyModelAssets/ModelAssetError.hpp"
#include "KestovyModelAssets/ModelAssetFiles.hpp"
#include "KestovyModelAssets/ModelAssetManager.hpp"

#include <cstdio>

namespace kestovy {

using namespace modelassets;

namespace {

// The manager's failure for a network failure; what it does not name passes unchanged.
[[noreturn]] void throwMapped(const host::NetError& error, const std::string& what, std::int64_t expectedByteCount) {
    // Cancellation stays a cancellation, and the four connection failures all become offline. An
    // HTTP status failure keeps its status. An over-size body becomes an extraction failure whose
    // detail names the expected byte count.
    switch (error.code()) {
        case host::NetErrorCode::cancelled: throw ModelAssetError::cancelled();
        case host::NetErrorCode::notConnected:
        case host::NetErrorCode::cannotConnect:
        case host::NetErrorCode::connectionLost:
        case host::NetErrorCode::timedOut: throw ModelAssetError::offline();
        case host::NetErrorCode::httpStatus: throw ModelAssetError::httpStatus(error.httpStatus());
        case host::NetErrorCode::tooLarge:
            throw ModelAssetError::archiveExtractionFailed("Download of " + what + " is larger than the expected " +
                                                           std::to_string(expectedByteCount) + " bytes");
        // Any other network failure is rethrown as the network error.
        default: throw error;
    }
}

// Without a handler the result is an empty callback. Otherwise a total of zero or less from the
// server is replaced by fallbackTotal, so progress(100, 0) with a fallback of 500 reports (100,
// 500).
host::NetProgress progressWithFallback(const ModelAssetProgressHandler& progress, std::int64_t fallbackTotal) {
    if (!progress) return {};
    return [progress, fallbackTotal](std::int64_t received, std::int64_t total) {
        progress(received, total > 0 ? total : fallbackTotal);
    };
}

}  // namespace

std::filesystem::path ModelAssetManager::downloadArchive(const ModelAssetManifest& manifest,
                                                         const ModelAssetProgressHandler& progress) {
    // File names are built from the asset ID and version, so a ".part" file and its resume data
    // belong to one version only.
    const std::filesystem::path partial = root_ / partialFolderName;
    const std::filesystem::path destination = partial / (manifest.assetID + "-" + manifest.version + ".zip");
    const std::filesystem::path bytesSoFar = partial / (manifest.assetID + "-" + manifest.version + ".zip.part");
    const std::filesystem::path resumeFile = resumeDataPath(manifest);
    const std::string url = manifest.archiveURL();

    host::DownloadRequest request;
    request.url = url;
    request.destination = bytesSoFar;
    // Without a known archive size the download is not capped.
    if (manifest.archiveByteCount() > 0) request.maxByteCount = manifest.archiveByteCount();
    const auto resume = ResumeData::read(resumeFile);
    // Resume data saved for a different URL, or with no bytes, is ignored, and the download starts
    // over.
    if (resume && resume->url == url && resume->bytesReceived > 0) {
        logger_.info("[%s] Resuming download", {manifest.assetID});
        request.resumeFrom = host::ResumePoint{resume->bytesReceived, resume->entityTag};
    } else {
        logger_.info("[%s] Starting download from %s", {manifest.assetID, url});
    }

    const auto [id, stopToken] = registerDownload(manifest.assetID);
    try {
        http_->download(request, stopToken, progressWithFallback(progress, manifest.archiveByteCount()));
    } catch (const host::NetError& error) {
        // Unregistering comes first in the handler because throwMapped always throws and would
        // otherwise skip it.
        unregisterDownload(manifest.assetID, id);
        // Resume data is saved only for a cancellation that reports where it stopped. A failure to
        // write it is logged and swallowed, so the caller still sees the cancellation.
        if (error.code() == host::NetErrorCode::cancelled && error.resumePoint()) {
            const ResumeData data{error.resumePoint()->byteCount, error.resumePoint()->entityTag, url};
            try {
                host::writeFileAtomically(resumeFile, data.encoded());
                logger_.info("[%s] Resume data persisted (%ld bytes)", {manifest.assetID, data.bytesReceived});
            } catch (const std::exception& failure) {
                logger_.error("[%s] Failed to save resume data: %@", {manifest.assetID, failure.what()});
            }
        }
        throwMapped(error, "the archive", manifest.archiveByteCount());
    }
    unregisterDownload(manifest.assetID, id);

    // A leftover archive of an earlier attempt is replaced, never reused.
    if (host::fileExistsNoFollow(destination)) host::removeItemNoFollow(destination);
    // The finished ".part" file becomes the ".zip" that the caller verifies and unpacks.
    std::filesystem::rename(bytesSoFar, destination);
    return destination;
}

void ModelAssetManager::downloadFile(const std::string& url, const std::filesystem::path& destination,
                                     const std::string& assetID, std::int64_t expectedByteCount,
                                     const ModelAssetProgressHandler& progress) {
    host::DownloadRequest request;
    request.url = url;
    request.destination = destination;
    // Nothing beyond the expected size is ever stored.
    request.maxByteCount = expectedByteCount;
    // Any earlier file at the destination is removed first, so this method never resumes a
    // download.
    if (host::fileExistsNoFollow(destination)) host::removeItemNoFollow(destination);

    const auto [id, stopToken] = registerDownload(assetID);
    try {
        http_->download(request, stopToken, progressWithFallback(progress, expectedByteCount));
    } catch (const host::NetError& error) {
        unregisterDownload(assetID, id);
        // The file's name, not its URL, identifies it in an over-size message.
        throwMapped(error, destination.filename().string(), expectedByteCount);
    }
    unregisterDownload(assetID, id);
}

}  // namespace kestovy
