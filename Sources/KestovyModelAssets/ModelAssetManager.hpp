#pragma once

#include "Host/Log/Logger.hpp"
#include "KestovyModelAssets/ModelAssetManifest.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <string>

namespace host {
class Clock;
class HttpClient;
}  // namespace host

namespace kestovy {

// Bytes received so far and bytes expected in all; called from download threads.
using ModelAssetProgressHandler = std::function<void(std::int64_t received, std::int64_t total)>;

// Downloads, verifies and installs versioned model folders under the models root:
//
//   <root>/<assetID>/<version>/               an installed version, with ".installed.json"
//   <root>/.partial/<assetID>-<version>.resumedata   where a cancelled archive download stops
//   <root>/.partial/<assetID>-<version>.zip.part     its bytes so far
//   <root>/.partial/<assetID>-<version>.zip          the downloaded archive
//   <root>/.partial/extract-<UUID>/, fileset-<UUID>/ staging folders
//
// Thread-safe: every operation may be called from any thread. The maps of running
// installs are held under a lock only while they are read or changed; downloads,
// digests, unpacking and moves run outside it. Two installs of one asset never run at
// once: a second install of the same version joins the first and gets its result; an
// install of another version waits until the first has ended.
//
// Failures the manager decides are ModelAssetError; file-system failures are
// host::FileSystemError, failures of the network layer that are neither a
// cancellation, a lost connection nor an HTTP status are host::NetError, and an
// unreadable marker is a JSONDecodingError.
class ModelAssetManager {
public:
    struct Options {
        // Models root; default AppFolders().models().
        std::optional<std::filesystem::path> rootDirectory;
        // Free bytes for important use on the volume holding a path; nullopt when the
        // volume does not say. Default: statvfs. A failure throws host::FileSystemError.
        std::function<std::optional<std::int64_t>(const std::filesystem::path&)> availableCapacity;
        const host::Clock* clock = nullptr;  // stamps installedAt; default the system clock
    };

    explicit ModelAssetManager(std::shared_ptr<const host::HttpClient> http);
    ModelAssetManager(std::shared_ptr<const host::HttpClient> http, Options options);
    ~ModelAssetManager();
    ModelAssetManager(const ModelAssetManager&) = delete;
    ModelAssetManager& operator=(const ModelAssetManager&) = delete;

    const std::filesystem::path& rootDirectory() const { return root_; }
    std::filesystem::path versionDirectory(const ModelAssetManifest& manifest) const;
    std::filesystem::path resumeDataPath(const ModelAssetManifest& manifest) const;

    // installed when the version folder holds its marker (size: the non-hidden files in
    // it); else, for an archive, downloadPaused when resume data is readable; else
    // notInstalled. No integrity check.
    ModelAssetState state(const ModelAssetManifest& manifest) const;
    std::optional<std::filesystem::path> installedDirectory(const ModelAssetManifest& manifest) const;
    // nullopt without a marker; otherwise the full verification, whose failure throws.
    std::optional<std::filesystem::path> verifiedInstalledDirectory(const ModelAssetManifest& manifest) const;

    // Returns the verified version folder, installing it first when needed: an
    // installation that fails verification is replaced, keeping for a file set the files
    // that still match so only the others are fetched. Blocks until done; `progress` is
    // called from download threads and never for a caller that joined another install.
    // A failed install leaves no version folder behind.
    std::filesystem::path install(const ModelAssetManifest& manifest, ModelAssetProgressHandler progress = {});
    // Stops the running download of the asset, if any; an archive's bytes so far are kept
    // so the next install resumes. The running install and its joiners fail with cancelled.
    void cancelInstall(const ModelAssetManifest& manifest);
    // Removes the version folder, the resume data and "extract-" staging folders. Does not
    // cancel a running install.
    void deleteAsset(const ModelAssetManifest& manifest);

private:
    struct RunningInstall;
    struct ActiveDownload {
        std::uint64_t id = 0;
        std::stop_source stop;
    };

    std::filesystem::path performInstall(const ModelAssetManifest& manifest,
                                         const ModelAssetProgressHandler& progress,
                                         const std::optional<std::filesystem::path>& reusable);
    std::filesystem::path performArchiveInstall(const ModelAssetManifest& manifest,
                                                const ModelAssetProgressHandler& progress);
    std::filesystem::path performFileSetInstall(const ModelAssetManifest& manifest,
                                                const ModelAssetProgressHandler& progress,
                                                const std::optional<std::filesystem::path>& reusable);
    void checkDiskSpace(std::int64_t required, const std::filesystem::path& near) const;
    std::filesystem::path downloadArchive(const ModelAssetManifest& manifest, const ModelAssetProgressHandler& progress);
    void downloadFile(const std::string& url, const std::filesystem::path& destination, const std::string& assetID,
                      std::int64_t expectedByteCount, const ModelAssetProgressHandler& progress);
    std::filesystem::path extractAndInstall(const std::filesystem::path& archivePath,
                                            const ModelAssetManifest& manifest);
    std::filesystem::path installStagedDirectory(const std::filesystem::path& staged,
                                                 const ModelAssetManifest& manifest);
    void cleanupOldVersions(const ModelAssetManifest& manifest) const;
    void verifyInstalledDirectory(const std::filesystem::path& directory, const ModelAssetManifest& manifest) const;
    void verifyChecksum(const std::filesystem::path& path, const std::string& expected) const;
    // Takes a file of an earlier, broken installation into staging when it still matches.
    bool reuseFile(const std::filesystem::path& reusable, const ModelAssetRemoteFile& file,
                   const std::filesystem::path& destination) const;

    // Registers a download so cancelInstall reaches it; the token ends it.
    std::pair<std::uint64_t, std::stop_token> registerDownload(const std::string& assetID);
    void unregisterDownload(const std::string& assetID, std::uint64_t id);

    std::shared_ptr<const host::HttpClient> http_;
    std::filesystem::path root_;
    Options options_;
    host::Logger logger_;

    mutable std::mutex mutex_;
    std::condition_variable installEnded_;
    std::map<std::string, std::shared_ptr<RunningInstall>> activeInstalls_;  // by asset identifier
    std::map<std::string, ActiveDownload> activeDownloads_;                  // by asset identifier
    std::uint64_t nextDownloadID_ = 1;

    friend struct ModelAssetVerification;
};

// The checks the manager applies to paths and files, exposed for the callers that verify
// hub files the same way.
struct ModelAssetVerification {
    ModelAssetVerification() = delete;

    // Accepts a non-empty path not starting with "/", without backslashes, whose "/"-pieces
    // are none empty, "." or ".."; otherwise archiveExtractionFailed "Invalid relative file path: <path>".
    static void validateSafeRelativePath(const std::string& path);
    // `file` must lie beneath `versionDirectory` with no symbolic link on the way or at the
    // file, and be a regular file. A missing file throws host::FileSystemError.
    static void validateInstalledFile(const std::filesystem::path& file, const std::filesystem::path& versionDirectory);
    // Streamed SHA-256 in 64 KiB reads; a mismatch is checksumMismatch(expected, actual).
    static std::string sha256OfFile(const std::filesystem::path& path);
    // Size of a file without following a link; 0 when it cannot be read.
    static std::int64_t fileByteCount(const std::filesystem::path& path);
};

}  // namespace kestovy
