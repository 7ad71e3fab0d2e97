/*
 * Downloads model repositories from the hub. It lists a repository's tree folder by folder,
 * chooses which files to take, and fetches each into a temporary file, moving it to its
 * destination once its size matches the listing. ListingBounds guards the listing walk, and
 * MonotonicProgress makes sure reported fractions never go back. Every request goes through
 * sharedSession, which keeps one HTTP client per loopback allowance and idle limit. A process-wide
 * offline switch makes each route that reaches the network throw OfflineError before its first
 * request. downloadNames drives downloadRepo, downloadRepoNames and downloadRepoMissing, while
 * downloadSubdirectory and fetchHuggingFaceFile make their own requests, the latter retrying with
 * exponential backoff.
 */
#include "Sonavera/Shared/DownloadUtils.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/HubRequests.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/RepoDownload.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace sonavera {

namespace fs = std::filesystem;
using hub::ListedFile;
using hub::logger;

namespace {

// Read by offlineGuard, so a change is seen at the next guard check, not in a request already
// sent.
std::atomic<bool> offline{false};

// A hub that sends nothing for this long has stalled; waiting longer only keeps a load
// (and the files a recovery holds) hanging.
constexpr long long defaultIdleTimeoutMs = 30'000;
// Part of sharedSession's client key, so a new value gets a client of its own instead of altering
// one in use.
std::atomic<long long> idleTimeoutMs{defaultIdleTimeoutMs};

void offlineGuard(const std::string& operation) {
    if (offline.load()) throw OfflineError::networkDisabled(operation);
}

// Listings are held in memory; no hub lists anywhere near this much.
constexpr std::int64_t maximumListingBytes = 64 * 1024 * 1024;

// The loopback base a plain-http hub address may use: "http://127.0.0.1:8080" for
// "http://127.0.0.1:8080/mirror"; empty for anything else.
std::string loopbackBaseOf(const std::string& url) {
    if (!url.starts_with("http://")) return {};
    const std::size_t end = url.find_first_of("/?#", 7);
    const std::string authority = url.substr(7, end == std::string::npos ? std::string::npos : end - 7);
    // An address with userinfo ("user@host") gets no loopback allowance.
    if (authority.find('@') != std::string::npos) return {};
    std::string host = authority;
    // A bracketed IPv6 host keeps its brackets and drops any port after them. Otherwise the last
    // colon starts the port, so "localhost:8080" gives "localhost".
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return {};
    return "http://" + authority;
}

// Reports only fractions at or above the last one, from any thread.
class MonotonicProgress {
public:
    // Holds the handler by reference, so the handler must outlive this object.
    explicit MonotonicProgress(const DownloadUtils::ProgressHandler& handler) : handler_(handler) {}
    explicit operator bool() const { return static_cast<bool>(handler_); }
    void operator()(double fraction, const DownloadUtils::DownloadPhase& phase) {
        if (!handler_) return;
        {
            std::lock_guard lock(mutex_);
            // Clamps under the lock: reports of 0.3 and then 0.2 deliver 0.3 both times.
            fraction = std::max(fraction, last_);
            last_ = fraction;
        }
        handler_(DownloadUtils::DownloadProgress{fraction, phase});
    }

private:
    const DownloadUtils::ProgressHandler& handler_;
    std::mutex mutex_;
    double last_ = 0;
};

// Whatever is at the destination goes, then the file takes its place.
void moveIntoPlace(const fs::path& source, const fs::path& destination) {
    // rename replaces a file but not a folder, so whatever stands there is removed first, checked
    // without following a link.
    if (host::fileExistsNoFollow(destination)) {
        try {
            host::removeItemNoFollow(destination);
        } catch (const std::exception&) {
            // The rename below reports what matters.
        }
    }
    // The download appears under the destination's name only once it is whole.
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        throw host::FileSystemError("move the download to", destination, errno);
    }
}

void createEmptyFile(const fs::path& path) {
    // O_EXCL fails if anything stands there, even a dangling link; callers check for existence
    // just before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw host::FileSystemError("create", path, errno);
    ::close(fd);
}

