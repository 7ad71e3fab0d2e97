/*
 * Drives DownloadUtils against a FakeHub, which the REGISTRY_URL environment variable makes the
 * downloads address. Covers repository and sub-folder downloads, the error cases of
 * HuggingFaceDownloadError, listing bounds, cancellation, offline mode, resuming after a failed
 * file, size checks, where the token is sent and retry backoff. The fixture seeds two hub
 * repositories, clears every token variable and the offline flag, and gives each call a temporary
 * Models folder. hubErrorOf runs a call and returns the hub error it throws, so a test can check
 * its case, text, status and path.
 */
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include "FakeHub.hpp"
#include "Host/Concurrency/Cancellation.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <stop_token>
#include <mutex>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using sonavera::DownloadUtils;
using sonavera::HuggingFaceDownloadError;
using sonavera::OfflineError;
using sonavera::Repo;
using sonavera::test::FakeHub;
using Case = sonavera::HuggingFaceDownloadError::Case;

// Hub repository names; the tests below show Repo::lseendCallHome fetching from the first and
// Repo::vad from the second.
const std::string lseend = "Orlimar/ls-eend-coreml";
const std::string vad = "Orlimar/silero-vad-coreml";

class HubDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // hub is declared before env, so its base is ready here; from now on every DownloadUtils
        // call addresses this hub.
        env.set("REGISTRY_URL", hub.base());
        // Tokens from the surrounding environment are removed, so requests carry none unless a
        // test sets one.
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) env.unset(name);
        DownloadUtils::setEnforceOffline(false);

        // Two LS-EEND variants in one hub repository, a vocabulary at its root.
        hub.addFile(lseend, "optimized/ch/100ms/ls_eend_ch_100ms.mlmodelc/coremldata.bin", "ch100-description");
        hub.addFile(lseend, "optimized/ch/100ms/ls_eend_ch_100ms.mlmodelc/weights/weight.bin", std::string(4096, 'w'));
        hub.addFile(lseend, "optimized/ch/200ms/ls_eend_ch_200ms.mlmodelc/model.mil", "ch200");
        hub.addFile(lseend, "optimized/ch/config.json", "{}");
        hub.addFile(lseend, "optimized/ch/notes.txt", "not needed");
        hub.addFile(lseend, "optimized/ch/empty.bin", "");
        hub.addFile(lseend, "optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc/coremldata.bin", "ami");
        hub.addFile(lseend, "vocab.json", R"({"a":1})");
        hub.addFile(lseend, "README.md", "readme");

        // The VAD repository has one model folder, a companion config.json and a root binary that
        // no download should take.
        hub.addFile(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin", "vad");
        hub.addFile(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil", std::string(1000, 'm'));
        hub.addFile(vad, "config.json", "{}");
        hub.addFile(vad, "extra.bin", "outside the model folders");
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path models() const { return cache.path() / "Models"; }

    template <class Function>
    HuggingFaceDownloadError hubErrorOf(Function function) {
        try {
            function();
        } catch (const HuggingFaceDownloadError& error) {
            return error;
        }
        ADD_FAILURE() << "no hub error";
        return HuggingFaceDownloadError::invalidResponse();
    }

    FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory cache;
};

TEST_F(HubDownloadTest, SubPathDownloadStoresUnderTheFolderNameAndASecondRunOnlyLists) {
    std::mutex mutex;
    std::vector<DownloadUtils::DownloadProgress> reports;
    const auto progress = [&](const DownloadUtils::DownloadProgress& report) {
        std::lock_guard lock(mutex);
        reports.push_back(report);
    };
    // Asks for sub-path "100ms/ls_eend_ch_100ms" inside the ch preset and demands vocab.json,
    // which lies at the repository root.
    DownloadUtils::downloadRepo(Repo::lseendCallHome, models(), "100ms/ls_eend_ch_100ms", {"vocab.json"}, progress);

    // The preset is stored as ls-eend/ch, with no optimized/ prefix.
    const fs::path folder = models() / "ls-eend" / "ch";
    EXPECT_EQ(kestovy::test::readFile(folder / "100ms/ls_eend_ch_100ms.mlmodelc/coremldata.bin"), "ch100-description");
    EXPECT_EQ(fs::file_size(folder / "100ms/ls_eend_ch_100ms.mlmodelc/weights/weight.bin"), 4096u);
    EXPECT_EQ(kestovy::test::readFile(folder / "config.json"), "{}");
    EXPECT_EQ(kestovy::test::readFile(folder / "vocab.json"), R"({"a":1})");  // through the root fallback
    // A zero-byte file in the listing is still created on disk.
    EXPECT_TRUE(fs::is_regular_file(folder / "empty.bin"));
    // Only the requested variant and the preset's companion files are taken; the 200ms variant and
    // notes.txt stay out.
    EXPECT_FALSE(fs::exists(folder / "200ms"));
    EXPECT_FALSE(fs::exists(folder / "notes.txt"));
    EXPECT_FALSE(fs::exists(folder / "optimized"));
    // No staging file whose name contains ".download-" may survive a finished run.
    for (const auto& entry : fs::recursive_directory_iterator(models())) {
        EXPECT_EQ(entry.path().filename().string().find(".download-"), std::string::npos) << entry.path();
    }

    ASSERT_FALSE(reports.empty());
    // The first report is the listing phase at zero; later fractions may repeat but never fall.
    EXPECT_EQ(reports.front(), (DownloadUtils::DownloadProgress{0.0, DownloadUtils::DownloadPhase::listing()}));
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted) << i;
    }
    // Five files arrive: two model files, config.json, empty.bin and vocab.json. The run's last
    // report stands at 0.5, as the file-counting test below also shows for downloadRepo.
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.5);
    EXPECT_EQ(reports.back().phase, DownloadUtils::DownloadPhase::downloading(5, 5));

    hub.clearRequests();
    // With everything on disk, the second run still lists the tree but requests no file.
    DownloadUtils::downloadRepo(Repo::lseendCallHome, models(), "100ms/ls_eend_ch_100ms", {"vocab.json"});
    EXPECT_EQ(hub.fileRequestCount(), 0u);
    EXPECT_FALSE(hub.requests().empty());
}

