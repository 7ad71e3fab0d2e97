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
#include "Sonavera/Shared/RepoDownload.hpp"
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

// `text` with the repository folder's path written as the hub's repository path: the
// fresh copy that failed there is gone once the developer's files are back.
std::string namingHubCopy(std::string text, const std::filesystem::path& folder, Repo repo) {
    // Model::load's hint that the developer's files are held beside it: by this very load.
    if (const auto hint = text.find("; a bundle of this name is held in "); hint != std::string::npos) text.erase(hint);
    const std::string local = folder.string() + "/";
    const std::optional<std::string_view> subPath = repo.subPath();
    const std::string remote = repo.remotePath() + "/" + (subPath ? std::string(*subPath) + "/" : std::string());
    for (std::size_t at = text.find(local); at != std::string::npos; at = text.find(local, at + remote.size())) {
        text.replace(at, local.size(), remote);
    }
    return text;
}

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

// The bundle's own failure first, then why the hub's copy did not help, and where any
// file that could not go back is.
[[noreturn]] void throwWithHubReason(const std::exception_ptr& first, const std::exception_ptr& second,
                                     const std::filesystem::path& folder, Repo repo, const HeldBundles& held) {
    const std::string hub = ModelRegistry::redactingCredentials(ModelRegistry::baseURL());
    std::string reason =
        isLoadFailure(second)
            ? "; the fresh copy from " + hub + " did not load either: " +
                  namingHubCopy(localizedDescription(second), folder, repo)
            : "; no fresh copy could be fetched from " + hub + ": " + localizedDescription(second);
    std::vector<std::string> kept = held.names();
    std::sort(kept.begin(), kept.end());
    for (const auto& name : kept) {
        reason += "; " + name + " could not be put back and is held in " + held.location().string();
    }
    throwAppending(first, reason);
}

std::string bracketedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// A needed name that another process's load holds while it fetches a fresh copy, or that
// a leftover hold could not give back: loading or fetching it here would take a copy in
// the making or hide those files, so the load fails saying where they are.
void refuseHeldElsewhere(const std::filesystem::path& folder, const std::vector<std::string>& needed) {
    if (const auto held = heldElsewhere(folder, needed)) {
        loadLogger().error(held->text());
        throw ModelFileError::notFound(folder / held->name, held->name).appending(": " + held->text());
    }
}

// Makes sure every needed name is in the repository folder: downloads the repository
// when one is missing (offline: fails naming the missing ones).
void ensurePresent(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                   std::optional<std::string_view> variant, const DownloadUtils::ProgressHandler& progress,
                   const std::stop_token& stopToken) {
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
    refuseHeldElsewhere(folder, needed);
    std::vector<std::string> missing;
    for (const auto& name : needed) {
        if (!existsAt(folder / name)) missing.push_back(name);
    }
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
    logger.info("Models not found in cache at " + folder.string());
    DownloadUtils::downloadRepo(repo, directory, variant, extra, progress, stopToken);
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
    ensurePresent(repo, modelNames, directory, variant, progress, stopToken);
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
    // A load that ended while it held files (killed, crashed) left them hidden: they are
    // the bundles this load needs, so they go back, over whatever its fetch left, before
    // anything else looks.
    putBackLeftovers(folder, needed, logger);
    refuseHeldElsewhere(folder, needed);

    // The first attempt loads every bundle it can, so that only those that fail are
    // held and fetched again: one that loaded keeps the developer's bytes.
    std::exception_ptr first;
    std::map<std::string, std::shared_ptr<host::ml::Model>> models;
    std::vector<std::string> failed;    // to load again
    std::vector<std::string> damaged;   // of those, to hold and fetch again
    bool present = false;
    try {
        ensurePresent(repo, modelNames, directory, variant, progress, stopToken);
        present = true;
    } catch (...) {
        first = std::current_exception();
    }
    if (present) {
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
                const Recovery recovery = recoveryFor(error, required);
                // A failure nothing can mend is reported at once, whichever bundle has it.
                if (recovery == Recovery::none) throw;
                if (std::find(failed.begin(), failed.end(), name) == failed.end()) {
                    failed.push_back(name);
                    if (recovery == Recovery::deleteAndRetry) damaged.push_back(name);
                }
            }
        }
        if (!first) {
            if (progress) progress({1.0, DownloadPhase::compiling("")});
            return models;
        }
    }

    if (stopToken.stop_requested()) std::rethrow_exception(first);  // stopped: no second attempt
    const std::string description = localizedDescription(first);
    if (enforceOffline()) {
        logger.warning("Offline mode: load failed and re-download blocked. " + description);
        std::rethrow_exception(first);
    }
    if (!present) {
        // The fetch or the folder failed, not a bundle: one more attempt as it is.
        if (recoveryFor(first, required) == Recovery::none) std::rethrow_exception(first);
        logger.warning("First load failed: " + description);
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progress, stopToken);
    }
    logger.warning("First load failed: " + description);
    std::optional<HeldBundles> held;
    if (!damaged.empty()) {
        logger.info("Deleting cache and re-downloading…");
        held.emplace(folder, damaged, logger);
        if (!held->refused().empty()) {
            // A bundle that stays where it is would only fail again: nothing is fetched.
            held->putBack();
            const auto& [name, why] = held->refused().front();
            throwAppending(first, "; no fresh copy was fetched from " +
                                      ModelRegistry::redactingCredentials(ModelRegistry::baseURL()) + ": " + name +
                                      " could not be set aside for it: " + why);
        }
    }
    try {
        if (held) {
            // Only what is held is fetched: a bundle that loaded gets no file of the hub's.
            logger.info("Models not found in cache at " + folder.string());
            downloadRepoNames(repo, directory, ModelNameSet(damaged.begin(), damaged.end()), progress, stopToken);
        }
        for (const auto& name : failed) {
            if (progress) progress({0.5, DownloadPhase::compiling(name)});
            models[name] = loadBundle(folder, name, computeUnits);
        }
        if (held) held->drop();  // only now: the fresh copy has loaded
        if (progress) progress({1.0, DownloadPhase::compiling("")});
        return models;
    } catch (...) {
        const std::exception_ptr second = std::current_exception();
        if (!held) throw;
        // Whatever went wrong (no fresh copy, one that does not load, a full disk), the
        // folder goes back to what the developer had.
        logger.warning("Re-download failed: " + localizedDescription(second));
        held->putBack();
        if (stopToken.stop_requested()) throw;
        throwWithHubReason(first, second, folder, repo, *held);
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