// Fetches one listed file into a temporary file and moves it to its destination once
// the answer was accepted and its size matches the listing.
void fetchFile(Repo repo, const ListedFile& file, const fs::path& destination, const host::NetProgress& onBytes,
               const std::stop_token& stopToken) {
    // The listed path is percent-encoded before it is joined to the repository's remote path.
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), hub::percentEncodedPath(file.path));
    const hub::TemporaryFile temporary(destination);
    host::DownloadRequest request = hub::hubDownloadRequest(url, temporary.path());
    // A positive listed size caps the body, so a hub sending more fails instead of filling the
    // disk.
    if (file.size > 0) request.maxByteCount = file.size;
    host::DownloadResult result;
    try {
        result = DownloadUtils::sharedSession().download(request, stopToken, onBytes);
    } catch (const host::NetError& error) {
        if (error.code() == host::NetErrorCode::httpStatus) {
            const int status = error.httpStatus();
            // 429 and 503 become rateLimited so callers can tell throttling from failure. Any
            // other status is wrapped in an HTTPStatusError as the underlying error.
            if (status == 429 || status == 503) {
                throw HuggingFaceDownloadError::rateLimited(status, "Rate limited while downloading " + file.path);
            }
            throw HuggingFaceDownloadError::downloadFailed(file.path, std::make_exception_ptr(HTTPStatusError(status)));
        }
        if (error.code() == host::NetErrorCode::tooLarge) {
            // An oversized body is reported against this file. Other network errors, cancellation
            // included, pass through unchanged.
            throw HuggingFaceDownloadError::downloadFailed(file.path, std::current_exception());
        }
        throw;
    }
    // A short or long answer is refused before the move, so a truncated file never takes the
    // destination's name.
    if (file.size > 0 && result.byteCount != file.size) {
        throw HuggingFaceDownloadError::downloadFailed(
            file.path, std::make_exception_ptr(std::runtime_error(
                           "The download ended after " + std::to_string(result.byteCount) + " of " +
                           std::to_string(file.size) + " bytes.")));
    }
    moveIntoPlace(temporary.path(), destination);
}

std::string listingURL(Repo repo, const std::string& treePath) {
    return ModelRegistry::apiModels(repo.remotePath(), treePath);
}

host::HttpResponse listingRequest(const std::string& url, const std::stop_token& stopToken) {
    host::HttpRequest request = hub::hubRequest(url);
    // The cap applies to each folder's listing on its own.
    request.maxBodyByteCount = maximumListingBytes;
    return DownloadUtils::sharedSession().send(request, stopToken);
}

// A prefix longer than the text never matches, since substr then gives the whole shorter text.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A hub listing is a tree: each folder's entries lie strictly beneath it, no folder is
// listed twice, and real repositories are far shallower and smaller than these bounds.
// Anything else (a folder that lists itself, a cycle, an endless or huge tree) is
// refused before it can cost thousands of requests.
class ListingBounds {
public:
    static constexpr int maximumDepth = 16;
    static constexpr std::size_t maximumEntries = 10'000;

    // Keeps a reference to the token, so the token must outlive the bounds.
    explicit ListingBounds(const std::stop_token& stopToken) : stopToken_(stopToken) {}

    // Before listing the folder `path` at `depth` (its own listing is depth 0).
    void enterFolder(const std::string& path, int depth) {
        // Checked per folder, so a stop ends a long walk between requests.
        if (stopToken_.stop_requested()) throw host::CancellationError();
        // Depth 16 is still allowed; the 17th nested level is refused.
        if (depth > maximumDepth) {
            throw HuggingFaceDownloadError::listingRefused(path, "it is nested deeper than " +
                                                                     std::to_string(maximumDepth) + " levels");
        }
        // Paths are compared exactly, so a folder reached twice under the same path is refused the
        // second time.
        if (!visited_.insert(path).second) {
            throw HuggingFaceDownloadError::listingRefused(path, "the folder is listed more than once");
        }
    }

    // For each entry the listing of `folder` gave.
    void admitEntry(const std::string& folder, const hub::ListingEntry& entry) {
        // The count spans the whole walk, not one folder: the 10001st entry anywhere is refused.
        if (++entries_ > maximumEntries) {
            throw HuggingFaceDownloadError::listingRefused(folder, "it holds more than " +
                                                                       std::to_string(maximumEntries) + " entries");
        }
        // The root listing (empty folder) admits any path. Anywhere else an entry must start with
        // the folder and a slash, so "a/b" may list "a/b/c" but not "a/bc" or "a/b" itself.
        if (!folder.empty() && !startsWith(entry.path, folder + "/")) {
            // The quoted path is cut to 200 characters to keep the message short.
            throw HuggingFaceDownloadError::listingRefused(folder, "it lists \"" + entry.path.substr(0, 200) +
                                                                       "\", which is not beneath it");
        }
    }

private:
    const std::stop_token& stopToken_;
    std::set<std::string> visited_;
    std::size_t entries_ = 0;
};

