#include "../SonaveraHubTests/FakeHub.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/Diarizer/Core/DiarizerModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ModelLoading.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    void TearDown() override {
        DownloadUtils::setEnforceOffline(false);
        DownloadUtils::setIdleTimeout(std::chrono::seconds(30));
    }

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
    for (const auto& r : hub.requests()) fetches += r.path.ends_with(embedding + "/coremldata.bin") ? 1 : 0;
    EXPECT_EQ(fetches, 1u);  // one re-download of the bundle that failed, no third attempt
}

// Every file and link beneath a folder with its contents (a link's target), so a
// comparison is byte for byte.
std::map<std::string, std::string> snapshotOf(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) {
            items[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            items[relative + "/"] = "";
        } else {
            items[relative] = kestovy::test::readFile(it->path());
        }
    }
    return items;
}

const std::string brokenDescription = R"({"backend": "hub-scripted", "outputs": []})";

// The hub's copy cannot help: none can be fetched, or the one fetched does not load. The
// developer's folder comes back byte for byte and the error is their bundle's own fault
// first, then why the hub's copy did not help, naming the hub in use.
TEST_F(ModelLoadingTest, AHubCopyThatDoesNotHelpLeavesTheDevelopersBundleByteForByte) {
    DownloadUtils::setIdleTimeout(std::chrono::milliseconds(300));
    const std::string ownFault =
        "Invalid model description: no \"inputs\" list in " + (folder() / segmentation / "coremldata.bin").string();
    // The hub's copy is gone when its failure is told: it is named by its repository path.
    const std::string hubSegmentation = repository + "/" + segmentation;
    const std::string hubFault = "Invalid model description: no \"inputs\" list in " + hubSegmentation + "/coremldata.bin";
    struct Case {
        std::string name;
        std::function<void(FakeHub&)> arrange;
        std::string reason;  // after the hub's address, which stands for "{hub}" in it
    };
    const std::vector<Case> cases{
        {"refusing", [](FakeHub& h) { h.overrideListing(repository, "", {503, "busy", "text/plain"}); },
         ": Rate limit encountered at {hub}: Rate limited while listing files"},
        {"silent", [](FakeHub& h) { h.overrideListing(repository, "", {200, "", "application/json", true}); },
         ": The request timed out."},
        {"silent on a file",
         [](FakeHub& h) { h.overrideFile(repository, segmentation + "/coremldata.bin", {200, "", "", true}); },
         ": The request timed out."},
        {"broken copy", [](FakeHub& h) { h.addFile(repository, segmentation + "/coremldata.bin", brokenDescription); },
         " did not load either: " + hubFault},
        {"compiled Core ML",
         [](FakeHub& h) {
             h.addFile(repository, segmentation + "/coremldata.bin", std::string("\x08\x01\x12", 3));
             h.addFile(repository, segmentation + "/model.mil", "program(1.0)");
         },
         " did not load either: " + hubSegmentation + " is a compiled Core ML model, which cannot run here"},
        {"Core ML package",
         [](FakeHub& h) {
             h.removeFile(repository, segmentation + "/coremldata.bin");
             h.addFile(repository, segmentation + "/Manifest.json", "{}");
             h.addFile(repository, segmentation + "/Data/com.apple.CoreML/model.mlmodel", "x");
         },
         " did not load either: " + hubSegmentation + " is a Core ML model package, which cannot run here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestovy::test::TempDirectory outside;
        FakeHub caseHub;
        env.set("REGISTRY_URL", caseHub.base());
        for (const auto& name : {segmentation, embedding}) {
            caseHub.addFile(repository, name + "/coremldata.bin", description());
            caseHub.addFile(repository, name + "/weights.bin", "w");
        }
        c.arrange(caseHub);
        fs::remove_all(folder());
        fillCache();
        std::ofstream(folder() / segmentation / "coremldata.bin", std::ios::trunc) << brokenDescription;
        std::ofstream(folder() / segmentation / "weights.bin") << "the developer's weights";
        addDevelopersFiles(folder(), outside.path() / "outside.txt");
        const auto before = snapshotOf(folder());
        const std::string fetched = c.reason.starts_with(" did not") ? "; the fresh copy from " : "; no fresh copy could be fetched from ";
        try {
            load();
            ADD_FAILURE() << "loaded";
        } catch (const host::ml::MLError& error) {
            EXPECT_EQ(error.kind(), host::ml::MLError::Kind::invalidDescription);
            const std::string text = error.what();
            std::string reason = c.reason;
            if (const auto at = reason.find("{hub}"); at != std::string::npos) reason.replace(at, 5, caseHub.base());
            EXPECT_TRUE(text.starts_with(ownFault + fetched + caseHub.base() + reason)) << text;
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(snapshotOf(folder()), before);  // nothing held is left behind either
    }

    // No hub at the address: the same, naming that address.
    env.set("REGISTRY_URL", "http://127.0.0.1:9");
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const host::ml::MLError& error) {
        EXPECT_EQ(std::string(error.what()),
                  ownFault + "; no fresh copy could be fetched from http://127.0.0.1:9: The server could not be reached.");
    }
    EXPECT_EQ(kestovy::test::readFile(folder() / segmentation / "coremldata.bin"), brokenDescription);
}

std::vector<fs::path> holdsIn(const fs::path& folder) {
    std::vector<fs::path> holds;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".recovery-")) holds.push_back(entry.path());
    }
    return holds;
}

