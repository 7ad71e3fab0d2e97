/*
 * Implements the local side of model installs: it reports the state of a manifest's version
 * folder, verifies it, coordinates concurrent installs, cancels downloads and deletes files.
 * install registers a RunningInstall per asset under mutex_. It then reuses or sets aside an
 * existing folder, hands the work to performInstall, and settles the shared promise so joined
 * callers get the same path or exception. activeDownloads_ links a running download to
 * cancelInstall through a stop_source, with an id so a stale download cannot unregister a newer
 * one. installEnded_ wakes installs of other versions that wait for the asset to be free.
 */
#include "KestovyModelAssets/ModelAssetManager.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyModelAssets/ModelAssetError.hpp"
#include "KestovyModelAssets/ModelAssetFiles.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace kestovy {

using namespace modelassets;

// Shared by the installing thread and any callers that join it. result is taken from promise at
// construction, so joiners can copy it and wait on it before the promise is settled.
struct ModelAssetManager::RunningInstall {
    std::string version;
    std::promise<std::filesystem::path> promise;
    std::shared_future<std::filesystem::path> result = promise.get_future().share();
};

namespace {

// Free space for unprivileged use is the available block count times the fragment size; for
// example, 1000 blocks of 4096 bytes give 4096000. A failing statvfs throws with errno, so this
// function never returns nullopt.
std::optional<std::int64_t> statvfsCapacity(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        throw host::FileSystemError("read the free space of", path, errno);
    }
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Sum of the sizes of the regular files beneath `folder`, skipping hidden entries and
// never following a link; what cannot be read counts 0.
std::int64_t visibleSize(const std::filesystem::path& folder) {
    std::int64_t total = 0;
    std::vector<host::DirectoryEntry> entries;
    try {
        entries = host::listDirectory(folder);
    } catch (const std::exception&) {
        // A folder that cannot be listed adds nothing, so the state query does not fail.
        return 0;
    }
    for (const host::DirectoryEntry& entry : entries) {
        // Names starting with '.' are skipped along with everything beneath them. Links and other
        // entry types match neither branch and count nothing.
        if (entry.name.empty() || entry.name.front() == '.') continue;
        if (entry.type == host::FileType::directory) {
            total += visibleSize(folder / entry.name);
        } else if (entry.type == host::FileType::regular) {
            total += ModelAssetVerification::fileByteCount(folder / entry.name);
        }
    }
    return total;
}

}  // namespace

// root_ is declared before options_, so it reads options.rootDirectory before options is moved
// into options_. Reordering those members would make it read a moved-from value.
ModelAssetManager::ModelAssetManager(std::shared_ptr<const host::HttpClient> http, Options options)
    : http_(std::move(http)),
      root_(options.rootDirectory.value_or(host::AppFolders().models())),
      options_(std::move(options)),
      logger_(host::Bundle::main().identifier().value_or("app.kestovy.Kestovy"), "ModelAssetManager") {
    // Defaults are filled here so the rest of the manager can call availableCapacity and clock
    // without null checks.
    if (!options_.availableCapacity) options_.availableCapacity = statvfsCapacity;
    if (!options_.clock) options_.clock = &host::SystemClock::shared();
}

ModelAssetManager::ModelAssetManager(std::shared_ptr<const host::HttpClient> http)
    : ModelAssetManager(std::move(http), Options{}) {}

ModelAssetManager::~ModelAssetManager() = default;

std::filesystem::path ModelAssetManager::versionDirectory(const ModelAssetManifest& manifest) const {
    return root_ / manifest.assetID / manifest.version;
}

// For example, assetID "diarization" with version "v2" gives
// root_/<partialFolderName>/diarization-v2.resumedata.
std::filesystem::path ModelAssetManager::resumeDataPath(const ModelAssetManifest& manifest) const {
    return root_ / partialFolderName / (manifest.assetID + "-" + manifest.version + ".resumedata");
}

