/*
 * Tests of ProofreadingSettingsModel against a real settings store in a temporary folder, an
 * in-memory key store, a recording provider client, a manual main executor and a virtual clock.
 * The fixture hands the model worker hooks that either run work inline or queue serial saves for
 * the test to run one at a time. It drains the main executor after each step, so results posted
 * back are visible. Tests cover when proofreading counts as configured, profile edits and their
 * ordered saves, failed loads and saves, key save and delete, and the connection test with its
 * request caps, key handling, failures and refusal to overlap.
 */
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Time/Clock.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Provider client that records each request with its key, then either returns a fixed reply or,
// when fail is set, throws an HTTP 401 error. sent is mutable because proofread is const.
class RecordingClient final : public ProofreadingProviderClient {
public:
    mutable std::vector<std::pair<ProofreadingProviderRequest, std::string>> sent;
    bool fail = false;
    ProofreadingProviderResponse proofread(const ProofreadingProviderRequest& request, const std::string& apiKey,
                                           std::stop_token) const override {
        sent.emplace_back(request, apiKey);
        if (fail) throw ProofreadingProviderHTTPError(401, "bad key", std::nullopt);
        return {"ok", {}};
    }
};

struct SettingsModelTest : ::testing::Test {
    test::TempDirectory temp;
    host::ManualExecutor main;
    host::VirtualClock clock{host::Date::fromSecondsSince1970(1'750'000'000)};
    std::shared_ptr<ProofreadingSettingsStore> store =
        std::make_shared<ProofreadingSettingsStore>(temp.path() / "p" / "proofreading-settings.json", &clock);
    std::shared_ptr<InMemoryAPIKeyStore> keys = std::make_shared<InMemoryAPIKeyStore>();
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    std::deque<std::function<void()>> serialJobs;

    // Builds a model whose concurrent work runs inline. With queuedSaves, serial work waits in
    // serialJobs until the test runs it; otherwise it also runs inline. The main executor is
    // drained once, so anything the constructor posted has run before the test looks.
    std::unique_ptr<ProofreadingSettingsModel> model(bool queuedSaves = false) {
        ProofreadingSettingsModel::Workers workers;
        workers.concurrent = [](std::function<void()> work) { work(); };
        if (queuedSaves) {
            workers.serial = [this](std::function<void()> work) { serialJobs.push_back(std::move(work)); };
        } else {
            workers.serial = [](std::function<void()> work) { work(); };
        }
        auto made = std::make_unique<ProofreadingSettingsModel>(main, store, keys, client, true, workers, &clock);
        main.runUntilIdle();
        return made;
    }
    // Starts a connection test, drains the main executor and returns the reported outcome. value()
    // throws if the callback never ran, so a test that never reports fails.
    bool test(ProofreadingSettingsModel& m, std::optional<std::string> typed) {
        std::optional<bool> result;
        m.testConnection(std::move(typed), [&](bool ok) { result = ok; });
        main.runUntilIdle();
        return result.value();
    }
};

// A stored key for the default profile makes the model configured; a blank model and a disabled
// profile each undo that.
TEST_F(SettingsModelTest, ConfigurationNeedsAnEnabledProfileAModelAndAKey) {
    keys->saveKey("sk", "default");
    auto m = model();
    EXPECT_TRUE(m->apiKeyConfigured());
    EXPECT_TRUE(m->isProofreadingConfigured());
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.model = " "; });
    EXPECT_FALSE(m->isProofreadingConfigured());
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.enabled = false; });
    EXPECT_FALSE(m->isProofreadingConfigured());
}

// Edits that keep the selected profile's ID replace it in place. Changing the ID appends a new
// profile and selects it. Giving the selected profile an existing ID updates that existing profile
// instead, while the selection stays on second.
TEST_F(SettingsModelTest, EditsReplaceOrAppendAndSaveInOrder) {
    auto m = model();
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.name = "一"; });
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.name = "二"; });
    main.runUntilIdle();
    EXPECT_EQ(m->document().profiles.at(0).name, "二");
    EXPECT_EQ(store->load().profiles.at(0).name, "二");
    EXPECT_EQ(m->statusMessage(), "AI校正設定を保存しました");

    m->updateSelectedProfile([](ProofreadingProfile& p) { p.id = "second"; });
    main.runUntilIdle();
    ASSERT_EQ(m->document().profiles.size(), 2u);
    EXPECT_EQ(m->document().selectedProfileID, "second");
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.id = "default"; p.name = "戻"; });
    main.runUntilIdle();
    EXPECT_EQ(m->document().selectedProfileID, "second");
    EXPECT_EQ(m->document().profiles.at(0).name, "戻");
}

