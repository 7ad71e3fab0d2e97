/*
 * Puts PocketTTS assets on disk under the folder that repositoryDirectory derives, fetching only
 * what is missing. ensureModels checks a language pack's required files and either downloads the
 * whole language folder, filtered by shouldSkipAsset and followed by removing the other
 * precision's FlowLM step file, or backfills one missing constant through fetchFile. ensureVoice
 * and ensureBosBeforeVoice fetch single files with a byte cap and write them atomically, and
 * ensureMimiEncoder downloads one top-level file. All of them share the function-local logger.
 */
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AssetDownloader.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/Repo.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"

namespace sonavera {

namespace {

// Built once on first call; a function-local static gets thread-safe initialization.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// The error_code overload turns a failing check into "absent" instead of throwing, so the caller
// then tries to fetch the file.
bool present(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Text after the last '/', or the whole string when there is none; "en/verify.wav" gives
// "verify.wav" and "en/" gives "".
std::string lastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One file of the repository, answered 200-299, no larger than `maxBytes`.
std::string fetchFile(const std::string& repositoryPath, const std::string& label, std::int64_t maxBytes) {
    // The offline check comes before the URL is resolved or a request is built, so offline mode
    // throws OfflineError::networkDisabled without any network work.
    if (DownloadUtils::enforceOffline()) throw OfflineError::networkDisabled("fetch " + label);
    const std::string url = ModelRegistry::resolveModel(Repo(Repo::pocketTts).remotePath(), repositoryPath);
    logger().debug("Fetching " + label + " from " + url);
    host::HttpRequest request;
    request.url = url;
    request.maxBodyByteCount = maxBytes;
    host::HttpResponse response = DownloadUtils::sharedSession().send(request);
    // Any status outside 200-299 throws with the label and status, so an error page is never
    // returned as file contents.
    if (response.status < 200 || response.status > 299) {
        throw AssetDownloader::Error::invalidResponse(label, response.status);
    }
    return std::move(response.body);
}

}  // namespace

std::filesystem::path PocketTtsResourceDownloader::repositoryDirectory(
    const std::optional<std::filesystem::path>& directory) {
    // A given directory is used as it is; otherwise the synthesis cache directory is used.
    const std::filesystem::path root = directory ? *directory : TtsCacheDirectory::ensure();
    return root / PocketTtsConstants::defaultModelsSubdirectory / Repo(Repo::pocketTts).folderName();
}

std::filesystem::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language,
                                                                const std::optional<std::filesystem::path>& directory,
                                                                PocketTtsPrecision precision,
                                                                const DownloadUtils::ProgressHandler& progressHandler) {
    const std::filesystem::path repository = repositoryDirectory(directory);
    const std::string subfolder = language.repoSubdirectory();
    const std::filesystem::path languageRoot = repository / subfolder;
    const std::string raw(language.rawValue());
    const std::string precisionName(pocketTtsPrecisionName(precision));

    // Only presence is checked, not size or contents, and the scan stops at the first missing
    // name; any gap triggers a full download of the language folder.
    bool complete = true;
    for (const std::string& name : ModelNames::PocketTTS::requiredModels(precision)) {
        if (!present(languageRoot / name)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger().info("PocketTTS " + raw + " (" + precisionName + ") models found in cache");
        // A cached pack is still returned when the backfill fails, because only cloned-voice
        // prefill needs that file.
        try {
            ensureBosBeforeVoice(language, languageRoot);
        } catch (...) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " +
                             localizedDescription(std::current_exception()) +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        return languageRoot;
    }
    logger().info("Downloading PocketTTS " + raw + " (" + precisionName + ") language pack from HuggingFace (" +
                  subfolder + ")...");
    // The filter drops skipped paths from the download; removing the other precision's variant
    // afterwards keeps one FlowLM step file on disk.
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, subfolder, repository, progressHandler, shouldSkipAsset);
    removeUnusedFlowlmVariant(languageRoot, precision);
    return languageRoot;
}

bool PocketTtsResourceDownloader::shouldSkipAsset(const std::string& repositoryPath) {
    const std::string last = lastComponent(repositoryPath);
    if (last == ".DS_Store" || last == "verify.wav") return true;
    if (last.ends_with(".mlpackage")) return true;
    if (repositoryPath.find(".mlpackage/") != std::string::npos) return true;
    // Walks the '/'-separated segments and matches a segment exactly. For "en/constants/a.bin" the
    // segment "constants" matches, while "en/constants_bin/a.bin" does not. Using start <= size
    // lets the last segment be tested, and an empty path makes one empty comparison and returns
    // false.
    std::size_t start = 0;
    while (start <= repositoryPath.size()) {
        const std::size_t end = std::min(repositoryPath.find('/', start), repositoryPath.size());
        if (repositoryPath.compare(start, end - start, "constants") == 0) return true;
        start = end + 1;
    }
    return false;
}

void PocketTtsResourceDownloader::removeUnusedFlowlmVariant(const std::filesystem::path& languageRoot,
                                                            PocketTtsPrecision keeping) {
    // Keeping int8 removes the fp16 step file; keeping any other precision removes the int8 one.
    const std::string name(ModelNames::PocketTTS::flowlmStepFileFor(
        keeping == PocketTtsPrecision::int8 ? PocketTtsPrecision::fp16 : PocketTtsPrecision::int8));
    const std::filesystem::path target = languageRoot / name;
    // The NoFollow calls test and remove the path entry itself rather than a symbolic link's
    // target.
    if (!host::fileExistsNoFollow(target)) return;
    try {
        host::removeItemNoFollow(target);
        logger().info("Removed unused PocketTTS variant on disk: " + name);
    } catch (...) {
        logger().warning("Failed to remove unused PocketTTS variant " + name + ": " +
                         localizedDescription(std::current_exception()));
    }
}

void PocketTtsResourceDownloader::ensureBosBeforeVoice(PocketTtsLanguage language,
                                                       const std::filesystem::path& languageRoot) {
    const std::filesystem::path folder = languageRoot / "constants_bin";
    const std::filesystem::path target = folder / "bos_before_voice.bin";
    // An existing file returns before any directory creation or network call.
    if (present(target)) return;
    // The folder is created so the atomic write below has a parent directory.
    std::filesystem::create_directories(folder);
    const std::string raw(language.rawValue());
    logger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
    const std::string data = fetchFile(language.repoSubdirectory() + "/constants_bin/bos_before_voice.bin",
                                       "bos_before_voice.bin (" + raw + ")", maxBosBeforeVoiceBytes);
    host::writeFileAtomically(target, data, 0644);
    logger().info("Wrote bos_before_voice.bin (" + std::to_string(data.size()) + " bytes)");
}

std::filesystem::path PocketTtsResourceDownloader::ensureMimiEncoder(
    const std::optional<std::filesystem::path>& directory) {
    const std::filesystem::path repository = repositoryDirectory(directory);
    const std::string name(ModelNames::PocketTTS::mimiEncoderFile);
    const std::filesystem::path target = repository / name;
    if (present(target)) {
        logger().info("Mimi encoder found in cache");
        return target;
    }
    std::filesystem::create_directories(repository);
    logger().info("Downloading Mimi encoder for voice cloning...");
    // The file name is passed as the subdirectory to download. Presence is checked afterwards
    // because a download that ends without the file must throw downloadFailed rather than return a
    // missing path.
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, name, repository);
    if (!present(target)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return target;
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& name, PocketTtsLanguage language,
                                                            const std::filesystem::path& languageRoot) {
    // "my voice!" becomes "myvoice". loadVoice receives the original name and sanitizes it the
    // same way, so the file written here and the file it reads are the same.
    const std::string clean = PocketTtsConstantsLoader::sanitizedVoiceName(name);
    if (clean.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + name);
    const std::string fileName = clean + ".safetensors";
    const std::filesystem::path local = languageRoot / "constants_bin" / fileName;
    // Both branches read the voice back from disk through loadVoice, so a fetched file passes the
    // same header and size checks as a cached one.
    if (present(local)) return PocketTtsConstantsLoader::loadVoice(name, languageRoot);

    const std::string raw(language.rawValue());
    logger().info("Downloading voice '" + clean + "' for " + raw + " from HuggingFace (" + fileName + ")...");
    const std::string data = fetchFile(language.repoSubdirectory() + "/constants_bin/" + fileName,
                                       clean + " voice prompt (" + raw + ")", maxVoiceFileBytes);
    host::writeFileAtomically(local, data, 0644);
    // Integer division, so a file under 1024 bytes logs "0 KB".
    logger().info("Downloaded voice '" + clean + "' (" + std::to_string(data.size() / 1024) + " KB)");
    return PocketTtsConstantsLoader::loadVoice(name, languageRoot);
}

}  // namespace sonavera