bool endsWithAny(std::string_view text, std::initializer_list<std::string_view> suffixes) {
    // True if the text ends with any of the suffixes; an empty list gives false.
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return text.ends_with(s); });
}

std::string_view lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // "a/b/vocab.json" gives "vocab.json"; a path without a slash is returned whole.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The listing of downloadRepo: what to descend into and what to take, decided by the
// sub-path and the folder prefixes of the needed names.
class RepoListing {
public:
    RepoListing(Repo repo, std::optional<std::string_view> subPath, const ModelNameSet& needed,
                const std::stop_token& stopToken, bool onlyNeeded = false)
        : repo_(repo), subPath_(subPath), needed_(needed), stopToken_(stopToken), bounds_(stopToken),
          onlyNeeded_(onlyNeeded) {
        // Each needed name becomes a folder prefix, placed under the sub-path when there is one:
        // sub-path "v2" and name "Encoder.mlmodelc" give "v2/Encoder.mlmodelc/".
        for (const auto& name : needed_) prefixes_.push_back(subPath_ ? std::string(*subPath_) + "/" + name + "/" : name + "/");
    }

    std::vector<ListedFile> list() {
        listDirectory(subPath_ ? std::string(*subPath_) : std::string(), 0);
        // Root files are sought only with a sub-path, since without one the root is what was
        // listed.
        if (subPath_) listRootFiles();
        // files_ is moved out, so each RepoListing yields its result once; a second call would
        // also be refused by bounds_ as a folder listed twice.
        return std::move(files_);
    }

private:
    bool matchesPrefix(std::string_view path) const {
        return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const std::string& prefix) {
            // Matches both ways: a path beneath a prefix, and a folder on the way to one, such as
            // "v2" for the prefix "v2/Encoder.mlmodelc/".
            return startsWith(path, prefix) || startsWith(prefix, std::string(path) + "/");
        });
    }

    bool descends(std::string_view path) const {
        // The sub-path and everything under it is walked whole. With neither a sub-path nor needed
        // names, the whole tree is walked. Otherwise only folders on the way to or inside a needed
        // name are walked.
        if (subPath_ && (path == *subPath_ || startsWith(path, std::string(*subPath_) + "/"))) return true;
        if (!subPath_ && needed_.empty()) return true;
        return matchesPrefix(path);
    }

    bool takes(std::string_view path) const {
        const bool underPrefix = std::any_of(prefixes_.begin(), prefixes_.end(),
                                             [&](const std::string& prefix) { return startsWith(path, prefix); });
        if (onlyNeeded_) {
            // With sub-path "v2", "v2/vocab.json" is looked up as "vocab.json".
            const std::string local = subPath_ && startsWith(path, std::string(*subPath_) + "/")
                                          ? std::string(path.substr(subPath_->size() + 1))
                                          : std::string(path);
            // onlyNeeded takes files under a needed folder or named exactly, with no extension
            // extras.
            return underPrefix || needed_.contains(local);
        }
        if (subPath_) {
            // With a sub-path, only files beneath it qualify, and then those that are .json,
            // .model or .bin, under a prefix, or anything when nothing is named.
            return startsWith(path, std::string(*subPath_) + "/") &&
                   (endsWithAny(path, {".json", ".model", ".bin"}) || underPrefix || needed_.empty());
        }
        // Without a sub-path, anything when nothing is named; else files under a prefix, plus
        // every .json and .txt anywhere.
        return needed_.empty() || underPrefix || endsWithAny(path, {".json", ".txt"});
    }

    void listDirectory(const std::string& path, int depth) {
        bounds_.enterFolder(path, depth);
        // The tree endpoint wants the branch before the folder path; the root is "tree/main"
        // alone.
        const std::string treePath = path.empty() ? "tree/main" : "tree/main/" + hub::percentEncodedPath(path);
        const auto response = listingRequest(listingURL(repo_, treePath), stopToken_);
        for (const auto& entry : hub::readListing(response, path, "Rate limited while listing files")) {
            // Each entry is checked before it is used, so a bad entry stops the walk before any
            // recursion into it.
            bounds_.admitEntry(path, entry);
            if (entry.isDirectory) {
                if (descends(entry.path)) listDirectory(entry.path, depth + 1);
            } else if (takes(entry.path)) {
                files_.push_back({entry.path, entry.size});
            }
        }
    }

    // Needed files beside the sub-folder, at the repository's root (a vocabulary).
    void listRootFiles() {
        std::vector<std::string> missing;
        for (const auto& name : needed_) {
            // Compiled model bundles are folders, so they are not sought among root files.
            if (endsWithAny(name, {".mlmodelc", ".mlpackage"})) continue;
            const bool listed = std::any_of(files_.begin(), files_.end(), [&](const ListedFile& file) {
                // Matched by last component only: a needed "vocab.json" counts as listed if any
                // listed path ends in "/vocab.json" or equals it.
                return lastComponent(file.path) == lastComponent(name);
            });
            if (!listed) missing.push_back(std::string(lastComponent(name)));
        }
        if (missing.empty()) return;
        const auto response = listingRequest(listingURL(repo_, "tree/main"), stopToken_);
        for (const auto& entry : hub::readListing(response, "", "Rate limited while listing root files")) {
            if (entry.isDirectory) continue;
            // Any root file whose name is among the missing ones is taken, whatever folder the
            // needed name had.
            if (std::find(missing.begin(), missing.end(), lastComponent(entry.path)) != missing.end()) {
                files_.push_back({entry.path, entry.size});
            }
        }
    }

    Repo repo_;
    std::optional<std::string_view> subPath_;
    const ModelNameSet& needed_;
    const std::stop_token& stopToken_;
    ListingBounds bounds_;
    bool onlyNeeded_;
    std::vector<std::string> prefixes_;
    std::vector<ListedFile> files_;
};

}  // namespace

