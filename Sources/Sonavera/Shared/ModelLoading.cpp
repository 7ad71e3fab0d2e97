#include "Sonavera/Shared/ModelLoading.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/CacheLock.hpp"
#include "Sonavera/Shared/FetchFolder.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/RepoDownload.hpp"
#include "Sonavera/Shared/SystemInfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// `text` with the fetch folder's path written as the hub's repository path: the fresh
// copy that failed there is gone with that folder.
std::string namingHubCopy(std::string text, const std::filesystem::path& fetchFolder, Repo repo) {
    const std::string local = fetchFolder.string() + "/";
    const std::optional<std::string_view> subPath = repo.subPath();
    const std::string remote = repo.remotePath() + "/" + (subPath ? std::string(*subPath) + "/" : std::string());
    for (std::size_t at = text.find(local); at != std::string::npos; at = text.find(local, at + remote.size())) {
        text.replace(at, local.size(), remote);
    }
    return text;
}

std::string hubAddress() { return ModelRegistry::redactingCredentials(ModelRegistry::baseURL()); }

// The first failure with `reason` appended; of the first failure's type, so callers
// that tell failures apart still can.
[[noreturn]] void throwAppending(const std::exception_ptr& first, const std::string& reason) {
    try {
        std::rethrow_exception(first);
    } catch (const ModelFileError& error) {
        throw error.appending(reason);
    } catch (const host::ml::MLError& error) {
        throw host::ml::MLError(error.kind(), error.what() + reason, error.detail());
    }
}

// The bundle's own failure first, then why the hub's copy did not help.
[[noreturn]] void throwWithHubReason(const std::exception_ptr& first, const std::exception_ptr& second,
                                     const std::filesystem::path& fetchFolder, Repo repo) {
    throwAppending(first, isLoadFailure(second)
                              ? "; the fresh copy from " + hubAddress() + " did not load either: " +
                                    namingHubCopy(localizedDescription(second), fetchFolder, repo)
                              : "; no fresh copy could be fetched from " + hubAddress() + ": " +
                                    localizedDescription(second));
}

std::string bracketedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::vector<std::string> missingNames(const std::filesystem::path& folder, const std::vector<std::string>& needed) {
    std::vector<std::string> missing;
    for (const auto& name : needed) {
        if (!existsAt(folder / name)) missing.push_back(name);
    }
    return missing;
}

// The repository folder's lock for a load that must change the folder, after which what
// earlier loads left is tended. `fail` turns why the lock could not be had (another load
// keeps it, the folder takes no file) into the load's error.
std::unique_ptr<CacheLock> lockForChange(const std::filesystem::path& folder, const std::vector<std::string>& needed,
                                         const std::stop_token& stopToken,
                                         const std::function<void(const CacheLockError&)>& fail) {
    std::unique_ptr<CacheLock> lock;
    try {
        std::filesystem::create_directories(folder);
        lock = std::make_unique<CacheLock>(folder, stopToken);
    } catch (const CacheLockError& error) {
        loadLogger().error(error.what());
        fail(error);
        throw;
    } catch (const std::filesystem::filesystem_error& error) {
        const CacheLockError why(error.what(), false);
        loadLogger().error(why.what());
        fail(why);
        throw;
    }
    tendLeftovers(folder, needed, true, loadLogger());
    return lock;
}

