/*
 * Tests ModelAssetManager against a loopback HTTP server. The base fixture serves a hub-style file
 * set, and the derived fixture serves a resumable zip archive. The fixture counts fetches per
 * path, can override statuses, and can hold the first a.json request until released. That lets a
 * test cancel, join or queue installs while a download is known to be in flight. The checks cover
 * the marker, sweeping of other versions, repair of one corrupt file and error codes and messages.
 * They also cover the free-space pre-check, path validation, concurrency, cancellation cleanup and
 * archive resume by Range request.
 */
#include "KestovyModelAssets/ModelAssetError.hpp"
#include "KestovyModelAssets/ModelAssetManager.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Crypto/Sha256.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Host/Time/Clock.hpp"
#include "Support/ArchiveWriter.hpp"
#include "Support/LoopbackHttpServer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy;
using kestovy::test::LoopbackHttpServer;
using kestovy::test::readFile;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

const std::string revision = "abcdef0123456789abcdef0123456789abcdef01";

// Linear congruential steps, keeping bits 16 and up of each state. One seed always gives the same
// bytes, so manifest hashes match what the server serves.
std::string noise(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    unsigned state = seed;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return text;
}

// Returns the ModelAssetError that function throws; other exceptions propagate. If nothing is
// thrown, the test is failed and an offline error is returned only so the caller has a value.
template <class Function>
ModelAssetError modelAssetErrorOf(Function function) {
    try {
        function();
    } catch (const ModelAssetError& error) {
        return error;
    }
    ADD_FAILURE() << "no ModelAssetError thrown";
    return ModelAssetError::offline();
}