// Saves are queued. The first save runs and reports on main while the second edit waits, and the
// model must keep showing the newer text rather than what the finished save wrote. After the
// second save, the file holds the newer text too.
TEST_F(SettingsModelTest, AnOlderSaveNeverTakesBackNewerTyping) {
    auto m = model(true);
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.additionalPrompt = "a"; });
    serialJobs.front()();
    serialJobs.pop_front();
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.additionalPrompt = "ab"; });
    main.runUntilIdle();  // the first save reports while the second waits
    EXPECT_EQ(m->selectedProfile().additionalPrompt, "ab");
    serialJobs.front()();
    serialJobs.pop_front();
    main.runUntilIdle();
    EXPECT_EQ(m->selectedProfile().additionalPrompt, "ab");
    EXPECT_EQ(store->load().profiles.at(0).additionalPrompt, "ab");
}

// A file holding invalid JSON makes loading fail with a notice while the default profile is shown.
// Then a directory placed where the file belongs makes the save fail, and the edited name stays in
// the model.
TEST_F(SettingsModelTest, FailedLoadsAndSavesKeepWhatIsShown) {
    host::createPrivateDirectory(store->settingsURL().parent_path());
    host::writeFileAtomically(store->settingsURL(), "{");
    auto m = model();
    ASSERT_TRUE(m->notice());
    EXPECT_EQ(m->notice()->title, "設定を読み込めませんでした");
    EXPECT_EQ(m->document().profiles.at(0).id, "default");
    std::filesystem::remove(store->settingsURL());
    std::filesystem::create_directory(store->settingsURL());  // a folder where the file belongs
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.name = "x"; });
    main.runUntilIdle();
    EXPECT_EQ(m->notice()->title, "AI校正設定を保存できませんでした");
    EXPECT_EQ(m->document().profiles.at(0).name, "x");
}

TEST_F(SettingsModelTest, KeySaveAndDeleteReportTheirOutcome) {
    auto m = model();
    // The typed key is trimmed before it is stored under the default profile. A blank key is
    // refused with a status message and leaves the stored key in place; deleting clears it.
    m->saveAPIKey("  sk-typed \n");
    main.runUntilIdle();
    EXPECT_TRUE(m->apiKeyConfigured());
    EXPECT_EQ(keys->readKey("default"), "sk-typed");
    EXPECT_EQ(m->notice(), (ProofreadingSettingsNotice{ProofreadingSettingsNotice::Kind::success, "APIキーを保存しました",
                                                       "保存済みキーで通信テストを実行できます。"}));
    m->saveAPIKey(" ");
    main.runUntilIdle();
    EXPECT_TRUE(m->apiKeyConfigured());
    EXPECT_EQ(m->statusMessage(), "APIキーが空です。");
    m->deleteAPIKey();
    main.runUntilIdle();
    EXPECT_FALSE(m->apiKeyConfigured());
    EXPECT_EQ(m->statusMessage(), "APIキーを削除しました");
}