// A load killed while it holds the bundle that failed hides it: before the fetch (its hub
// silent on the listing) or while the hub's files arrive (silent on the second file, the
// first stored at the name). While it lives, a load here says where the files are; once
// it has ended, the next load, whatever it can reach, puts the developer's files back
// over what the fetch left and reports their bundle's own fault.
TEST_F(ModelLoadingTest, ALoadKilledWhileItHoldsTheBundlesHidesNothingFromTheNextLoad) {
    struct Case {
        std::string name;
        bool stallOnFile;  // else on the listing
        std::function<void()> arrangeNextLoad;
        std::string reason;  // after the bundle's own fault
    };
    const std::string refused = "; no fresh copy could be fetched from " + hub.base() + ": Rate limit encountered at " +
                                hub.base() + ": Rate limited while listing files";
    const auto offline = [] { DownloadUtils::setEnforceOffline(true); };
    const auto refusing = [&] { hub.overrideListing(repository, "", {503, "busy", "text/plain"}); };
    const std::vector<Case> cases{
        {"listing, offline", false, offline, ""},
        {"listing, refusing hub", false, refusing, refused},
        {"file, offline", true, offline, ""},
        {"file, refusing hub", true, refusing, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestovy::test::TempDirectory outside;
        DownloadUtils::setEnforceOffline(false);
        fs::remove_all(folder());
        fillCache();
        std::ofstream(folder() / segmentation / "coremldata.bin", std::ios::trunc) << brokenDescription;
        std::ofstream(folder() / segmentation / "weights.bin") << "the developer's weights";
        addDevelopersFiles(folder(), outside.path() / "outside.txt");
        const auto before = snapshotOf(folder());
        const std::string ownFault =
            "Invalid model description: no \"inputs\" list in " + (folder() / segmentation / "coremldata.bin").string();

        FakeHub silentHub;
        for (const auto& name : {segmentation, embedding}) {
            silentHub.addFile(repository, name + "/coremldata.bin", description());
            silentHub.addFile(repository, name + "/weights.bin", "w");
        }
        if (c.stallOnFile) {
            silentHub.overrideFile(repository, segmentation + "/weights.bin", {200, "", "", true});
        } else {
            silentHub.overrideListing(repository, "", {200, "", "application/json", true});
        }
        env.set("REGISTRY_URL", silentHub.base());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                load();
            } catch (...) {
            }
            ::_exit(0);
        }
        const bool stalled = silentHub.waitForStalls(1, std::chrono::seconds(60));
        EXPECT_TRUE(stalled);
        if (stalled) {
            // While the child lives its hold is its own: a load here neither takes what its
            // fetch has stored so far nor fetches beside it, and says where the files are.
            const auto holds = holdsIn(folder());
            ASSERT_EQ(holds.size(), 1u);
            const auto held = snapshotOf(folder());
            for (bool offlineHere : {true, false}) {
                DownloadUtils::setEnforceOffline(offlineHere);
                try {
                    load();
                    ADD_FAILURE() << "loaded";
                } catch (const ModelFileError& error) {
                    EXPECT_EQ(std::string(error.what()),
                              "Model file not found: " + segmentation + ": " + segmentation + " is held in " +
                                  holds[0].string() +
                                  " by another load that is fetching a fresh copy from the model hub; load again once "
                                  "that load has ended");
                } catch (const std::exception& error) {
                    ADD_FAILURE() << error.what();
                }
            }
            DownloadUtils::setEnforceOffline(false);
            EXPECT_EQ(snapshotOf(folder()), held);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        // What the killed load left: its hold of the one bundle that failed, and at its
        // name what the fetch stored before it stalled.
        const auto holds = holdsIn(folder());
        ASSERT_EQ(holds.size(), 1u);
        EXPECT_EQ(entriesOf(holds[0]), (std::vector<std::string>{segmentation}));
        EXPECT_EQ(kestovy::test::readFile(holds[0] / segmentation / "coremldata.bin"), brokenDescription);
        EXPECT_EQ(fs::exists(folder() / segmentation / "coremldata.bin"), c.stallOnFile);
        if (c.stallOnFile) {
            EXPECT_FALSE(fs::exists(folder() / segmentation / "weights.bin"));
        }

        env.set("REGISTRY_URL", hub.base());
        c.arrangeNextLoad();
        try {
            load();
            ADD_FAILURE() << "loaded";
        } catch (const host::ml::MLError& error) {
            EXPECT_EQ(std::string(error.what()), ownFault + c.reason);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(snapshotOf(folder()), before);
    }
}

// A leftover hold's files go back over whatever stands at their names (what the
// interrupted fetch left); a leftover whose fresh copy loaded is removed, nothing of it
// put back. Links are never moved through: what stays held is named by the load's error.
TEST_F(ModelLoadingTest, ALeftoverHoldGoesBackOverWhatTheFetchLeftAndNeverThroughALink) {
    fillCache();
    std::ofstream(folder() / segmentation / "weights.bin.partial") << "the hub's first bytes";
    const fs::path hold = folder() / ".recovery-AbC123";
    fs::create_directories(hold / segmentation);
    std::ofstream(hold / segmentation / "coremldata.bin") << description();
    std::ofstream(hold / segmentation / "weights.bin") << "the developer's";
    fs::rename(folder() / embedding, hold / embedding);
    const fs::path loaded = folder() / ".recovery-XyZ789.loaded";
    fs::create_directories(loaded / segmentation);
    std::ofstream(loaded / segmentation / "coremldata.bin") << brokenDescription;
    kestovy::test::TempDirectory outside;
    fs::create_directories(outside.path() / "target");
    fs::create_directory_symlink(outside.path() / "target", folder() / "linked.mlmodelc");
    DownloadUtils::setEnforceOffline(true);
    EXPECT_EQ(load().size(), 2u);
    EXPECT_EQ(snapshotOf(folder() / segmentation),
              (std::map<std::string, std::string>{{"coremldata.bin", description()}, {"weights.bin", "the developer's"}}));
    EXPECT_EQ(kestovy::test::readFile(folder() / embedding / "coremldata.bin"), description());
    EXPECT_TRUE(holdsIn(folder()).empty());

    // A name that is a link in the folder is not replaced through it.
    fs::create_directories(hold / "linked.mlmodelc");
    std::ofstream(hold / "linked.mlmodelc" / "coremldata.bin") << description();
    try {
        load({segmentation, embedding, "linked.mlmodelc"});
        ADD_FAILURE() << "loaded";
    } catch (const ModelFileError& error) {
        EXPECT_EQ(std::string(error.what()), "Model file not found: linked.mlmodelc: linked.mlmodelc is held in " +
                                                 hold.string() +
                                                 ", left by an interrupted load, and could not be put back; move it "
                                                 "back by hand");
    }
    EXPECT_TRUE(fs::is_empty(outside.path() / "target"));
    EXPECT_TRUE(fs::exists(hold / "linked.mlmodelc" / "coremldata.bin"));
}

// One bundle of the folder fails and the hub's copy of it loads: only that bundle is
// held and replaced; every bundle that loaded keeps the developer's bytes.
TEST_F(ModelLoadingTest, ASuccessfulRecoveryReplacesOnlyTheBundlesThatFailed) {
    struct Case {
        std::string name;
        std::vector<std::string> broken;
    };
    const std::vector<Case> cases{
        {"segmentation fails", {segmentation}},
        {"embedding fails", {embedding}},
        {"both fail", {segmentation, embedding}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fillCache();
        std::map<std::string, std::map<std::string, std::string>> before;
        for (const auto& name : {segmentation, embedding}) {
            std::ofstream(folder() / name / "weights.bin") << "the developer's " + name;
            before[name] = snapshotOf(folder() / name);
        }
        for (const auto& name : c.broken) {
            std::ofstream(folder() / name / "coremldata.bin", std::ios::trunc) << brokenDescription;
        }
        hub.clearRequests();
        EXPECT_EQ(load().size(), 2u);
        for (const auto& name : {segmentation, embedding}) {
            const bool broken = std::find(c.broken.begin(), c.broken.end(), name) != c.broken.end();
            const std::map<std::string, std::string> hubs{{"coremldata.bin", description()}, {"weights.bin", "w"}};
            EXPECT_EQ(snapshotOf(folder() / name), broken ? hubs : before[name]) << name;
        }
        EXPECT_EQ(hub.fileRequestCount(), 2 * c.broken.size());
        EXPECT_TRUE(holdsIn(folder()).empty());
    }
}

// When the bundle that failed cannot be set aside (a folder where nothing can be made),
// nothing is fetched and the error says so, not that a fresh copy failed.
TEST_F(ModelLoadingTest, ABundleThatCannotBeSetAsideIsNotRetriedAndSaysWhy) {
    fillCache();
    std::ofstream(folder() / segmentation / "coremldata.bin", std::ios::trunc) << brokenDescription;
    const auto before = snapshotOf(folder());
    // The loading process runs as another user, for whom the repository folder is read-only.
    for (const fs::path& path : {cache.path(), models()}) ::chmod(path.c_str(), 0711);
    ::chmod(folder().c_str(), 0755);
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(output[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::string report;
        {
            sonavera::AppLogger::Capture capture;
            try {
                load();
                report = "loaded";
            } catch (const std::exception& error) {
                report = error.what();
            }
            for (const auto& message : capture.messages("DownloadUtils")) report += "\n" + message;
        }
        (void)!::write(output[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(output[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run the tests as root: the load must run as another user";

    const std::string ownFault =
        "Invalid model description: no \"inputs\" list in " + (folder() / segmentation / "coremldata.bin").string();
    const std::string error = report.substr(0, report.find('\n'));
    EXPECT_TRUE(error.starts_with(ownFault + "; no fresh copy was fetched from " + hub.base() + ": " + segmentation +
                                  " could not be set aside for it: "))
        << error;
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(report.find("did not load either"), std::string::npos) << report;
    EXPECT_EQ(report.find("Failed to delete cache"), std::string::npos) << report;
    EXPECT_EQ(report.find("Will attempt to overwrite"), std::string::npos) << report;
    EXPECT_NE(report.find("\nCould not set aside " + segmentation + " to fetch a fresh copy: "), std::string::npos)
        << report;
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(snapshotOf(folder()), before);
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
