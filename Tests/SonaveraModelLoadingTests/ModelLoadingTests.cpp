#include "../SonaveraHubTests/FakeHub.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/Diarizer/Core/DiarizerModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/CacheLock.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ModelLoading.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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
        sonavera::CacheLock::setLockWait(std::chrono::minutes(10));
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

// The library's own entries in a repository folder: its lock file and fetch folders.
bool isLibrarys(const fs::path& path) { return path.filename().string().starts_with(".sonavera-"); }

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!isLibrarys(entry.path())) names.push_back(entry.path().filename().string());
    }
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
// comparison is byte for byte; the library's own entries at its top are left out.
std::map<std::string, std::string> snapshotOf(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it.depth() == 0 && isLibrarys(it->path())) {
            it.disable_recursion_pending();
            continue;
        }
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

std::vector<fs::path> fetchFoldersIn(const fs::path& folder) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".sonavera-recovery-")) folders.push_back(entry.path());
    }
    return folders;
}

// The entries of a snapshot beneath `prefix` ("name/"), keyed from there.
std::map<std::string, std::string> beneath(const std::map<std::string, std::string>& snapshot, const std::string& prefix) {
    std::map<std::string, std::string> items;
    for (const auto& [path, contents] : snapshot) {
        if (path.starts_with(prefix) && path != prefix) items[path.substr(prefix.size())] = contents;
    }
    return items;
}

std::map<std::string, std::string> without(std::map<std::string, std::string> snapshot, const std::string& prefix) {
    std::erase_if(snapshot, [&](const auto& item) { return item.first.starts_with(prefix); });
    return snapshot;
}

