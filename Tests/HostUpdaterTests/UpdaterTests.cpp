/*
 * Checks the feed updater against feeds signed with a freshly generated Ed25519 key: signature
 * checks and item filtering, part-by-part version comparison, and a full update cycle. The cycle
 * runs through a manual executor and a loopback HTTP server. The executor's clock replaces real
 * time, so the test steps hours forward by hand and uses runUntil to drain work until the
 * recording delegate has seen a given number of events. The delegate turns each callback into a
 * short string, so the order of results can be compared as a list.
 */
#include "Host/Updater/Updater.hpp"

#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Support/LoopbackHttpServer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>

namespace {
namespace KESTOVY_UNITY_ID {

using host::FeedUpdater;
using host::UpdateItem;

// Encodes bytes as Base64 with OpenSSL. The buffer holds 4 characters per 3 input bytes, rounded
// up, plus one for the terminator EVP_EncodeBlock writes; it is then cut to the reported length.
// 32 key bytes become 44 characters.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// A fresh Ed25519 key pair that signs feeds as a release pipeline would.
class FeedSigner {
public:
    // Each signer generates its own key pair, so a second signer gives an unrelated key, which the
    // wrong-key check relies on.
    FeedSigner() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~FeedSigner() { EVP_PKEY_free(key_); }

    // An Ed25519 public key is 32 raw bytes; the updater takes it Base64-encoded.
    std::string publicKey() const {
        std::string raw(32, '\0');
        size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &length);
        return base64(raw);
    }
    // Signs the feed text as given; no digest is named because Ed25519 hashes internally. The text
    // and the 64-byte signature are wrapped in a JSON envelope, with the feed kept as a string so
    // its bytes are exactly what was signed.
    std::string signedFeed(const std::string& feed) const {
        std::string signature(64, '\0');
        size_t length = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(feed.data()), feed.size());
        EVP_MD_CTX_free(context);
        return nlohmann::json{{"feed", feed}, {"signature", base64(signature)}}.dump();
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// Four items out of version order. The 9.0 item uses plain http, so only three survive parsing.
// 1.10.0 must rank above 1.9.5 as a version, not as a string.
const std::string feedText = R"({"items":[
    {"version":"1.1.0","releaseNotes":"Old.","downloadURL":"https://example.com/1.1.0"},
    {"version":"1.10.0","releaseNotes":"Newest.","downloadURL":"https://example.com/1.10.0"},
    {"version":"1.9.5","releaseNotes":"Older.","downloadURL":"https://example.com/1.9.5"},
    {"version":"9.0","releaseNotes":"Plain link.","downloadURL":"http://example.com/9.0"}]})";

TEST(FeedUpdater, ReadsOnlyFeedsSignedWithTheConfiguredKey) {
    FeedSigner signer;
    const auto items = FeedUpdater::parseSignedFeed(signer.signedFeed(feedText), signer.publicKey());
    ASSERT_EQ(items.size(), 3u) << "an item with a plain http link is refused";
    // Items keep feed order: index 1 is the second item in the feed, not the highest version.
    EXPECT_EQ(items[1], (UpdateItem{"1.10.0", "Newest.", "https://example.com/1.10.0"}));

    // Replacing the feed text while keeping the old signature must fail. So must the right feed
    // checked with another key, an unreadable key, and a body that is not the envelope.
    nlohmann::json tampered = nlohmann::json::parse(signer.signedFeed(feedText));
    tampered["feed"] = R"({"items":[{"version":"99","downloadURL":"https://evil.example/"}]})";
    EXPECT_THROW(FeedUpdater::parseSignedFeed(tampered.dump(), signer.publicKey()), host::UpdaterError);
    FeedSigner other;
    EXPECT_THROW(FeedUpdater::parseSignedFeed(signer.signedFeed(feedText), other.publicKey()), host::UpdaterError);
    EXPECT_THROW(FeedUpdater::parseSignedFeed(signer.signedFeed(feedText), "not a key"), host::UpdaterError);
    EXPECT_THROW(FeedUpdater::parseSignedFeed("<rss/>", signer.publicKey()), host::UpdaterError);
}

TEST(FeedUpdater, ComparesVersionsPartByPart) {
    // Numeric parts compare as numbers (1.10 > 1.9, 1.02 == 1.2), missing parts count as zero (1.2
    // == 1.2.0), and trailing letters still order parts (1.2b > 1.2a).
    const std::tuple<const char*, const char*, int> cases[] = {
        {"1.10", "1.9", 1}, {"1.2", "1.2.0", 0}, {"2.0", "10.0", -1}, {"1.02", "1.2", 0}, {"1.2b", "1.2a", 1},
        {"0.2.0", "0.10.0", -1},
    };
    for (const auto& [a, b, expected] : cases) EXPECT_EQ(FeedUpdater::compareVersions(a, b), expected) << a << " " << b;
}

