/*
 * Checks that the LS-EEND diarizer and the voice activity detector fetch their model bundles from
 * a fake model hub into the model store, and then reuse the local copy. Before each test the
 * fixture points the registry URL and the XDG data and cache homes into a temporary directory and
 * allows network access. The bundles the hub serves are generated locally by the test model
 * helpers, and only their description file is served.
 */
#include "../SonaveraHubTests/FakeHub.hpp"
#include "../SonaveraStreamingDiarizerTests/LSEENDTestModels.hpp"
#include "../SonaveraVADTests/VadTestModels.hpp"
#include "Sonavera/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/VAD/VadManager.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using Variant = ModelNames::LSEEND::Variant;
using Step = ModelNames::LSEEND::StepSize;

class EngineHubTest : public ::testing::Test {
protected:
    // The environment changes are held by env, so they are undone when the fixture is destroyed.
    // Offline enforcement is turned off so that downloads can happen.
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (cache.path() / "data").string());
        env.set("XDG_CACHE_HOME", (cache.path() / "cache").string());
        DownloadUtils::setEnforceOffline(false);
    }
    // Writes a bundle with the given function into a scratch folder, which is cleared first so
    // earlier writes don't linger, and returns its coremldata.bin text for the hub to serve.
    std::string description(const std::function<void(const fs::path&)>& write) {
        const auto local = cache.path() / "source.mlmodelc";
        fs::remove_all(local);
        write(local);
        return kestovy::test::readFile(local / "coremldata.bin");
    }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory cache;
};

TEST_F(EngineHubTest, LSEENDFetchesOneStepFolderAndThenUsesTheCache) {
    const auto metadata = test::smallLSEENDMetadata();
    // The scripted backend stays in scope for the whole test while the models run.
    auto backend = test::makeLSEENDBackend("lseend-hub", metadata);
    const auto bundle = description([&](const fs::path& path) { test::writeLSEENDBundle(path, "lseend-hub", metadata); });
    const std::string repository = "Orlimar/ls-eend-coreml";
    // Three variant and step folders are served, and only the dihard3 100 ms one should be
    // fetched.
    hub.addFile(repository, "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/coremldata.bin", bundle);
    hub.addFile(repository, "optimized/dih3/200ms/ls_eend_dih3_200ms.mlmodelc/coremldata.bin", bundle);
    hub.addFile(repository, "optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc/coremldata.bin", bundle);

    const auto root = cache.path() / "Models" / "new";  // created on the way
    const auto model = LSEENDModel::loadFromHub(Variant::dihard3, Step::step100ms, root);
    const auto repoFolder = root / "ls-eend" / "dih3";
    EXPECT_TRUE(fs::exists(repoFolder / "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/coremldata.bin"));
    // The 200 ms folder of the same variant is never downloaded.
    EXPECT_FALSE(fs::exists(repoFolder / "optimized/dih3/200ms"));
    EXPECT_EQ(model->metadata(), metadata);
    EXPECT_GT(hub.fileRequestCount(), 0u);

    // After the log is cleared, a second initialization with the same root must be served entirely
    // from the cache.
    hub.clearRequests();
    LSEENDDiarizer diarizer;
    diarizer.initialize(Variant::dihard3, Step::step100ms, root);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(diarizer.process(std::vector<float>(8048, 0.1f), std::nullopt));
}

TEST_F(EngineHubTest, VadManagerLoadsThroughTheModelStore) {
    auto backend = test::makeVadBackend("vad-hub");
    const auto bundle = description([](const fs::path& path) { test::writeVadBundle(path, "vad-hub"); });
    hub.addFile("Orlimar/silero-vad-coreml", "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin", bundle);
    // An explicit base directory puts the store under base/Models.
    VadManager detector({}, cache.path() / "base");
    EXPECT_TRUE(detector.isAvailable());
    EXPECT_TRUE(fs::exists(cache.path() / "base/Models/silero-vad/silero-vad-unified-256ms-v6.0.0.mlmodelc"));
    EXPECT_EQ(detector.processAudioSamples(std::vector<float>(5000, 0.9f)).size(), 2u);
    // The default base is the library's models folder beneath the data home.
    VadManager byDefault{VadConfig{}};
    // With no base given, the model lands under the data home set in SetUp.
    EXPECT_TRUE(fs::exists(cache.path() / "data/Sonavera/Models/silero-vad"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
