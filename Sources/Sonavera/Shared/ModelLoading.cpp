#include "Sonavera/Shared/ModelLoading.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/HeldBundles.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/SystemInfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sonavera {

ModelFileError ModelFileError::notFound(const std::filesystem::path& path, const std::string& name) {
    return {Code::fileNoSuchFile, path, name, "Model file not found: " + name};
}

ModelFileError ModelFileError::notADirectory(const std::filesystem::path& path, const std::string& name) {
    return {Code::fileReadCorruptFile, path, name, "Model path is not a directory: " + name};
}

ModelFileError ModelFileError::missingCompiledData(const std::filesystem::path& path, const std::string& name) {
    return {Code::fileReadCorruptFile, path / "coremldata.bin", name, "Missing coremldata.bin in model: " + name};
}

ModelFileError ModelFileError::appending(std::string_view text) const {
    return {code_, path_, name_, description_ + std::string(text)};
}

namespace {

const AppLogger& loadLogger() {
    static const AppLogger logger("DownloadUtils");
    return logger;
}

// One lock per repository folder for the whole of a load, so a recovery never deletes a
// folder that another load in this process is reading or filling.
std::shared_ptr<std::mutex> repositoryLock(const std::filesystem::path& folder) {
    static std::mutex mapMutex;
    static std::map<std::filesystem::path, std::weak_ptr<std::mutex>> locks;
    std::lock_guard guard(mapMutex);
    auto& slot = locks[folder.lexically_normal()];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

}  // namespace

bool isFinalModelFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const host::ml::MLError& e) {
        return e.kind() == host::ml::MLError::Kind::foreignFormat;
    } catch (...) {
        return false;
    }
}

namespace {

bool existsAt(const std::filesystem::path& path) { return host::fileStatusNoFollow(path).has_value(); }

// How a failed first attempt is recovered from.
enum class Recovery {
    deleteAndRetry,  // the cache is damaged (a missing or corrupt bundle): fetch its needed names again
    retry,           // something else failed (the network, the base folder): try again as it is
    none,            // the caller asked for what the repository does not have, or the
                     // repository holds models of another format
};

Recovery recoveryFor(const std::exception_ptr& error, const ModelNameSet& required) {
    if (isFinalModelFailure(error)) return Recovery::none;
    try {
        std::rethrow_exception(error);
    } catch (const ModelFileError& e) {
        // A name outside the repository's required set that is still missing after the
        // download is the caller's (a misspelt name): a fresh copy cannot bring it.
        if (e.code() == ModelFileError::Code::fileNoSuchFile && !required.contains(e.modelName())) return Recovery::none;
        return Recovery::deleteAndRetry;
    } catch (const host::ml::MLError& e) {
        switch (e.kind()) {
            case host::ml::MLError::Kind::bundleNotFound:
            case host::ml::MLError::Kind::invalidBundle:
            case host::ml::MLError::Kind::invalidDescription:
            case host::ml::MLError::Kind::networkLoadFailed:
            case host::ml::MLError::Kind::descriptionMismatch: return Recovery::deleteAndRetry;
            default: return Recovery::retry;
        }
    } catch (const HuggingFaceDownloadError& e) {
        // A listing that is not a tree would be refused again: no second round of requests.
        return e.errorCase() == HuggingFaceDownloadError::Case::modelNotFound ||
                       e.errorCase() == HuggingFaceDownloadError::Case::listingRefused
                   ? Recovery::none
                   : Recovery::retry;
    } catch (...) {
        return Recovery::retry;
    }
}

// True when the fresh copy arrived and failed to load, not its fetch.
bool isLoadFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ModelFileError&) {
        return true;
    } catch (const host::ml::MLError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The repository's required names and the names asked for: what a load needs in the
// repository folder, and all that a recovery takes away.
std::vector<std::string> neededNames(Repo repo, const std::vector<std::string>& modelNames,
                                     std::optional<std::string_view> variant) {
    const ModelNameSet required = ModelNames::getRequiredModelNames(repo, variant);
    std::vector<std::string> needed(required.begin(), required.end());
    ModelNameSet extra;
    for (const auto& name : modelNames) {
        if (!required.contains(name) && extra.insert(name).second) needed.push_back(name);
    }
    return needed;
}

// The bundle's own failure first, then why the hub's copy did not help; of the first
// failure's type, so callers that tell failures apart still can.
[[noreturn]] void throwWithHubReason(const std::exception_ptr& first, const std::exception_ptr& second) {
    const std::string hub = ModelRegistry::redactingCredentials(ModelRegistry::baseURL());
    const std::string reason = isLoadFailure(second)
                                   ? "; the fresh copy from " + hub + " did not load either: " + localizedDescription(second)
                                   : "; no fresh copy could be fetched from " + hub + ": " + localizedDescription(second);
    try {
        std::rethrow_exception(first);
    } catch (const ModelFileError& error) {
        throw error.appending(reason);
    } catch (const host::ml::MLError& error) {
        throw host::ml::MLError(error.kind(), error.what() + reason, error.detail());
    }
}

std::string bracketedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

}  // namespace