// Records each callback as a line of text so the exact order of results can be checked; feed is
// the URL handed back for every check.
class RecordingDelegate final : public host::UpdaterDelegate {
public:
    std::string feed;
    std::vector<std::string> events;
    std::optional<UpdateItem> found;

    std::optional<std::string> feedURLString() override { return feed; }
    void didFindValidUpdate(const UpdateItem& item) override {
        found = item;
        events.push_back("found " + item.version);
    }
    void didNotFindUpdate(const std::exception* error) override {
        events.push_back(error ? "none with error" : "none");
    }
    void didAbort(const std::exception& error) override { events.push_back(std::string("abort: ") + error.what()); }
    void didFinishUpdateCycle(host::UpdateCheckKind kind, const std::exception* error) override {
        events.push_back(std::string("finish ") + (kind == host::UpdateCheckKind::userInitiated ? "user" : "background") +
                         (error ? " with error" : ""));
    }
};

TEST(FeedUpdater, ChecksTheFeedInTheBackgroundAndOnRequest) {
    kestovy::test::LoopbackHttpServer server;
    FeedSigner signer;
    std::atomic<int> requests = 0;
    std::atomic<int> status = 200;
    server.server().Get("/feed.json", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.status = status;
        response.set_content(signer.signedFeed(feedText), "application/json");
    });

    // The executor owns a virtual clock starting at 1800000000 seconds, and the updater reads time
    // from it, so dates in the assertions are exact.
    host::ManualExecutor executor(host::Date{1800000000});
    host::InMemoryUserDefaults defaults;
    // The stale URL stored in defaults must be returned and removed by
    // clearFeedURLFromUserDefaults; the requests then reach the delegate's loopback URL.
    defaults.setString("SUFeedURL", "https://stale.example/feed");
    RecordingDelegate delegate;
    delegate.feed = server.url("/feed.json");
    host::HttpClientOptions http;
    // Lets the HTTP client use the loopback server's base address.
    http.insecureLoopbackBase = server.base();
    FeedUpdater::Configuration configuration;
    configuration.currentVersion = "1.9.9";
    configuration.publicKey = signer.publicKey();
    configuration.http = std::make_shared<host::HttpClient>(http);
    configuration.executor = &executor;
    configuration.defaults = &defaults;
    configuration.clock = &executor.clock();
    FeedUpdater updater(configuration, delegate);

    std::vector<bool> canCheck;
    const auto observation = updater.observe(host::UpdaterSetting::canCheckForUpdates,
                                             [&](bool value) { canCheck.push_back(value); });
    EXPECT_EQ(updater.clearFeedURLFromUserDefaults(), "https://stale.example/feed");
    EXPECT_FALSE(defaults.exists("SUFeedURL"));
    EXPECT_FALSE(updater.allowsAutomaticUpdates());
    EXPECT_FALSE(updater.automaticallyDownloadsUpdates());

    // Automatic checks are on and nothing was checked yet: a background check runs.
    ASSERT_TRUE(executor.runUntil([&] { return delegate.events.size() == 2; }));
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"found 1.10.0", "finish background"}));
    EXPECT_EQ(delegate.found->downloadURL, "https://example.com/1.10.0");
    EXPECT_EQ(updater.lastUpdateCheckDate(), host::Date{1800000000});
    // canCheckForUpdates starts true, goes false while the background check runs, and becomes true
    // again after it.
    EXPECT_EQ(canCheck, (std::vector<bool>{true, false, true}));

    // Hourly looks find the last check fresh until a day has passed.
    executor.advance(std::chrono::hours(23));
    EXPECT_EQ(requests, 1);
    executor.advance(std::chrono::hours(1));
    ASSERT_TRUE(executor.runUntil([&] { return delegate.events.size() == 4; }));
    EXPECT_EQ(requests, 2);

    // With HTTP 500 the user check aborts with the status in the message. The second call is
    // dropped, so only one more request reaches the server (3 in all).
    status = 500;
    updater.checkForUpdates();
    updater.checkForUpdates();  // ignored while the first runs
    ASSERT_TRUE(executor.runUntil([&] { return delegate.events.size() == 6; }));
    EXPECT_EQ(delegate.events[4], "abort: The update feed could not be loaded (HTTP status 500).");
    EXPECT_EQ(delegate.events[5], "finish user with error");
    EXPECT_EQ(requests, 3);

    // Turning automatic checks off stops background fetches even after 48 more hours.
    updater.setAutomaticallyChecksForUpdates(false);
    executor.advance(std::chrono::hours(48));
    EXPECT_EQ(requests, 3);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
