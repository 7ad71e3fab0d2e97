/*
 * Runs the model store and resource downloader against a local FakeHub. SetUp points REGISTRY_URL
 * at the hub, sends XDG_CACHE_HOME into a temporary directory and allows network downloads.
 * serveEnglish publishes the stage descriptions that StageBundles wrote locally, plus a one-entry
 * vocabulary and a zero-filled default voice pack. The tests check download-once caching, that a
 * missing stage leaves nothing loaded, voice-name sanitising and size checks, and the Mandarin
 * side assets that may be absent or required.
 */
#include "StageBundles.hpp"

#include "../SonaveraHubTests/FakeHub.hpp"
#include "Sonavera/Shared/AssetDownloader.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurModelStore.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurResourceDownloader.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
namespace fs = std::filesystem;
namespace RD = sonavera::ZuradiDurResourceDownloader;

namespace {

constexpr const char* hubRepo = "Orlimar/kokoro-82m-coreml";

// Each test gets its own hub, environment overrides and temporary directory; the store's own cache
// is cache(), under that directory.
class ZuradiDurHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        DownloadUtils::setEnforceOffline(false);
        // One request per connection, so no idle keep-alive holds up the server's stop.
        hub.server().server().set_keep_alive_max_count(1);
    }

    // The English stage repository on the hub: the seven bundles of `bundles`, a
    // vocabulary and the default voice pack.
    void serveEnglish(const kestovy::test::StageBundles& bundles, bool withNoise = true) {
        // With withNoise false the noise bundle is not served, which the missing-stage test relies
        // on.
        for (const ZuradiDurStage stage : ZuradiDurStage::allCases()) {
            if (!withNoise && stage == ZuradiDurStage::noise) continue;
            hub.addFile(hubRepo, "ANE/" + std::string(stage.bundleName()) + "/coremldata.bin",
                        kestovy::test::readFile(bundles.repo / stage.bundleName() / "coremldata.bin"));
        }
        hub.addFile(hubRepo, "ANE/vocab.json", R"({"a": 1})");
        hub.addFile(hubRepo, "ANE/af_heart.bin", voicePack);
    }

    fs::path cache() const { return temp.path() / "models"; }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
    // voicePackBytes zero bytes; the tests below show a body of any other size is refused.
    const std::string voicePack = std::string(RD::voicePackBytes, '\0');
};

}  // namespace

TEST_F(ZuradiDurHubTest, StoreDownloadsOnceAndLoadsEverything) {
    kestovy::test::StageBundles bundles(temp.path() / "local");
    serveEnglish(bundles);
    ZuradiDurModelStore store(cache(), ZuradiDurComputeUnits::cpuOnly(), ZuradiDurVariant::english);
    // Asking for a voice before loadIfNeeded throws.
    EXPECT_THROW(store.voicePack("af_heart"), ZuradiDurError);
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    // Downloads land under cache(), then the repository name, then its ANE folder.
    EXPECT_EQ(store.repoDirectory(), cache() / "kokoro-82m-coreml" / "ANE");
    EXPECT_TRUE(fs::exists(cache() / "kokoro-82m-coreml/ANE/KokoroTail.mlmodelc/coremldata.bin"));

    // Everything cached: a second store makes no request; a cached voice asks nothing.
    hub.clearRequests();
    ZuradiDurModelStore again(cache(), ZuradiDurComputeUnits::cpuOnly(), ZuradiDurVariant::english);
    again.loadIfNeeded();
    EXPECT_TRUE(again.isLoaded());
    again.voicePack("af_heart");
    EXPECT_TRUE(hub.requests().empty());

    // ‹../af heart!› is the file afheart.bin, fetched once and cached under its own name.
    hub.addFile(hubRepo, "ANE/afheart.bin", voicePack);
    // Sanitising drops the dots, slash, space and exclamation mark, giving afheart.
    again.voicePack("../af heart!");
    EXPECT_TRUE(fs::exists(cache() / "kokoro-82m-coreml/ANE/afheart.bin"));
    // The second request for the same voice must not reach the hub.
    const std::size_t after = hub.fileRequestCount();
    again.voicePack("../af heart!");
    EXPECT_EQ(hub.fileRequestCount(), after);
}

