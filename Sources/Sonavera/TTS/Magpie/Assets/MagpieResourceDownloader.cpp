/*
 * Makes sure the Magpie repository folder exists locally and returns its path. ensureAssets checks
 * the required model names and fetches the whole repository when any is missing. It then fetches
 * the prefill subfolder on its own and calls ensureTokenizer for each language. ensureTokenizer
 * downloads each missing tokenizer file over HTTP into the tokenizer folder.
 */
#include "Sonavera/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/Repo.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieTokenizerFiles.hpp"
#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"

namespace sonavera {

namespace {

// A function-local static, so one logger is built on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("MagpieResourceDownloader");
    return instance;
}

}  // namespace

std::filesystem::path MagpieResourceDownloader::constantsDirectory(const std::filesystem::path& repoDirectory) {
    return repoDirectory / MagpieConstants::Files::constantsDir;
}

std::filesystem::path MagpieResourceDownloader::tokenizerDirectory(const std::filesystem::path& repoDirectory) {
    return repoDirectory / MagpieConstants::Files::tokenizerDir;
}

std::filesystem::path MagpieResourceDownloader::ensureAssets(const std::set<MagpieLanguage>& languages,
                                                             const std::optional<std::filesystem::path>& directory,
                                                             bool includePrefill,
                                                             const DownloadUtils::ProgressHandler& progressHandler) {
    // Only the default cache root is created here; a caller-given directory is used as it is.
    std::filesystem::path root;
    if (directory) {
        root = *directory;
    } else {
        root = TtsCacheDirectory::ensure() / "Models";
        std::filesystem::create_directories(root);
    }
    const Repo repo = Repo::magpieTts;
    const auto repoDirectory = root / repo.folderName();
    bool present = true;
    // Every required name must exist; after the first missing one, the && skips the remaining
    // checks. Any miss downloads the whole repository, and that download's errors propagate.
    for (const auto& name : ModelNames::Magpie::requiredModels()) {
        present = present && std::filesystem::exists(repoDirectory / name);
    }
    if (present) {
        logger().info("Magpie TTS models found in cache");
    } else {
        logger().info("Downloading Magpie TTS models from HuggingFace…");
        DownloadUtils::downloadRepo(repo, root, std::nullopt, {}, progressHandler);
    }
    const auto prefill = std::string(MagpieConstants::Files::decoderPrefill);
    // The prefill is fetched apart from the repository and only when its folder is absent. If that
    // fetch fails, the folder stays absent, so the model store loads no prefill and
    // hasDecoderPrefill reports false.
    if (includePrefill && !std::filesystem::exists(repoDirectory / prefill)) {
        logger().info("Fetching optional decoder_prefill model");
        try {
            DownloadUtils::downloadSubdirectory(repo, prefill, repoDirectory);
        } catch (const std::exception& error) {
            logger().warning(std::string("decoder_prefill unavailable; falling back to step-by-step prefill: ") +
                             error.what());
        }
    }
    for (const auto language : languages) {
        ensureTokenizer(language, repoDirectory);
    }
    return repoDirectory;
}

void MagpieResourceDownloader::ensureTokenizer(MagpieLanguage language, const std::filesystem::path& repoDirectory) {
    const auto folder = tokenizerDirectory(repoDirectory);
    std::filesystem::create_directories(folder);
    const std::string code(MagpieLanguages::rawValue(language));
    // Presence alone marks a file as done, so a file already on disk is never checked or fetched
    // again.
    for (const auto& file : MagpieTokenizerFiles::files(language)) {
        if (std::filesystem::exists(folder / file)) {
            continue;
        }
        // The remote path mirrors the local layout: the tokenizer folder's name, a slash, then the
        // file name.
        const std::string remotePath = std::string(MagpieConstants::Files::tokenizerDir) + "/" + file;
        logger().info("Downloading Magpie tokenizer file: " + remotePath);
        std::string url;
        // A failure to resolve the URL throws downloadFailed with its cause. It is raised outside
        // the fetch's try, so it is not turned into tokenizerDataMissing.
        try {
            url = ModelRegistry::resolveModel(MagpieConstants::huggingFaceRepo, remotePath);
        } catch (const std::exception& error) {
            throw MagpieError::downloadFailed("failed to resolve HF URL for " + remotePath + ": " + error.what());
        }
        logger().debug("Fetching magpie tokenizer " + file + " from " + url);
        try {
            host::HttpRequest request;
            request.url = url;
            // Caps the body at maxTokenizerFileBytes, 256 × 1024 × 1024 bytes.
            request.maxBodyByteCount = maxTokenizerFileBytes;
            const auto response = DownloadUtils::sharedSession().send(request);
            // A status outside 200 to 299 throws here and is caught below, ending in the same
            // tokenizerDataMissing as a transport or write failure.
            if (response.status < 200 || response.status > 299) {
                throw MagpieError::tokenizerDataMissing(code, file);
            }
            host::writeFileAtomically(folder / file, response.body);
        } catch (const std::exception&) {
            // The cause is not kept: the language and file say what is missing.
            throw MagpieError::tokenizerDataMissing(code, file);
        }
    }
}

}  // namespace sonavera