bool DownloadUtils::enforceOffline() { return offline.load(); }

void DownloadUtils::setEnforceOffline(bool value) { offline.store(value); }

void DownloadUtils::setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeoutMs.store(timeout.count()); }

const host::HttpClient& DownloadUtils::sharedSession() {
    // One client per loopback allowance and idle limit: in the application always the
    // https-only one with the default limit.
    static std::mutex mutex;
    // Never freed, so the map and its clients are not destroyed at exit and a returned reference
    // does not dangle then.
    static auto* clients = new std::map<std::pair<std::string, long long>, std::unique_ptr<host::HttpClient>>;
    const std::string loopback = loopbackBaseOf(ModelRegistry::baseURL());
    const long long idle = idleTimeoutMs.load();
    std::lock_guard lock(mutex);
    // operator[] inserts an empty slot on first use, and the slot is filled below under the same
    // lock.
    auto& client = (*clients)[{loopback, idle}];
    if (!client) {
        host::HttpClientOptions options;
        options.insecureLoopbackBase = loopback;
        options.idleTimeout = std::chrono::milliseconds(idle);
        ModelRegistry::configureProxySettings();  // logs what the environment's proxies are
        client = std::make_unique<host::HttpClient>(options);
    }
    // The reference stays valid because clients are never removed from the map.
    return *client;
}

std::optional<std::string> DownloadUtils::huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        // The first variable that is set wins, in this order. A variable that is set but empty
        // still counts and gives an empty token.
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

