#pragma once

#include "Support/LoopbackHttpServer.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavera::test {

// A model hub on loopback serving fixture trees: tree listings under
// /api/models/<repo>/tree/main[/<folder>] and files under /<repo>/resolve/main/<path>.
// Records every request; single answers can be overridden.
class FakeHub {
public:
    struct Request {
        std::string path;           // decoded request path
        std::string authorization;  // the Authorization header, empty when none
    };
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        // Sends nothing until the server's stalls are released (at the latest when the
        // hub goes away): a hub that has hung.
        bool stall = false;
        // With stall: once released, answers as above (a hub slow on one file).
        bool thenServe = false;
    };

    FakeHub();

    std::string base() const { return server_.base(); }
    kestovy::test::LoopbackHttpServer& server() { return server_; }

    // Adds a file at its repository path (folders follow from the paths).
    void addFile(const std::string& repository, const std::string& path, const std::string& contents);
    void removeFile(const std::string& repository, const std::string& path);
    // The listing of the folder (empty: the root) or the file at the path answers this instead.
    void overrideListing(const std::string& repository, const std::string& folder, Answer answer);
    void overrideFile(const std::string& repository, const std::string& path, Answer answer);
    // Lists a file with this size whatever its contents.
    void overrideListedSize(const std::string& repository, const std::string& path, long long size);

    // Waits until `count` requests in all have stalled; false after `limit` without them.
    bool waitForStalls(int count, std::chrono::milliseconds limit);

    std::vector<Request> requests() const;
    std::size_t fileRequestCount() const;
    void clearRequests();

private:
    struct Repository {
        std::map<std::string, std::string> files;
        std::map<std::string, Answer> listingOverrides;
        std::map<std::string, Answer> fileOverrides;
        std::map<std::string, long long> listedSizes;
    };
    Answer listing(const std::string& repository, const std::string& folder);
    Answer file(const std::string& repository, const std::string& path);

    kestovy::test::LoopbackHttpServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Repository> repositories_;
    std::vector<Request> requests_;
    std::condition_variable stalled_;
    int stalls_ = 0;
};

}  // namespace sonavera::test
