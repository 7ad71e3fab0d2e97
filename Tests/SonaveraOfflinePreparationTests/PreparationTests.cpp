/*
 * Checks how OfflineDiarizerManager::prepareModels fetches, caches, loads and prewarms the four
 * offline networks, using a fake hub that serves the files a ScriptedOfflineModels set writes.
 * SetUp points the registry and the XDG data and cache folders at the fake hub and a temporary
 * folder, then copies every scripted file into the hub's repository. Tests then override or damage
 * hub files, or pre-fill the cache under base()/speaker-diarization. Log messages are captured
 * under the OfflineDiarizer category and hub requests are counted by path suffix, so the tests can
 * tell loads, fetches, fallbacks and skipped steps apart.
 */
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "../SonaveraHubTests/FakeHub.hpp"
#include "../SonaveraOfflineModelTests/ScriptedOfflineModels.hpp"
#include "Host/ML/MLError.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

namespace fs = std::filesystem;

const std::string repository = "Orlimar/speaker-diarization-coreml";

class OfflinePreparation : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (temp.path() / "data").string());
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        // The offline flag is set by a static call, so it outlives a test. It is cleared here and
        // again in TearDown so one test's setting never reaches the next.
        DownloadUtils::setEnforceOffline(false);
        // The hub serves what the scripted set writes.
        for (const auto& entry : fs::recursive_directory_iterator(models.folder())) {
            if (!entry.is_regular_file()) continue;
            std::ostringstream contents;
            contents << std::ifstream(entry.path()).rdbuf();
            // Hub paths are relative to the scripted folder, e.g.
            // Embedding.mlmodelc/coremldata.bin, the same names the cache under base() holds.
            hub.addFile(repository, fs::relative(entry.path(), models.folder()).string(), contents.str());
        }
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path base() const { return temp.path() / "Models"; }
    fs::path cache() const { return base() / "speaker-diarization"; }
    // Counts every hub request whose path ends with suffix; a whole-file suffix picks out one
    // file's downloads.
    std::size_t fetches(const std::string& suffix) const {
        std::size_t n = 0;
        for (const auto& r : hub.requests()) n += r.path.ends_with(suffix) ? 1 : 0;
        return n;
    }
    // Prefix match, so messages that go on with a duration or error text still count.
    bool logged(const std::string& text) const {
        for (const auto& m : capture.messages("OfflineDiarizer"))
            if (m.starts_with(text)) return true;
        return false;
    }

    test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
    kestovy::test::TempDirectory source;
    // Declared after source, so the scripted set writes into a folder that already exists.
    test::ScriptedOfflineModels models{source.path(), "offline-prepare"};
    OfflineDiarizerManager manager;
    AppLogger::Capture capture;
};