TEST_F(HubDownloadTest, WithoutSubPathModelFoldersAndCompanionTextFilesAreTaken) {
    // Without a sub-path, every .mlmodelc folder and config.json are taken, but extra.bin is not.
    DownloadUtils::downloadRepo(Repo::vad, models());
    const fs::path folder = models() / "silero-vad";
    EXPECT_TRUE(fs::exists(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil"));
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    EXPECT_FALSE(fs::exists(folder / "extra.bin"));
}

TEST_F(HubDownloadTest, ANeededNameTheListingLacksIsReportedAfterTheTransfers) {
    // The missing name is reported only after the existing files have been stored, as the
    // config.json check confirms.
    const auto error = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, {"tokenizer.json"}); });
    EXPECT_EQ(error.errorCase(), Case::modelNotFound);
    EXPECT_STREQ(error.what(), "Model file not found: tokenizer.json");
    EXPECT_TRUE(fs::exists(models() / "silero-vad/config.json"));
}

TEST_F(HubDownloadTest, ListingRefusals) {
    // Each refusal holds a listing answer, the error case it must give and, when not empty, the
    // exact message.
    struct Refusal {
        FakeHub::Answer answer;
        Case expected;
        std::string description;
    };
    // The hub here is a mirror of the public one, so the texts name its address.
    const std::vector<Refusal> refusals = {
        {{429, "slow down"}, Case::rateLimited, "Rate limit encountered at " + hub.base() + ": Rate limited while listing files"},
        {{503, "{}"}, Case::rateLimited, "Rate limit encountered at " + hub.base() + ": Rate limited while listing files"},
        {{200, "\n  <html><body>Gateway</body></html>", "text/html"}, Case::htmlErrorResponse,
         hub.base() + " returned HTML instead of JSON for  (rate limit or server issue): <html><body>Gateway</body></html>"},
        {{200, R"({"x":"<!DOCTYPE HTML>"})"}, Case::htmlErrorResponse, ""},
        {{404, R"({"error":"Repository not found"})"}, Case::invalidResponse, "Received an invalid response from " + hub.base() + "."},
        {{200, R"([1, 2])"}, Case::invalidResponse, ""},
        {{200, R"([{"type":"file","path":"../evil","size":4}])"}, Case::invalidResponse, ""},
        {{200, R"([{"type":"file","path":"/etc/evil","size":4}])"}, Case::invalidResponse, ""},
        {{200, R"([{"type":"directory","path":"a//b"}])"}, Case::invalidResponse, ""},
        {{200, R"([{"type":"file","path":"a/./b","size":4}])"}, Case::invalidResponse, ""},
    };
    // The VAD root listing is replaced for each refusal. A 429 or 503 counts as a rate limit and
    // keeps its status. HTML is caught both as an HTML body behind leading whitespace and as a
    // doctype inside JSON text. A 404, non-object entries, and paths that climb out, are absolute,
    // or hold an empty or "." segment are invalid responses. The root's empty path leaves two
    // spaces in the HTML message.
    for (const auto& refusal : refusals) {
        hub.overrideListing(vad, "", refusal.answer);
        const auto error = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(error.errorCase(), refusal.expected) << refusal.answer.body;
        if (!refusal.description.empty()) {
            EXPECT_EQ(std::string(error.what()), refusal.description);
        }
        if (refusal.expected == Case::rateLimited) {
            EXPECT_EQ(error.statusCode(), refusal.answer.status);
        }
    }
    hub.overrideListing(vad, "", {200, "not json"});
    // Malformed JSON surfaces as the JSON library's own exception, not as a hub error.
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, models()), nlohmann::json::exception);

    // The public hub's texts.
    env.unset("REGISTRY_URL");
    env.unset("MODEL_REGISTRY_URL");
    EXPECT_STREQ(HuggingFaceDownloadError::rateLimited(429, "m").what(), "Hugging Face rate limit encountered: m");
    EXPECT_STREQ(HuggingFaceDownloadError::htmlErrorResponse("p", "<x>").what(),
                 "HuggingFace returned HTML instead of JSON for p (rate limit or server issue): <x>");
    EXPECT_STREQ(HuggingFaceDownloadError::invalidResponse().what(), "Received an invalid response from Hugging Face.");
    env.set("REGISTRY_URL", hub.base());

    // Nothing was written anywhere but the repository's own (empty) folder.
    EXPECT_EQ(hub.fileRequestCount(), 0u);
    // The escaping paths would land at cache/evil or Models/evil, and neither may exist.
    EXPECT_FALSE(fs::exists(cache.path() / "evil"));
    EXPECT_FALSE(fs::exists(models() / "evil"));
    // The repository folder is created before the listing fails, but it stays empty.
    EXPECT_TRUE(fs::is_empty(models() / "silero-vad"));
}