// The typed key is trimmed for the request and saved only after the test succeeds. The request
// carries 1024 max output tokens, a 30 second timeout, temperature 0 and the fixed test prompt.
TEST_F(SettingsModelTest, ConnectionTestSendsACappedRequestAndSavesATypedKey) {
    auto m = model();
    EXPECT_TRUE(test(*m, std::string(" sk-typed \n")));
    ASSERT_EQ(client->sent.size(), 1u);
    const auto& [request, key] = client->sent[0];
    EXPECT_EQ(key, "sk-typed");
    EXPECT_EQ(request.profile.maxOutputTokens, 1024);
    EXPECT_EQ(request.profile.requestTimeoutSeconds, 30);
    EXPECT_EQ(request.profile.temperature, 0);
    EXPECT_EQ(request.prompt, ProofreadingSettingsModel::connectionTestPrompt());
    EXPECT_EQ(keys->readKey("default"), "sk-typed");
    EXPECT_TRUE(m->apiKeyConfigured());
    EXPECT_EQ(m->statusMessage(), "通信テストに成功し、APIキーを保存しました");

    // A blank override falls back to the stored key; small values go through as they are.
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.maxOutputTokens = 200; p.requestTimeoutSeconds = 5; });
    EXPECT_TRUE(test(*m, std::string("  ")));
    EXPECT_EQ(client->sent.back().second, "sk-typed");
    EXPECT_EQ(client->sent.back().first.profile.maxOutputTokens, 200);
    // A timeout of 5 is raised to 10, while 200 output tokens stay as set.
    EXPECT_EQ(client->sent.back().first.profile.requestTimeoutSeconds, 10);
    EXPECT_EQ(m->statusMessage(), "保存済みAPIキーの通信テストに成功しました");
}

// With no stored or typed key, the test fails with a missing-key message. A key whose request
// throws is not saved, and the HTTP error text appears in the status. A blank model fails without
// sending any request.
TEST_F(SettingsModelTest, ConnectionTestFailures) {
    auto m = model();
    EXPECT_FALSE(test(*m, std::nullopt));
    EXPECT_EQ(m->statusMessage(), "通信テストに失敗しました: AI校正のAPIキーが未設定です。");
    client->fail = true;
    EXPECT_FALSE(test(*m, std::string("sk-wrong")));
    EXPECT_EQ(keys->readKey("default"), std::nullopt);  // a key that failed is not saved
    EXPECT_EQ(m->statusMessage(), "通信テストに失敗しました: HTTP 401: bad key");
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.model = "  "; });
    const auto sentBefore = client->sent.size();
    EXPECT_FALSE(test(*m, std::string("sk")));
    EXPECT_EQ(client->sent.size(), sentBefore);
    EXPECT_EQ(m->statusMessage(), "通信テストに失敗しました: AI校正のモデル設定が未完了です。");
}

// Concurrent work is queued rather than run, so the first test stays in progress. A second call is
// answered false at once with an in-progress notice, and only one job and one request result.
TEST_F(SettingsModelTest, ASecondTestWhileOneRunsIsRefused) {
    ProofreadingSettingsModel::Workers workers;
    std::deque<std::function<void()>> jobs;
    workers.concurrent = [&](std::function<void()> work) { jobs.push_back(std::move(work)); };
    workers.serial = [](std::function<void()> work) { work(); };
    ProofreadingSettingsModel m(main, store, keys, client, false, workers, &clock);
    m.testConnection(std::string("sk-1"));
    std::optional<bool> second;
    m.testConnection(std::string("sk-2"), [&](bool ok) { second = ok; });
    EXPECT_EQ(second, false);
    EXPECT_EQ(m.notice()->title, "通信テスト中");
    EXPECT_EQ(jobs.size(), 1u);
    jobs.front()();
    main.runUntilIdle();
    EXPECT_FALSE(m.isTestingConnection());
    EXPECT_EQ(client->sent.size(), 1u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Default Workers make the model use its own threads. The test pumps the main executor until the
// key check and the save completion have been posted back, and it releases the model before the
// fixture's store and client go away.
TEST_F(SettingsModelTest, ItsOwnWorkerThreadsReportOnTheMainExecutor) {
    keys->saveKey("sk", "default");
    auto m = std::make_unique<ProofreadingSettingsModel>(main, store, keys, client, true, ProofreadingSettingsModel::Workers{},
                                                         &clock);
    main.runUntilIdle();
    ASSERT_TRUE(main.runUntil([&] { return m->apiKeyConfigured(); }));
    bool saved = false;
    m->updateSelectedProfile([](ProofreadingProfile& p) { p.name = "threads"; }, [&] { saved = true; });
    ASSERT_TRUE(main.runUntil([&] { return saved; }));
    EXPECT_EQ(store->load().profiles.at(0).name, "threads");
    m.reset();  // joins its workers
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