bool logged(const std::vector<std::string>& messages, const std::string& text) {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// A working bundle of the developer's own, told apart from the hub's by its weights.
void putDevelopersFix(const fs::path& bundle) {
    fs::remove_all(bundle);
    fs::create_directories(bundle);
    std::ofstream(bundle / "coremldata.bin") << description();
    std::ofstream(bundle / "weights.bin") << "the developer's fix";
}

// A load killed while it fetches a fresh copy of the bundle that failed (its hub silent on
// the listing, or on a file once the first has arrived) has changed nothing of the
// developer's. While it lives, a load here fails with the bundle's own fault, naming the
// other load when it would fetch. Whatever stands at the name at the next load (the
// bundle as it was, a bundle the developer put there, nothing), offline and online, every
// file of theirs survives byte for byte; one that gave way to the hub's copy is kept
// where the log says.
TEST_F(ModelLoadingTest, ALoadKilledWhileItFetchesLeavesEveryFileOfTheDevelopers) {
    enum class AtName { asItWas, theirFix, nothing };
    struct Case {
        std::string name;
        bool stallOnFile;  // else on the listing
        AtName atName;
    };
    std::vector<Case> cases;
    for (bool stallOnFile : {false, true}) {
        cases.push_back({"as it was", stallOnFile, AtName::asItWas});
        cases.push_back({"their fix", stallOnFile, AtName::theirFix});
        cases.push_back({"nothing", stallOnFile, AtName::nothing});
    }
    sonavera::CacheLock::setLockWait(std::chrono::milliseconds(200));
    const std::map<std::string, std::string> hubs{{"coremldata.bin", description()}, {"weights.bin", "w"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.stallOnFile ? ", stalled on a file" : ", stalled on the listing"));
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
            for (bool offlineHere : {true, false}) {
                DownloadUtils::setEnforceOffline(offlineHere);
                try {
                    load();
                    ADD_FAILURE() << "loaded";
                } catch (const host::ml::MLError& error) {
                    const std::string busy = "; no fresh copy was fetched from " + silentHub.base() + ": " +
                                             folder().string() + " is being changed by another load (process " +
                                             std::to_string(child);
                    if (offlineHere) {
                        EXPECT_EQ(std::string(error.what()), ownFault);
                    } else {
                        EXPECT_TRUE(std::string(error.what()).starts_with(ownFault + busy)) << error.what();
                    }
                } catch (const std::exception& error) {
                    ADD_FAILURE() << error.what();
                }
            }
            DownloadUtils::setEnforceOffline(false);
            EXPECT_EQ(snapshotOf(folder()), before);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(snapshotOf(folder()), before);
        EXPECT_EQ(fetchFoldersIn(folder()).size(), 1u);  // the killed fetch's own

        if (c.atName == AtName::theirFix) putDevelopersFix(folder() / segmentation);
        if (c.atName == AtName::nothing) fs::remove_all(folder() / segmentation);
        const auto developers = snapshotOf(folder());
        env.set("REGISTRY_URL", hub.base());

        DownloadUtils::setEnforceOffline(true);
        try {
            EXPECT_EQ(load().size(), 2u);
            EXPECT_EQ(c.atName, AtName::theirFix);
        } catch (const host::ml::MLError& error) {
            EXPECT_EQ(c.atName, AtName::asItWas);
            EXPECT_EQ(std::string(error.what()), ownFault);
        } catch (const sonavera::OfflineError& error) {
            EXPECT_EQ(c.atName, AtName::nothing);
            EXPECT_EQ(error.missing(), std::vector<std::string>{segmentation});
        }
        EXPECT_EQ(snapshotOf(folder()), developers);
        EXPECT_EQ(fetchFoldersIn(folder()).size(), 1u);  // offline removes nothing

        DownloadUtils::setEnforceOffline(false);
        sonavera::AppLogger::Capture capture;
        try {
            EXPECT_EQ(load().size(), 2u);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        const auto after = snapshotOf(folder());
        const auto messages = capture.messages("DownloadUtils");
        const auto folders = fetchFoldersIn(folder());
        switch (c.atName) {
            case AtName::theirFix: EXPECT_EQ(after, developers); break;
            case AtName::nothing:
                EXPECT_EQ(without(after, segmentation + "/"), developers);
                EXPECT_EQ(beneath(after, segmentation + "/"), hubs);
                EXPECT_TRUE(folders.empty());  // the killed fetch's files were the hub's
                break;
            case AtName::asItWas:
                EXPECT_EQ(without(after, segmentation + "/"), without(developers, segmentation + "/"));
                EXPECT_EQ(beneath(after, segmentation + "/"), hubs);
                ASSERT_EQ(folders.size(), 1u);  // this load's, keeping the bundle that gave way
                EXPECT_EQ(snapshotOf(folders[0] / segmentation), beneath(developers, segmentation + "/"));
                EXPECT_TRUE(logged(messages, "which did not load, is kept in " + folders[0].string())) << folders[0];
                break;
        }
    }
}

// A bundle the developer puts at the name while a load fetches a fresh copy of the one
// that failed is theirs: it stays, whether the hub's copy loads or none comes.
TEST_F(ModelLoadingTest, ABundlePutAtItsNameWhileALoadFetchesStays) {
    struct Case {
        std::string name;
        bool hubRefuses;
    };
    for (const auto& c : std::vector<Case>{{"the hub's copy loads", false}, {"no copy comes", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fillCache();
        std::ofstream(folder() / segmentation / "coremldata.bin", std::ios::trunc) << brokenDescription;
        FakeHub caseHub;
        env.set("REGISTRY_URL", caseHub.base());
        for (const auto& name : {segmentation, embedding}) {
            caseHub.addFile(repository, name + "/coremldata.bin", description());
            caseHub.addFile(repository, name + "/weights.bin", "w");
        }
        if (c.hubRefuses) caseHub.overrideListing(repository, "", {503, "busy", "text/plain"});
        bool put = false;
        const auto progress = [&](const DownloadUtils::DownloadProgress& p) {
            if (put || p.phase.kind != DownloadUtils::DownloadPhase::Kind::listing) return;
            putDevelopersFix(folder() / segmentation);
            put = true;
        };
        try {
            EXPECT_EQ(load({segmentation, embedding}, progress).size(), 2u);
            EXPECT_FALSE(c.hubRefuses);
        } catch (const std::exception& error) {
            EXPECT_TRUE(c.hubRefuses) << error.what();
        }
        EXPECT_TRUE(put);
        EXPECT_EQ(kestovy::test::readFile(folder() / segmentation / "weights.bin"), "the developer's fix");
        EXPECT_TRUE(fetchFoldersIn(folder()).empty());
    }
}

// Two processes load one folder at once (an application and a command-line tool started
// together), its second bundle failing and the hub slow on a file of the fresh copy: one
// fetches and swaps, the other waits and then finds the copy that loads. Every run, both
// load, and the developer's bundle is kept whole in the one folder the log names.
TEST_F(ModelLoadingTest, TwoProcessesLoadingOneFolderKeepTheDevelopersBundle) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove_all(folder());
        fillCache();
        std::ofstream(folder() / segmentation / "weights.bin") << "the developer's segmentation";
        std::ofstream(folder() / embedding / "coremldata.bin", std::ios::trunc) << brokenDescription;
        std::ofstream(folder() / embedding / "weights.bin") << "the developer's embedding";
        const auto before = snapshotOf(folder());
        FakeHub slowHub;
        env.set("REGISTRY_URL", slowHub.base());
        for (const auto& name : {segmentation, embedding}) {
            slowHub.addFile(repository, name + "/coremldata.bin", description());
            slowHub.addFile(repository, name + "/weights.bin", "w");
        }
        slowHub.overrideFile(repository, embedding + "/weights.bin", {200, "w", "application/octet-stream", true, true});
        const auto start = [&] {
            const pid_t child = ::fork();
            if (child == 0) {
                int code = 1;
                try {
                    code = load().size() == 2 ? 0 : 1;
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "%s\n", error.what());
                }
                ::_exit(code);
            }
            return child;
        };
        const pid_t first = start();
        ASSERT_GE(first, 0);
        EXPECT_TRUE(slowHub.waitForStalls(1, std::chrono::seconds(60)));
        const pid_t second = start();
        ASSERT_GE(second, 0);
        slowHub.server().releaseStalls();
        for (const pid_t child : {first, second}) {
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_EQ(beneath(snapshotOf(folder()), segmentation + "/"), beneath(before, segmentation + "/"));
        EXPECT_EQ(kestovy::test::readFile(folder() / embedding / "weights.bin"), "w");
        const auto folders = fetchFoldersIn(folder());
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(snapshotOf(folders[0] / embedding), beneath(before, embedding + "/"));
    }
}

// What an earlier version's load left held (a hidden ".recovery-XXXXXX", mode 0700) goes
// back only where nothing stands at its name; where something does (the partial copy of
// the fetch it was killed in, a bundle of the developer's, a link) both are kept and the
// log says where, offline and online. Folders of the developer's that look alike are
// never touched.
TEST_F(ModelLoadingTest, AnEarlierVersionsHoldGoesBackOnlyWhereNothingStands) {
    enum class AtName { fetchsPartialCopy, theirFix, link, nothing };
    struct Case {
        std::string name;
        AtName atName;
        bool offline;
        std::string offlineFault;  // of what stands at the name; empty when it loads
    };
    std::vector<Case> cases;
    for (bool offline : {true, false}) {
        cases.push_back({"the fetch's partial copy", AtName::fetchsPartialCopy, offline,
                         "Missing coremldata.bin in model: " + segmentation});
        cases.push_back({"their fix", AtName::theirFix, offline, ""});
        cases.push_back({"a link", AtName::link, offline, "Model path is not a directory: " + segmentation});
        cases.push_back({"nothing", AtName::nothing, offline, ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.offline ? ", offline" : ", online"));
        kestovy::test::TempDirectory outside;
        DownloadUtils::setEnforceOffline(false);
        fs::remove_all(folder());
        fillCache();
        const fs::path hold = folder() / ".recovery-AbC123";
        fs::create_directories(hold / segmentation);
        ::chmod(hold.c_str(), 0700);
        std::ofstream(hold / segmentation / "coremldata.bin") << description();
        std::ofstream(hold / segmentation / "weights.bin") << "the developer's";
        fs::remove_all(folder() / segmentation);
        switch (c.atName) {
            case AtName::fetchsPartialCopy:
                fs::create_directories(folder() / segmentation);
                std::ofstream(folder() / segmentation / "weights.bin") << "the hub's first bytes";
                break;
            case AtName::theirFix: putDevelopersFix(folder() / segmentation); break;
            case AtName::link:
                putDevelopersFix(outside.path() / "target");
                fs::create_directory_symlink(outside.path() / "target", folder() / segmentation);
                break;
            case AtName::nothing: break;
        }
        // The developer's own folders that merely look like holds, with a copy of the bundle.
        for (const char* name : {".recovery-x", ".recovery-x.loaded", ".recovery-backup"}) {
            fs::create_directories(folder() / name / segmentation);
            ::chmod((folder() / name).c_str(), 0755);
            std::ofstream(folder() / name / segmentation / "coremldata.bin") << "a backup";
        }
        const auto before = snapshotOf(folder());
        const auto outsideBefore = snapshotOf(outside.path());
        DownloadUtils::setEnforceOffline(c.offline);
        sonavera::AppLogger::Capture capture;
        std::string failure;
        try {
            load();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        const auto after = snapshotOf(folder());
        const auto messages = capture.messages("DownloadUtils");
        for (const std::string name : {".recovery-x/", ".recovery-x.loaded/", ".recovery-backup/"}) {
            EXPECT_EQ(beneath(after, name), beneath(before, name)) << name;
        }
        EXPECT_EQ(snapshotOf(outside.path()), outsideBefore);
        if (c.atName == AtName::nothing) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(beneath(after, segmentation + "/"), beneath(before, ".recovery-AbC123/" + segmentation + "/"));
            EXPECT_FALSE(fs::exists(hold));
            EXPECT_TRUE(logged(messages, "Put back " + segmentation + ", which an interrupted load had left in " +
                                             hold.string()));
            continue;
        }
        // Both kept: the hold as it was, and what stands at the name (or, once the hub's copy
        // took the name, in the folder the log names).
        EXPECT_EQ(beneath(after, ".recovery-AbC123/"), beneath(before, ".recovery-AbC123/"));
        EXPECT_TRUE(logged(messages, "Kept both copies of " + segmentation + ": an interrupted load of an earlier "
                                     "version left one in " + hold.string()));
        if (c.offlineFault.empty()) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(after, before);
        } else if (c.offline) {
            EXPECT_EQ(failure, c.offlineFault);
            EXPECT_EQ(after, before);
        } else {
            // What failed at the name gave way to the hub's copy, and is kept where the log says.
            EXPECT_EQ(failure, "");
            const auto folders = fetchFoldersIn(folder());
            ASSERT_EQ(folders.size(), 1u);
            EXPECT_TRUE(logged(messages, "which did not load, is kept in " + folders[0].string()));
            if (c.atName == AtName::link) {
                EXPECT_EQ(fs::read_symlink(folders[0] / segmentation), outside.path() / "target");
            } else {
                EXPECT_EQ(snapshotOf(folders[0] / segmentation), beneath(before, segmentation + "/"));
            }
        }
    }
}