TEST_F(OfflinePreparation, LoadsOnceThenPrewarmsEveryNetwork) {
    manager.prepareModels(base());
    ASSERT_TRUE(manager.models());
    EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
    // FBank is configured for CPU only, while segmentation may use all compute units.
    EXPECT_EQ(manager.models()->fbankModel->configuration().computeUnits, host::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(manager.models()->segmentationModel->configuration().computeUnits, host::ml::ComputeUnits::all);
    // Each of the four networks loads once; segmentation's single prediction is the prewarm.
    EXPECT_EQ(models.loads(), 4);
    EXPECT_EQ(models.segmentationCalls(), 1);
    EXPECT_GE(models.pldaCalls(), 1);
    EXPECT_TRUE(logged("Segmentation model prewarmed in "));
    EXPECT_TRUE(logged("Embedding stack prewarmed in "));

    // A second call on the same manager loads nothing more.
    manager.prepareModels(base());
    EXPECT_EQ(models.loads(), 4);
    EXPECT_TRUE(logged("Offline diarizer models already prepared; skipping load"));

    // A forced reload fetches the repository again.
    hub.clearRequests();
    // The forced reload loads all four again, 4 + 4 = 8, and downloads the PldaRho description
    // once more.
    manager.prepareModels(base(), std::nullopt, true);
    EXPECT_EQ(models.loads(), 8);
    EXPECT_EQ(fetches("PldaRho.mlmodelc/coremldata.bin"), 1u);
}

TEST_F(OfflinePreparation, APrewarmFailureLeavesThePreparedSet) {
    // Only the segmentation prewarm fails; the set stays prepared and the embedding stack still
    // prewarms.
    models.segmentation = [](host::ml::BackendPrediction&) { throw std::runtime_error("cold"); };
    manager.prepareModels(base());
    EXPECT_TRUE(manager.models());
    EXPECT_TRUE(logged("Segmentation prewarm skipped: "));
    EXPECT_TRUE(logged("Embedding stack prewarmed in "));
}

TEST_F(OfflinePreparation, ADamagedCacheIsFetchedAgainOnce) {
    // Pre-fills the cache, then removes the embedding description and adds a file the repository
    // does not have.
    models.writeBundles(cache());
    fs::remove(cache() / "Embedding.mlmodelc" / "coremldata.bin");
    std::ofstream(cache() / "notes.txt") << "not the repository's";
    manager.prepareModels(base());
    EXPECT_TRUE(manager.models());
    EXPECT_TRUE(fs::exists(cache() / "notes.txt"));  // only what the repository needs is fetched again
    EXPECT_EQ(fetches("Embedding.mlmodelc/coremldata.bin"), 1u);

    // A damaged parameter file is mended by the fallback.
    OfflineDiarizerManager other;
    // A fresh manager, so the earlier prepared set is not reused. The psi tensor is missing, so
    // the first load fails and the fallback fetches the parameter file again.
    std::ofstream(cache() / "plda-parameters.json") << R"({"tensors": {}})";
    hub.clearRequests();
    other.prepareModels(base());
    EXPECT_TRUE(other.models());
    EXPECT_TRUE(logged("Initial offline diarizer model load failed: Processing failed: Failed to decode PLDA psi parameters"));
    EXPECT_EQ(fetches("plda-parameters.json"), 1u);
}

TEST_F(OfflinePreparation, WhenTheHubCopyIsDamagedTooTheSecondErrorIsThrown) {
    const std::string damaged = R"({"tensors": 1})";
    // Setting the listed size to the damaged body's length keeps the listing consistent with what
    // the hub serves.
    hub.overrideFile(repository, "plda-parameters.json", {200, damaged, "application/json"});
    hub.overrideListedSize(repository, "plda-parameters.json", static_cast<long long>(damaged.size()));
    try {
        manager.prepareModels(base());
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        // The error from the fallback attempt is the one that reaches the caller.
        EXPECT_STREQ(error.what(), "Processing failed: Failed to decode PLDA psi parameters");
    }
    EXPECT_FALSE(manager.models());
    EXPECT_TRUE(logged("Fallback offline diarizer model load failed: "));
    EXPECT_EQ(fetches("plda-parameters.json"), 2u);  // the first download and one after the purge
}

// Every file beneath a folder with its contents, but for the library's own lock file.
std::map<std::string, std::string> snapshotOf(const fs::path& folder) {
    // Directories map to an empty string, so an added or removed folder also changes the snapshot.
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path() == folder / ".sonavera-cache.lock") continue;
        std::ostringstream contents;
        if (entry.is_regular_file()) contents << std::ifstream(entry.path()).rdbuf();
        items[fs::relative(entry.path(), folder).string()] = contents.str();
    }
    return items;
}

// A developer's cache whose bundle or parameter file fails, with a hub whose copy does
// not help either: after the fallback too, the folder is as the developer left it.
TEST_F(OfflinePreparation, AFallbackThatDoesNotHelpLeavesTheDevelopersFolderAsItWas) {
    // A description with no inputs and an empty outputs list, naming this fixture's backend.
    const std::string brokenDescription = R"({"backend": "offline-prepare", "outputs": []})";
    const std::string brokenParameters = R"({"tensors": 1})";
    struct Case {
        std::string name;
        std::string file;  // the developer's broken file, also the hub's
        std::string contents;
    };
    const std::vector<Case> cases{
        {"bundle", "Embedding.mlmodelc/coremldata.bin", brokenDescription},
        {"parameters", "plda-parameters.json", brokenParameters},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly written cache so the first case's files do not carry
        // into the second.
        fs::remove_all(cache());
        models.writeBundles(cache());
        std::ofstream(cache() / c.file, std::ios::trunc) << c.contents;
        std::ofstream(cache() / "notes.txt") << "the developer's";
        // The hub serves the same broken contents with a matching listed size, so the fallback
        // download cannot mend the file.
        hub.overrideFile(repository, c.file, {200, c.contents, "application/octet-stream"});
        hub.overrideListedSize(repository, c.file, static_cast<long long>(c.contents.size()));
        const auto before = snapshotOf(cache());
        OfflineDiarizerManager fresh;
        // A fresh manager per case. The call must throw and leave every file, notes.txt included,
        // exactly as before.
        EXPECT_ANY_THROW(fresh.prepareModels(base()));
        EXPECT_EQ(snapshotOf(cache()), before);
    }
}

