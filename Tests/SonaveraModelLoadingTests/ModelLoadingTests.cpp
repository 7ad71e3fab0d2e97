#include "../SonaveraHubTests/FakeHub.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/Diarizer/Core/DiarizerModels.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ModelLoading.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using sonavera::DownloadUtils;
using sonavera::ModelFileError;
using sonavera::Repo;
using sonavera::test::FakeHub;

const std::string repository = "Orlimar/speaker-diarization-coreml";
const std::string segmentation = "pyannote_segmentation.mlmodelc";
const std::string embedding = "wespeaker_v2.mlmodelc";

std::string description() {
    return R"({"backend": "hub-scripted", "inputs": [{"name": "x", "shape": [1], "dataType": "float32"}],
               "outputs": [{"name": "y", "shape": [1], "dataType": "float32"}]})";
}

class ModelLoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (cache.path() / "data").string());
        env.set("XDG_CACHE_HOME", (cache.path() / "cache").string());
        DownloadUtils::setEnforceOffline(false);
        for (const auto& name : {segmentation, embedding}) {
            hub.addFile(repository, name + "/coremldata.bin", description());
            hub.addFile(repository, name + "/weights.bin", "w");
        }
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path models() const { return cache.path() / "Models"; }
    fs::path folder() const { return models() / "speaker-diarization"; }
    // A whole cache as a download would leave it.
    void fillCache() {
        for (const auto& name : {segmentation, embedding}) {
            fs::create_directories(folder() / name);
            std::ofstream(folder() / name / "coremldata.bin") << description();
        }
    }
    auto load(std::vector<std::string> names = {segmentation, embedding},
              const DownloadUtils::ProgressHandler& progress = {}) {
        return DownloadUtils::loadModels(Repo::diarizer, names, models(), host::ml::ComputeUnits::cpuOnly,
                                         std::nullopt, progress);
    }

    FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory cache;
    kestovy::test::ScriptedModelBackend backend{"hub-scripted", kestovy::test::ScriptedModelBackend::copyInputsToOutputs};
};

