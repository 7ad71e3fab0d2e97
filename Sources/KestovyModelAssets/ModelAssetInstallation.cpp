/*
 * Installs a model version for ModelAssetManager. performInstall creates the partial folder,
 * checks disk space, and then takes the archive path or the file-set path. The archive path
 * downloads, verifies and unpacks into a staging folder. The file-set path fills a staging folder
 * file by file, moving verified files from a reusable install or else downloading and checking
 * size and SHA-256. Both paths finish in installStagedDirectory, which writes the marker and
 * renames the staging folder to <root>/<assetID>/<version>, and then cleanupOldVersions removes
 * every other entry under the asset folder. A failure removes the staging folder and rethrows.
 */
#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Process/Archive.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyModelAssets/ModelAssetError.hpp"
#include "KestovyModelAssets/ModelAssetFiles.hpp"
#include "KestovyModelAssets/ModelAssetManager.hpp"

#include <cstdio>

namespace kestovy {

using namespace modelassets;

namespace {

// Used only for cleanup, so a failing removal never hides the error being propagated.
void removeIgnoringFailure(const std::filesystem::path& path) {
    try {
        host::removeItemNoFollow(path);
    } catch (const std::exception&) {
    }
}

// A random UUID gives every attempt its own folder under the partial folder, so leftover folders
// from earlier attempts never collide with it.
std::filesystem::path newStagingFolder(const std::filesystem::path& root, const char* prefix) {
    const std::filesystem::path folder = root / partialFolderName / (prefix + host::UUID::random().uuidString());
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

std::filesystem::path ModelAssetManager::performInstall(const ModelAssetManifest& manifest,
                                                        const ModelAssetProgressHandler& progress,
                                                        const std::optional<std::filesystem::path>& reusable) {
    std::filesystem::create_directories(root_ / partialFolderName);
    // Room for the download and its unpacked or staged copy, plus a margin.
    checkDiskSpace(2 * manifest.archiveByteCount() + 104857600, root_);
    if (manifest.isFileSet()) return performFileSetInstall(manifest, progress, reusable);
    return performArchiveInstall(manifest, progress);
}

// Walks up to the nearest existing ancestor so capacity can be queried before the root exists. If
// the capacity cannot be read, the check is skipped rather than failing the install.
void ModelAssetManager::checkDiskSpace(std::int64_t required, const std::filesystem::path& near) const {
    std::filesystem::path probe = near;
    while (!host::fileExistsNoFollow(probe)) {
        const std::filesystem::path parent = probe.parent_path();
        if (parent == probe || parent.empty()) break;
        probe = parent;
    }
    const std::optional<std::int64_t> available = options_.availableCapacity(probe);
    if (!available) {
        logger_.error("Cannot read available capacity; skipping disk pre-check");
        return;
    }
    if (*available < required) throw ModelAssetError::insufficientDiskSpace(required, *available);
}

std::filesystem::path ModelAssetManager::performArchiveInstall(const ModelAssetManifest& manifest,
                                                               const ModelAssetProgressHandler& progress) {
    const std::filesystem::path archive = downloadArchive(manifest, progress);
    try {
        verifyChecksum(archive, manifest.archiveSHA256());
    } catch (...) {
        // A corrupt archive is deleted so a later attempt downloads it again.
        removeIgnoringFailure(archive);
        throw;
    }
    const std::filesystem::path directory = extractAndInstall(archive, manifest);
    removeIgnoringFailure(archive);
    // Resume data is dropped only after a successful install; after a failure it is left on disk.
    removeIgnoringFailure(resumeDataPath(manifest));
    cleanupOldVersions(manifest);
    logger_.info("[%s] Install complete: %s", {manifest.assetID, directory.string()});
    return directory;
}

std::filesystem::path ModelAssetManager::extractAndInstall(const std::filesystem::path& archivePath,
                                                           const ModelAssetManifest& manifest) {
    const std::filesystem::path folder = newStagingFolder(root_, "extract-");
    logger_.info("[%s] Extracting to %s", {manifest.assetID, folder.string()});
    try {
        host::extractArchive(archivePath, folder);
    } catch (const std::exception& failure) {
        removeIgnoringFailure(folder);
        // Any extraction error, whatever its type, becomes an archiveExtractionFailed error
        // carrying the original message.
        throw ModelAssetError::archiveExtractionFailed(std::string("Archive extraction failed: ") + failure.what());
    }
    // An archive that unpacks to nothing is rejected before a marker could be written for it.
    if (host::listDirectory(folder).empty()) {
        removeIgnoringFailure(folder);
        throw ModelAssetError::archiveExtractionFailed("Archive produced an empty directory");
    }
    return installStagedDirectory(folder, manifest);
}

// Any exception, such as an unsafe path, a missing file or a failed hash, makes this return false
// so the caller downloads instead. On success the file is moved, not copied, out of the reusable
// install into staging.
bool ModelAssetManager::reuseFile(const std::filesystem::path& reusable, const ModelAssetRemoteFile& file,
                                  const std::filesystem::path& destination) const {
    try {
        const std::filesystem::path source = localFilePath(reusable, file.relativePath);
        ModelAssetVerification::validateInstalledFile(source, reusable);
        if (ModelAssetVerification::fileByteCount(source) != file.byteCount) return false;
        if (ModelAssetVerification::sha256OfFile(source) != file.sha256) return false;
        std::filesystem::rename(source, destination);
        logger_.info("Kept verified %s", {file.relativePath});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::filesystem::path ModelAssetManager::performFileSetInstall(const ModelAssetManifest& manifest,
                                                               const ModelAssetProgressHandler& progress,
                                                               const std::optional<std::filesystem::path>& reusable) {
    // A file set can only come from a hub source; other sources are rejected before anything is
    // staged.
    const auto* hub = std::get_if<ModelAssetHubSource>(&manifest.source);
    if (!hub) throw ModelAssetError::archiveExtractionFailed("Invalid file-set source");
    if (manifest.files.empty()) throw ModelAssetError::archiveExtractionFailed("File-set manifest has no files");

    const std::filesystem::path staging = newStagingFolder(root_, "fileset-");
    try {
        const std::int64_t total = manifest.archiveByteCount();
        std::int64_t completed = 0;
        for (const ModelAssetRemoteFile& file : manifest.files) {
            // Each relative path is validated before it is joined to the staging folder or the
            // base URL.
            ModelAssetVerification::validateSafeRelativePath(file.relativePath);
            const std::string url = remoteFileURL(hub->baseURL, file.relativePath);
            const std::filesystem::path destination = localFilePath(staging, file.relativePath);
            std::filesystem::create_directories(destination.parent_path());

            if (!(reusable && reuseFile(*reusable, file, destination))) {
                logger_.info("[%s] Downloading %s", {manifest.assetID, file.relativePath});
                ModelAssetProgressHandler perFile;
                if (progress) {
                    // completed is captured by reference, so progress is cumulative over the whole
                    // set. With total 0, completed 300, received 50 and a server total of 200 for
                    // the file, the call is progress(350, 500); a server total of 0 falls back to
                    // the manifest's byte count for the file.
                    perFile = [&, fileTotal = file.byteCount](std::int64_t received, std::int64_t fileBytes) {
                        progress(completed + received, total > 0 ? total : completed + (fileBytes > 0 ? fileBytes : fileTotal));
                    };
                }
                downloadFile(url, destination, manifest.assetID, file.byteCount, perFile);
                const std::int64_t size = ModelAssetVerification::fileByteCount(destination);
                // The size is checked before the checksum, so a short or over-long file fails
                // without being hashed.
                if (size != file.byteCount) {
                    throw ModelAssetError::archiveExtractionFailed("File size mismatch for " + file.relativePath +
                                                                   ": expected " + std::to_string(file.byteCount) +
                                                                   ", actual " + std::to_string(size));
                }
                verifyChecksum(destination, file.sha256);
            }
            // Reused files count toward progress just like downloaded ones.
            completed += file.byteCount;
            if (progress) progress(completed, total);
        }
        const std::filesystem::path directory = installStagedDirectory(staging, manifest);
        cleanupOldVersions(manifest);
        logger_.info("[%s] Install complete: %s", {manifest.assetID, directory.string()});
        return directory;
    } catch (...) {
        // On any failure the whole staging folder is removed, including files already moved into
        // it from the reusable install.
        removeIgnoringFailure(staging);
        throw;
    }
}

std::filesystem::path ModelAssetManager::installStagedDirectory(const std::filesystem::path& staged,
                                                                const ModelAssetManifest& manifest) {
    // The marker's time is stored as seconds since 2001-01-01 UTC.
    const double installedAt = options_.clock->now().secondsSince1970 - secondsFrom1970To2001;
    // The marker is written into the staging folder before the rename, so the version folder never
    // exists without its marker.
    host::writeFileAtomically(staged / markerFileName, InstalledMarker::forManifest(manifest, installedAt).encoded(),
                              0644);
    const std::filesystem::path assetFolder = root_ / manifest.assetID;
    std::filesystem::create_directories(assetFolder);
    const std::filesystem::path directory = assetFolder / manifest.version;
    // An existing folder for the same version is removed so the rename can take its place.
    if (host::fileExistsNoFollow(directory)) host::removeItemNoFollow(directory);
    std::filesystem::rename(staged, directory);
    logger_.info("[%s] Installed at %s", {manifest.assetID, directory.string()});
    return directory;
}

// Removes every entry in the asset folder whose name differs from the current version, files
// included. A folder that cannot be listed is left as it is, and a failing removal is skipped.
void ModelAssetManager::cleanupOldVersions(const ModelAssetManifest& manifest) const {
    const std::filesystem::path assetFolder = root_ / manifest.assetID;
    std::vector<host::DirectoryEntry> entries;
    try {
        entries = host::listDirectory(assetFolder);
    } catch (const std::exception&) {
        return;
    }
    for (const host::DirectoryEntry& entry : entries) {
        if (entry.name == manifest.version) continue;
        logger_.info("[%s] Removing old version: %s", {manifest.assetID, entry.name});
        removeIgnoringFailure(assetFolder / entry.name);
    }
}

}  // namespace kestovy