// Listings that are no finite tree: each is refused with one clear error after a
// bounded number of requests, before any file is fetched.
TEST_F(HubDownloadTest, ListingsThatAreNoTreeAreRefusedWithinBounds) {
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    // Builds a listing holding one directory entry at the given path.
    auto directory = [](const std::string& path) {
        return nlohmann::json::array({{{"type", "directory"}, {"path", path}}}).dump();
    };
    struct Shape {
        const char* name;
        std::function<void()> install;
        std::string description;
    };
    // The self-listing breaks the rule that a child must lie beneath its folder, and the mutual
    // pair breaks it on its second level. The 40-level chain exceeds the depth bound, and 10001
    // entries exceed the 10000-entry cap.
    const std::vector<Shape> shapes = {
        {"a folder that lists itself", [&] { hub.overrideListing(vad, model, {200, directory(model)}); },
         "Refused the repository listing of " + model + ": it lists \"" + model + "\", which is not beneath it."},
        {"a folder that lists its parent",
         [&] {
             hub.overrideListing(vad, model, {200, directory(model + "/sub")});
             hub.overrideListing(vad, model + "/sub", {200, directory(model)});
         },
         ""},
        {"an endless chain",
         [&] {
             std::string path = model;
             for (int level = 0; level < 40; ++level) {
                 hub.overrideListing(vad, path, {200, directory(path + "/d")});
                 path += "/d";
             }
         },
         ""},
        {"a huge folder",
         [&] {
             nlohmann::json entries = nlohmann::json::array();
             for (int i = 0; i < 10'001; ++i) {
                 entries.push_back({{"type", "file"}, {"path", model + "/f" + std::to_string(i)}, {"size", 1}});
             }
             hub.overrideListing(vad, model, {200, entries.dump()});
         },
         "Refused the repository listing of " + model + ": it holds more than 10000 entries."},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Clearing the requests makes the bound below count only this shape. Each shape replaces
        // the model folder's listing, so overrides left by earlier shapes are no longer reached.
        hub.clearRequests();
        shape.install();
        const auto error = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(error.errorCase(), Case::listingRefused);
        if (!shape.description.empty()) {
            EXPECT_EQ(std::string(error.what()), shape.description);
        }
        EXPECT_EQ(hub.fileRequestCount(), 0u);
        EXPECT_LE(hub.requests().size(), 18u);  // the root and at most 17 levels
    }

    // The same bounds hold for a sub-folder download.
    hub.overrideListing(vad, model, {200, directory(model)});
    // downloadSubdirectory starting at the model folder is refused on the same self-listing.
    const auto error = hubErrorOf([&] { DownloadUtils::downloadSubdirectory(Repo::vad, model, models()); });
    EXPECT_EQ(error.errorCase(), Case::listingRefused);
}