// Makes sure every needed name is in the repository folder (offline: fails naming the
// missing ones). What is missing is fetched into a fetch folder of its own and moved to
// its name only where nothing stands by then: nothing is added to what stands. Takes the
// folder's lock into `change` unless held.
void ensurePresent(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                   std::optional<std::string_view> variant, const DownloadUtils::ProgressHandler& progress,
                   const std::stop_token& stopToken, std::unique_ptr<CacheLock>& change) {
    const AppLogger& logger = loadLogger();
    SystemInfo::logOnce(logger);
    std::filesystem::create_directories(directory);
    const std::string folderName = repo.folderName();
    const std::filesystem::path folder = directory / folderName;
    const std::vector<std::string> needed = neededNames(repo, modelNames, variant);
    std::vector<std::string> missing = missingNames(folder, needed);
    if (missing.empty()) {
        logger.info("Found " + folderName + " locally, no download needed");
        if (progress) progress({0.5, DownloadUtils::DownloadPhase::downloading(0, 0)});
        return;
    }
    if (DownloadUtils::enforceOffline()) {
        std::sort(missing.begin(), missing.end());
        logger.error("Offline mode: required models missing at " + folder.string() + ": " + bracketedList(missing));
        throw OfflineError::modelMissing(folderName, missing);
    }
    if (!change) {
        change = lockForChange(folder, needed, stopToken, [&](const CacheLockError& error) {
            throw ModelFileError::notFound(folder / missing.front(), missing.front()).appending(": " + std::string(error.what()));
        });
        // Another load may have completed the folder while this one waited.
        missing = missingNames(folder, needed);
        if (missing.empty()) return ensurePresent(repo, modelNames, directory, variant, progress, stopToken, change);
    }
    logger.info("Models not found in cache at " + folder.string());
    const ModelNameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNameSet extra;
    for (const auto& name : modelNames) {
        if (!required.contains(name)) extra.insert(name);
    }
    FetchFolder fetch(folder, missing, logger);
    fetch.moveInWhereAbsent(downloadRepoMissing(repo, directory, fetch.path(), variant, extra, progress, stopToken));
}

std::shared_ptr<host::ml::Model> loadBundle(const std::filesystem::path& folder, const std::string& name,
                                            host::ml::ComputeUnits computeUnits) {
    const AppLogger& logger = loadLogger();
    const std::filesystem::path path = folder / name;
    const auto status = host::fileStatusNoFollow(path);
    if (!status) throw ModelFileError::notFound(path, name);
    if (status->type != host::FileType::directory) throw ModelFileError::notADirectory(path, name);
    if (!existsAt(path / "coremldata.bin")) {
        host::ml::refuseCoreMLPackage(path);
        logger.error("Missing coremldata.bin in " + name);
        throw ModelFileError::missingCompiledData(path, name);
    }
    const auto start = std::chrono::steady_clock::now();
    auto model = host::ml::Model::load(path, host::ml::ModelConfiguration{computeUnits, true});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
    logger.info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    return model;
}

}  // namespace

