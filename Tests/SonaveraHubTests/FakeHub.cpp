/*
 * Implements FakeHub: the constructor registers two GET routes on a loopback server, one for
 * folder listings and one for file contents. Each handler logs the request, then sends the Answer
 * computed from the fixture state. Test threads change that state through the add and override
 * methods while server threads read it, so repositories_, requests_ and stalls_ are touched only
 * under mutex_. A stalling Answer bumps stalls_, wakes waitForStalls and then blocks in the server
 * until released. The constructor returns only once the server is running, so the hub can always
 * be stopped.
 */
#include "FakeHub.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

namespace sonavera::test {

FakeHub::FakeHub() {
    // Logs the decoded path and the Authorization header (empty when absent) for requests() and
    // fileRequestCount().
    auto record = [this](const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.path, request.get_header_value("Authorization")});
    };
    auto respond = [this](httplib::Response& response, const Answer& answer) {
        // The stall is counted and announced before blocking, so a test waiting in waitForStalls
        // sees it while the request is still held.
        if (answer.stall) {
            {
                std::lock_guard lock(mutex_);
                ++stalls_;
            }
            stalled_.notify_all();
            server_.waitForRelease();  // touches nothing of the hub afterwards: it may be going away
            // Without thenServe the handler returns, leaving the response as the server
            // initialized it.
            if (!answer.thenServe) return;
        }
        response.status = answer.status;
        response.set_content(answer.body, answer.contentType);
    };
    // Capture 1 is the owner/name repository and capture 2 the folder, empty for the root; a
    // trailing slash after main is accepted.
    server_.server().Get(R"(/api/models/([^/]+/[^/]+)/tree/main/?(.*))",
                         [=, this](const httplib::Request& request, httplib::Response& response) {
                             record(request);
                             respond(response, listing(request.matches[1], request.matches[2]));
                         });
    // Capture 2 is the file's full repository path and may contain slashes.
    server_.server().Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))",
                         [=, this](const httplib::Request& request, httplib::Response& response) {
                             record(request);
                             respond(response, file(request.matches[1], request.matches[2]));
                         });
    // One request per connection: stopping the hub otherwise waits out each client's
    // idle keep-alive (seconds per test).
    server_.server().set_keep_alive_max_count(1);
    // Server::stop() does nothing before the serving thread has started listening, so a
    // hub that saw no request could never be stopped: wait for it to run.
    while (!server_.server().is_running()) std::this_thread::yield();
}

void FakeHub::addFile(const std::string& repository, const std::string& path, const std::string& contents) {
    std::lock_guard lock(mutex_);
    repositories_[repository].files[path] = contents;
}

void FakeHub::removeFile(const std::string& repository, const std::string& path) {
    std::lock_guard lock(mutex_);
    repositories_[repository].files.erase(path);
}

void FakeHub::overrideListing(const std::string& repository, const std::string& folder, Answer answer) {
    std::lock_guard lock(mutex_);
    repositories_[repository].listingOverrides[folder] = std::move(answer);
}

void FakeHub::overrideFile(const std::string& repository, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    repositories_[repository].fileOverrides[path] = std::move(answer);
}

void FakeHub::overrideListedSize(const std::string& repository, const std::string& path, long long size) {
    std::lock_guard lock(mutex_);
    repositories_[repository].listedSizes[path] = size;
}

// The predicate is checked before waiting, so stalls that already happened count and the call
// returns true at once.
bool FakeHub::waitForStalls(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return stalled_.wait_for(lock, limit, [&] { return stalls_ >= count; });
}

std::vector<FakeHub::Request> FakeHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHub::fileRequestCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Only file-route paths contain /resolve/main/; listing requests under /api/models/ are not
    // counted.
    for (const auto& request : requests_) count += request.path.find("/resolve/main/") != std::string::npos;
    return count;
}

void FakeHub::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

FakeHub::Answer FakeHub::listing(const std::string& repository, const std::string& folder) {
    std::lock_guard lock(mutex_);
    // operator[] creates an empty repository for an unknown name, so such a repository lists as an
    // empty root instead of failing.
    Repository& repo = repositories_[repository];
    if (const auto found = repo.listingOverrides.find(folder); found != repo.listingOverrides.end()) return found->second;
    // Entries carry full repository paths. For folder "optimized/ch", the file
    // "optimized/ch/100ms/x.mlmodelc/a" yields the directory "optimized/ch/100ms", and
    // "optimized/ch/config.json" yields a file entry; the added slash keeps "optimized/chx/..."
    // out.
    const std::string prefix = folder.empty() ? "" : folder + "/";
    nlohmann::json entries = nlohmann::json::array();
    std::set<std::string> folders;
    for (const auto& [path, contents] : repo.files) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::size_t slash = path.find('/', prefix.size());
        if (slash != std::string::npos) {
            const std::string child = path.substr(0, slash);
            // The set reports each child directory once, however many files lie beneath it; the
            // map's sorted paths decide the entry order.
            if (folders.insert(child).second) entries.push_back({{"type", "directory"}, {"path", child}, {"oid", "x"}});
            continue;
        }
        const auto size = repo.listedSizes.find(path);
        // A listed-size override replaces the content length in the entry.
        entries.push_back({{"type", "file"},
                           {"path", path},
                           {"size", size == repo.listedSizes.end() ? static_cast<long long>(contents.size()) : size->second}});
    }
    // An empty sub-folder answers 404 like a missing path, while the root answers 200 with an
    // empty array.
    if (entries.empty() && !folder.empty()) return {404, R"({"error":"Entry not found"})"};
    return {200, entries.dump()};
}

FakeHub::Answer FakeHub::file(const std::string& repository, const std::string& path) {
    std::lock_guard lock(mutex_);
    Repository& repo = repositories_[repository];
    // File overrides win over stored files; a path with neither answers a plain-text 404.
    if (const auto found = repo.fileOverrides.find(path); found != repo.fileOverrides.end()) return found->second;
    const auto found = repo.files.find(path);
    if (found == repo.files.end()) return {404, "Entry not found", "text/plain"};
    return {200, found->second, "application/octet-stream"};
}

}  // namespace sonavera::test
