/*
 * Resolves the Supertonic-3 cache folder and fills it on demand. `ensureModels` checks each
 * required model file by name and, if any is absent, fetches the whole repository through
 * DownloadUtils. `downloadVoiceStyle` checks one voice document and fetches only the
 * "voice_styles" subdirectory, filtered to that one file. Both go through `cacheRoot`, so a
 * caller's directory is used as given and only the default one is created. Hub failures are
 * rethrown as Supertonic3Error::downloadFailed with the folder, voice or missing names appended.
 */
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonavera::Supertonic3ResourceDownloader {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the logger is built once, on first use, and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

// The error_code overload turns an unreadable path into "absent" instead of an exception, so a
// permission error leads to a download attempt rather than a throw here.
bool isPresent(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

fs::path repositoryFolder(const fs::path& root) { return root / Repo(Repo::supertonic3).folderName(); }

}  // namespace

// A caller's directory is neither checked nor created; only the default root is made, and the
// throwing create_directories lets its error escape.
fs::path cacheRoot(const std::optional<fs::path>& directory) {
    if (directory) return *directory;
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    fs::create_directories(root);
    return root;
}

fs::path ensureModels(const std::optional<fs::path>& directory, const std::optional<std::string>& veVariant,
                      const DownloadUtils::ProgressHandler& progress) {
    const fs::path root = cacheRoot(directory);
    const fs::path repo = repositoryFolder(root);
    // The view points into `*veVariant`, which outlives every use below because it is the caller's
    // reference.
    const std::optional<std::string_view> variant =
        veVariant ? std::optional<std::string_view>(*veVariant) : std::nullopt;
    std::string missing;
    for (const auto& name : ModelNames::Supertonic3::requiredFiles(variant)) {
        // Collects every absent name, comma-joined, for example "a, b", so the error can list them
        // all.
        if (!isPresent(repo / name)) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    if (missing.empty()) {
        logger().info("Supertonic-3 assets found in cache at " + repo.string());
        return repo;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // The cache root is passed here, while `downloadSubdirectory` below receives the
        // repository folder itself.
        DownloadUtils::downloadRepo(Repo::supertonic3, root, variant, {}, progress);
    } catch (...) {
        // The hub's text alone does not say which file sent the engine to it.
        throw Supertonic3Error::downloadFailed(localizedDescription(std::current_exception()) + " (missing in " +
                                               repo.string() + ": " + missing + ")");
    }
    // The files are not checked again after this download, unlike the voice path below.
    return repo;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                            const DownloadUtils::ProgressHandler& progress) {
    const fs::path repo = repositoryFolder(cacheRoot(directory));
    const std::string raw(voice.rawValue());
    const std::string remote = voice.fileName();
    const fs::path file = repo / remote;
    if (isPresent(file)) {
        logger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    try {
        // Every path other than this voice's relative file name, such as "voice_styles/F3.json",
        // makes the predicate true, so this voice's file is the only one fetched.
        DownloadUtils::downloadSubdirectory(Repo::supertonic3, "voice_styles", repo, progress,
                                            [&remote](const std::string& path) { return path != remote; });
    } catch (...) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + localizedDescription(std::current_exception()));
    }
    // Catches a transfer that ends without error yet leaves the expected file absent.
    if (!isPresent(file)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     const DownloadUtils::ProgressHandler& progress) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progress));
}

}  // namespace sonavera::Supertonic3ResourceDownloader
