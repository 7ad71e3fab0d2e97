/*
 * Exercises the proofreading settings store, the artifact store and the transcript fingerprint
 * against real files in a temporary directory. The settings fixture pins a virtual clock and
 * points the store at a JSON path that nothing creates up front, so tests can see whether a load
 * creates or rewrites anything. writeProfile seeds that file from a default document with one
 * profile field altered. The artifact fixture builds a recording store under the temporary
 * directory, works inside one session folder and backdates file modification times to order
 * revisions. The fingerprint test compares fixed digests and checks which segment fields move
 * them.
 */
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Time/Clock.hpp"
#include "ProofreadingTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Each test gets a fresh temporary directory, clock and store, so files written by one test never
// reach another.
struct SettingsStoreTest : ::testing::Test {
    test::TempDirectory temp;
    // A fixed virtual time makes default documents comparable with EXPECT_EQ and gives the
    // future-creation case a known instant to clamp to.
    host::VirtualClock clock{host::Date::fromSecondsSince1970(1'750'000'000)};
    // The Kestovy/Proofreading directories do not exist until something writes, which the no-file
    // test relies on.
    std::filesystem::path url = temp.path() / "Kestovy" / "Proofreading" / "proofreading-settings.json";
    ProofreadingSettingsStore store{url, &clock};

    // Builds the default document, lets the caller alter its first profile, then writes it
    // atomically after creating the parent directory privately.
    void writeProfile(const std::function<void(ProofreadingProfile&)>& change) {
        // The creation time is earlier than the clock, so createdAt stays valid unless a case
        // changes it.
        auto document = ProofreadingSettingsStore::defaultDocument(host::Date::fromSecondsSince1970(1'700'000'000));
        change(document.profiles[0]);
        host::createPrivateDirectory(url.parent_path());
        host::writeFileAtomically(url, KestovyJSON::makeEncoder(true).encode(document));
    }
};

// Loading with no file must return the built-in document stamped with the clock's time, and must
// not even create the parent directory.
TEST_F(SettingsStoreTest, NoFileGivesTheBuiltInDocumentAndCreatesNothing) {
    const auto document = store.load();
    EXPECT_EQ(document, ProofreadingSettingsStore::defaultDocument(clock.now()));
    EXPECT_EQ(document.profiles.at(0).model, "gpt-5.5");
    EXPECT_EQ(document.profiles.at(0).name, "AI校正");
    EXPECT_FALSE(std::filesystem::exists(url.parent_path()));
}

// Each case plants one bad value, loads, checks the repaired value in memory and checks whether
// the file's bytes changed on disk.
TEST_F(SettingsStoreTest, LoadRepairsValuesAndWritesBackOnlyRetiredOnes) {
    struct Case {
        const char* name;
        std::function<void(ProofreadingProfile&)> change;
        std::function<bool(const ProofreadingProfile&)> check;
        bool writtenBack;
    };
    using P = ProofreadingProfile;
    // Out-of-range values are only clamped in memory (chunk 300 loads as 500 but the file keeps
    // 300), while retired values are rewritten (chunk 20000 loads and saves as 1200). The model
    // cases expect a padded retired name to be replaced but an upper-case one kept, and a blank
    // model to take the provider's default.
    const std::vector<Case> cases = {
        {"chunk 20000", [](P& p) { p.maxInputCharactersPerChunk = 20000; }, [](const P& p) { return p.maxInputCharactersPerChunk == 1200; }, true},
        {"chunk 300", [](P& p) { p.maxInputCharactersPerChunk = 300; }, [](const P& p) { return p.maxInputCharactersPerChunk == 500; }, false},
        {"retired model", [](P& p) { p.model = " gpt-5.4 "; }, [](const P& p) { return p.model == "gpt-5.5"; }, true},
        {"upper-case model", [](P& p) { p.model = "GPT-5.4"; }, [](const P& p) { return p.model == "GPT-5.4"; }, false},
        {"blank model", [](P& p) { p.model = " "; p.provider = ProofreadingProvider::gemini; }, [](const P& p) { return p.model == "gemini-3.5-flash"; }, true},
        {"tokens 4096", [](P& p) { p.maxOutputTokens = 4096; }, [](const P& p) { return p.maxOutputTokens == 32768; }, true},
        {"tokens 100", [](P& p) { p.maxOutputTokens = 100; }, [](const P& p) { return p.maxOutputTokens == 256; }, false},
        {"tokens 100000", [](P& p) { p.maxOutputTokens = 100000; }, [](const P& p) { return p.maxOutputTokens == 65536; }, false},
        {"segments 0", [](P& p) { p.maxTargetSegmentsPerChunk = 0; }, [](const P& p) { return p.maxTargetSegmentsPerChunk == 1; }, false},
        {"segments 3000", [](P& p) { p.maxTargetSegmentsPerChunk = 3000; }, [](const P& p) { return p.maxTargetSegmentsPerChunk == 2000; }, false},
        {"segments 1000", [](P& p) { p.maxTargetSegmentsPerChunk = 1000; }, [](const P& p) { return p.maxTargetSegmentsPerChunk == 10; }, true},
        {"timeout 5", [](P& p) { p.requestTimeoutSeconds = 5; }, [](const P& p) { return p.requestTimeoutSeconds == 10; }, false},
        {"timeout 60", [](P& p) { p.requestTimeoutSeconds = 60; }, [](const P& p) { return p.requestTimeoutSeconds == 180; }, true},
        {"timeout 900", [](P& p) { p.requestTimeoutSeconds = 900; }, [](const P& p) { return p.requestTimeoutSeconds == 600; }, false},
        {"temperature -0.5", [](P& p) { p.temperature = -0.5; }, [](const P& p) { return p.temperature == 0; }, false},
        {"temperature 1.7", [](P& p) { p.temperature = 1.7; }, [](const P& p) { return p.temperature == 1; }, false},
        {"retries 9", [](P& p) { p.maxRetryCount = 9; }, [](const P& p) { return p.maxRetryCount == 5; }, false},
        {"blank id and name", [](P& p) { p.id = " "; p.name = "\n"; }, [](const P& p) { return p.id == "default" && p.name == "AI校正"; }, false},
        {"future creation", [](P& p) { p.createdAt = host::Date::fromSecondsSince1970(2'000'000'000); },
         [](const P& p) { return p.createdAt.secondsSince1970 == 1'750'000'000; }, false},
    };
    for (const Case& c : cases) {
        // Every case rewrites the file from the default document, so a repair from one case never
        // leaks into the next.
        writeProfile(c.change);
        const std::string before = host::readFileContents(url);
        const auto loaded = store.load();
        EXPECT_TRUE(c.check(loaded.profiles.at(0))) << c.name;
        const std::string after = host::readFileContents(url);
        // Comparing raw bytes shows whether load saved anything; a clamp-only case must leave the
        // file identical.
        EXPECT_EQ(after != before, c.writtenBack) << c.name;
        if (c.writtenBack) {
            EXPECT_TRUE(c.check(KestovyJSON::makeDecoder().decode<ProofreadingSettingsDocument>(after).profiles.at(0)))
                << c.name;
            // A rewrite must keep the file owner-only.
            EXPECT_EQ(host::fileStatusNoFollow(url)->permissions, 0600u);
        }
    }
}

// With no profiles, normalizing falls back to the default profile's id. A selection naming a
// missing profile moves to the first profile, here "a"; save returns the repaired document and
// persists it.
TEST_F(SettingsStoreTest, SelectionAndEmptyProfileListsAreRepaired) {
    auto document = ProofreadingSettingsStore::defaultDocument(clock.now());
    document.profiles.clear();
    document.selectedProfileID = "gone";
    EXPECT_EQ(ProofreadingSettingsStore::normalized(document, clock.now()).selectedProfileID, "default");
    document = ProofreadingSettingsStore::defaultDocument(clock.now());
    document.profiles[0].id = "a";
    document.selectedProfileID = "b";
    const auto saved = store.save(document, clock.now());
    EXPECT_EQ(saved.selectedProfileID, "a");
    EXPECT_EQ(store.load().selectedProfileID, "a");
}

// Unparseable JSON makes load throw and leaves the file untouched rather than replacing it with
// defaults.
TEST_F(SettingsStoreTest, BadFilesFailAndStayAsTheyAre) {
    host::createPrivateDirectory(url.parent_path());
    host::writeFileAtomically(url, "{ not json");
    EXPECT_ANY_THROW(store.load());
    EXPECT_EQ(host::readFileContents(url), "{ not json");
    // A symlink in place of the file is not followed.
    host::writeFileAtomically(temp.path() / "elsewhere.json",
                              KestovyJSON::makeEncoder(true).encode(ProofreadingSettingsStore::defaultDocument({})));
    // The link target holds a valid document, so the throw shows load refuses a symlink instead of
    // reading through it.
    std::filesystem::remove(url);
    std::filesystem::create_symlink(temp.path() / "elsewhere.json", url);
    EXPECT_ANY_THROW(store.load());
}

struct ArtifactStoreTest : ::testing::Test {
    test::TempDirectory temp;
    RecordingStore store{temp.path() / "Recordings"};
    std::string session = "S1";
    // The session folder comes from the recording store and is not created by the fixture.
    std::filesystem::path folder() { return store.sessionDirectory(session); }

    // Only the fields the tests read are set; every other field keeps its default.
    ProofreadingRevisionDocument revision(const std::string& id) {
        ProofreadingRevisionDocument r;
        r.revisionID = id;
        r.sourceRevisionID = "original";
        r.model = "m";
        return r;
    }
    // Moves the file's modification time back by secondsAgo, since latestRevision picks the newest
    // file by that time.
    void age(const std::string& name, int secondsAgo) {
        std::filesystem::last_write_time(folder() / name,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
    }
};

TEST_F(ArtifactStoreTest, LatestRevisionIsTheNewestRegularRevisionFile) {
    // A missing folder and an empty folder both give nullopt instead of an error.
    EXPECT_EQ(ProofreadingArtifactStore::latestRevision(session, store), std::nullopt);  // no folder
    std::filesystem::create_directories(folder());
    EXPECT_EQ(ProofreadingArtifactStore::latestRevision(session, store), std::nullopt);

    ProofreadingArtifactStore::writeRevision(revision("b"), session, store);
    ProofreadingArtifactStore::writeRevision(revision("a"), session, store);
    // After aging, a (10 s old) is newer than b (100 s old), so the lookup must return a.
    age("transcript-proofread-b.json", 100);
    age("transcript-proofread-a.json", 10);
    // Wrong extension case, an extra suffix and a leading dot each keep a name out of the search;
    // a directory and a symlink with matching names are skipped as well, even though the link
    // points at b.
    for (const char* ignored : {"transcript-proofread-z.JSON", "transcript-proofread-y.json.bak", ".transcript-proofread-x.json"}) {
        host::writeFileAtomically(folder() / ignored, "garbage");
    }
    std::filesystem::create_directory(folder() / "transcript-proofread-dir.json");
    std::filesystem::create_symlink(folder() / "transcript-proofread-b.json", folder() / "transcript-proofread-link.json");
    EXPECT_EQ(ProofreadingArtifactStore::latestRevision(session, store)->revisionID, "a");

    // A regular matching file with broken JSON makes the lookup throw rather than be skipped.
    host::writeFileAtomically(folder() / "transcript-proofread-c.json", "{ broken");
    EXPECT_ANY_THROW(ProofreadingArtifactStore::latestRevision(session, store));
}

TEST_F(ArtifactStoreTest, JobsAreRewrittenInPlaceAndRevisionsNeedTheSessionFolder) {
    // Writing a revision before the session folder exists throws, while writeJob below creates its
    // own jobs folder.
    EXPECT_ANY_THROW(ProofreadingArtifactStore::writeRevision(revision("r"), session, store));
    ProofreadingJobDocument job;
    job.id = "J";
    job.status = "running";
    const auto url = ProofreadingArtifactStore::writeJob(job, session, store);
    job.status = "completed";
    // Rewriting the same job id returns the same path and replaces the contents.
    EXPECT_EQ(ProofreadingArtifactStore::writeJob(job, session, store), url);
    EXPECT_EQ(url, folder() / "proofreading-jobs" / "J.json");
    EXPECT_EQ(KestovyJSON::makeDecoder().decode<ProofreadingJobDocument>(host::readFileContents(url)).status, "completed");
    EXPECT_EQ(host::fileStatusNoFollow(url)->permissions, 0600u);
    // The jobs folder is owner-only (0700) and each job file 0600.
    EXPECT_EQ(host::fileStatusNoFollow(url.parent_path())->permissions, 0700u);
    // A symlinked jobs folder is refused, not written through.
    std::filesystem::remove_all(folder() / "proofreading-jobs");
    std::filesystem::create_directory(temp.path() / "outside");
    std::filesystem::create_directory_symlink(temp.path() / "outside", folder() / "proofreading-jobs");
    EXPECT_ANY_THROW(ProofreadingArtifactStore::writeJob(job, session, store));
    // The outside directory staying empty proves nothing was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "outside"));
}

TEST(TranscriptFingerprintTest, CoversIdsAndTextsInOrderOnly) {
    using testing::segment;
    const auto base = testing::transcript({segment("a", 0, 1, "hi")});
    // The digests are fixed strings, so any change to how the fingerprint is built breaks these
    // checks.
    EXPECT_EQ(ProofreadingTranscriptFingerprint::make(base),
              "3a9a2ef1f6576c72845294f97432d150c1ac507a643773252172daa0a6cdfca8");
    EXPECT_EQ(ProofreadingTranscriptFingerprint::make(testing::transcript({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Different times, channel and speaker leave the fingerprint unchanged; only ids, texts and
    // their order count.
    auto moved = testing::transcript({segment("a", 5, 9, "hi", "sys", std::string("spk"))});
    EXPECT_EQ(ProofreadingTranscriptFingerprint::make(moved), ProofreadingTranscriptFingerprint::make(base));
    const auto two = testing::transcript({segment("a", 0, 1, "hi"), segment("b", 1, 2, "yo")});
    const auto swapped = testing::transcript({segment("b", 1, 2, "yo"), segment("a", 0, 1, "hi")});
    // Reordering the same segments changes the fingerprint.
    EXPECT_NE(ProofreadingTranscriptFingerprint::make(two), ProofreadingTranscriptFingerprint::make(swapped));
    // One extra character of text changes it too.
    EXPECT_NE(ProofreadingTranscriptFingerprint::make(testing::transcript({segment("a", 0, 1, "hi!")})),
              ProofreadingTranscriptFingerprint::make(base));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
