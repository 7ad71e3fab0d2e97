// The composition root's rules, without Qt and without the executable.

#include "Host/Bundle/Bundle.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/Log/LogSink.hpp"
#include "KestovyApp/ArgumentDomainUserDefaults.hpp"
#include "KestovyApp/KestovyAppCompositionRoot.hpp"
#include "KestovyApp/KestovyAppSingleInstance.hpp"
#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyProofreading/ProofreadingModels.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "Support/LoopbackHttpServer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;

// Each pair holds a stored default and the flag it must read as. Booleans read as themselves, and
// numbers read true when non-zero (2 and 0.5 true, 0 and 0.0 false). Texts read true for "YES",
// "yes", "true", " T" (with its leading space), "1" and "007", and false for "NO", "false", "0"
// and "enabled".
TEST(UserDefaultsBoolReading, ReadsFlagsNumbersAndTexts) {
    const std::pair<host::DefaultsValue, bool> cases[] = {
        {true, true},          {false, false},        {std::int64_t{2}, true}, {std::int64_t{0}, false},
        {0.5, true},           {0.0, false},          {std::string("YES"), true}, {std::string("yes"), true},
        {std::string("true"), true}, {std::string(" T"), true}, {std::string("1"), true}, {std::string("007"), true},
        {std::string("NO"), false},  {std::string("false"), false}, {std::string("0"), false},
        {std::string(""), false},    {std::string("enabled"), false},
    };
    for (const auto& [value, expected] : cases) {
        // The variant's index is streamed on failure, so a failing case reports which kind of
        // value it held.
        EXPECT_EQ(userDefaultsBoolReading(value), expected) << value.index();
    }
}

TEST(ArgumentDomainUserDefaults, CommandLineValuesOverrideForThisRunOnly) {
    auto stored = std::make_shared<host::InMemoryUserDefaults>();
    stored->setBool("KestovyCLIEnabled", false);
    stored->setString("other", "kept");
    // "-KestovyCLIEnabled YES" is a dashed key followed by its value and becomes an override.
    // "--flag" does not yield the key "-flag", and the trailing "-NSDocumentRevisionsDebugMode"
    // has no value after it, so it yields no key at all.
    ArgumentDomainUserDefaults defaults(stored, {"-KestovyCLIEnabled", "YES", "--flag", "-NSDocumentRevisionsDebugMode"});
    // The override is the argument's raw text, not a converted flag, even though the stored value
    // is false.
    EXPECT_EQ(defaults.value("KestovyCLIEnabled"), host::DefaultsValue(std::string("YES")));
    EXPECT_EQ(defaults.stringValue("other"), "kept");
    EXPECT_FALSE(defaults.exists("-flag"));
    EXPECT_FALSE(defaults.exists("NSDocumentRevisionsDebugMode"));  // a key without a value
    // Overrides live only in the wrapper; the stored defaults still read false.
    EXPECT_EQ(stored->boolValue("KestovyCLIEnabled"), false);       // nothing was written

    // A write through the wrapper goes to the stored defaults, and later reads return true from
    // both the wrapper and the stored defaults.
    defaults.setBool("KestovyCLIEnabled", true);  // a change replaces the override and is stored
    EXPECT_EQ(defaults.boolValue("KestovyCLIEnabled"), true);
    EXPECT_EQ(stored->boolValue("KestovyCLIEnabled"), true);
}

// Each test gets its own temporary folder. XDG_DATA_HOME is pointed inside it, so the root's
// socket path lands there and tests cannot see each other's sockets.
class CompositionRootTest : public ::testing::Test {
protected:
    CompositionRootTest() {
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        store_ = std::make_shared<RecordingStore>(dir_ / "Recordings");
    }

    // The socket path the root is expected to derive from XDG_DATA_HOME.
    fs::path socketPath() const { return dir_ / "data/Kestovy/CLI/kestovy.sock"; }

    std::unique_ptr<KestovyAppCompositionRoot> makeRoot(const host::UserDefaults& defaults,
                                                        const host::Bundle& bundle = host::Bundle()) {
        // The root gets the fixture's store and keychain, and every other override is left empty
        // or null.
        return std::make_unique<KestovyAppCompositionRoot>(bundle, defaults,
                                                           KestovyAppCompositionRoot::Overrides{
                                                               store_, {}, {}, nullptr, keychain_});
    }

    // Looks for an exact message in the Lifecycle category among the captured records; other
    // categories are ignored.
    static bool logged(const host::LogCapture& log, const std::string& message) {
        for (const host::LogRecord& record : log.records()) {
            if (record.category == "Lifecycle" && record.message == message) return true;
        }
        return false;
    }

