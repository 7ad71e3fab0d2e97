#pragma once

// The library's client of the model hub: lists a model repository through the hub's
// tree API, fetches the files a caller needs one after the other into the local model
// cache, reports progress and turns the hub's refusals into typed errors
// (DownloadErrors.hpp). Transport failures reach the caller as host::NetError.
//
// What every download guarantees:
// - A file reaches its destination only by a rename after its answer was accepted and
//   its size matched the listing; a destination holds nothing or a whole file.
// - Listed paths are refused (invalidResponse) when absolute, empty, or holding an
//   empty, "." or ".." component or a NUL; every write lands beneath the cache folder
//   with no symbolic link on the way.
// - A file that exists at its destination counts as downloaded, so an interrupted run
//   continues where it stopped and a complete cache costs only the listings.
// - The hub token ($HF_TOKEN, $HUGGING_FACE_HUB_TOKEN, $HUGGINGFACEHUB_API_TOKEN, the
//   first present) is sent only to the configured hub's own address, over https, never
//   on a redirect to another host.
// - While the offline switch is on, nothing is created, logged or requested.

#include "Host/ML/Model.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class DownloadUtils {
public:
    struct DownloadPhase {
        enum class Kind { listing, downloading, compiling };
        Kind kind = Kind::listing;
        int completedFiles = 0;  // downloading
        int totalFiles = 0;      // downloading
        std::string modelName;   // compiling

        static DownloadPhase listing() { return {}; }
        static DownloadPhase downloading(int completedFiles, int totalFiles) {
            return {Kind::downloading, completedFiles, totalFiles, {}};
        }
        static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
        friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;
    };

    struct DownloadProgress {
        double fractionCompleted = 0;
        DownloadPhase phase;
        friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
    };

    // May be called from any thread.
    using ProgressHandler = std::function<void(const DownloadProgress&)>;
    // Answers true for a repository path (file or folder) to leave out.
    using SkipPredicate = std::function<bool(const std::string& repositoryPath)>;
    // Waits the duration unless stopped; false when stopped.
    using Sleeper = std::function<bool(std::chrono::nanoseconds, const std::stop_token&)>;

    struct DownloadConfig {
        double timeout = 1800;  // seconds
        static DownloadConfig defaultConfig() { return {}; }
    };

    // The process-wide offline switch, off at start.
    static bool enforceOffline();
    static void setEnforceOffline(bool offline);

    // The library's HTTP client for the hub: https only, with the environment's proxies
    // and an idle time-out: a request or transfer that receives no byte for 30 s (or
    // what setIdleTimeout set) fails with host::NetError timedOut. When the configured
    // hub is plain http on a loopback address (a local mirror or a test server), that
    // address is allowed too.
    static const host::HttpClient& sharedSession();
    // The idle time-out of the clients sharedSession gives from now on (tests shorten it).
    static void setIdleTimeout(std::chrono::milliseconds timeout);

    // Fetches the names getRequiredModelNames(repo, variant) gives, with
    // additionalModelNames, into base / repo.folderName(), listing inside the
    // repository's sub-path when it has one (that prefix is taken off the stored paths).
    // Reports fractions from 0 to 0.5, never decreasing. The listing must be a tree of
    // at most 16 levels and 10,000 entries, each folder's entries beneath it and no
    // folder listed twice, else it fails with listingRefused before any file is
    // fetched; the same holds for downloadSubdirectory. Throws OfflineError,
    // HuggingFaceDownloadError, ModelRegistry::Error, host::NetError or
    // host::FileSystemError; files stored before a failure stay.
    static void downloadRepo(Repo repo, const std::filesystem::path& base,
                             std::optional<std::string_view> variant = std::nullopt,
                             const ModelNameSet& additionalModelNames = {}, const ProgressHandler& progress = {},
                             std::stop_token stopToken = {});

    // Fetches every file under `subdirectory` of the hub repository to destination /
    // its repository path, leaving out what `shouldSkip` answers true for (a folder's
    // whole contents with it). Reports fractions from 0 to 1.
    static void downloadSubdirectory(Repo repo, std::string_view subdirectory,
                                     const std::filesystem::path& destination, const ProgressHandler& progress = {},
                                     const SkipPredicate& shouldSkip = {}, std::stop_token stopToken = {});

    // Model loading (ModelLoading.cpp): makes sure every required and asked-for name is in
    // directory / repo.folderName(), loads each asked-for model bundle with the compute
    // units and returns them by name. A fetch never writes at a name in that folder: what
    // is missing is fetched into a hidden fetch folder of its own there
    // (".sonavera-recovery-XXXXXX", FetchFolder.hpp) and moved to its name only where
    // nothing stands by then, and nothing is added to what stands (a bundle, whole or
    // not). The first attempt loads every asked-for bundle it can; when some fail and the
    // cache is damaged (a missing or corrupt bundle), only those are fetched again into a
    // fetch folder and loaded there, and only once each has loaded does it take the
    // bundle's name: the bundle that failed is kept in the fetch folder (named in a
    // warning), never removed. Otherwise the failed ones are tried again as they are. On
    // any failure of the fresh copy (none fetched, one that does not load, a full disk)
    // the fetch folder goes and the first failure, the bundle's own, is thrown with its
    // type and the reason the hub's copy (named by its address, a failed copy by its
    // repository path) did not help appended. Whatever ends a load, what stands at a name
    // is the developer's or a copy that loaded. Loads that change a folder (complete it,
    // fetch, swap) run one at a time across processes (CacheLock.hpp): another waits up
    // to ten minutes, then fails with its first failure and the other load named, and
    // once it may change the folder it loads the failed bundles again first, as another
    // load may have mended them. What an earlier version of this library left held in a
    // hidden ".recovery-XXXXXX" goes back to its name only where nothing stands there;
    // else both are kept and a warning says where. A name the repository does not have, a
    // whole model of another format (MLError foreignFormat: a compiled Core ML model), or
    // offline mode (nothing is requested, removed or replaced then), fails at once. This is
    // the route of the hub's cache: a folder of one's own is loaded with
    // host::ml::Model::load or an engine's direct load instead. A triggered stop token
    // ends the hub calls and the wait (host::NetError cancelled or
    // host::CancellationError) with no second attempt, and so does a refused listing.
    // Throws ModelFileError, host::ml::MLError, OfflineError or the download's errors.
    static std::map<std::string, std::shared_ptr<host::ml::Model>> loadModels(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        host::ml::ComputeUnits computeUnits, std::optional<std::string_view> variant = std::nullopt,
        const ProgressHandler& progress = {}, std::stop_token stopToken = {});
    // One attempt, without recovery.
    static std::map<std::string, std::shared_ptr<host::ml::Model>> loadModelsOnce(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        host::ml::ComputeUnits computeUnits, std::optional<std::string_view> variant = std::nullopt,
        const ProgressHandler& progress = {}, std::stop_token stopToken = {});
    // Remove directory / repo.folderName(), or both library cache roots; never fail.
    static void clearModelCache(Repo repo, const std::filesystem::path& directory);
    static void clearAllModelCaches();

    // One GET of any address with the hub token (when it is the hub's); the answer
    // whatever its status.
    static host::HttpResponse fetchWithAuth(const std::string& url, std::stop_token stopToken = {});

    // The body of the first answer from 200 to 299, trying up to maxAttempts times
    // (at least once) and waiting minBackoff x 2^(attempt - 1) seconds between tries;
    // 429 and 503 give rateLimited, other statuses invalidResponse. Throws the last
    // attempt's error, or host::CancellationError when stopped while waiting.
    static std::string fetchHuggingFaceFile(const std::string& url, std::string_view description, int maxAttempts,
                                            double minBackoff, std::stop_token stopToken = {},
                                            const Sleeper& sleeper = {});

    // Makes `target` a folder beneath `root`: existing folders are kept; a file,
    // symbolic link or other item in the way beneath root is moved aside to the first
    // free "<its path>.set-aside[-N]" (with the warning "Moved <path>, which stood where
    // the hub's layout has a folder, to <that path>"), never removed, and replaced by a
    // folder. Nothing outside root is ever touched; a target outside root throws.
    static void createDirectoryRobustly(const std::filesystem::path& target, const std::filesystem::path& root);

    // The first of the three token variables that is present, even when empty.
    static std::optional<std::string> huggingFaceToken();
};

}  // namespace sonavera
