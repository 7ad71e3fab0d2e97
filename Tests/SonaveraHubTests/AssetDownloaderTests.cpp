/*
 * Exercises AssetDownloader against a FakeHub on loopback: ensure() fetches a descriptor's URL
 * into its destination, creating missing folders and skipping an existing file or folder when
 * asked, while fetchData() returns a body without writing it. The fixture wires an HttpClient
 * allowed to reach the hub's plain-http base, a temporary cache and a logger. Every descriptor
 * gets the same name and destination, so only the fetched path and the transfer mode vary. The
 * offline flag is process-wide, so TearDown clears it after every test.
 */
#include "Sonavera/Shared/AssetDownloader.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include "FakeHub.hpp"
#include "Host/Log/LogSink.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
namespace AD = sonavera::AssetDownloader;
using sonavera::test::FakeHub;

class AssetDownloaderTest : public ::testing::Test {
protected:
    // client is built from options(), which reads hub.base(). This works only because hub is
    // declared before client and is therefore constructed first.
    AssetDownloaderTest() : client(options()) {}
    void TearDown() override { sonavera::DownloadUtils::setEnforceOffline(false); }

    host::HttpClientOptions options() const {
        host::HttpClientOptions result;
        result.insecureLoopbackBase = hub.base();
        return result;
    }
    // Every descriptor targets voices/en/lexicon.json under the cache, whatever path is fetched;
    // by default the body is written with defaultDataWriter.
    AD::Descriptor descriptor(const std::string& path, bool skipIfExists, AD::TransferMode mode = AD::DataTransfer{AD::defaultDataWriter}) {
        return {"lexicon.json", hub.base() + "/o/r/resolve/main/" + path, cache / "voices" / "en" / "lexicon.json",
                skipIfExists, std::move(mode)};
    }

    FakeHub hub;
    host::HttpClient client;
    kestovy::test::TempDirectory cache;
    sonavera::AppLogger logger{"LexiconAssetCache"};
};

TEST_F(AssetDownloaderTest, FetchesIntoMissingFoldersAndSkipsWhatExists) {
    hub.addFile("o/r", "lexicon.json", "{\"a\":1}");
    host::LogCapture capture;
    const auto first = descriptor("lexicon.json", true);
    EXPECT_EQ(AD::ensure(first, client, logger), first.destinationURL);
    EXPECT_EQ(kestovy::test::readFile(first.destinationURL), "{\"a\":1}");
    EXPECT_EQ(capture.records().size(), 2u);  // "Downloading ...", "Cached ..."

    // The hub's copy changes, yet ensuring again with skipIfExists true must make no request and
    // log nothing, because the file is already there.
    hub.addFile("o/r", "lexicon.json", "{\"a\":2}");
    hub.clearRequests();
    AD::ensure(first, client, logger);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(capture.records().size(), 2u);

    // With skipIfExists false the existing file is fetched again and overwritten with the new
    // contents.
    AD::ensure(descriptor("lexicon.json", false), client, logger);  // replaced
    EXPECT_EQ(kestovy::test::readFile(first.destinationURL), "{\"a\":2}");

    // A folder at the destination counts as present too.
    auto folder = first;
    folder.destinationURL = cache / "folder";
    fs::create_directories(folder.destinationURL);
    EXPECT_EQ(AD::ensure(folder, client, logger), folder.destinationURL);
}

TEST_F(AssetDownloaderTest, StatusesOutsideTwoHundredsFailAndWriteNothing) {
    hub.overrideFile("o/r", "gone.json", {404, "", "text/plain"});
    hub.overrideFile("o/r", "same.json", {304, "", "text/plain"});
    // Each status is tried in both transfer modes. 304 fails as well, since only 2xx statuses
    // count as success.
    for (const char* path : {"gone.json", "same.json"}) {
        for (AD::TransferMode mode : {AD::TransferMode(AD::DataTransfer{AD::defaultDataWriter}),
                                      AD::TransferMode(AD::FileTransfer{AD::defaultFileMover})}) {
            try {
                AD::ensure(descriptor(path, false, mode), client, logger);
                ADD_FAILURE() << path;
            } catch (const AD::Error& error) {
                const int status = std::string(path) == "gone.json" ? 404 : 304;
                EXPECT_EQ(error.statusCode(), status);
                EXPECT_EQ(std::string(error.what()),
                          "Unexpected response (status " + std::to_string(status) + ") while downloading lexicon.json");
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(cache / "voices" / "en"));  // the folder was made, nothing else
    // fetchData fails the same way on a 404, with no destination involved.
    EXPECT_THROW(AD::fetchData(hub.base() + "/o/r/resolve/main/gone.json", "gone", client, logger), AD::Error);
}

TEST_F(AssetDownloaderTest, NoContentWritesAnEmptyFileAndFileModeMovesTheTransfer) {
    hub.overrideFile("o/r", "empty.json", {204, "", "text/plain"});
    // A 204 with no body still leaves a zero-byte file at the destination.
    const auto empty = descriptor("empty.json", false);
    AD::ensure(empty, client, logger);
    EXPECT_EQ(fs::file_size(empty.destinationURL), 0u);

    hub.addFile("o/r", "voice.bin", std::string(5000, 'v'));
    fs::path moved;
    // The custom mover records where the transfer landed before delegating to the default mover.
    const auto file = descriptor("voice.bin", false, AD::FileTransfer{[&](const fs::path& source, const fs::path& target) {
        moved = source;
        AD::defaultFileMover(source, target);
    }});
    AD::ensure(file, client, logger);
    EXPECT_EQ(fs::file_size(file.destinationURL), 5000u);
    // The transfer is staged in the destination's own folder, so the move never crosses
    // directories.
    EXPECT_EQ(moved.parent_path(), file.destinationURL.parent_path());
    EXPECT_EQ(AD::fetchData(hub.base() + "/o/r/resolve/main/voice.bin", "voice", client, logger).size(), 5000u);
}

// With offline enforced, ensure on a missing file and fetchData both throw OfflineError without
// reaching the hub. Once the file has been fetched online, ensure with skipIfExists returns it
// even offline.
TEST_F(AssetDownloaderTest, OfflineModeReturnsOnlyWhatIsAlreadyThere) {
    hub.addFile("o/r", "lexicon.json", "{}");
    sonavera::DownloadUtils::setEnforceOffline(true);
    EXPECT_THROW(AD::ensure(descriptor("lexicon.json", true), client, logger), sonavera::OfflineError);
    EXPECT_THROW(AD::fetchData(hub.base() + "/o/r/resolve/main/lexicon.json", "lexicon", client, logger),
                 sonavera::OfflineError);
    EXPECT_TRUE(hub.requests().empty());
    sonavera::DownloadUtils::setEnforceOffline(false);
    AD::ensure(descriptor("lexicon.json", true), client, logger);
    sonavera::DownloadUtils::setEnforceOffline(true);
    EXPECT_NO_THROW(AD::ensure(descriptor("lexicon.json", true), client, logger));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
