/*
 * Makes StyleTTS2's on-disk assets present and fetches only what is missing: the default model
 * repository, per-bucket bundles, the kokoro G2P variant and a size-capped lexicon JSON. Each
 * checks its files with isPresent and returns without network access when they exist. Roots come
 * from the caller's directory or from a Models folder under the shared synthesis cache. Download
 * failures surface as StyleTTS2Error::downloadFailed with the underlying description appended,
 * while errors from creating cache folders pass through as they are.
 */
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AssetDownloader.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <stdexcept>
#include <string>

namespace sonavera::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view lexiconFile = "us_lexicon_cache.json";
constexpr std::string_view lexiconRepository = "Orlimar/kokoro-82m-coreml";

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// Looks at the link itself, so a dangling symlink counts as present; a status error reads as
// absent.
bool isPresent(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Filesystem errors from ensure and create_directories propagate as they are, not as
// downloadFailed.
fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!isPresent(root)) fs::create_directories(root);
    return root;
}

// A caller's directory is used as given and is not created here.
fs::path base(const std::optional<fs::path>& directory) { return directory ? *directory : defaultCacheRoot(); }

// The whole answer is sized before anything is written: over maximumBytes it throws runtime_error
// and writes no file, otherwise the default writer stores it.
AssetDownloader::DataWriter cappedWriter(std::size_t maximumBytes) {
    return [maximumBytes](const std::string& bytes, const fs::path& destination) {
        if (bytes.size() > maximumBytes) {
            throw std::runtime_error("answer of " + std::to_string(bytes.size()) + " bytes exceeds the limit of " +
                                     std::to_string(maximumBytes));
        }
        AssetDownloader::defaultDataWriter(bytes, destination);
    };
}

}  // namespace

// The scan stops at the first missing required name; any gap triggers a download of the whole
// repository, and the returned folder is not checked again afterwards.
fs::path ensureDefaultModels(const std::optional<fs::path>& directory, const DownloadUtils::ProgressHandler& progress) {
    const fs::path root = base(directory);
    const Repo repo(Repo::styletts2);
    const fs::path repoDirectory = root / repo.folderName();
    bool complete = true;
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
        if (!isPresent(repoDirectory / name)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger().info("StyleTTS2 default models found in cache at " + repoDirectory.string());
        return repoDirectory;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    try {
        DownloadUtils::downloadRepo(repo, root, std::nullopt, {}, progress);
    } catch (...) {
        throw StyleTTS2Error::downloadFailed(localizedDescription(std::current_exception()));
    }
    return repoDirectory;
}

// Only missing bundles are fetched, one subdirectory each; the first failure stops the loop and
// leaves bundles already fetched in place. A T with no bundle names throws noBucketAvailable.
void ensureBucket(int T, const fs::path& repoDirectory) {
    const ModelNameSet names = ModelNames::StyleTTS2::bucketModels(T);
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(T);
    std::vector<std::string> missing;
    for (const auto& name : names) {
        if (!isPresent(repoDirectory / name)) missing.emplace_back(name);
    }
    if (missing.empty()) return;
    logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(T) + " (" + std::to_string(missing.size()) +
                  " bundles)");
    for (const std::string& name : missing) {
        try {
            DownloadUtils::downloadSubdirectory(Repo(Repo::styletts2), name, repoDirectory);
        } catch (...) {
            throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(T) + " bundle " + name + " \u2014 " +
                                                 localizedDescription(std::current_exception()));
        }
    }
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadUtils::ProgressHandler& progress) {
    const fs::path root = base(directory);
    const Repo repo(Repo::kokoro);
    const fs::path folder = root / repo.folderName();
    bool complete = true;
    // The && stops checking once one asset is missing.
    for (const auto& name : ModelNames::G2P::requiredModels()) complete = complete && isPresent(folder / name);
    if (complete) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    try {
        DownloadUtils::downloadRepo(repo, root, "g2p-only", {}, progress);
    } catch (...) {
        throw StyleTTS2Error::downloadFailed("kokoro G2P assets: " + localizedDescription(std::current_exception()));
    }
}

// Always uses the default cache root, whatever folder the other assets use, and returns the folder
// rather than the file. A file already at the destination, of any size, ends the call with no
// network access.
fs::path ensureLexiconCache(std::size_t maximumBytes) {
    const fs::path folder = defaultCacheRoot() / "kokoro";
    fs::create_directories(folder);
    const fs::path destination = folder / lexiconFile;
    if (isPresent(destination)) return folder;
    const std::string prefix = std::string(lexiconFile) + ": ";
    std::string remote;
    try {
        // Resolving the remote location and downloading both fail as downloadFailed, prefixed with
        // the file name.
        remote = ModelRegistry::resolveModel(lexiconRepository, lexiconFile);
    } catch (...) {
        throw StyleTTS2Error::downloadFailed(prefix + localizedDescription(std::current_exception()));
    }
    AssetDownloader::Descriptor descriptor;
    descriptor.description = std::string(lexiconFile);
    descriptor.remoteURL = remote;
    descriptor.destinationURL = destination;
    descriptor.skipIfExists = true;
    descriptor.transferMode = AssetDownloader::DataTransfer{cappedWriter(maximumBytes)};
    try {
        AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger());
    } catch (...) {
        throw StyleTTS2Error::downloadFailed(prefix + localizedDescription(std::current_exception()));
    }
    return folder;
}

}  // namespace sonavera::StyleTTS2ResourceDownloader
