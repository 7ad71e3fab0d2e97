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
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "Support/LoopbackHttpServer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace kestovy::test {
namespace {

namespace fs = std::filesystem;

TEST(UserDefaultsBoolReading, ReadsFlagsNumbersAndTexts) {
    const std::pair<host::DefaultsValue, bool> cases[] = {
        {true, true},          {false, false},        {std::int64_t{2}, true}, {std::int64_t{0}, false},
        {0.5, true},           {0.0, false},          {std::string("YES"), true}, {std::string("yes"), true},
        {std::string("true"), true}, {std::string(" T"), true}, {std::string("1"), true}, {std::string("007"), true},
        {std::string("NO"), false},  {std::string("false"), false}, {std::string("0"), false},
        {std::string(""), false},    {std::string("enabled"), false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(userDefaultsBoolReading(value), expected) << value.index();
    }
}

TEST(ArgumentDomainUserDefaults, CommandLineValuesOverrideForThisRunOnly) {
    auto stored = std::make_shared<host::InMemoryUserDefaults>();
    stored->setBool("KestovyCLIEnabled", false);
    stored->setString("other", "kept");
    ArgumentDomainUserDefaults defaults(stored, {"-KestovyCLIEnabled", "YES", "--flag", "-NSDocumentRevisionsDebugMode"});
    EXPECT_EQ(defaults.value("KestovyCLIEnabled"), host::DefaultsValue(std::string("YES")));
    EXPECT_EQ(defaults.stringValue("other"), "kept");
    EXPECT_FALSE(defaults.exists("-flag"));
    EXPECT_FALSE(defaults.exists("NSDocumentRevisionsDebugMode"));  // a key without a value
    EXPECT_EQ(stored->boolValue("KestovyCLIEnabled"), false);       // nothing was written

    defaults.setBool("KestovyCLIEnabled", true);  // a change replaces the override and is stored
    EXPECT_EQ(defaults.boolValue("KestovyCLIEnabled"), true);
    EXPECT_EQ(stored->boolValue("KestovyCLIEnabled"), true);
}

class CompositionRootTest : public ::testing::Test {
protected:
    CompositionRootTest() {
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        store_ = std::make_shared<RecordingStore>(dir_ / "Recordings");
    }

    fs::path socketPath() const { return dir_ / "data/Kestovy/CLI/kestovy.sock"; }

    std::unique_ptr<KestovyAppCompositionRoot> makeRoot(const host::UserDefaults& defaults,
                                                        const host::Bundle& bundle = host::Bundle()) {
        return std::make_unique<KestovyAppCompositionRoot>(bundle, defaults,
                                                           KestovyAppCompositionRoot::Overrides{
                                                               store_, {}, {}, nullptr, keychain_});
    }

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

TEST_F(CompositionRootTest, TheCommandLineIsOffUnlessTheDefaultReadsTrue) {
    for (const std::optional<host::DefaultsValue>& value :
         {std::optional<host::DefaultsValue>(), std::optional<host::DefaultsValue>(false),
          std::optional<host::DefaultsValue>(std::string("NO"))}) {
        host::LogCapture log;
        host::InMemoryUserDefaults defaults;
        if (value) defaults.setValue("KestovyCLIEnabled", *value);
        const auto root = makeRoot(defaults);
        EXPECT_EQ(root->cliSocketServer(), nullptr);
        EXPECT_NE(root->bridge(), nullptr);  // built all the same
        EXPECT_FALSE(fs::exists(socketPath()));
        EXPECT_TRUE(logged(log, "CLI socket server is disabled. Set KestovyCLIEnabled to true to enable local CLI "
                                "access."));
    }
}

TEST_F(CompositionRootTest, AnEnabledCommandLineListensWithTheBundleVersions) {
    host::InMemoryUserDefaults defaults;
    defaults.setString("KestovyCLIEnabled", "YES");
    const auto root = makeRoot(defaults, host::Bundle(host::Bundle::Dictionary{{"CFBundleShortVersionString", "2.0"}}));
    ASSERT_NE(root->cliSocketServer(), nullptr);
    EXPECT_TRUE(root->cliSocketServer()->isRunning());
    EXPECT_EQ(root->cliSocketServer()->socketURL(), socketPath());
    EXPECT_EQ(root->cliSocketServer()->maxConcurrentConnections(), 8);
    EXPECT_EQ(root->bridge()->appVersion(), "2.0");
    EXPECT_EQ(root->bridge()->appBuild(), std::nullopt);
    EXPECT_EQ(root->store(), store_);
}

TEST_F(CompositionRootTest, AServerThatCannotStartIsLoggedAndTheApplicationGoesOn) {
    fs::create_directories(socketPath().parent_path().parent_path());
    writeFile(socketPath().parent_path(), "a file where the socket folder belongs");
    host::LogCapture log;
    host::InMemoryUserDefaults defaults;
    defaults.setBool("KestovyCLIEnabled", true);
    const auto root = makeRoot(defaults);
    ASSERT_NE(root->cliSocketServer(), nullptr);
    EXPECT_FALSE(root->cliSocketServer()->isRunning());
    EXPECT_TRUE(logged(log, "CLI socket server failed to start: CLI socket directory path is not a directory.. The "
                            "kestovy CLI will be unavailable."));
}

TEST(SingleInstance, ASecondProcessLearnsWhoHoldsTheLock) {
    TempDirectory dir;
    const auto first = KestovyAppSingleInstance::acquire(dir / "support", "app.kestovy.Test");
    ASSERT_TRUE(std::holds_alternative<KestovyAppSingleInstance::Acquired>(first));
    EXPECT_EQ(std::filesystem::status(dir / "support").permissions(), std::filesystem::perms::owner_all);

    // Record locks belong to a process, so the second claimant is a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto second = KestovyAppSingleInstance::acquire(dir / "support", "app.kestovy.Test");
        const auto* other = std::get_if<KestovyAppSingleInstance::AlreadyRunning>(&second);
        ::_exit(other != nullptr && other->processID == ::getppid() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_THROW(KestovyAppSingleInstance::acquire(dir / "support", "../escape"), std::invalid_argument);
}

// A transcribed session whose transcript is long enough to summarise.
std::string createTranscribedSession(RecordingStore& store) {
    const std::string id = "20250102-030405-1A2B3C4D";
    store.create(id, RecordingStatus::transcribed, RecordingStorageLocation::local, host::Date(1'700'000'000));
    TranscriptDocument transcript;
    transcript.sessionID = id;
    transcript.createdAt = host::Date(1'700'000'000);
    transcript.durationSeconds = 600;
    transcript.hasFullTimeline = true;
    const std::vector<std::string> lines{
        "We reviewed the quarterly numbers and the release schedule for the new version.",
        "The team agreed to ship the release next week after the final round of testing.",
        "Marketing will prepare the announcement and the support team will update the guides.",
        "We also discussed hiring two more engineers for the platform group this quarter.",
        "The budget for the conference trip was approved with a small reduction.",
        "Action item: Dana sends the test report to everyone by Friday afternoon.",
    };
    for (std::size_t i = 0; i < 30; ++i) {
        TranscriptSegment segment;
        segment.id = "s" + std::to_string(i);
        segment.channelID = "mic";
        segment.startTime = static_cast<double>(i) * 20;
        segment.endTime = segment.startTime + 18;
        segment.text = lines[i % lines.size()];
        transcript.segments.push_back(segment);
    }
    writeFile(store.artifactURL(id, "transcript.json"), KestovyJSON::makeEncoder(true).encode(transcript));
    store.update(id, host::Date(1'700'000'100), [](Recording& recording) {
        recording.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", host::Date(1'700'000'000)};
    });
    return id;
}

TEST_F(CompositionRootTest, SummariesUseTheEndpointTheSettingsNameAtEachRun) {
    host::InMemoryUserDefaults defaults;
    const auto root = makeRoot(defaults);
    const std::string id = createTranscribedSession(*store_);
    const std::string request =
        R"({"jsonrpc":"2.0","id":4,"method":"recordings.summarize","params":{"session_id":")" + id +
        R"(","force":false}})";

    // No endpoint configured: the run is refused and nothing is stored.
    const auto unavailable = nlohmann::json::parse(root->bridge()->handleRequest(request));
    EXPECT_EQ(unavailable["error"]["code"], -32000) << unavailable;
    EXPECT_EQ(unavailable["error"]["message"], "Summary model is unavailable");
    EXPECT_FALSE(fs::exists(store_->artifactURL(id, "summary.json")));
    EXPECT_FALSE(store_->load(id).artifacts.summary);

    // An endpoint set while the application runs is used by the next run.
    test::LoopbackHttpServer endpoint;
    std::atomic<int> asked = 0;
    endpoint.server().Post("/v1/chat/completions", [&asked](const httplib::Request&, httplib::Response& response) {
        ++asked;
        response.status = 500;
        response.set_content(R"({"error":{"message":"down"}})", "application/json");
    });
    defaults.setString(std::string(DefaultMeetingSummaryGenerator::baseURLKey), endpoint.base() + "/v1/");
    defaults.setString(std::string(DefaultMeetingSummaryGenerator::modelNameKey), "tiny");
    root->bridge()->handleRequest(request);
    EXPECT_GT(asked.load(), 0);
}

}  // namespace
}  // namespace kestovy::test