// A stop request reaches the hub calls from the model loader: nothing more is asked
// of the hub and no second attempt follows.
TEST_F(HubDownloadTest, AStopTokenFromTheLoaderEndsTheHubCalls) {
    std::stop_source stop;
    // The stop is requested before either call, so both throw CancellationError before any
    // request.
    stop.request_stop();
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, {}, {}, stop.get_token()),
                 host::CancellationError);
    EXPECT_THROW(DownloadUtils::loadModels(Repo::vad, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}, models(),
                                           host::ml::ComputeUnits::cpuOnly, std::nullopt, {}, stop.get_token()),
                 host::CancellationError);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubDownloadTest, OfflineModeMakesNoRequestAndCreatesNothing) {
    // Offline mode blocks each entry point before anything else: no request is made and the Models
    // folder is never created.
    DownloadUtils::setEnforceOffline(true);
    try {
        DownloadUtils::downloadRepo(Repo::vad, models());
        ADD_FAILURE();
    } catch (const OfflineError& error) {
        // The text names the blocked function and the repository's short name.
        EXPECT_STREQ(error.what(), "Sonavera offline mode: downloadRepo(silero-vad) blocked");
    }
    EXPECT_THROW(DownloadUtils::downloadSubdirectory(Repo::lseendAmi, "optimized/ami", models()), OfflineError);
    EXPECT_THROW(DownloadUtils::fetchWithAuth(hub.base() + "/x"), OfflineError);
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(hub.base() + "/x", "x", 3, 0), OfflineError);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(models()));
}