TEST_F(OfflinePreparation, ACoreMLRepositoryIsFetchedOnceAndRefusedByName) {
    // The hub serves the same repository as compiled Core ML models: binary descriptions
    // beside each model's program and weights.
    for (const auto& entry : fs::recursive_directory_iterator(models.folder())) {
        if (entry.path().filename() != "coremldata.bin") continue;
        const std::string bundle = fs::relative(entry.path().parent_path(), models.folder()).string();
        // Replaces each description the hub serves with binary content and adds a program and a
        // weights file beside it.
        hub.addFile(repository, bundle + "/coremldata.bin", std::string("\x08\x07\x12\x1a", 4) + "compiled");
        hub.addFile(repository, bundle + "/model.mil", "program(1.3)");
        hub.addFile(repository, bundle + "/weights/weight.bin", std::string(64, '\0'));
    }
    try {
        manager.prepareModels(base());
        FAIL() << "a Core ML repository loaded";
    } catch (const host::ml::MLError& error) {
        EXPECT_EQ(error.kind(), host::ml::MLError::Kind::foreignFormat);
        const std::string text = error.what();
        EXPECT_NE(text.find(".mlmodelc is a compiled Core ML model, which cannot run here: Sonavera on Linux loads "
                            "TorchScript model bundles (a JSON description in coremldata.bin beside a TorchScript "
                            "network), as Sources/Sonavera/BUNDLE-FORMAT.md in the Kestovy source tree describes"),
                  std::string::npos)
            << text;
    }
    EXPECT_FALSE(manager.models());
    // Exactly one download of the repository: each listing and each file once.
    std::map<std::string, int> fetched;
    for (const auto& r : hub.requests()) ++fetched[r.path];
    EXPECT_FALSE(fetched.empty());
    // Every requested path counts exactly one request, so no retry or fallback download happened.
    for (const auto& [path, count] : fetched) EXPECT_EQ(count, 1) << path;
    EXPECT_EQ(fetches("PldaRho.mlmodelc/coremldata.bin"), 1u);
    EXPECT_FALSE(logged("Attempting fallback download and compilation"));
}

TEST_F(OfflinePreparation, OfflineModeDeletesNothing) {
    models.writeBundles(cache());
    // The cache lacks FBank's description, so loading from it alone fails.
    fs::remove(cache() / "FBank.mlmodelc" / "coremldata.bin");
    std::ofstream(cache() / "notes.txt") << "kept";
    DownloadUtils::setEnforceOffline(true);
    // In offline mode both the plain and the forced call throw without any hub request and without
    // deleting cache files.
    EXPECT_ANY_THROW(manager.prepareModels(base()));
    EXPECT_ANY_THROW(manager.prepareModels(base(), std::nullopt, true));
    EXPECT_TRUE(fs::exists(cache() / "notes.txt"));
    EXPECT_TRUE(fs::exists(cache() / "Embedding.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(OfflinePreparation, AForcedReloadInOfflineModeSaysOnceThatItKeepsTheCache) {
    models.writeBundles(cache());
    DownloadUtils::setEnforceOffline(true);
    // With a complete cache, the forced reload in offline mode loads what is cached and logs the
    // skip once.
    manager.prepareModels(base(), std::nullopt, true);
    EXPECT_TRUE(manager.models());
    EXPECT_TRUE(hub.requests().empty());
    const auto messages = capture.messages("OfflineDiarizer");
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Offline mode: forced re-download skipped; loading the cached diarizer models"),
              1);
}

TEST_F(OfflinePreparation, AForcedReloadWithoutACacheAndARelativeFolder) {
    const fs::path previous = fs::current_path();
    // The working directory is process-wide, so it is restored right after the call. The relative
    // path Models/../Models resolves to temp/Models.
    fs::current_path(temp.path());
    manager.prepareModels(fs::path("Models/../Models"), std::nullopt, true);
    fs::current_path(previous);
    EXPECT_TRUE(manager.models());
    EXPECT_FALSE(logged("Failed to purge"));
    // The log names the absolute base folder, so the relative argument was resolved before use.
    EXPECT_TRUE(logged("Offline diarizer models loaded from " + base().string()));
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