// Completing a folder that lacks a bundle never deletes or writes into one that stands:
// a plain file where the hub has a folder, a file the hub has that the bundle lacks.
TEST_F(ModelLoadingTest, CompletingAFolderLeavesAWorkingBundleAsItIs) {
    hub.addFile(repository, segmentation + "/weights/part.bin", "the hub's part");
    hub.addFile(repository, segmentation + "/extra.bin", "the hub's extra");
    fillCache();
    std::ofstream(folder() / segmentation / "weights") << "the developer's weights file";
    fs::remove_all(folder() / embedding);
    const auto before = snapshotOf(folder());
    EXPECT_EQ(load().size(), 2u);
    const auto after = snapshotOf(folder());
    EXPECT_EQ(beneath(after, segmentation + "/"), beneath(before, segmentation + "/"));
    EXPECT_EQ(kestovy::test::readFile(folder() / embedding / "weights.bin"), "w");
    EXPECT_TRUE(fetchFoldersIn(folder()).empty());
    for (const auto& r : hub.requests()) EXPECT_EQ(r.path.find("/resolve/main/" + segmentation), std::string::npos) << r.path;
}

struct WorkingFolder {
    fs::path before = fs::current_path();
    explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
    ~WorkingFolder() { fs::current_path(before); }
};