namespace {

// Where downloadNames writes: the repository folder itself (downloadRepo), or a fetch
// folder beside it (model loading), then optionally leaving out each file whose entry
// stands in the repository folder already.
struct Destination {
    // Unset: files go into the repository folder under base.
    std::optional<fs::path> into;
    bool skipStanding = false;
    // Filled with entry names in listing order, each once.
    std::vector<std::string>* entries = nullptr;  // the entries fetched into `into`
};

// The entry a local path belongs to: the needed name it lies beneath, else itself.
std::string entryOf(const std::string& localPath, const ModelNameSet& needed) {
    for (const auto& name : needed) {
        // Matched at a component boundary: needed "Encoder.mlmodelc" maps
        // "Encoder.mlmodelc/weights/weight.bin" to "Encoder.mlmodelc" but not "Encoder.mlmodelcx".
        // The first matching name in set order wins.
        if (localPath == name || startsWith(localPath, name + "/")) return name;
    }
    return localPath;
}

void downloadNames(Repo repo, const fs::path& base, const ModelNameSet& needed, bool onlyNeeded,
                   const DownloadUtils::ProgressHandler& progressHandler, const std::stop_token& stopToken,
                   const Destination& to = {}) {
    using DownloadPhase = DownloadUtils::DownloadPhase;
    const std::string folderName = repo.folderName();
    // Checked before any folder is created, so offline mode leaves the disk untouched.
    offlineGuard("downloadRepo(" + folderName + ")");
    logger().info("Downloading " + folderName + " from HuggingFace...");

    const fs::path repoFolder = host::resolveBeneath(base, folderName);
    const fs::path root = to.into ? fs::absolute(*to.into) : repoFolder;  // as resolveBeneath gives it
    fs::create_directories(root);
    const std::optional<std::string_view> subPath = repo.subPath();

    MonotonicProgress report(progressHandler);
    report(0.0, DownloadPhase::listing());
    // Listing may throw; nothing has been fetched by then.
    std::vector<ListedFile> files = RepoListing(repo, subPath, needed, stopToken, onlyNeeded).list();
    const std::string subPrefix = subPath ? std::string(*subPath) + "/" : std::string();
    const auto localPathOf = [&](const ListedFile& file) {
        // Strips the sub-path so files land as if the sub-folder were the root. Root files found
        // by listRootFiles keep their own path.
        return subPath && startsWith(file.path, subPrefix) ? file.path.substr(subPrefix.size()) : file.path;
    };
    if (to.skipStanding) {
        // Nothing is added to what stands: a bundle there is left as it is, whole or not.
        std::erase_if(files, [&](const ListedFile& file) {
            // Decided per entry, so one file of a bundle standing in the repository folder drops
            // every file of that bundle.
            return host::fileExistsNoFollow(repoFolder / entryOf(localPathOf(file), needed));
        });
    }
    const int n = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(n) + " files to download");

    std::int64_t total = 0;
    // Negative (unknown) sizes add nothing to the total.
    for (const auto& file : files) total += std::max<std::int64_t>(file.size, 0);
    std::int64_t done = 0;

    for (int k = 1; k <= n; ++k) {
        const ListedFile& file = files[static_cast<std::size_t>(k - 1)];
        const std::string localPath = localPathOf(file);
        // Entries are recorded before the existence check, so ones already in `into` are listed
        // too.
        if (to.entries) {
            const std::string entry = entryOf(localPath, needed);
            if (std::find(to.entries->begin(), to.entries->end(), entry) == to.entries->end()) {
                to.entries->push_back(entry);
            }
        }
        const fs::path destination = host::resolveBeneath(root, localPath);
        // A file already at the destination is kept and counted as done, so a rerun resumes
        // without fetching it again.
        if (host::fileExistsNoFollow(destination)) {
            done += std::max<std::int64_t>(file.size, 0);
            continue;
        }
        // Folders on the way are made by createDirectoryRobustly, which moves aside anything that
        // is not a folder in their place.
        DownloadUtils::createDirectoryRobustly(destination.parent_path(), root);
        // Empty files need no request.
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }
        host::NetProgress onBytes;
        // Per-byte progress is reported only with a handler and a known total. Downloading fills
        // the first half of the range.
        if (report && total >= 1) {
            onBytes = [&, k](std::int64_t received, std::int64_t) {
                // Total 1000, done 200 and received 100 report 0.15; the value is capped at 0.5.
                const double fraction = std::min(static_cast<double>(done + received) / (2.0 * total), 0.5);
                report(fraction, DownloadPhase::downloading(k - 1, n));
            };
        }
        fetchFile(repo, file, destination, onBytes, stopToken);
        done += std::max<std::int64_t>(file.size, 0);
        if (k % 10 == 0 || k == n) logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(n) + " files");
        // Without known sizes the file count drives progress: file 3 of 4 reports 0.375. This
        // function never reports above 0.5.
        report(total >= 1 ? static_cast<double>(done) / (2.0 * total) : static_cast<double>(k) / (2.0 * n),
               DownloadPhase::downloading(k, n));
    }

    // Every needed name must exist afterwards, in the destination root or, when skipping, in the
    // repository folder. The first missing one is reported.
    for (const auto& name : needed) {
        if (host::fileExistsNoFollow(root / name)) continue;
        if (to.skipStanding && host::fileExistsNoFollow(repoFolder / name)) continue;
        throw HuggingFaceDownloadError::modelNotFound(name);
    }
    logger().info("Downloaded all required models for " + folderName);
}

}  // namespace

