/*
 * Checks loading Sortformer models from a fake hub. Only the configured variant's bundle is
 * fetched, and the requested compute units reach the loaded model. A bundle whose description
 * isn't JSON is refused without a retry and without deleting anything. A configuration that
 * matches no variant fails before any network request. The fixture serves the same generated
 * description under two variant paths, so a download of the wrong one would show on disk.
 */
#include "../SonaveraHubTests/FakeHub.hpp"
#include "../SonaveraStreamingDiarizerTests/SortformerTestModels.hpp"
#include "Sonavera/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Host/ML/MLError.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {
namespace KESTOVY_UNITY_ID {

namespace {

namespace fs = std::filesystem;
using namespace sonavera;

const std::string repository = "Orlimar/diar-streaming-sortformer-coreml";

// Members are initialized in declaration order, so config exists before backend is built from it
// and before SetUp writes the bundle for it.
class SortformerHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (cache.path() / "data").string());
        env.set("XDG_CACHE_HOME", (cache.path() / "cache").string());
        DownloadUtils::setEnforceOffline(false);
        // The variant's bundle as the hub serves it.
        const auto local = cache.path() / "source.mlmodelc";
        // The bundle is written locally and only its description is served; the hub holds the same
        // text at both variant paths.
        test::writeSortformerBundle(local, config, {.backend = "sortformer-hub"});
        std::ostringstream description;
        description << std::ifstream(local / "coremldata.bin").rdbuf();
        hub.addFile(repository, "Sortformer_v2.1.mlmodelc/coremldata.bin", description.str());
        hub.addFile(repository, "Sortformer_v2.mlmodelc/coremldata.bin", description.str());
    }

    SortformerConfig config = SortformerConfig::defaultConfig();
    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory cache;
    // The scripted backend counts predictions, which the first test reads to confirm that the
    // diarizer ran the model.
    std::unique_ptr<kestovy::test::ScriptedModelBackend> backend = test::makeSortformerBackend("sortformer-hub", config);
};

}  // namespace

TEST_F(SortformerHubTest, LoadsTheVariantsBundleOnlyAndRunsIt) {
    const auto models = cache.path() / "Models";
    // With the default configuration, only the v2.1 folder is expected on disk afterwards, not v2.
    auto loaded = SortformerModels::loadFromHub(config, models, host::ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(models / "sortformer" / "Sortformer_v2.1.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(models / "sortformer" / "Sortformer_v2.mlmodelc"));
    // The compute units passed to loadFromHub must appear in the main model's configuration.
    EXPECT_EQ(loaded.mainModel()->configuration().computeUnits, host::ml::ComputeUnits::cpuOnly);

    SortformerDiarizer diarizer(config);
    diarizer.initialize(std::move(loaded));
    EXPECT_TRUE(diarizer.isAvailable());
    // 16880 samples of constant input are expected to produce exactly one model prediction.
    EXPECT_TRUE(diarizer.process(std::vector<float>(16880, 0.1f), std::nullopt));
    EXPECT_EQ(backend->predictions(), 1);
}

TEST_F(SortformerHubTest, ACoreMLBundleIsFetchedOnceAndRefusedByName) {
    // What a repository of compiled Core ML models holds: a binary description beside
    // the model's program and weights.
    const std::string bundle = "Sortformer_v2.1.mlmodelc";
    // The description here is binary rather than JSON, with a program file and weights beside it.
    hub.addFile(repository, bundle + "/coremldata.bin", std::string("\x08\x07\x12\x1a", 4) + "compiled");
    hub.addFile(repository, bundle + "/model.mil", "program(1.3)");
    hub.addFile(repository, bundle + "/weights/weight.bin", std::string(64, '\0'));
    const auto models = cache.path() / "Models";
    try {
        SortformerModels::loadFromHub(config, models, host::ml::ComputeUnits::cpuOnly);
        FAIL() << "a Core ML bundle loaded";
    } catch (const host::ml::MLError& error) {
        // The error kind is foreignFormat, and the message names the bundle's local folder.
        EXPECT_EQ(error.kind(), host::ml::MLError::Kind::foreignFormat);
        EXPECT_EQ(std::string(error.what()),
                  (models / "sortformer" / bundle).string() +
                      " is a compiled Core ML model, which cannot run here: Sonavera on Linux loads TorchScript model "
                      "bundles (a JSON description in coremldata.bin beside a TorchScript network), as "
                      "Sources/Sonavera/BUNDLE-FORMAT.md in the Kestovy source tree describes");
    }
    std::size_t descriptions = 0;
    // Counts the description downloads in the request log.
    for (const auto& request : hub.requests()) descriptions += request.path.ends_with("/coremldata.bin") ? 1 : 0;
    EXPECT_EQ(descriptions, 1u);  // one download, no recovery
    // The refused bundle's files are left in place.
    EXPECT_TRUE(fs::exists(models / "sortformer" / bundle / "model.mil"));  // nothing deleted either
}

TEST_F(SortformerHubTest, AConfigurationWithoutVariantFailsBeforeAnyRequest) {
    // The first argument is left empty, and that is what keeps the configuration from matching any
    // bundle.
    const auto custom = SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f,
                                               0.5f, false);
    const auto models = cache.path() / "Models";
    try {
        SortformerModels::loadFromHub(custom, models);
        FAIL() << "a configuration without a bundle loaded";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), SortformerError::Case::modelLoadFailed);
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    // No request is made and the models folder is never created.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(models));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
