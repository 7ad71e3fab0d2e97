// The downloader against the loopback fake hub: presence checks per variant, single
// voice documents, and a whole engine fetched, loaded and speaking.

#include "Supertonic3Bundles.hpp"

#include "../SonaveraHubTests/FakeHub.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
namespace fs = std::filesystem;
namespace RD = sonavera::Supertonic3ResourceDownloader;

namespace {

// Every fixture file is registered on the hub under this repository name.
constexpr const char* hubRepo = "Orlimar/supertonic-3-coreml";

class Supertonic3HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // REGISTRY_URL points the downloader at the loopback hub, and XDG_CACHE_HOME sets where
        // the default cache lives.
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_CACHE_HOME", (temp.path() / "xdg").string());
        DownloadUtils::setEnforceOffline(false);
        // Each connection serves at most one request.
        hub.server().server().set_keep_alive_max_count(1);
        // The hub holds every model of every variant and two voices (predicting 1 s).
        const fs::path source = temp.path() / "source" / "supertonic-3";
        test::writeSupertonic3Repository(source);
        // Files are added under their paths relative to the source folder, with forward slashes.
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(hubRepo, fs::relative(entry.path(), source).generic_string(), kestovy::test::readFile(entry.path()));
        }
        for (const char* voice : {"F1", "M1"}) hub.addFile(hubRepo, std::string("voice_styles/") + voice + ".json", styleDocument());
    }

    // style_ttl is 12800 values of 0.5; style_dp is 1.0 followed by 127 zeros.
    static std::string styleDocument() {
        std::string ttl = "[[[";
        for (int i = 0; i < 12800; ++i) ttl += (i ? ",0.5" : "0.5");
        ttl += "]]]";
        std::string dp = "[[[";
        for (int i = 0; i < 128; ++i) dp += (i ? ",0.0" : "1.0");
        dp += "]]]";
        return R"({"style_ttl": {"data": )" + ttl + R"(, "dims": [1, 50, 256], "type": "float32"}, "style_dp": {"data": )" +
               dp + R"(, "dims": [1, 8, 16], "type": "float32"}})";
    }

    fs::path cache() const { return temp.path() / "cache"; }
    // The downloader puts the repository in a "supertonic-3" folder inside the cache directory it
    // is given.
    fs::path repo() const { return cache() / "supertonic-3"; }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
};

}  // namespace

TEST_F(Supertonic3HubTest, FetchesWhatTheVariantLacksAndNothingWhenComplete) {
    int progressCalls = 0;
    const auto progress = [&](const DownloadUtils::DownloadProgress&) { ++progressCalls; };
    // With no variant, only the base VectorEstimator model is fetched; the variants folder is
    // never created.
    EXPECT_EQ(RD::ensureModels(cache(), std::nullopt, progress), repo());
    EXPECT_TRUE(fs::exists(repo() / "VectorEstimator.mlmodelc/model.pt"));
    EXPECT_FALSE(fs::exists(repo() / "VectorEstimatorVariants"));
    EXPECT_GT(progressCalls, 0);

    hub.clearRequests();
    progressCalls = 0;
    // A complete folder makes no requests and reports no progress.
    EXPECT_EQ(RD::ensureModels(cache(), std::nullopt, progress), repo());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(progressCalls, 0);

    // Another variant fetches its own model and leaves the old one.
    RD::ensureModels(cache(), "dyn-int4");
    EXPECT_TRUE(fs::exists(repo() / "VectorEstimatorVariants/VectorEstimator_int4.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(repo() / "VectorEstimator.mlmodelc"));

    // Two of the three buckets are not enough.
    fs::create_directories(repo() / "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc");
    fs::create_directories(repo() / "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc");
    hub.clearRequests();
    RD::ensureModels(cache(), "ane-int8");
    EXPECT_FALSE(hub.requests().empty());
    EXPECT_TRUE(fs::exists(repo() / "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc/model.pt"));

    // While offline is enforced, any fetch fails as downloadFailed.
    DownloadUtils::setEnforceOffline(true);
    try {
        RD::ensureModels(cache(), "dyn-int6");
        ADD_FAILURE() << "offline download succeeded";
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.code(), Supertonic3Error::Code::downloadFailed);
        EXPECT_TRUE(std::string(e.what()).starts_with("Supertonic3 download failed: ")) << e.what();
    }
    // A folder of one's own that lacks a file says which one sent the engine to the hub.
    fs::remove(repo() / "tts.json");
    try {
        RD::ensureModels(cache(), std::nullopt);
        ADD_FAILURE() << "offline download succeeded";
    } catch (const Supertonic3Error& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with(" (missing in " + repo().string() + ": tts.json)")) << e.what();
    }
    DownloadUtils::setEnforceOffline(false);
}

TEST_F(Supertonic3HubTest, FetchesOneVoiceDocumentAtATime) {
    // Only the requested voice is fetched; M1 stays absent.
    const fs::path file = RD::downloadVoiceStyle(Supertonic3Voice::f1, cache());
    EXPECT_EQ(file, repo() / "voice_styles/F1.json");
    EXPECT_FALSE(fs::exists(repo() / "voice_styles/M1.json"));

    hub.clearRequests();
    // loadVoiceStyle reads the cached document without any request, and names the style after the
    // file.
    const Supertonic3VoiceStyle style = RD::loadVoiceStyle(Supertonic3Voice::f1, cache());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(style.name, "F1");
    EXPECT_EQ(style.dpValues.front(), 1.0f);

    const auto message = [&](Supertonic3Voice voice) {
        try {
            RD::downloadVoiceStyle(voice, cache());
        } catch (const Supertonic3Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // F3 is not on the hub, so the download ends without the file.
    EXPECT_EQ(message(Supertonic3Voice::f3), "Supertonic3 download failed: voice F3 missing after download");
    DownloadUtils::setEnforceOffline(true);
    // Offline, the message begins with the voice name, followed by the underlying reason.
    EXPECT_TRUE(message(Supertonic3Voice::m1).starts_with("Supertonic3 download failed: voice M1: ")) << message(Supertonic3Voice::m1);
    DownloadUtils::setEnforceOffline(false);
}

TEST_F(Supertonic3HubTest, EngineDownloadsLoadsAndSpeaks) {
    // No directory: the synthesis cache under $XDG_CACHE_HOME, + "Models".
    const auto manager = Supertonic3Manager::downloadAndCreate(std::nullopt, host::ml::ComputeUnits::cpuOnly,
                                                               Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4));
    const fs::path folder = temp.path() / "xdg/sonavera/Models/supertonic-3";
    EXPECT_TRUE(fs::exists(folder / "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc"));
    const auto style = RD::loadVoiceStyle(Supertonic3Voice::m1, std::nullopt);
    const auto audio = manager->synthesize("Hello there.", "en", style);
    // Here the expected duration is the predicted 1 s divided by 1.05. The sample count is that
    // duration times 44100, truncated: 42000.
    EXPECT_FLOAT_EQ(audio.duration, 1.0f / 1.05f);
    EXPECT_EQ(audio.samples.size(), static_cast<std::size_t>(1.0f / 1.05f * 44100.0f));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