void DownloadUtils::downloadRepo(Repo repo, const fs::path& base, std::optional<std::string_view> variant,
                                 const ModelNameSet& additionalModelNames, const ProgressHandler& progressHandler,
                                 std::stop_token stopToken) {
    // The variant's required names plus any extra names the caller adds.
    ModelNameSet needed = ModelNames::getRequiredModelNames(repo, variant);
    needed.insert(additionalModelNames.begin(), additionalModelNames.end());
    downloadNames(repo, base, needed, false, progressHandler, stopToken);
}

void downloadRepoNames(Repo repo, const fs::path& base, const fs::path& into, const ModelNameSet& names,
                       const DownloadUtils::ProgressHandler& progress, std::stop_token stopToken) {
    // onlyNeeded: exactly the named files go into `into`, without the default .json and .txt
    // extras.
    downloadNames(repo, base, names, true, progress, stopToken, Destination{into, false, nullptr});
}

std::vector<std::string> downloadRepoMissing(Repo repo, const fs::path& base, const fs::path& into,
                                             std::optional<std::string_view> variant,
                                             const ModelNameSet& additionalModelNames,
                                             const DownloadUtils::ProgressHandler& progress,
                                             std::stop_token stopToken) {
    ModelNameSet needed = ModelNames::getRequiredModelNames(repo, variant);
    needed.insert(additionalModelNames.begin(), additionalModelNames.end());
    std::vector<std::string> entries;
    // Returns the entries listed for fetching, including ones already present in `into`; entries
    // left out as standing are not among them.
    downloadNames(repo, base, needed, false, progress, stopToken, Destination{into, true, &entries});
    return entries;
}

void DownloadUtils::downloadSubdirectory(Repo repo, std::string_view subdirectory, const fs::path& destination,
                                         const ProgressHandler& progressHandler, const SkipPredicate& shouldSkip,
                                         std::stop_token stopToken) {
    const std::string folderName = repo.folderName();
    const std::string subfolder(subdirectory);
    offlineGuard("downloadSubdirectory(" + folderName + "/" + subfolder + ")");
    MonotonicProgress report(progressHandler);
    report(0.0, DownloadPhase::listing());

    std::vector<ListedFile> files;
    // Has its own bounds. This walk does not use RepoListing's rules and takes every file that is
    // not skipped.
    ListingBounds bounds(stopToken);
    std::function<void(const std::string&, int)> listFiles = [&](const std::string& path, int depth) {
        bounds.enterFolder(path, depth);
        const std::string url = listingURL(repo, "tree/main/" + hub::percentEncodedPath(path));
        // Offline mode is checked again before each folder's request.
        offlineGuard("fetchWithAuth(" + ModelRegistry::redactingCredentials(url) + ")");
        const auto response = listingRequest(url, stopToken);
        for (const auto& entry : hub::readListing(response, path, "Rate limited while listing files in " + path)) {
            bounds.admitEntry(path, entry);
            // shouldSkip sees folders as well as files, so a skipped folder is not walked at all.
            if (shouldSkip && shouldSkip(entry.path)) continue;
            if (entry.isDirectory) {
                listFiles(entry.path, depth + 1);
            } else {
                files.push_back({entry.path, entry.size});
            }
        }
    };
    // Depth counts from the sub-folder, which is the walk's depth 0.
    listFiles(subfolder, 0);

    const int n = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(n) + " files in " + subfolder);
    // An empty folder reports complete at once, and the loop below does not run.
    report(n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n));

    for (int k = 1; k <= n; ++k) {
        const ListedFile& file = files[static_cast<std::size_t>(k - 1)];
        // Files keep their full repository path beneath destination, sub-folder included.
        const fs::path target = host::resolveBeneath(destination, file.path);
        if (!host::fileExistsNoFollow(target)) {
            fs::create_directories(target.parent_path());
            if (file.size == 0) {
                createEmptyFile(target);
            } else {
                // No byte progress here; progress moves one file at a time.
                fetchFile(repo, file, target, {}, stopToken);
            }
            if (k % 5 == 0 || k == n) {
                logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(n) + " " + subfolder + " files");
            }
        }
        // Existing files count toward progress too; the division is safe because n is at least 1
        // inside the loop.
        report(static_cast<double>(k) / n, DownloadPhase::downloading(k, n));
    }
    logger().info("Downloaded " + subfolder + " from " + folderName);
}