TEST_F(ModelLoadingTest, DownloadsWhatIsMissingThenLoadsEveryModelAskedFor) {
    std::vector<DownloadUtils::DownloadProgress> reports;
    std::mutex mutex;
    const auto models = load({segmentation}, [&](const DownloadUtils::DownloadProgress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    });
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.at(segmentation)->configuration().computeUnits, host::ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(models.at(segmentation)->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(fs::exists(folder() / embedding / "coremldata.bin"));  // required, fetched, not loaded
    EXPECT_EQ(backend.loads(), 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (DownloadUtils::DownloadProgress{1.0, DownloadUtils::DownloadPhase::compiling("")}));
    EXPECT_EQ(reports[reports.size() - 2],
              (DownloadUtils::DownloadProgress{0.5, DownloadUtils::DownloadPhase::compiling(segmentation)}));
}

TEST_F(ModelLoadingTest, AWholeCacheCostsNoRequest) {
    fillCache();
    std::vector<DownloadUtils::DownloadProgress> reports;
    const auto models = load({segmentation, embedding}, [&](const auto& p) { reports.push_back(p); });
    EXPECT_EQ(models.size(), 2u);
    EXPECT_TRUE(hub.requests().empty());
    const std::vector<DownloadUtils::DownloadProgress> expected{
        {0.5, DownloadUtils::DownloadPhase::downloading(0, 0)},
        {0.5, DownloadUtils::DownloadPhase::compiling(segmentation)},
        {0.75, DownloadUtils::DownloadPhase::compiling(embedding)},
        {1.0, DownloadUtils::DownloadPhase::compiling("")},
    };
    EXPECT_EQ(reports, expected);
    EXPECT_TRUE(load({}).empty());
}

// What a developer keeps beside a bundle of their own: notes, the script that made it, a
// bundle of another try, a link to a file elsewhere.
std::vector<fs::path> addDevelopersFiles(const fs::path& folder, const fs::path& outside) {
    fs::create_directories(folder / "Try2.mlmodelc");
    std::ofstream(folder / "notes.txt") << "what I changed";
    std::ofstream(folder / "make_bundle.py") << "import torch";
    std::ofstream(folder / "Try2.mlmodelc" / "coremldata.bin") << description();
    std::ofstream(outside) << "elsewhere";
    fs::create_symlink(outside, folder / "elsewhere.txt");
    return {"Try2.mlmodelc/coremldata.bin", "elsewhere.txt", "make_bundle.py", "notes.txt"};
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ModelLoadingTest, ABundleWithoutItsDescriptionRecoversOnceFromTheHubLeavingEveryOtherFile) {
    fillCache();
    fs::remove(folder() / embedding / "coremldata.bin");
    const auto kept = addDevelopersFiles(folder(), cache.path() / "outside.txt");
    const auto models = load();
    EXPECT_EQ(models.size(), 2u);
    EXPECT_TRUE(fs::exists(folder() / embedding / "coremldata.bin"));  // fetched again
    EXPECT_TRUE(fs::exists(folder() / embedding / "weights.bin"));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(folder() / path)) << path;
    EXPECT_EQ(kestovy::test::readFile(cache.path() / "outside.txt"), "elsewhere");
    EXPECT_EQ(entriesOf(folder()), (std::vector<std::string>{"Try2.mlmodelc", "elsewhere.txt", "make_bundle.py",
                                                             "notes.txt", segmentation, embedding}));

    // A hub copy that is damaged too: the second attempt's error, and no third attempt.
    hub.overrideFile(repository, embedding + "/coremldata.bin", {404, "missing", "text/plain"});
    fs::remove(folder() / embedding / "coremldata.bin");
    hub.clearRequests();
    EXPECT_ANY_THROW(load());
    std::size_t fetches = 0;
    for (const auto& r : hub.requests()) fetches += r.path.ends_with(segmentation + "/weights.bin") ? 1 : 0;
    EXPECT_EQ(fetches, 1u);  // one re-download, after the one deletion
}

// With no hub to fetch a fresh copy from, the bundle stays as it was and the failure is
// its own, not the network's.
TEST_F(ModelLoadingTest, WhenNoFreshCopyCanBeFetchedTheBundleStaysAndItsOwnErrorIsReported) {
    fillCache();
    const std::string broken = R"({"backend": "hub-scripted", "outputs": []})";
    std::ofstream(folder() / segmentation / "coremldata.bin", std::ios::trunc) << broken;
    const auto kept = addDevelopersFiles(folder(), cache.path() / "outside.txt");
    const std::string expected =
        "Invalid model description: no \"inputs\" list in " + (folder() / segmentation / "coremldata.bin").string();
    for (const std::string& hubBase : {std::string("http://127.0.0.1:9"), hub.base()}) {
        env.set("REGISTRY_URL", hubBase);
        if (hubBase == hub.base()) hub.overrideListing(repository, "", {503, "busy", "text/plain"});
        try {
            load();
            ADD_FAILURE() << hubBase << ": loaded";
        } catch (const host::ml::MLError& error) {
            EXPECT_EQ(std::string(error.what()), expected) << hubBase;
        } catch (const std::exception& error) {
            ADD_FAILURE() << hubBase << ": " << error.what();
        }
        EXPECT_EQ(kestovy::test::readFile(folder() / segmentation / "coremldata.bin"), broken);
        EXPECT_TRUE(fs::exists(folder() / embedding / "coremldata.bin"));
        for (const auto& path : kept) EXPECT_TRUE(fs::exists(folder() / path)) << path;
        EXPECT_EQ(entriesOf(folder()).size(), 6u);  // nothing set aside is left behind
    }
}