std::map<std::string, std::shared_ptr<host::ml::Model>> DownloadUtils::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
    host::ml::ComputeUnits computeUnits, std::optional<std::string_view> variant, const ProgressHandler& progress,
    std::stop_token stopToken) {
    const AppLogger& logger = loadLogger();
    SystemInfo::logOnce(logger);
    std::filesystem::create_directories(directory);
    const std::string folderName = repo.folderName();
    const std::filesystem::path folder = directory / folderName;

    const ModelNameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNameSet extra;
    for (const auto& name : modelNames) {
        if (!required.contains(name)) extra.insert(name);
    }
    const std::vector<std::string> needed = neededNames(repo, modelNames, variant);
    std::vector<std::string> missing;
    for (const auto& name : needed) {
        if (!existsAt(folder / name)) missing.push_back(name);
    }
    if (missing.empty()) {
        logger.info("Found " + folderName + " locally, no download needed");
        if (progress) progress({0.5, DownloadPhase::downloading(0, 0)});
    } else if (enforceOffline()) {
        std::sort(missing.begin(), missing.end());
        logger.error("Offline mode: required models missing at " + folder.string() + ": " + bracketedList(missing));
        throw OfflineError::modelMissing(folderName, missing);
    } else {
        logger.info("Models not found in cache at " + folder.string());
        downloadRepo(repo, directory, variant, extra, progress, stopToken);
    }

    host::ml::ModelConfiguration configuration{computeUnits, true};
    std::map<std::string, std::shared_ptr<host::ml::Model>> models;
    const auto m = static_cast<double>(modelNames.size());
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        const std::string& name = modelNames[i];
        const std::filesystem::path path = folder / name;
        const auto status = host::fileStatusNoFollow(path);
        if (!status) throw ModelFileError::notFound(path, name);
        if (status->type != host::FileType::directory) throw ModelFileError::notADirectory(path, name);
        if (!existsAt(path / "coremldata.bin")) {
            host::ml::refuseCoreMLPackage(path);
            logger.error("Missing coremldata.bin in " + name);
            throw ModelFileError::missingCompiledData(path, name);
        }
        if (progress) progress({0.5 + 0.5 * double(i) / m, DownloadPhase::compiling(name)});
        const auto start = std::chrono::steady_clock::now();
        models[name] = host::ml::Model::load(path, configuration);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
        logger.info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    if (progress) progress({1.0, DownloadPhase::compiling("")});
    return models;
}

std::map<std::string, std::shared_ptr<host::ml::Model>> DownloadUtils::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
    host::ml::ComputeUnits computeUnits, std::optional<std::string_view> variant, const ProgressHandler& progress,
    std::stop_token stopToken) {
    const AppLogger& logger = loadLogger();
    SystemInfo::logOnce(logger);
    const std::filesystem::path folder = directory / repo.folderName();
    const auto lock = repositoryLock(folder);
    std::lock_guard guard(*lock);
    const std::vector<std::string> needed = neededNames(repo, modelNames, variant);
    // A load that ended while it held files (killed, crashed) left them hidden: they are
    // the bundles this load needs, so they go back before anything else looks.
    putBackLeftovers(folder, needed, logger);
    std::exception_ptr first;
    std::optional<HeldBundles> held;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progress, stopToken);
    } catch (...) {
        first = std::current_exception();
        if (stopToken.stop_requested()) throw;  // stopped: no second attempt
        const std::string description = localizedDescription(first);
        if (enforceOffline()) {
            logger.warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        const Recovery recovery = recoveryFor(first, ModelNames::getRequiredModelNames(repo, variant));
        if (recovery == Recovery::none) throw;
        logger.warning("First load failed: " + description);
        if (recovery == Recovery::deleteAndRetry) {
            logger.info("Deleting cache and re-downloading…");
            held.emplace(folder, needed, logger);
        }
    }
    try {
        auto models = loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progress, stopToken);
        if (held) held->drop();  // only now: the fresh copy has loaded
        return models;
    } catch (...) {
        const std::exception_ptr second = std::current_exception();
        if (!held) throw;
        // Whatever went wrong (no fresh copy, one that does not load, a full disk), the
        // folder goes back to what the developer had.
        logger.warning("Re-download failed: " + localizedDescription(second));
        held->putBack();
        if (stopToken.stop_requested()) throw;
        throwWithHubReason(first, second);
    }
}

void DownloadUtils::clearModelCache(Repo repo, const std::filesystem::path& directory) {
    try {
        host::removeItemNoFollow(directory / repo.folderName());
    } catch (...) {
    }
}

void DownloadUtils::clearAllModelCaches() {
    for (const auto& root : {host::AppFolders::sonaveraModels(), host::AppFolders::sonaveraCache()}) {
        try {
            host::removeItemNoFollow(root);
        } catch (...) {
        }
    }
    loadLogger().info("All model caches cleared");
}

}  // namespace sonavera