host::HttpResponse DownloadUtils::fetchWithAuth(const std::string& url, std::stop_token stopToken) {
    // The URL's credentials are redacted before it goes into the error. The response is returned
    // whatever its status.
    offlineGuard("fetchWithAuth(" + ModelRegistry::redactingCredentials(url) + ")");
    return sharedSession().send(hub::hubRequest(url), stopToken);
}

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, std::string_view description,
                                                int maxAttempts, double minBackoff, std::stop_token stopToken,
                                                const Sleeper& sleeper) {
    offlineGuard("fetchHuggingFaceFile(" + std::string(description) + ")");
    const host::HttpRequest request = hub::hubRequest(url);
    // At least one attempt, even for zero or negative maxAttempts.
    const int attempts = std::max(maxAttempts, 1);
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            host::HttpResponse response = sharedSession().send(request, stopToken);
            // Any 2xx status returns the body. 429 and 503 count as rate limiting and other
            // statuses as an invalid response, and all of them are retried.
            if (response.status >= 200 && response.status <= 299) return std::move(response.body);
            failure = response.status == 429 || response.status == 503
                          ? std::make_exception_ptr(HuggingFaceDownloadError::rateLimited(
                                response.status, "HTTP " + std::to_string(response.status)))
                          : std::make_exception_ptr(HuggingFaceDownloadError::invalidResponse());
        } catch (const host::NetError& error) {
            // Only NetErrors are caught. Cancellation is rethrown at once, and the others are
            // retried like bad statuses.
            if (error.code() == host::NetErrorCode::cancelled) throw;
            failure = std::current_exception();
        }
        // The last attempt's failure is what the caller sees.
        if (attempt >= attempts) std::rethrow_exception(failure);
        // Waits double each time: a minBackoff of 1.5 gives 1.5 s, 3 s and 6 s after attempts 1, 2
        // and 3.
        const double wait = minBackoff * std::pow(2.0, attempt - 1);
        logger().warning("Download attempt " + std::to_string(attempt) + " for " + std::string(description) +
                         " failed: " + localizedDescription(failure) + ". Retrying in " +
                         host::Text::formatFixed(wait, 1) + "s.");
        const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
        // A sleeper from the caller replaces the real pause; either one returning false means the
        // wait was stopped.
        const bool waited = sleeper ? sleeper(duration, stopToken) : host::sleepFor(duration, stopToken);
        if (!waited) throw host::CancellationError();
    }
}

void DownloadUtils::createDirectoryRobustly(const fs::path& target, const fs::path& root) {
    // Lexical only, with no link resolution: target "/c/a/../b" with root "/c" gives "b". A result
    // that climbs out with ".." or cannot be formed (empty) is refused, and a target equal to root
    // gives "." and creates nothing.
    const fs::path relative = target.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        throw host::FileSystemError("create folder", target, "it is not beneath the cache folder");
    }
    fs::create_directories(root);
    fs::path current = root;
    for (const auto& component : relative) {
        if (component == ".") continue;
        current /= component;
        // Inspects each component without following links, so a symlink in place of a folder
        // counts as blocking.
        const auto status = host::fileStatusNoFollow(current);
        // From the first missing component on, nothing stands in the way, so the rest is made in
        // one call.
        if (!status) {
            fs::create_directories(target);
            return;
        }
        if (status->type == host::FileType::directory) continue;
        // Moved aside, never removed: it may be anyone's.
        fs::path aside;
        for (int n = 1;; ++n) {
            // Names tried are "x.set-aside", then "x.set-aside-2", and so on up to "-100".
            aside = current.string() + ".set-aside" + (n == 1 ? std::string() : "-" + std::to_string(n));
            // RENAME_NOREPLACE never overwrites an earlier set-aside; EEXIST moves on to the next
            // name.
            if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
            if (errno != EEXIST || n == 100) {
                throw host::FileSystemError("move aside what blocks the folder", current, errno);
            }
        }
        logger().warning("Moved " + current.string() + ", which stood where the hub's layout has a folder, to " +
                         aside.string());
        // The new folder is empty, so on the next pass the following component is missing and
        // create_directories makes the rest.
        if (::mkdir(current.c_str(), 0700) != 0) throw host::FileSystemError("create folder", current, errno);
    }
}

}  // namespace sonavera