ModelAssetState ModelAssetManager::state(const ModelAssetManifest& manifest) const {
    const std::filesystem::path directory = versionDirectory(manifest);
    // The marker alone decides installed; neither its contents nor the files are checked here.
    if (host::fileExistsNoFollow(directory / markerFileName)) {
        return ModelAssetInstalled{directory, visibleSize(directory)};
    }
    // Only archive installs keep resume data, so a file set without a marker is simply not
    // installed.
    if (manifest.isFileSet()) return ModelAssetNotInstalled{};
    const auto resume = ResumeData::read(resumeDataPath(manifest));
    // Resume data that cannot be read, or a negative byte count, reads as not installed rather
    // than paused.
    if (!resume || resume->bytesReceived < 0) return ModelAssetNotInstalled{};
    return ModelAssetDownloadPaused{resume->bytesReceived};
}

std::optional<std::filesystem::path> ModelAssetManager::installedDirectory(const ModelAssetManifest& manifest) const {
    if (std::holds_alternative<ModelAssetInstalled>(state(manifest))) return versionDirectory(manifest);
    return std::nullopt;
}

std::optional<std::filesystem::path> ModelAssetManager::verifiedInstalledDirectory(
    const ModelAssetManifest& manifest) const {
    const std::filesystem::path directory = versionDirectory(manifest);
    // Without the marker there is nothing to verify. With it, verifyInstalledDirectory throws on a
    // failed check and the path is not returned.
    if (!host::fileExistsNoFollow(directory / markerFileName)) return std::nullopt;
    verifyInstalledDirectory(directory, manifest);
    return directory;
}

std::filesystem::path ModelAssetManager::install(const ModelAssetManifest& manifest,
                                                 ModelAssetProgressHandler progress) {
    std::shared_ptr<RunningInstall> mine;
    {
        std::unique_lock lock(mutex_);
        // This loops because, after a wake-up, another install of this asset may already have
        // registered, so each pass looks again.
        for (;;) {
            const auto running = activeInstalls_.find(manifest.assetID);
            if (running == activeInstalls_.end()) break;
            if (running->second->version == manifest.version) {
                logger_.info("[%s] Joining in-progress install", {manifest.assetID});
                // The shared_future is copied while locked, since finish may erase the entry once
                // the lock is released. get() then blocks and returns the same path, or rethrows
                // the same exception, as the first install.
                const auto result = running->second->result;
                lock.unlock();
                return result.get();
            }
            // Another version of the asset is being installed: it must not hand us its
            // folder, and two installs must not share the asset folder. Wait for its end.
            installEnded_.wait(lock);
        }
        // Registration happens under the same lock as the search, so at most one RunningInstall
        // exists per asset at a time.
        mine = std::make_shared<RunningInstall>();
        mine->version = manifest.version;
        activeInstalls_[manifest.assetID] = mine;
    }

    // Settles the promise, drops both map entries and wakes waiters in one critical section. A
    // waiting install of another version proceeds only after this runs.
    auto finish = [&](auto settle) {
        std::lock_guard lock(mutex_);
        settle();
        activeInstalls_.erase(manifest.assetID);
        activeDownloads_.erase(manifest.assetID);
        installEnded_.notify_all();
    };

    try {
        // Thrown inside the try so that joined callers receive notConfigured too.
        if (!manifest.isConfigured()) throw ModelAssetError::notConfigured();
        std::optional<std::filesystem::path> reusable;
        const std::filesystem::path directory = versionDirectory(manifest);
        // An existing marked folder is verified before anything is downloaded; if it passes, it is
        // the result.
        if (host::fileExistsNoFollow(directory / markerFileName)) {
            try {
                verifyInstalledDirectory(directory, manifest);
                logger_.info("[%s] Already installed", {manifest.assetID});
                finish([&] { mine->promise.set_value(directory); });
                return directory;
            } catch (const std::exception& failure) {
                logger_.error("[%s] Installed model verification failed; reinstalling: %{public}s",
                              {manifest.assetID, failure.what()});
                // Set the broken copy aside, so the files that still match need not be
                // fetched again; what cannot be moved is removed.
                std::error_code ignored;
                // Errors are ignored here. If the partial folder cannot be made, the rename below
                // fails and the folder is removed instead.
                std::filesystem::create_directories(root_ / partialFolderName, ignored);
                const auto aside = root_ / partialFolderName / ("reuse-" + host::UUID::random().uuidString());
                // rename returns 0 on success. Only file sets keep the aside copy for reuseFile;
                // an archive's copy, or one that cannot be renamed, is deleted.
                if (manifest.isFileSet() && !::rename(directory.c_str(), aside.c_str())) {
                    reusable = aside;
                } else {
                    try {
                        host::removeItemNoFollow(directory);
                    } catch (const std::exception&) {
                    }
                }
                // If the broken folder is still in place, a new install cannot take its place, so
                // the verification failure is rethrown to the outer handler, which settles the
                // promise with it.
                if (host::fileExistsNoFollow(directory)) throw;
            }
        }
        std::filesystem::path result;
        // The aside copy is deleted whether performInstall succeeds or fails, so no reuse- folder
        // outlives the install.
        try {
            result = performInstall(manifest, progress, reusable);
        } catch (...) {
            std::error_code ignored;
            if (reusable) std::filesystem::remove_all(*reusable, ignored);
            throw;
        }
        if (reusable) {
            std::error_code ignored;
            std::filesystem::remove_all(*reusable, ignored);
        }
        finish([&] { mine->promise.set_value(result); });
        return result;
    } catch (...) {
        finish([&] { mine->promise.set_exception(std::current_exception()); });
        throw;
    }
}