// Counts log lines containing a text and wakes waiters on each.
class LogWatcher final : public host::LogSink {
public:
    explicit LogWatcher(std::string needle) : needle_(std::move(needle)) {}
    // Non-matching lines return before locking; each match wakes all waiters.
    void write(const host::LogRecord& record) override {
        if (record.message.find(needle_) == std::string::npos) return;
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Blocks with no timeout until at least count matches have been seen.
    void waitFor(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::string needle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class ModelAssetManagerTest : public ::testing::Test {
protected:
    LoopbackHttpServer server;
    TempDirectory temp;
    std::filesystem::path root = temp / "Models";
    // With this clock the marker records installedAt 1000.5, so the manager stores seconds counted
    // from 978307200 on the Unix scale.
    host::VirtualClock clock{host::Date{978307200 + 1000.5}};
    // Large enough (2^40 bytes) that the free-space check passes unless a test lowers it.
    std::optional<std::int64_t> capacity = std::int64_t{1} << 40;

    std::map<std::string, std::string> served = {
        {"a.json", "{\"k\":1}"},
        {"sub/b.bin", noise(20000, 1)},
        {"sub/deep/c.bin", "hello"},
    };
    // Guards gets, statusOverride and stalled, which the server's handler threads and the test
    // thread share.
    std::mutex mutex;
    std::map<std::string, int> gets;
    std::map<std::string, int> statusOverride;
    bool stallFirstFile = false;
    bool stalled = false;
    std::condition_variable stalledChanged;

    // Until the server holds the stalled request (so its download is registered).
    void waitUntilStalled() {
        std::unique_lock lock(mutex);
        stalledChanged.wait(lock, [&] { return stalled; });
    }

    void SetUp() override {
        // Matches /Owner/repo/resolve/<hex>/<path> and captures the path. The fetch is counted
        // before any status override, so refused requests still count.
        server.server().Get(R"(/Owner/repo/resolve/[0-9a-f]+/(.*))",
                            [this](const httplib::Request& request, httplib::Response& response) {
                                const std::string path = request.matches[1];
                                bool stall = false;
                                {
                                    std::lock_guard lock(mutex);
                                    // Only the very first a.json request stalls, and only while
                                    // stallFirstFile is set.
                                    stall = stallFirstFile && path == "a.json" && gets[path] == 0;
                                    ++gets[path];
                                    if (statusOverride.count(path)) {
                                        response.status = statusOverride[path];
                                        return;
                                    }
                                }
                                // stalled is set under the lock and waiters are notified after it
                                // is released. The handler thread then blocks in waitForRelease
                                // until the test calls releaseStalls.
                                if (stall) {
                                    {
                                        std::lock_guard lock(mutex);
                                        stalled = true;
                                    }
                                    stalledChanged.notify_all();
                                    server.waitForRelease();
                                }
                                const auto found = served.find(path);
                                if (found == served.end()) {
                                    response.status = 404;
                                    return;
                                }
                                response.set_content(found->second, "application/octet-stream");
                            });
    }

    int getCount(const std::string& path) {
        std::lock_guard lock(mutex);
        return gets[path];
    }

    // Digests and sizes come from served, so the default manifest matches the server. An unserved
    // path is listed with the digest and size of empty text.
    ModelAssetManifest manifest(std::vector<std::string> paths = {"a.json", "sub/b.bin", "sub/deep/c.bin"}) {
        std::vector<ModelAssetRemoteFile> files;
        for (const std::string& path : paths) {
            const std::string& content = served.count(path) ? served[path] : std::string();
            files.push_back({path, host::sha256Hex(content), static_cast<std::int64_t>(content.size())});
        }
        return ModelAssetManifest(
            "asset", "v1",
            ModelAssetHubSource{"Owner/repo", revision, server.url("/Owner/repo/resolve/" + revision + "/")},
            std::move(files));
    }

    std::unique_ptr<ModelAssetManager> makeManager() {
        host::HttpClientOptions http;
        http.insecureLoopbackBase = server.base();
        ModelAssetManager::Options options;
        options.rootDirectory = root;
        options.clock = &clock;
        // Reads capacity on each call, so a test can change it between installs.
        options.availableCapacity = [this](const std::filesystem::path&) { return capacity; };
        return std::make_unique<ModelAssetManager>(std::make_shared<host::HttpClient>(http), options);
    }

    // Only fileset-, extract- and reuse- entries count; resume data and archives in .partial are
    // checked separately.
    bool stagingLeft() {
        if (!std::filesystem::exists(root / ".partial")) return false;
        for (const auto& entry : std::filesystem::directory_iterator(root / ".partial")) {
            const std::string name = entry.path().filename();
            if (name.rfind("fileset-", 0) == 0 || name.rfind("extract-", 0) == 0 || name.rfind("reuse-", 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

// A stale v0 folder and a stray .DS_Store exist before install and must be swept, leaving v1
// alone.
TEST_F(ModelAssetManagerTest, InstallsAFileSetWithItsExactMarkerAndSweepsOtherEntries) {
    std::filesystem::create_directories(root / "asset" / "v0");
    writeFile(root / "asset" / ".DS_Store", "x");
    auto manager = makeManager();
    const ModelAssetManifest assets = manifest();

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::mutex progressMutex;
    const auto directory = manager->install(assets, [&](std::int64_t received, std::int64_t total) {
        std::lock_guard lock(progressMutex);
        progress.emplace_back(received, total);
    });

    EXPECT_EQ(directory, root / "asset" / "v1");
    for (const auto& [path, content] : served) EXPECT_TRUE(readFile(directory / path) == content) << path;
    // The marker escapes slashes as \/. Its source joins kind, repository, revision and base URL
    // with tabs. sha256 and fileSetHash both hold the file-set hash.
    const std::string base = "http:\\/\\/127.0.0.1:" + std::to_string(server.port()) + "\\/Owner\\/repo\\/resolve\\/" +
                             revision + "\\/";
    const std::string hash = assets.fileSetHash();
    EXPECT_EQ(readFile(directory / ".installed.json"),
              "{\"version\":\"v1\",\"sha256\":\"" + hash + "\",\"source\":\"huggingface\\tOwner\\/repo\\t" + revision +
                  "\\t" + base + "\",\"fileSetHash\":\"" + hash + "\",\"installedAt\":1000.5}");
    // {"k":1} is 7 bytes, b.bin 20000 and "hello" 5.
    const std::int64_t total = 7 + 20000 + 5;
    EXPECT_EQ(manager->state(assets), ModelAssetState(ModelAssetInstalled{directory, total}));
    EXPECT_EQ(std::vector<std::string>({"v1"}), [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root / "asset")) names.push_back(entry.path().filename());
        return names;
    }());
    EXPECT_FALSE(stagingLeft());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
    // Progress is locked because it may be reported from several threads. received must never fall
    // and must end at the total.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);

    host::LogCapture log;
    // A repeat install downloads nothing: a.json stays at one fetch, and the log names the asset
    // only as <private>.
    EXPECT_EQ(manager->install(assets), directory);
    EXPECT_EQ(getCount("a.json"), 1);
    EXPECT_EQ(manager->verifiedInstalledDirectory(assets), directory);
    bool already = false;
    // The asset identifier is a private argument of the log.
    for (const auto& record : log.records()) already |= record.message == "[<private>] Already installed";
    EXPECT_TRUE(already);
}

TEST_F(ModelAssetManagerTest, AFlippedByteFailsVerificationAndTheReinstallFetchesOnlyThatFile) {
    auto manager = makeManager();
    const ModelAssetManifest assets = manifest();
    const auto directory = manager->install(assets);

    // One bit of byte 100 is flipped. Verification must report b.bin's listed digest as expected.
    // The reinstall then fetches only b.bin a second time.
    std::string broken = readFile(directory / "sub/b.bin");
    broken[100] = static_cast<char>(broken[100] ^ 1);
    writeFile(directory / "sub/b.bin", broken);
    const ModelAssetError failure = modelAssetErrorOf([&] { manager->verifiedInstalledDirectory(assets); });
    EXPECT_EQ(failure.code(), ModelAssetError::Code::checksumMismatch);
    EXPECT_EQ(failure.expected(), assets.files[1].sha256);

    EXPECT_EQ(manager->install(assets), directory);
    EXPECT_EQ(getCount("a.json"), 1);
    EXPECT_EQ(getCount("sub/b.bin"), 2);
    EXPECT_EQ(getCount("sub/deep/c.bin"), 1);
    EXPECT_EQ(manager->verifiedInstalledDirectory(assets), directory);
    EXPECT_FALSE(stagingLeft());
}

// After each failure there must be no v1 folder and no staging left.
TEST_F(ModelAssetManagerTest, DownloadFailuresGiveTheirErrorsAndLeaveNothingBehind) {
    auto manager = makeManager();
    // A 404 on the last file fails the whole set with the localised status message.
    statusOverride["sub/deep/c.bin"] = 404;
    EXPECT_STREQ(modelAssetErrorOf([&] { manager->install(manifest()); }).what(),
                 "モデルのダウンロードに失敗しました（HTTPステータス: 404）。しばらくしてから再試行してください。");
    EXPECT_FALSE(std::filesystem::exists(root / "asset" / "v1"));
    EXPECT_FALSE(stagingLeft());
    statusOverride.clear();

    // Served bigger than listed: stopped at the listed size. Served smaller: a size mismatch.
    ModelAssetManifest assets = manifest();
    // c.bin is served as 5 bytes. Listed as 3, the download stops at 3 and the error names only
    // the base name. Listed as 9, the mismatch names the full relative path.
    assets.files[2].byteCount = 3;
    EXPECT_EQ(modelAssetErrorOf([&] { manager->install(assets); }).detail(),
              "Download of c.bin is larger than the expected 3 bytes");
    assets.files[2].byteCount = 9;
    EXPECT_EQ(modelAssetErrorOf([&] { manager->install(assets); }).detail(),
              "File size mismatch for sub/deep/c.bin: expected 9, actual 5");
    assets = manifest();
    assets.files[0].sha256 = std::string(64, '0');
    EXPECT_EQ(modelAssetErrorOf([&] { manager->install(assets); }).code(), ModelAssetError::Code::checksumMismatch);
    // A digest written in upper case never matches the computed lower-case text.
    assets = manifest();
    for (char& c : assets.files[1].sha256) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(modelAssetErrorOf([&] { manager->install(assets); }).code(), ModelAssetError::Code::checksumMismatch);
    EXPECT_FALSE(std::filesystem::exists(root / "asset" / "v1"));
    EXPECT_FALSE(stagingLeft());

    // Nothing listens on port 1 of loopback: offline.
    ModelAssetManifest unreachable = manifest();
    // The base URL and insecureLoopbackBase both point at port 1. With capacity unknown, the
    // pre-check is skipped with a log line and the connection failure maps to offline.
    std::get<ModelAssetHubSource>(unreachable.source).baseURL = "http://127.0.0.1:1/x/";
    host::HttpClientOptions http;
    http.insecureLoopbackBase = "http://127.0.0.1:1";
    ModelAssetManager::Options options;
    options.rootDirectory = root;
    options.availableCapacity = [](const std::filesystem::path&) { return std::nullopt; };
    ModelAssetManager offline(std::make_shared<host::HttpClient>(http), options);
    host::LogCapture log;
    EXPECT_EQ(modelAssetErrorOf([&] { offline.install(unreachable); }).code(), ModelAssetError::Code::offline);
    bool skipped = false;
    for (const auto& record : log.records()) {
        skipped |= record.message == "Cannot read available capacity; skipping disk pre-check";
    }
    EXPECT_TRUE(skipped);
}

TEST_F(ModelAssetManagerTest, ThreeConcurrentInstallsShareOneDownloadOfEachFile) {
    auto manager = makeManager();
    const ModelAssetManifest assets = manifest();
    stallFirstFile = true;
    // The later installs log a join while the first is stalled on a.json. Waiting for two joins
    // before release makes all three share one download, so every file is fetched once.
    auto joins = std::make_shared<LogWatcher>("Joining in-progress install");
    host::addLogSink(joins);

    std::vector<std::filesystem::path> results(3);
    std::vector<std::thread> installs;
    for (int i = 0; i < 3; ++i) installs.emplace_back([&, i] { results[i] = manager->install(assets); });
    joins->waitFor(2);
    server.releaseStalls();
    for (auto& thread : installs) thread.join();
    host::removeLogSink(joins);

    for (const auto& result : results) EXPECT_EQ(result, root / "asset" / "v1");
    for (const auto& [path, content] : served) EXPECT_EQ(getCount(path), 1) << path;
}

TEST_F(ModelAssetManagerTest, AnotherVersionWaitsForTheRunningInstallInsteadOfJoiningIt) {
    auto manager = makeManager();
    const ModelAssetManifest first = manifest();
    ModelAssetManifest second = first;
    second.version = "v2";
    stallFirstFile = true;
    // The first install has logged Downloading, so it holds the asset before v2 starts. v2 may
    // reach the manager before or after release. Either way it installs its own copy, fetching
    // b.bin a second time.
    auto downloads = std::make_shared<LogWatcher>("Downloading");
    host::addLogSink(downloads);

    std::filesystem::path firstResult;
    std::filesystem::path secondResult;
    std::thread firstInstall([&] { firstResult = manager->install(first); });
    downloads->waitFor(1);  // the first install holds the asset, stalled on its first file
    std::thread secondInstall([&] { secondResult = manager->install(second); });
    server.releaseStalls();
    firstInstall.join();
    secondInstall.join();
    host::removeLogSink(downloads);

    EXPECT_EQ(firstResult, root / "asset" / "v1");
    EXPECT_EQ(secondResult, root / "asset" / "v2");
    EXPECT_EQ(getCount("sub/b.bin"), 2) << "each version fetched its own files";
    EXPECT_TRUE(std::filesystem::exists(root / "asset" / "v2" / ".installed.json"));
}

TEST_F(ModelAssetManagerTest, CancellingAFileSetInstallLeavesNothingAndTheNextStartsOver) {
    auto manager = makeManager();
    const ModelAssetManifest assets = manifest();
    stallFirstFile = true;
    std::optional<ModelAssetError> failure;
    std::thread install([&] { failure = modelAssetErrorOf([&] { manager->install(assets); }); });
    // The stall guarantees the download is registered before cancelInstall. The server is released
    // only after the install returns, so the cancellation alone must end it.
    waitUntilStalled();
    manager->cancelInstall(assets);
    install.join();
    server.releaseStalls();

    EXPECT_EQ(failure->code(), ModelAssetError::Code::cancelled);
    // The asset reads as not installed, no staging remains, and a fresh install succeeds from the
    // start.
    EXPECT_EQ(manager->state(assets), ModelAssetState(ModelAssetNotInstalled{}));
    EXPECT_FALSE(stagingLeft());
    EXPECT_EQ(manager->install(assets), root / "asset" / "v1");
}

TEST_F(ModelAssetManagerTest, ChecksFreeSpaceBeforeDownloading) {
    auto manager = makeManager();
    const ModelAssetManifest assets = manifest();
    // Twice archiveByteCount plus a 100 MiB margin. One byte short fails before any request is
    // made, while exactly the requirement passes. Both figures print as 100 MB.
    const std::int64_t required = 2 * assets.archiveByteCount() + 104857600;
    capacity = required - 1;
    const ModelAssetError error = modelAssetErrorOf([&] { manager->install(assets); });
    EXPECT_EQ(error, ModelAssetError::insufficientDiskSpace(required, required - 1));
    EXPECT_STREQ(error.what(), "ディスクの空き容量が不足しています（必要: 100 MB、空き: 100 MB）。不要なファイルを削除してから再試行してください。");
    EXPECT_EQ(getCount("a.json"), 0);
    capacity = required;
    EXPECT_NO_THROW(manager->install(assets));
}

TEST_F(ModelAssetManagerTest, RefusesHostileListingsAndUnconfiguredManifests) {
    auto manager = makeManager();
    // Each path is refused with itself in the detail, even after a valid a.json entry, and nothing
    // lands outside the root.
    for (const std::string path : {"../evil", "/abs", "a//b", "a\\b", "./a"}) {
        ModelAssetManifest hostile = manifest({"a.json"});
        hostile.files.push_back({path, std::string(64, 'a'), 1});
        EXPECT_EQ(modelAssetErrorOf([&] { manager->install(hostile); }).detail(), "Invalid relative file path: " + path);
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "evil"));
    EXPECT_FALSE(std::filesystem::exists(root / "evil"));
    EXPECT_FALSE(stagingLeft());

    // A diarization manifest from an empty Bundle has no source configured.
    const ModelAssetManifest unconfigured = ModelAssetManifest::diarization(host::Bundle());
    EXPECT_EQ(modelAssetErrorOf([&] { manager->install(unconfigured); }).code(), ModelAssetError::Code::notConfigured);
}

TEST_F(ModelAssetManagerTest, VerificationRejectsLinksMarkerMismatchesAndMissingFiles) {
    auto manager = makeManager();
    const ModelAssetManifest assets = manifest();
    const auto directory = manager->install(assets);

    // A listed file reached through a symlinked folder fails even when it points inside.
    std::filesystem::rename(directory / "sub" / "deep", directory / "real-deep");
    std::filesystem::create_directory_symlink(directory / "real-deep", directory / "sub" / "deep");
    EXPECT_EQ(modelAssetErrorOf([&] { manager->verifiedInstalledDirectory(assets); }).detail(),
              "Installed file path contains a symbolic link: " + (directory / "sub" / "deep").string());
    // With the link removed the deep folder is missing, which surfaces as host::FileSystemError
    // rather than ModelAssetError.
    std::filesystem::remove(directory / "sub" / "deep");
    EXPECT_THROW(manager->verifiedInstalledDirectory(assets), host::FileSystemError);

    // Same version but another revision: the marker no longer matches this manifest.
    ModelAssetManifest other = assets;
    other.version = "v1";
    std::get<ModelAssetHubSource>(other.source).revision = std::string(40, 'f');
    EXPECT_EQ(modelAssetErrorOf([&] { manager->verifiedInstalledDirectory(other); }).detail(),
              "Installed model marker does not match the expected manifest.");

    // Names that merely start with dots are allowed. The empty path, a trailing slash, and . or ..
    // components are refused.
    for (const std::string path : {"..a", "a/..b", ".cache/x"}) {
        EXPECT_NO_THROW(ModelAssetVerification::validateSafeRelativePath(path)) << path;
    }
    for (const std::string path : {"", "a/", "a/../b", "a/./b"}) {
        EXPECT_THROW(ModelAssetVerification::validateSafeRelativePath(path), ModelAssetError) << path;
    }
}

TEST_F(ModelAssetManagerTest, StateAndDeletionFollowTheFoldersOnDisk) {
    auto manager = makeManager();
    const ModelAssetManifest assets = manifest();
    EXPECT_EQ(manager->state(assets), ModelAssetState(ModelAssetNotInstalled{}));
    // An empty version folder does not verify, yet a bare {} marker makes state report it
    // installed with 0 bytes.
    std::filesystem::create_directories(root / "asset" / "v1");
    EXPECT_EQ(manager->verifiedInstalledDirectory(assets), std::nullopt);
    writeFile(root / "asset" / "v1" / ".installed.json", "{}");
    EXPECT_EQ(manager->state(assets), ModelAssetState(ModelAssetInstalled{root / "asset" / "v1", 0}));

    // A file set never reports a paused download, even with resume data of its name.
    std::filesystem::create_directories(root / ".partial");
    // The resume file is written where the manager would look for it, then the installed folder is
    // removed.
    writeFile(manager->resumeDataPath(assets), R"({"bytesReceived":5})");
    std::filesystem::remove_all(root / "asset");
    EXPECT_EQ(manager->state(assets), ModelAssetState(ModelAssetNotInstalled{}));

    std::filesystem::create_directories(root / ".partial" / "extract-1");
    std::filesystem::create_directories(root / ".partial" / "fileset-1");
    // deleteAsset removes the resume data and extract- folders but leaves fileset- folders in
    // place.
    manager->deleteAsset(assets);
    EXPECT_FALSE(std::filesystem::exists(manager->resumeDataPath(assets)));
    EXPECT_FALSE(std::filesystem::exists(root / ".partial" / "extract-1"));
    EXPECT_TRUE(std::filesystem::exists(root / ".partial" / "fileset-1"));
    manager->cancelInstall(assets);  // nothing running: nothing happens
}

// An archive on the server, resumable, whose first answer stalls after 64 KiB.
class ModelAssetArchiveTest : public ModelAssetManagerTest {
protected:
    std::string archive;
    std::vector<std::string> ranges;
    bool stallFirstAnswer = false;

    // Writes the zip, keeps its bytes and serves /model.zip with a fixed ETag. A Range of bytes=N-
    // is answered with 206 from N. Clearing request.ranges leaves the slicing to this handler.
    void serveArchive(const std::vector<kestovy::test::ArchiveEntryPlan>& entries) {
        kestovy::test::writeZipArchive(temp / "model.zip", entries);
        archive = readFile(temp / "model.zip");
        server.server().Get("/model.zip", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string range = request.get_header_value("Range");
            const_cast<httplib::Request&>(request).ranges.clear();
            bool stall = false;
            {
                std::lock_guard lock(mutex);
                ranges.push_back(range);
                // Only the first answer stalls, and only while stallFirstAnswer is set.
                stall = stallFirstAnswer && ranges.size() == 1;
            }
            response.set_header("ETag", "\"z1\"");
            std::size_t start = 0;
            if (!range.empty()) {
                start = std::stoul(range.substr(6));
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                         std::to_string(archive.size() - 1) + "/" +
                                                         std::to_string(archive.size()));
            }
            const std::string body = archive.substr(start);
            response.set_content_provider(body.size(), "application/zip",
                                          [this, body, stall](size_t offset, size_t length, httplib::DataSink& sink) {
                                              // A stalled answer caps its chunks so the total
                                              // reaches 65536 bytes, then blocks until release and
                                              // returns false to end the response. With 300000
                                              // bytes asked at offset 0, the first chunk is 65536
                                              // and the next call stalls.
                                              if (stall && offset >= 65536) {
                                                  server.waitForRelease();
                                                  return false;
                                              }
                                              const size_t chunk = stall ? std::min<size_t>(length, 65536 - offset) : length;
                                              sink.write(body.data() + offset, chunk);
                                              return true;
                                          });
        });
    }

    // An archive source: the manifest carries the zip's own digest and size.
    ModelAssetManifest archiveManifest() {
        return ModelAssetManifest("zipped", "v1", server.url("/model.zip"), host::sha256Hex(archive),
                                  static_cast<std::int64_t>(archive.size()));
    }
};

TEST_F(ModelAssetArchiveTest, ACancelledDownloadPausesAndTheNextInstallResumesWithRange) {
    const std::string weights = noise(300000, 7);
    serveArchive({{"weights.bin", weights}, {"config.json", "{}"}});
    stallFirstAnswer = true;
    auto manager = makeManager();
    const ModelAssetManifest assets = archiveManifest();

    // Cancels from the progress callback once 65536 bytes have arrived, exactly where the stalled
    // answer stops. The partial download is kept as paused at 65536.
    const ModelAssetError cancelled = modelAssetErrorOf([&] {
        manager->install(assets, [&](std::int64_t received, std::int64_t total) {
            EXPECT_EQ(total, static_cast<std::int64_t>(archive.size()));
            if (received >= 65536) manager->cancelInstall(assets);
        });
    });
    EXPECT_EQ(cancelled.code(), ModelAssetError::Code::cancelled);
    EXPECT_EQ(manager->state(assets), ModelAssetState(ModelAssetDownloadPaused{65536}));

    // The resumed install asks for bytes=65536- and ends with 300002 bytes: 300000 of weights plus
    // 2 for {}. Resume data, the zip and staging must all be gone.
    const auto directory = manager->install(assets);
    EXPECT_EQ(ranges.back(), "bytes=65536-");
    EXPECT_TRUE(readFile(directory / "weights.bin") == weights);
    EXPECT_EQ(readFile(directory / "config.json"), "{}");
    EXPECT_EQ(manager->state(assets), ModelAssetState(ModelAssetInstalled{directory, 300002}));
    EXPECT_FALSE(std::filesystem::exists(manager->resumeDataPath(assets)));
    EXPECT_FALSE(std::filesystem::exists(root / ".partial" / "zipped-v1.zip"));
    EXPECT_FALSE(stagingLeft());
    // Frees the first answer's handler, still blocked in waitForRelease.
    server.releaseStalls();
}

TEST_F(ModelAssetArchiveTest, AHostileArchiveIsRefusedAndNothingIsWrittenOutsideTheRoot) {
    // The ../evil entry makes extraction fail with the expected detail prefix, and no file or
    // zipped folder appears.
    serveArchive({{"ok.txt", "a"}, {"../evil", "x"}});
    auto manager = makeManager();
    const ModelAssetError error = modelAssetErrorOf([&] { manager->install(archiveManifest()); });
    EXPECT_EQ(error.code(), ModelAssetError::Code::archiveExtractionFailed);
    EXPECT_EQ(error.detail().rfind("Archive extraction failed: ", 0), 0u) << error.detail();
    EXPECT_FALSE(std::filesystem::exists(root / ".partial" / "evil"));
    EXPECT_FALSE(std::filesystem::exists(root / "evil"));
    EXPECT_FALSE(std::filesystem::exists(root / "zipped"));
    EXPECT_FALSE(stagingLeft());
}

TEST_F(ModelAssetArchiveTest, AWrongArchiveDigestRemovesTheArchive) {
    serveArchive({{"ok.txt", "a"}});
    auto manager = makeManager();
    ModelAssetManifest assets = archiveManifest();
    // With the digest replaced, the check fails and the downloaded zip must not remain in
    // .partial.
    std::get<ModelAssetArchiveSource>(assets.source).sha256 = std::string(64, '0');
    EXPECT_EQ(modelAssetErrorOf([&] { manager->install(assets); }).code(), ModelAssetError::Code::checksumMismatch);
    EXPECT_FALSE(std::filesystem::exists(root / ".partial" / "zipped-v1.zip"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