    TempDirectory dir_;
    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<host::InMemoryKeychain> keychain_ = std::make_shared<host::InMemoryKeychain>();
};

// Three cases are checked: no value at all, the flag false, and the text "NO". Each must leave the
// root without a server and without a socket file, and must log the disabled message.
TEST_F(CompositionRootTest, TheCommandLineIsOffUnlessTheDefaultReadsTrue) {
    for (const std::optional<host::DefaultsValue>& value :
         {std::optional<host::DefaultsValue>(), std::optional<host::DefaultsValue>(false),
          std::optional<host::DefaultsValue>(std::string("NO"))}) {
        // The capture is made before the root, so it holds the records logged during the root's
        // construction.
        host::LogCapture log;
        host::InMemoryUserDefaults defaults;
        if (value) defaults.setValue("KestovyCLIEnabled", *value);
        const auto root = makeRoot(defaults);
        EXPECT_EQ(root->cliSocketServer(), nullptr);
        // The bridge exists even with the command line off, so in-process callers such as the
        // shell can still use it.
        EXPECT_NE(root->bridge(), nullptr);  // built all the same
        EXPECT_FALSE(fs::exists(socketPath()));
        EXPECT_TRUE(logged(log, "CLI socket server is disabled. Set KestovyCLIEnabled to true to enable local CLI "
                                "access."));
    }
}

// The text "YES" switches the command line on.
TEST_F(CompositionRootTest, AnEnabledCommandLineListensWithTheBundleVersions) {
    host::InMemoryUserDefaults defaults;
    defaults.setString("KestovyCLIEnabled", "YES");
    // The bundle names only the short version string, so the bridge reports "2.0" as its version
    // and has no build.
    const auto root = makeRoot(defaults, host::Bundle(host::Bundle::Dictionary{{"CFBundleShortVersionString", "2.0"}}));
    ASSERT_NE(root->cliSocketServer(), nullptr);
    EXPECT_TRUE(root->cliSocketServer()->isRunning());
    EXPECT_EQ(root->cliSocketServer()->socketURL(), socketPath());
    // The server accepts at most eight connections at once.
    EXPECT_EQ(root->cliSocketServer()->maxConcurrentConnections(), 8);
    EXPECT_EQ(root->bridge()->appVersion(), "2.0");
    EXPECT_EQ(root->bridge()->appBuild(), std::nullopt);
    // The root keeps the store it was given rather than making its own.
    EXPECT_EQ(root->store(), store_);
}

TEST_F(CompositionRootTest, AServerThatCannotStartIsLoggedAndTheApplicationGoesOn) {
    // Creating data/Kestovy and then writing a file at data/Kestovy/CLI puts a regular file where
    // the socket folder must go, so the server cannot start.
    fs::create_directories(socketPath().parent_path().parent_path());
    writeFile(socketPath().parent_path(), "a file where the socket folder belongs");
    host::LogCapture log;
    host::InMemoryUserDefaults defaults;
    defaults.setBool("KestovyCLIEnabled", true);
    const auto root = makeRoot(defaults);
    // The server object is still built, only not running, and the application carries on without
    // the command line.
    ASSERT_NE(root->cliSocketServer(), nullptr);
    EXPECT_FALSE(root->cliSocketServer()->isRunning());
    // The doubled period appears because the error's own text ends in one and the log format adds
    // another.
    EXPECT_TRUE(logged(log, "CLI socket server failed to start: CLI socket directory path is not a directory.. The "
                            "kestovy CLI will be unavailable."));
}

