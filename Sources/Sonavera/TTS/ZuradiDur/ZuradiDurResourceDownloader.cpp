/*
 * Makes sure the engine's model repositories, voice packs and Mandarin G2P side files exist under
 * a cache root, and downloads only what is missing. Every check goes through isPresent. Each
 * single file goes through fetchAndCache, which resolves a hub URL, fetches the whole body into
 * memory, checks its size and then writes it atomically, so a refused or failed fetch leaves no
 * file behind. Whole repositories are handed to DownloadUtils::downloadRepo instead. The voice and
 * Mandarin helpers take the repository directory as a parameter, which is the path ensureModels
 * returns.
 */
#include "Sonavera/TTS/ZuradiDur/ZuradiDurResourceDownloader.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AssetDownloader.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"

#include <array>
#include <utility>

namespace sonavera::ZuradiDurResourceDownloader {

namespace fs = std::filesystem;

namespace {

// A function-local static, built once on the first call; every log line in this file goes through
// it.
const AppLogger& logger() {
    static const AppLogger instance("ZuradiDurResourceDownloader");
    return instance;
}

// Remote and local names are the same strings here. Each entry is fetched under the assets prefix
// and cached under the same name in the g2p folder.
constexpr std::array<std::string_view, 2> mandarinG2PFiles{ZuradiDurConstants::g2pPinyinPhrasesFile,
                                                           ZuradiDurConstants::g2pPinyinSingleFile};
constexpr std::array<std::string_view, 3> jiebaFiles{ZuradiDurConstants::jiebaHmmStartFile,
                                                     ZuradiDurConstants::jiebaHmmTransFile,
                                                     ZuradiDurConstants::jiebaHmmEmitFile};
// Unlike the two lists above, these are fetched under the g2pW remote subfolder and cached in the
// g2pw folder.
constexpr std::array<std::string_view, 2> g2pwFiles{ZuradiDurConstants::g2pwVocabFile,
                                                    ZuradiDurConstants::g2pwPolyphonicCharsFile};

// symlink_status does not follow links, so a dangling link counts as present. With the error_code
// overload, a path whose status cannot be read gives a status that exists() reports as false, and
// nothing throws.
bool isPresent(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// TtsCacheDirectory::ensure() is called only when no directory is given; an explicit directory is
// used as it is.
fs::path root(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsCacheDirectory::ensure() / modelsSubdirectory;
}

// Integer division truncates: 1500 bytes logs as "1" and 1023 bytes as "0".
std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024); }

// Fetches one file of the hub repository whole, refuses a body of the wrong size before
// writing, and writes it atomically. Returns the byte count.
std::size_t fetchAndCache(const std::string& remotePath, const std::string& description, const fs::path& local,
                          std::optional<std::uintmax_t> exactSize) {
    // The whole body is held in memory, so both size checks below run only after the download
    // completes.
    const std::string url = ModelRegistry::resolveModel(ZuradiDurConstants::g2pRemoteRepo, remotePath);
    const std::string bytes = AssetDownloader::fetchData(url, description, DownloadUtils::sharedSession(), logger());
    // The exact-size check runs first. A voice-pack body one byte longer than voicePackBytes is
    // therefore refused with both counts in the message, not with the cap.
    if (exactSize && bytes.size() != *exactSize) {
        throw ZuradiDurError::downloadFailed(description + " has " + std::to_string(bytes.size()) +
                                             " bytes, expected " + std::to_string(*exactSize));
    }
    if (bytes.size() > maximumAssetBytes) {
        throw ZuradiDurError::downloadFailed(description + " is larger than " + std::to_string(maximumAssetBytes) +
                                             " bytes");
    }
    // Reached only after both checks pass, so a refused body never touches the disk. Mode 0644
    // gives the owner read-write access and everyone else read-only.
    host::writeFileAtomically(local, bytes, 0644);
    return bytes.size();
}

// The shared remote prefix for the Mandarin dictionary and jieba files, ending in "/" so a file
// name can be appended directly.
std::string assetsRemotePrefix() { return std::string(ZuradiDurConstants::g2pRemoteSubdir) + "/"; }

}  // namespace

// Works per grapheme cluster and tests only the first scalar of each, so a letter followed by
// combining marks is kept whole. Punctuation, spaces, dots and slashes are dropped: "af_bella"
// stays as it is, and "../x y" becomes "xy". Clusters with no scalars are skipped.
std::string sanitizedVoiceName(std::string_view voice) {
    std::string out;
    for (const std::string& character : host::Text::graphemes(voice)) {
        const std::u32string scalars = host::Text::scalars(character);
        if (scalars.empty()) continue;
        if (character == "_" || host::Text::isLetter(scalars.front()) || host::Text::isNumber(scalars.front())) {
            out += character;
        }
    }
    return out;
}

fs::path ensureModels(ZuradiDurVariant variant, const std::optional<fs::path>& directory,
                      const DownloadUtils::ProgressHandler& progress) {
    const fs::path base = root(directory);
    const Repo repo = variant.repo();
    const fs::path repoDirectory = base / repo.folderName();
    // Mandarin checks its own list of required files; every other variant uses the default list.
    const ModelNameSet& required = variant == ZuradiDurVariant::mandarin ? ModelNames::ZuradiDur::requiredModelsZh()
                                                                         : ModelNames::ZuradiDur::requiredModels();
    bool complete = true;
    // The && short-circuits, so checking stops at the first missing file. A single missing file
    // triggers a download of the whole repository.
    for (const auto& name : required) complete = complete && isPresent(repoDirectory / name);
    const std::string variantName(variant.rawValue());
    if (complete) {
        logger().info("morvane Kokoro models (" + variantName + ") found in cache at " + repoDirectory.string());
        return repoDirectory;
    }
    logger().info("Downloading morvane Kokoro models (" + variantName + ") from HuggingFace...");
    // The same path is returned without checking again that the required files now exist.
    DownloadUtils::downloadRepo(repo, base, std::nullopt, {}, progress);
    return repoDirectory;
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadUtils::ProgressHandler& progress) {
    const fs::path base = root(directory);
    // Always the kokoro repository, whatever variant the caller uses elsewhere.
    const Repo repo(Repo::kokoro);
    const fs::path folder = base / repo.folderName();
    bool complete = true;
    for (const auto& name : ModelNames::G2P::requiredModels()) complete = complete && isPresent(folder / name);
    if (complete) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    // Passes "g2p-only" in the position where ensureModels passes nullopt.
    DownloadUtils::downloadRepo(repo, base, "g2p-only", {}, progress);
}