TEST_F(HubDownloadTest, AFailedFileKeepsWhatWasStoredAndTheNextRunFetchesTheRest) {
    // Only the model.mil download fails; the files stored before it stay, and the error carries
    // the failing path.
    hub.overrideFile(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil", {404, "Entry not found", "text/plain"});
    auto error = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    EXPECT_EQ(error.errorCase(), Case::downloadFailed);
    EXPECT_EQ(error.path(), "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil");
    EXPECT_NE(std::string(error.what()).find("HTTP error 404"), std::string::npos) << error.what();
    const fs::path folder = models() / "silero-vad";
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    EXPECT_TRUE(fs::exists(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil"));

    // A 429 on a file is a rate limit whose message names the file.
    hub.overrideFile(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil", {429, "later", "text/plain"});
    error = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    EXPECT_EQ(error.errorCase(), Case::rateLimited);
    EXPECT_EQ(error.message(), "Rate limited while downloading silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil");

    // Once the file is served, the rerun requests just that one file and keeps the two already
    // stored.
    hub.overrideFile(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil", {200, std::string(1000, 'm'), "x/y"});
    hub.clearRequests();
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(hub.fileRequestCount(), 1u);
    EXPECT_EQ(fs::file_size(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil"), 1000u);
}

TEST_F(HubDownloadTest, ADownloadWhoseSizeDiffersFromTheListingIsDiscarded) {
    // A listed size one below or one above the served 1000 bytes must both fail the download and
    // leave no file.
    for (const long long listed : {999LL, 1001LL}) {
        hub.overrideListedSize(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil", listed);
        const auto error = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(error.errorCase(), Case::downloadFailed) << listed;
        EXPECT_FALSE(fs::exists(models() / "silero-vad/silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil"));
    }
    // Without a size in the listing the file is taken as it comes, counting 0 bytes.
    hub.overrideListedSize(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil", -1);
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(fs::file_size(models() / "silero-vad/silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil"), 1000u);
}

TEST_F(HubDownloadTest, WithoutListedSizesProgressCountsFiles) {
    for (const char* path : {"config.json", "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin",
                             "silero-vad-unified-256ms-v6.0.0.mlmodelc/model.mil"}) {
        hub.overrideListedSize(vad, path, -1);
    }
    std::vector<double> fractions;
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, {},
                                [&](const DownloadUtils::DownloadProgress& report) {
                                    fractions.push_back(report.fractionCompleted);
                                });
    EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0 / 6, 2.0 / 6, 3.0 / 6}));
}

TEST_F(HubDownloadTest, SubdirectoryDownloadKeepsRepositoryPathsAndHonoursTheSkipPredicate) {
    std::vector<DownloadUtils::DownloadProgress> reports;
    // The skip predicate receives full repository paths; here it drops the 200ms folder and every
    // .txt file.
    DownloadUtils::downloadSubdirectory(
        Repo::lseendCallHome, "optimized/ch", models(),
        [&](const DownloadUtils::DownloadProgress& report) { reports.push_back(report); },
        [](const std::string& path) { return path == "optimized/ch/200ms" || path.ends_with(".txt"); });
    // Files keep their repository paths below the Models folder, unlike downloadRepo's ls-eend/ch
    // layout.
    EXPECT_TRUE(fs::exists(models() / "optimized/ch/100ms/ls_eend_ch_100ms.mlmodelc/weights/weight.bin"));
    EXPECT_TRUE(fs::exists(models() / "optimized/ch/empty.bin"));
    EXPECT_FALSE(fs::exists(models() / "optimized/ch/200ms"));
    EXPECT_FALSE(fs::exists(models() / "optimized/ch/notes.txt"));
    ASSERT_EQ(reports.size(), 6u);  // listing, start, four files
    // Here the transfers fill the whole range: the last report is 1.0 with four of four files.
    EXPECT_EQ(reports.back(), (DownloadUtils::DownloadProgress{1.0, DownloadUtils::DownloadPhase::downloading(4, 4)}));

    // The stored .keep would make the folder non-empty, so its listing is overridden to an empty
    // array. An empty folder still reports the listing and a finished 0-of-0 phase, and creates
    // nothing on disk.
    hub.addFile(lseend, "emptyfolder/.keep", "");
    hub.overrideListing(lseend, "emptyfolder", {200, "[]"});
    reports.clear();
    DownloadUtils::downloadSubdirectory(Repo::lseendCallHome, "emptyfolder", models(),
                                        [&](const DownloadUtils::DownloadProgress& report) { reports.push_back(report); });
    EXPECT_EQ(reports, (std::vector<DownloadUtils::DownloadProgress>{
                           {0.0, DownloadUtils::DownloadPhase::listing()},
                           {1.0, DownloadUtils::DownloadPhase::downloading(0, 0)}}));
    EXPECT_FALSE(fs::exists(models() / "emptyfolder"));
}

TEST_F(HubDownloadTest, TheTokenGoesOnlyToTheHub) {
    // HF_TOKEN wins over HUGGING_FACE_HUB_TOKEN, and every hub request carries it as a bearer
    // token.
    env.set("HF_TOKEN", "hf_secret");
    env.set("HUGGING_FACE_HUB_TOKEN", "other");
    DownloadUtils::downloadRepo(Repo::vad, models());
    for (const auto& request : hub.requests()) EXPECT_EQ(request.authorization, "Bearer hf_secret") << request.path;

    // A second hub on another loopback port stands for a foreign address.
    FakeHub elsewhere;
    elsewhere.addFile("o/r", "f.txt", "x");
    hub.clearRequests();
    // Another address, even on this machine, never sees the token.
    EXPECT_THROW(DownloadUtils::fetchWithAuth(elsewhere.base() + "/o/r/resolve/main/f.txt"), host::NetError);
    EXPECT_TRUE(elsewhere.requests().empty());  // plain http elsewhere is refused outright

    // fetchWithAuth to the hub itself returns the response and sends the token.
    const auto response = DownloadUtils::fetchWithAuth(hub.base() + "/api/models/" + vad + "/tree/main");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(hub.requests().back().authorization, "Bearer hf_secret");

    env.set("HF_TOKEN", "");  // present but empty: the header without a token
    hub.clearRequests();
    DownloadUtils::fetchWithAuth(hub.base() + "/api/models/" + vad + "/tree/main");
    // The header still begins with Bearer and never falls back to the second variable.
    EXPECT_TRUE(hub.requests().back().authorization.starts_with("Bearer")) << hub.requests().back().authorization;
    EXPECT_EQ(hub.requests().back().authorization.find("other"), std::string::npos);
}

TEST_F(HubDownloadTest, FetchWithRetriesBacksOffExponentially) {
    // A constant 503 with three attempts and a 2 s base gives recorded waits of 2 s and then 4 s,
    // one before each retry. The sleeper returns true, so the retries go on without real sleeping.
    hub.overrideFile(vad, "config.json", {503, "busy", "text/plain"});
    std::vector<double> waits;
    const DownloadUtils::Sleeper sleeper = [&](std::chrono::nanoseconds duration, const std::stop_token&) {
        waits.push_back(std::chrono::duration<double>(duration).count());
        return true;
    };
    const std::string url = hub.base() + "/" + vad + "/resolve/main/config.json";
    // Retry notices go to stderr, which is captured so their text can be checked.
    testing::internal::CaptureStderr();
    const auto error = hubErrorOf([&] { DownloadUtils::fetchHuggingFaceFile(url, "config.json", 3, 2.0, {}, sleeper); });
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.errorCase(), Case::rateLimited);
    EXPECT_EQ(error.message(), "HTTP 503");
    EXPECT_EQ(waits, (std::vector<double>{2.0, 4.0}));
    EXPECT_NE(text.find("Download attempt 1 for config.json failed: Rate limit encountered at " + hub.base() +
                        ": HTTP 503. Retrying in 2.0s."),
              std::string::npos) << text;
    EXPECT_NE(text.find("Retrying in 4.0s."), std::string::npos);

    waits.clear();
    // A 404 is not retried: with one attempt and no wait it gives invalidResponse.
    hub.overrideFile(vad, "config.json", {404, "", "text/plain"});
    EXPECT_EQ(hubErrorOf([&] { DownloadUtils::fetchHuggingFaceFile(url, "config.json", 1, 2.0, {}, sleeper); }).errorCase(),
              Case::invalidResponse);
    EXPECT_TRUE(waits.empty());

    hub.overrideFile(vad, "config.json", {200, "{\"ok\":true}", "application/json"});
    EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(url, "config.json", 3, 2.0, {}, sleeper), "{\"ok\":true}");

    // A stop during the wait ends the run.
    hub.overrideFile(vad, "config.json", {500, "", "text/plain"});
    // A sleeper returning false reports a stop, which ends the retries with CancellationError;
    // stderr is captured only to keep the notice out of the output.
    const DownloadUtils::Sleeper stopped = [](std::chrono::nanoseconds, const std::stop_token&) { return false; };
    testing::internal::CaptureStderr();
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(url, "config.json", 3, 2.0, {}, stopped), host::CancellationError);
    testing::internal::GetCapturedStderr();
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