std::map<std::string, std::shared_ptr<host::ml::Model>> DownloadUtils::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
    host::ml::ComputeUnits computeUnits, std::optional<std::string_view> variant, const ProgressHandler& progress,
    std::stop_token stopToken) {
    std::unique_ptr<CacheLock> change;
    ensurePresent(repo, modelNames, directory, variant, progress, stopToken, change);
    change.reset();
    const std::filesystem::path folder = directory / repo.folderName();
    std::map<std::string, std::shared_ptr<host::ml::Model>> models;
    const auto m = static_cast<double>(modelNames.size());
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        if (progress) progress({0.5 + 0.5 * double(i) / m, DownloadPhase::compiling(modelNames[i])});
        models[modelNames[i]] = loadBundle(folder, modelNames[i], computeUnits);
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
    const ModelNameSet required = ModelNames::getRequiredModelNames(repo, variant);
    // What an earlier version's load left held goes back where nothing stands at its name.
    tendLeftovers(folder, needed, false, logger);

    // Held while this load changes the folder: from the completion or the recovery on.
    std::unique_ptr<CacheLock> change;
    try {
        ensurePresent(repo, modelNames, directory, variant, progress, stopToken, change);
    } catch (...) {
        // The fetch or the folder failed, not a bundle: one more attempt as it is.
        const std::exception_ptr first = std::current_exception();
        const std::string description = localizedDescription(first);
        if (stopToken.stop_requested()) throw;
        if (enforceOffline()) {
            logger.warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        if (!change || recoveryFor(first, required) == Recovery::none) throw;
        logger.warning("First load failed: " + description);
        ensurePresent(repo, modelNames, directory, variant, progress, stopToken, change);
    }

    // The first attempt loads every bundle it can, so that only those that fail are
    // fetched again: one that loaded keeps the developer's bytes.
    std::exception_ptr first;
    std::map<std::string, std::shared_ptr<host::ml::Model>> models;
    std::vector<std::string> failed;  // to load again
    const auto m = static_cast<double>(modelNames.size());
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        const std::string& name = modelNames[i];
        if (models.contains(name)) continue;
        if (progress) progress({0.5 + 0.5 * double(i) / m, DownloadPhase::compiling(name)});
        try {
            models[name] = loadBundle(folder, name, computeUnits);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (!first) first = error;
            if (enforceOffline() || stopToken.stop_requested()) break;  // no second attempt
            // A failure nothing can mend is reported at once, whichever bundle has it.
            if (recoveryFor(error, required) == Recovery::none) throw;
            if (std::find(failed.begin(), failed.end(), name) == failed.end()) failed.push_back(name);
        }
    }
    if (!first) {
        if (progress) progress({1.0, DownloadPhase::compiling("")});
        return models;
    }
    if (stopToken.stop_requested()) std::rethrow_exception(first);  // stopped: no second attempt
    const std::string description = localizedDescription(first);
    if (enforceOffline()) {
        logger.warning("Offline mode: load failed and re-download blocked. " + description);
        std::rethrow_exception(first);
    }
    logger.warning("First load failed: " + description);

    // One load at a time changes the folder. Once this one may, it looks again: another
    // load may have mended the bundles while this one waited, and a failure that is not
    // damage gets its second attempt here.
    if (!change) {
        change = lockForChange(folder, needed, stopToken, [&](const CacheLockError& error) {
            throwAppending(first, "; no fresh copy was fetched from " + hubAddress() + ": " +
                                      (error.busy() ? std::string() : "there is no room for one beside " + failed.front() + ": ") +
                                      error.what());
        });
    }
    std::vector<std::string> damaged;
    for (const auto& name : failed) {
        if (progress) progress({0.5, DownloadPhase::compiling(name)});
        try {
            models[name] = loadBundle(folder, name, computeUnits);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (recoveryFor(error, required) != Recovery::deleteAndRetry || stopToken.stop_requested()) throw;
            damaged.push_back(name);
        }
    }
    if (damaged.empty()) {
        if (progress) progress({1.0, DownloadPhase::compiling("")});
        return models;
    }

    // A fresh copy of each damaged bundle is fetched into a folder of its own and loaded
    // there; only once every one has loaded does it take the bundle's name. Until then the
    // bundle stays where it is, whatever ends this load.
    std::optional<FetchFolder> fetch;
    try {
        fetch.emplace(folder, damaged, logger);
    } catch (const std::exception& error) {
        logger.warning("Could not make room beside " + listed(damaged) + " to fetch a fresh copy: " + error.what());
        throwAppending(first, "; no fresh copy was fetched from " + hubAddress() + ": there is no room for one beside " +
                                  damaged.front() + ": " + error.what());
    }
    logger.info("Fetching a fresh copy of " + listed(damaged) + " into " + fetch->path().string());
    try {
        downloadRepoNames(repo, directory, fetch->path(), ModelNameSet(damaged.begin(), damaged.end()), progress,
                          stopToken);
        for (const auto& name : damaged) {
            if (progress) progress({0.5, DownloadPhase::compiling(name)});
            loadBundle(fetch->path(), name, computeUnits);
        }
    } catch (...) {
        const std::exception_ptr second = std::current_exception();
        logger.warning("Re-download failed: " + localizedDescription(second));
        if (stopToken.stop_requested()) throw;
        throwWithHubReason(first, second, fetch->path(), repo);
    }
    fetch->swapIn();
    for (const auto& name : damaged) models[name] = loadBundle(folder, name, computeUnits);
    if (progress) progress({1.0, DownloadPhase::compiling("")});
    return models;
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