TEST(SingleInstance, ASecondProcessLearnsWhoHoldsTheLock) {
    TempDirectory dir;
    // The first claimant acquires the lock, and the support folder it creates is readable,
    // writable and searchable by its owner only.
    const auto first = KestovyAppSingleInstance::acquire(dir / "support", "app.kestovy.Test");
    ASSERT_TRUE(std::holds_alternative<KestovyAppSingleInstance::Acquired>(first));
    EXPECT_EQ(std::filesystem::status(dir / "support").permissions(), std::filesystem::perms::owner_all);

    // Record locks belong to a process, so the second claimant is a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits 0 only when it is refused with AlreadyRunning and the reported holder is its
    // parent, which is the test process holding the lock.
    if (child == 0) {
        const auto second = KestovyAppSingleInstance::acquire(dir / "support", "app.kestovy.Test");
        const auto* other = std::get_if<KestovyAppSingleInstance::AlreadyRunning>(&second);
        ::_exit(other != nullptr && other->processID == ::getppid() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child's verdict comes back through its exit status, since its expectations cannot report
    // to this process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // An identifier containing a path step such as "../" is rejected with invalid_argument.
    EXPECT_THROW(KestovyAppSingleInstance::acquire(dir / "support", "../escape"), std::invalid_argument);
}

// A transcribed session whose transcript is long enough to summarise; 30 segments 20 s
// apart make one chunk, 75 make three.
std::string createTranscribedSession(RecordingStore& store, std::size_t segmentCount = 30) {
    // The identifier and the creation and update times are fixed, so every call produces the same
    // session.
    const std::string id = "20250102-030405-1A2B3C4D";
    store.create(id, RecordingStatus::transcribed, RecordingStorageLocation::local, host::Date{1'700'000'000});
    TranscriptDocument transcript;
    transcript.sessionID = id;
    transcript.createdAt = host::Date{1'700'000'000};
    // The duration is the segment count times 20 s: 30 segments give 600 s and 75 give 1500 s.
    transcript.durationSeconds = static_cast<double>(segmentCount) * 20;
    transcript.hasFullTimeline = true;
    const std::vector<std::string> lines{
        "We reviewed the quarterly numbers and the release schedule for the new version.",
        "The team agreed to ship the release next week after the final round of testing.",
        "Marketing will prepare the announcement and the support team will update the guides.",
        "We also discussed hiring two more engineers for the platform group this quarter.",
        "The budget for the conference trip was approved with a small reduction.",
        "Action item: Dana sends the test report to everyone by Friday afternoon.",
    };
    for (std::size_t i = 0; i < segmentCount; ++i) {
        TranscriptSegment segment;
        segment.id = "s" + std::to_string(i);
        segment.channelID = "mic";
        // Segment i starts at i×20 s and ends 18 s later; the text cycles through the six lines,
        // so segment 6 repeats segment 0.
        segment.startTime = static_cast<double>(i) * 20;
        segment.endTime = segment.startTime + 18;
        segment.text = lines[i % lines.size()];
        transcript.segments.push_back(segment);
    }
    // The transcript is written as JSON and then recorded in the session's artifacts, so the
    // summariser finds it through the store.
    writeFile(store.artifactURL(id, "transcript.json"), KestovyJSON::makeEncoder(true).encode(transcript));
    store.update(id, host::Date{1'700'000'100}, [](Recording& recording) {
        recording.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", host::Date{1'700'000'000}};
    });
    return id;
}

TEST_F(CompositionRootTest, SummariesUseTheEndpointTheSettingsNameAtEachRun) {
    host::InMemoryUserDefaults defaults;
    const auto root = makeRoot(defaults);
    const std::string id = createTranscribedSession(*store_);
    // With force false, an existing summary may be kept. This session has none.
    const std::string request =
        R"({"jsonrpc":"2.0","id":4,"method":"recordings.summarize","params":{"session_id":")" + id +
        R"(","force":false}})";

    // No endpoint configured: the run is refused and nothing is stored.
    const auto unavailable = nlohmann::json::parse(root->bridge()->handleRequest(request));
    // No endpoint is configured, so the bridge answers with JSON-RPC error -32000 and neither a
    // summary file nor a summary entry appears.
    EXPECT_EQ(unavailable["error"]["code"], -32000) << unavailable;
    EXPECT_EQ(unavailable["error"]["message"], "Summary model is unavailable");
    EXPECT_FALSE(fs::exists(store_->artifactURL(id, "summary.json")));
    EXPECT_FALSE(store_->load(id).artifacts.summary);

    // An endpoint set while the application runs is used by the next run.
    test::LoopbackHttpServer endpoint;
    std::atomic<int> asked = 0;
    // The endpoint always fails with status 500. The test needs only to see that a request reached
    // it.
    endpoint.server().Post("/v1/chat/completions", [&asked](const httplib::Request&, httplib::Response& response) {
        ++asked;
        response.status = 500;
        response.set_content(R"({"error":{"message":"down"}})", "application/json");
    });
    // These settings are written after the root was built, so a request arriving shows that they
    // are read at each run.
    defaults.setString(std::string(DefaultMeetingSummaryGenerator::baseURLKey), endpoint.base() + "/v1/");
    defaults.setString(std::string(DefaultMeetingSummaryGenerator::modelNameKey), "tiny");
    root->bridge()->handleRequest(request);
    EXPECT_GT(asked.load(), 0);
}

TEST_F(CompositionRootTest, SummariesReadTheProofreadTextReportChunksAndKeepTheirSummaryOnAnEmptyReply) {
    host::InMemoryUserDefaults defaults;
    const auto root = makeRoot(defaults);
    // 75 segments make three chunks, so the run reports chunk progress three times.
    const std::string id = createTranscribedSession(*store_, 75);

    // A current proofreading revision corrects the first segment.
    const auto transcript = KestovyJSON::makeDecoder().decode<TranscriptDocument>(
        readFile(store_->artifactURL(id, "transcript.json")));
    ProofreadingRevisionDocument revision;
    revision.revisionID = "r1";
    revision.sourceRevisionID = "original";
    revision.model = "m";
    // The fingerprint is taken from the stored transcript, which makes the revision current for
    // it, so its correction is used.
    revision.transcriptFingerprint = ProofreadingTranscriptFingerprint::make(transcript);
    ProofreadingRevisionSegment corrected;
    corrected.segmentID = "s0";
    corrected.originalText = transcript.segments[0].text;
    corrected.correctedText = "We reviewed the quarterly numbers of Zorblax and the release schedule.";
    corrected.changeType = ProofreadingChangeType::properNoun;
    revision.segments = {corrected};
    ProofreadingArtifactStore::writeRevision(revision, id, *store_);

    test::LoopbackHttpServer endpoint;
    std::mutex mutex;
    std::vector<std::string> prompts;
    std::atomic<bool> silent = false;
    endpoint.server().Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
        const auto body = nlohmann::json::parse(request.body);
        {
            std::lock_guard lock(mutex);
            // The second message of each request (index 1) holds the text sent for summarising;
            // every prompt is kept for the checks below.
            prompts.push_back(body["messages"][1]["content"]);
        }
        // Chunk requests are recognised by a max_tokens of 420 and get a key-points reply; the
        // final request gets the title, overview and decisions reply.
        const bool chunk = body["max_tokens"] == 420;
        const std::string content =
            silent ? ""
            : chunk ? "KEY POINTS:\n- The team reviewed the quarterly numbers and the release schedule."
                    : "TITLE: Quarterly review\nOVERVIEW:\nThe team reviewed the quarterly numbers and agreed to "
                      "ship the release next week after the final round of testing.\nDECISIONS:\n- The team agreed "
                      "to ship the release next week";
        response.set_content(
            nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump(),
            "application/json");
    });
    defaults.setString(std::string(DefaultMeetingSummaryGenerator::baseURLKey), endpoint.base() + "/v1/");
    defaults.setString(std::string(DefaultMeetingSummaryGenerator::modelNameKey), "tiny");

    // Each run forces regeneration and collects the progress lines the bridge emits while it
    // works.
    const auto summarize = [&](std::vector<nlohmann::json>& notifications) {
        return nlohmann::json::parse(root->bridge()->handleRequest(
            R"({"jsonrpc":"2.0","id":4,"method":"recordings.summarize","params":{"session_id":")" + id +
                R"(","force":true}})",
            [&](std::string_view line) { notifications.push_back(nlohmann::json::parse(line)); }));
    };

    std::vector<nlohmann::json> notifications;
    const auto generated = summarize(notifications);
    ASSERT_TRUE(generated.contains("result")) << generated;
    ASSERT_FALSE(prompts.empty());
    // The first prompt carries the proper noun from the correction, so the proofread text replaced
    // the original segment.
    EXPECT_NE(prompts.front().find("Zorblax"), std::string::npos) << prompts.front();
    std::vector<std::int64_t> chunkPercents;
    for (const auto& notification : notifications) {
        if (notification["params"]["phase"] == "summarizing_chunks") chunkPercents.push_back(notification["params"]["percent"]);
    }
    // Three chunks report 1/3, 2/3 and 3/3 rounded: 33, 67 and 100.
    EXPECT_EQ(chunkPercents, (std::vector<std::int64_t>{33, 67, 100}));

    // An empty reply is no summary: the run fails and the stored one stays byte for byte.
    const std::string stored = readFile(store_->artifactURL(id, "summary.json"));
    const auto storedEntry = store_->load(id).artifacts.summary;
    silent = true;
    std::vector<nlohmann::json> ignored;
    const auto failed = summarize(ignored);
    // An empty reply fails the run with error -32000 and leaves the earlier summary file and entry
    // unchanged.
    EXPECT_EQ(failed["error"]["code"], -32000) << failed;
    EXPECT_EQ(failed["error"]["message"], "Summary could not be generated");
    EXPECT_EQ(readFile(store_->artifactURL(id, "summary.json")), stored);
    EXPECT_EQ(store_->load(id).artifacts.summary, storedEntry);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
