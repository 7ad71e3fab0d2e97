/*
 * Checks that model downloads from a fake hub fill a model's folder only when something there is
 * missing, and start over when forced. The fixture points the registry address and the data and
 * cache homes at the fake hub and a temporary directory. serve publishes bundles plus a
 * vocab.json. plant writes only the bundles locally, which leaves a folder that lacks just its
 * vocabulary.
 */
#include "../SonaveraHubTests/FakeHub.hpp"
#include "Sonavera/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonavera/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using sonavera::DownloadUtils;

class ModelDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (temp.path() / "data").string());
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        // The offline switch is static on DownloadUtils, so it is cleared in both SetUp and
        // TearDown; a setting made in one test then cannot reach the next.
        DownloadUtils::setEnforceOffline(false);
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    void serve(const std::string& repository, const std::vector<std::string>& bundles) {
        // Each bundle is represented by a single coremldata.bin holding {}, which is enough for
        // the presence checks.
        for (const auto& name : bundles) hub.addFile(repository, name + "/coremldata.bin", "{}");
        hub.addFile(repository, "vocab.json", R"(["a"])");
    }
    static void plant(const fs::path& folder, const std::vector<std::string>& bundles) {
        for (const auto& name : bundles) {
            fs::create_directories(folder / name);
            std::ofstream(folder / name / "coremldata.bin") << "{}";
        }
    }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
};

// A folder with every bundle but no vocab.json counts as incomplete, so the first download goes to
// the hub. Once vocab.json exists, an int8 download finds all it needs and makes no request,
// because the int8 bundles were planted too.
TEST_F(ModelDownloadTest, ParaformerFolderWithoutVocabularyDownloadsAgain) {
    const std::vector<std::string> bundles = {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                                              "ParaformerEncoder_int8.mlmodelc", "ParaformerCifAlphas.mlmodelc",
                                              "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"};
    serve("Orlimar/paraformer-large-zh-coreml", bundles);
    const auto folder = sonavera::ParaformerModels::modelFolder();
    EXPECT_EQ(folder.filename(), "paraformer-large-zh");
    plant(folder, bundles);

    EXPECT_EQ(sonavera::ParaformerModels::download(sonavera::ParaformerPrecision::fp16, false), folder);
    EXPECT_GT(hub.fileRequestCount(), 0U);
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));

    // Requests are counted from here on, so the zero below covers only the int8 call.
    hub.clearRequests();
    sonavera::ParaformerModels::download(sonavera::ParaformerPrecision::int8, false);
    EXPECT_EQ(hub.fileRequestCount(), 0U);

    std::ofstream(folder / "stale.txt") << "x";
    // The second argument forces the download. It empties the folder first, so the stale file
    // written just above is gone afterwards.
    sonavera::ParaformerModels::download(sonavera::ParaformerPrecision::fp16, true);
    EXPECT_GT(hub.fileRequestCount(), 0U);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));  // force starts from an empty folder
}

TEST_F(ModelDownloadTest, SenseVoiceDownloadsIntoItsFolder) {
    serve("Orlimar/sensevoice-small-coreml", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc",
                                              "SenseVoiceSmall_int8.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"});
    // Only the fp32 encoder variant is asked for, and modelsExist then confirms that the fp32 set
    // is complete in the returned folder.
    const auto folder = sonavera::SenseVoiceModels::download(sonavera::SenseVoiceEncoderPrecision::fp32, false);
    EXPECT_EQ(folder.filename(), "sensevoice-small");
    EXPECT_TRUE(sonavera::SenseVoiceModels::modelsExist(folder, sonavera::SenseVoiceEncoderPrecision::fp32));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