// One bundle of the folder fails and the hub's copy of it loads: only that bundle is
// replaced, and kept in the fetch's folder; every bundle that loaded keeps the
// developer's bytes.
TEST_F(ModelLoadingTest, ASuccessfulRecoveryReplacesOnlyTheBundlesThatFailed) {
    struct Case {
        std::string name;
        std::vector<std::string> broken;
        bool relative = false;  // the cache folder named from the working folder
    };
    const std::vector<Case> cases{
        {"segmentation fails", {segmentation}},
        {"embedding fails", {embedding}},
        {"both fail", {segmentation, embedding}},
        {"both fail, a relative folder", {segmentation, embedding}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<WorkingFolder> working;
        if (c.relative) working.emplace(cache.path());
        fs::remove_all(folder());
        fillCache();
        std::map<std::string, std::map<std::string, std::string>> before;
        for (const auto& name : {segmentation, embedding}) {
            std::ofstream(folder() / name / "weights.bin") << "the developer's " + name;
            before[name] = snapshotOf(folder() / name);
        }
        for (const auto& name : c.broken) {
            std::ofstream(folder() / name / "coremldata.bin", std::ios::trunc) << brokenDescription;
            before[name] = snapshotOf(folder() / name);
        }
        hub.clearRequests();
        EXPECT_EQ(DownloadUtils::loadModels(Repo::diarizer, {segmentation, embedding},
                                            c.relative ? fs::path("Models") : models(), host::ml::ComputeUnits::cpuOnly)
                      .size(),
                  2u);
        for (const auto& name : {segmentation, embedding}) {
            const bool broken = std::find(c.broken.begin(), c.broken.end(), name) != c.broken.end();
            const std::map<std::string, std::string> hubs{{"coremldata.bin", description()}, {"weights.bin", "w"}};
            EXPECT_EQ(snapshotOf(folder() / name), broken ? hubs : before[name]) << name;
        }
        EXPECT_EQ(hub.fileRequestCount(), 2 * c.broken.size());
        const auto folders = fetchFoldersIn(folder());
        ASSERT_EQ(folders.size(), 1u);
        for (const auto& name : c.broken) EXPECT_EQ(snapshotOf(folders[0] / name), before[name]) << name;
    }
}

// When no fresh copy can be fetched beside the bundle that failed (a folder where nothing
// can be made), nothing is fetched and the error says so, not that a fresh copy failed.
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
    EXPECT_TRUE(error.starts_with(ownFault + "; no fresh copy was fetched from " + hub.base() +
                                  ": there is no room for one beside " + segmentation + ": "))
        << error;
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(report.find("did not load either"), std::string::npos) << report;
    EXPECT_EQ(report.find("Failed to delete cache"), std::string::npos) << report;
    EXPECT_EQ(report.find("Will attempt to overwrite"), std::string::npos) << report;
    EXPECT_NE(report.find("\n" + folder().string() + "/.sonavera-cache.lock cannot be opened: Permission denied"),
              std::string::npos)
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
    WorkingFolder working(cache.path());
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