// Only requests a stop: the running install notices through its token, fails and calls finish
// itself. With no registered download this does nothing.
void ModelAssetManager::cancelInstall(const ModelAssetManifest& manifest) {
    std::lock_guard lock(mutex_);
    const auto download = activeDownloads_.find(manifest.assetID);
    if (download == activeDownloads_.end()) return;
    logger_.info("[%s] Cancelling download", {manifest.assetID});
    download->second.stop.request_stop();
}

// Runs without the lock. A failure removing the version folder, the resume data or the partial
// bytes propagates, and the later steps do not run.
void ModelAssetManager::deleteAsset(const ModelAssetManifest& manifest) {
    const std::filesystem::path directory = versionDirectory(manifest);
    if (host::fileExistsNoFollow(directory)) {
        logger_.info("[%s] Deleting %s", {manifest.assetID, directory.string()});
        host::removeItemNoFollow(directory);
    }
    const std::filesystem::path resume = resumeDataPath(manifest);
    if (host::fileExistsNoFollow(resume)) host::removeItemNoFollow(resume);
    // Named like resumeDataPath but ending in .zip.part, e.g. diarization-v2.zip.part.
    const std::filesystem::path partialBytes =
        root_ / partialFolderName / (manifest.assetID + "-" + manifest.version + ".zip.part");
    if (host::fileExistsNoFollow(partialBytes)) host::removeItemNoFollow(partialBytes);

    std::vector<host::DirectoryEntry> entries;
    try {
        entries = host::listDirectory(root_ / partialFolderName);
    } catch (const std::exception&) {
        // A partial folder that cannot be listed ends the deletion quietly.
        return;
    }
    for (const host::DirectoryEntry& entry : entries) {
        // rfind at position 0 is a prefix test. Every "extract-" entry is removed, whichever asset
        // it was staged for, and a failed removal is skipped.
        if (entry.name.rfind("extract-", 0) != 0) continue;
        try {
            host::removeItemNoFollow(root_ / partialFolderName / entry.name);
        } catch (const std::exception&) {
        }
    }
}

std::pair<std::uint64_t, std::stop_token> ModelAssetManager::registerDownload(const std::string& assetID) {
    std::lock_guard lock(mutex_);
    // operator[] creates the entry or replaces an earlier download of the same asset. A fresh
    // stop_source keeps an earlier stop request from ending the new download.
    ActiveDownload& download = activeDownloads_[assetID];
    download.id = nextDownloadID_++;
    download.stop = std::stop_source();
    return {download.id, download.stop.get_token()};
}

void ModelAssetManager::unregisterDownload(const std::string& assetID, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto download = activeDownloads_.find(assetID);
    // The id check keeps a finished older download from removing a newer one. For example, after
    // ids 3 and then 4 register for an asset, unregisterDownload(asset, 3) leaves entry 4 in
    // place.
    if (download != activeDownloads_.end() && download->second.id == id) activeDownloads_.erase(download);
}

}  // namespace kestovy