TEST_F(ZuradiDurHubTest, StoreKeepsNothingWhenAStageIsMissing) {
    kestovy::test::StageBundles bundles(temp.path() / "local");
    serveEnglish(bundles, false);
    ZuradiDurModelStore store(cache(), ZuradiDurComputeUnits::defaultUnits(), ZuradiDurVariant::english);
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const std::exception& error) {
        // The failure names the noise bundle. Afterwards no stage model is available, not even
        // albert, which was served.
        EXPECT_NE(std::string(error.what()).find("KokoroNoise.mlmodelc"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(store.isLoaded());
    EXPECT_THROW(store.model(ZuradiDurStage::albert), ZuradiDurError);
}

TEST_F(ZuradiDurHubTest, VoicePacksAreSanitisedAndChecked) {
    const fs::path repo = cache() / "kokoro-82m-coreml/ANE-zh";
    EXPECT_EQ(RD::sanitizedVoiceName("../af heart!"), "afheart");
    EXPECT_EQ(RD::sanitizedVoiceName("zf_001"), "zf_001");
    // Non-ASCII letters and digits survive sanitising; only other characters are dropped.
    EXPECT_EQ(RD::sanitizedVoiceName("声音_٣"), "声音_٣");
    // "!!!" sanitises to nothing, so it is refused like the empty name, and the message quotes the
    // name as given.
    for (const std::string name : {"!!!", ""}) {
        try {
            RD::ensureVoicePack(name, repo, ZuradiDurVariant::mandarin);
            FAIL();
        } catch (const ZuradiDurError& error) {
            EXPECT_EQ(error.code(), ZuradiDurError::Code::downloadFailed);
            EXPECT_STREQ(error.what(), ("ZuradiDur download failed: Invalid voice name: " + name).c_str());
        }
    }

    // A 404 raises AssetDownloader::Error and leaves no file at the target path.
    hub.overrideFile(hubRepo, "ANE-zh/voices/af_heart.bin", {404, "", "text/plain"});
    try {
        RD::ensureVoicePack("af_heart", repo, ZuradiDurVariant::mandarin);
        FAIL();
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading af_heart voice pack");
    }
    EXPECT_FALSE(fs::exists(repo / "voices/af_heart.bin"));

    // A body of another size is no voice pack: refused before anything is written.
    hub.addFile(hubRepo, "ANE-zh/voices/zf_002.bin", std::string(RD::voicePackBytes + 4, '\0'));
    EXPECT_THROW(RD::ensureVoicePack("zf_002", repo, ZuradiDurVariant::mandarin), ZuradiDurError);
    EXPECT_TRUE(!fs::exists(repo / "voices") || fs::is_empty(repo / "voices"));

    hub.addFile(hubRepo, "ANE-zh/voices/zf_001.bin", voicePack);
    EXPECT_EQ(RD::ensureVoicePack("zf_001", repo, ZuradiDurVariant::mandarin), repo / "voices/zf_001.bin");
}

TEST_F(ZuradiDurHubTest, MandarinSideAssetsDegradeAndResume) {
    const fs::path repo = cache() / "kokoro-82m-coreml/ANE-zh";
    hub.addFile(hubRepo, "ANE-zh/assets/jieba_hmm_start.bin", "start");
    hub.addFile(hubRepo, "ANE-zh/assets/jieba_hmm_emit.bin", "emit");
    // The trans file is not served, so the call returns an empty result. start is kept in g2p but
    // emit is not.
    EXPECT_FALSE(RD::ensureMandarinJiebaHmm(repo));
    EXPECT_TRUE(fs::exists(repo / "g2p/jieba_hmm_start.bin"));
    EXPECT_FALSE(fs::exists(repo / "g2p/jieba_hmm_emit.bin"));

    hub.addFile(hubRepo, "ANE-zh/assets/jieba_hmm_trans.bin", "trans");
    hub.clearRequests();
    EXPECT_EQ(RD::ensureMandarinJiebaHmm(repo), repo / "g2p");
    // After trans appears, only two files are requested: start is already cached.
    EXPECT_EQ(hub.fileRequestCount(), 2u);

    // The pinyin dictionaries fail loudly.
    EXPECT_ANY_THROW(RD::ensureMandarinG2P(repo));
    hub.addFile(hubRepo, "ANE-zh/assets/pinyin_phrases.bin", "p");
    hub.addFile(hubRepo, "ANE-zh/assets/pinyin_single.bin", "s");
    EXPECT_EQ(RD::ensureMandarinG2P(repo), repo / "g2p");

    // g2pW: side files fetched, but without the model bundle there is nothing to run.
    hub.addFile(hubRepo, "ANE-zh/g2pw/vocab.txt", "[PAD]\n");
    hub.addFile(hubRepo, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "");
    EXPECT_FALSE(RD::ensureMandarinG2pw(repo));
    hub.clearRequests();
    // The side files are cached, so the second call makes no request and still returns empty
    // without the model bundle.
    EXPECT_FALSE(RD::ensureMandarinG2pw(repo));
    EXPECT_EQ(hub.fileRequestCount(), 0u);
    // A local g2pw.mlmodelc directory is enough for the call to return the g2pw folder.
    fs::create_directories(repo / "g2pw/g2pw.mlmodelc");
    EXPECT_EQ(RD::ensureMandarinG2pw(repo), repo / "g2pw");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