fs::path ensureVoicePack(std::string_view voice, const fs::path& repoDirectory, ZuradiDurVariant variant) {
    const std::string name = sanitizedVoiceName(voice);
    // Checked before any path is built, so a name made only of dropped characters, such as "..",
    // never names a file. The error quotes the raw name.
    if (name.empty()) throw ZuradiDurError::downloadFailed("Invalid voice name: " + std::string(voice));
    // For example, "af" becomes "voices/af.bin" when the variant uses the voices subfolder, and
    // "af.bin" otherwise.
    const std::string relative = (variant.useVoicesSubdir() ? "voices/" : "") + name + ".bin";
    const fs::path local = repoDirectory / relative;
    if (isPresent(local)) return local;
    // Needed for the voices/ subfolder; filesystem errors raised here propagate to the caller.
    fs::create_directories(local.parent_path());
    logger().info("Downloading voice pack '" + name + "' (" + std::string(variant.rawValue()) + ") from HuggingFace...");
    // The remote path is the repository's sub path, then "/", then the same relative path used
    // locally. The body must match voicePackBytes exactly.
    const std::size_t bytes =
        fetchAndCache(std::string(variant.repo().subPath().value_or("")) + "/" + relative, name + " voice pack", local,
                      voicePackBytes);
    logger().info("Downloaded voice pack '" + name + "' (" + kilobytes(bytes) + " KB)");
    return local;
}

fs::path ensureMandarinG2P(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / ZuradiDurConstants::g2pSubdir;
    // Throws on failure; nothing in this function catches.
    fs::create_directories(folder);
    // Errors from any fetch propagate. Files fetched earlier in the loop stay cached, so a later
    // call fetches only the rest.
    for (const std::string_view file : mandarinG2PFiles) {
        if (isPresent(folder / file)) continue;
        logger().info("Downloading Mandarin G2P asset '" + std::string(file) + "' from " +
                      "Orlimar/kokoro-82m-coreml/ANE-zh/assets/...");
        const std::size_t bytes = fetchAndCache(assetsRemotePrefix() + std::string(file),
                                                "Mandarin G2P asset " + std::string(file), folder / file, std::nullopt);
        logger().info("Cached " + std::string(file) + " (" + kilobytes(bytes) + " KB)");
    }
    return folder;
}

// Every failure is caught and logged as a warning, so callers get nullopt instead of an exception.
std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory) noexcept {
    const fs::path folder = repoDirectory / ZuradiDurConstants::g2pSubdir;
    try {
        fs::create_directories(folder);
    } catch (...) {
        logger().warning("Could not create jieba HMM cache dir: " + localizedDescription(std::current_exception()));
        return std::nullopt;
    }
    // Returns nullopt at the first file that fails. Files fetched before it stay cached and are
    // skipped next time, so a folder is returned only when all three tables are present.
    for (const std::string_view file : jiebaFiles) {
        if (isPresent(folder / file)) continue;
        try {
            logger().info("Downloading jieba HMM asset '" + std::string(file) + "' from " +
                          "Orlimar/kokoro-82m-coreml/ANE-zh/assets/...");
            const std::size_t bytes = fetchAndCache(assetsRemotePrefix() + std::string(file),
                                                    "jieba HMM asset " + std::string(file), folder / file, std::nullopt);
            logger().info("Cached " + std::string(file) + " (" + kilobytes(bytes) + " KB)");
        } catch (...) {
            logger().warning("Jieba HMM asset '" + std::string(file) + "' unavailable (" +
                             localizedDescription(std::current_exception()) + "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

// Same flow as the jieba helper, but logs at info level and uses the g2pw folder and remote
// subfolder.
std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory) noexcept {
    const fs::path folder = repoDirectory / ZuradiDurConstants::g2pwSubdir;
    try {
        fs::create_directories(folder);
    } catch (...) {
        logger().info("g2pW assets unavailable (could not create cache dir: " +
                      localizedDescription(std::current_exception()) + ")");
        return std::nullopt;
    }
    for (const std::string_view file : g2pwFiles) {
        if (isPresent(folder / file)) continue;
        try {
            const std::size_t bytes =
                fetchAndCache(std::string(ZuradiDurConstants::g2pwRemoteSubdir) + "/" + std::string(file),
                              "Mandarin g2pW asset " + std::string(file), folder / file, std::nullopt);
            logger().info("Cached " + std::string(file) + " (" + kilobytes(bytes) + " KB)");
        } catch (...) {
            logger().info("g2pW asset '" + std::string(file) + "' unavailable (" +
                          localizedDescription(std::current_exception()) + ")" + " \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // The bundle is only checked here, never fetched. If it is absent, the result is nullopt even
    // though the side files were just cached.
    const fs::path bundle = folder / ZuradiDurConstants::g2pwModelBundle;
    if (!isPresent(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

}  // namespace sonavera::ZuradiDurResourceDownloader