TEST_F(ModelLoadingTest, ACoreMLPackageWhereABundleBelongsIsNamedAndKept) {
    fillCache();
    fs::remove_all(folder() / segmentation);
    fs::create_directories(folder() / segmentation / "Data" / "com.apple.CoreML");
    std::ofstream(folder() / segmentation / "Manifest.json") << "{}";
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const host::ml::MLError& error) {
        EXPECT_EQ(error.kind(), host::ml::MLError::Kind::foreignFormat);
        EXPECT_NE(std::string(error.what()).find("is a Core ML model package"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fs::exists(folder() / segmentation / "Manifest.json"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelLoadingTest, APlainFileWhereABundleBelongsIsRefetched) {
    fillCache();
    fs::remove_all(folder() / segmentation);
    std::ofstream(folder() / segmentation) << "not a folder";
    EXPECT_EQ(load().size(), 2u);
    EXPECT_TRUE(fs::is_directory(folder() / segmentation));
}

TEST_F(ModelLoadingTest, AMisspeltModelNameDoesNotDeleteTheCache) {
    fillCache();
    try {
        load({segmentation, "wespeaker_v3.mlmodelc"});
        ADD_FAILURE() << "loaded";
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(fs::exists(folder() / segmentation / "coremldata.bin"));
}

TEST_F(ModelLoadingTest, OfflineLoadsNeverDeleteOrRequest) {
    DownloadUtils::setEnforceOffline(true);
    try {
        load();
        ADD_FAILURE();
    } catch (const sonavera::OfflineError& error) {
        EXPECT_EQ(error.errorCase(), sonavera::OfflineError::Case::modelMissing);
        EXPECT_EQ(error.missing(), (std::vector<std::string>{segmentation, embedding}));
    }
    fillCache();
    fs::remove(folder() / embedding / "coremldata.bin");
    try {
        load();
        ADD_FAILURE();
    } catch (const ModelFileError& error) {
        EXPECT_EQ(error.code(), ModelFileError::Code::fileReadCorruptFile);
        EXPECT_EQ(std::string(error.what()), "Missing coremldata.bin in model: " + embedding);
        EXPECT_EQ(error.filePath(), folder() / embedding / "coremldata.bin");
    }
    EXPECT_TRUE(fs::exists(folder() / embedding));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelLoadingTest, ConcurrentLoadsOfOneRepositoryDoNotDeleteEachOthersFolder) {
    fillCache();
    fs::remove(folder() / embedding / "coremldata.bin");
    std::atomic<int> loaded{0};
    {
        std::jthread a([&] { loaded += load().size() == 2 ? 1 : 0; });
        std::jthread b([&] { loaded += load().size() == 2 ? 1 : 0; });
    }
    EXPECT_EQ(loaded.load(), 2);
}

// A folder named by one relative component lies in the working folder: its repository
// folder is the sibling there, as for any other folder.
TEST_F(ModelLoadingTest, ADiarizerFolderOfOneRelativeComponentIsTheWorkingFolders) {
    struct WorkingFolder {
        fs::path before = fs::current_path();
        explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
        ~WorkingFolder() { fs::current_path(before); }
    } working(cache.path());
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = host::ml::ComputeUnits::cpuOnly;
    for (const char* name : {"mydiar", "mydiar/"}) {
        const auto models = sonavera::DiarizerModels::download(fs::path(name), configuration);
        EXPECT_EQ(models.segmentationModel->bundlePath(), cache.path() / "speaker-diarization" / segmentation) << name;
        EXPECT_EQ(models.embeddingModel->bundlePath(), cache.path() / "speaker-diarization" / embedding) << name;
    }
}

TEST_F(ModelLoadingTest, ClearingCachesNeverFails) {
    fillCache();
    DownloadUtils::clearModelCache(Repo::diarizer, models());
    EXPECT_FALSE(fs::exists(folder()));
    DownloadUtils::clearModelCache(Repo::diarizer, models());
    fs::create_directories(cache.path() / "data" / "Sonavera" / "Models" / "x");
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(cache.path() / "data" / "Sonavera" / "Models"));
    DownloadUtils::clearAllModelCaches();
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
