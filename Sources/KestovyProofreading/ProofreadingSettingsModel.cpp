/*
 * Holds the proofreading settings shown to the user: the settings document, whether the selected
 * profile has an API key, loading and testing flags, a status message and a notice. Every store or
 * network call runs away from the main executor. Each operation updates state on the main
 * executor, hands a job to a worker through State::run, and applies the result back on the main
 * executor before calling the change handler. Workers keep only weak references to the shared
 * State, so results that arrive after the state is gone are dropped. Saves use the serial worker,
 * and a sequence counter lets only the newest save replace the document.
 */
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"

#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Concurrency/ThreadExecutor.hpp"
#include "Host/Concurrency/ThreadPool.hpp"
#include "Host/Time/Clock.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <variant>

namespace kestovy {
namespace {

std::string describe(const std::exception_ptr& failure) {
    // Rethrows to recover the message, returning what() for a std::exception and fixed text
    // otherwise. Every caller here passes a pointer taken from std::current_exception.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

ProofreadingSettingsNotice makeNotice(ProofreadingSettingsNotice::Kind kind, std::string title, std::string message) {
    return {kind, std::move(title), std::move(message)};
}

using Kind = ProofreadingSettingsNotice::Kind;

}  // namespace

// All mutable model data lives here, behind a shared_ptr, so posted callbacks can check through a
// weak_ptr that it still exists.
struct ProofreadingSettingsModel::State {
    host::MainExecutor& main;
    std::shared_ptr<ProofreadingSettingsStore> settingsStore;
    std::shared_ptr<APIKeyStore> apiKeyStore;
    std::shared_ptr<const ProofreadingProviderClient> providerClient;
    // Set to the injected clock or to the system clock, so it is never null after construction.
    const host::Clock* clock;
    // The pool and the serial queue are created only when the caller supplies no worker of that
    // kind; otherwise they stay null.
    std::unique_ptr<host::ThreadPool> pool;
    std::unique_ptr<host::ThreadExecutor> serialQueue;
    Workers workers;

    ProofreadingSettingsDocument document;
    bool apiKeyConfigured = false;
    bool isLoading = false;
    bool isTestingConnection = false;
    std::optional<std::string> statusMessage;
    std::optional<ProofreadingSettingsNotice> notice;
    // Raised by each updateSelectedProfile call. A save whose sequence number is no longer the
    // latest leaves the document alone.
    std::uint64_t latestSave = 0;
    std::function<void()> changed;

    State(host::MainExecutor& mainExecutor, const host::Clock* clock) : main(mainExecutor), clock(clock) {}

    ~State() {
        // Join the workers before the stores they use go away.
        if (pool) pool->shutdown();
        serialQueue.reset();
    }

    void notify() const {
        // Does nothing until setChangeHandler installs a handler.
        if (changed) changed();
    }

    // Runs `job` on a worker and `apply` with its outcome on the main executor, as long
    // as the model still exists then.
    template <class Result>
    static void run(const std::shared_ptr<State>& self, bool serial, std::function<Result()> job,
                    std::function<void(State&, std::variant<Result, std::exception_ptr>)> apply) {
        // A weak pointer keeps a queued job from holding the model alive. `main` is captured by
        // reference and used even when the state is gone, so the executor has to outlive any
        // queued job.
        std::weak_ptr<State> weak = self;
        host::MainExecutor& main = self->main;
        auto work = [weak, &main, job = std::move(job), apply = std::move(apply)] {
            // The variant starts as a default-constructed Result, so every Result used here must
            // be default-constructible.
            std::variant<Result, std::exception_ptr> outcome;
            try {
                outcome = job();
            } catch (...) {
                outcome = std::current_exception();
            }
            main.post([weak, apply, outcome = std::move(outcome)] {
                // apply runs only if the state still exists when the main executor reaches this
                // callback.
                if (const auto state = weak.lock()) apply(*state, outcome);
            });
        };
        (serial ? self->workers.serial : self->workers.concurrent)(std::move(work));
    }
};

ProofreadingSettingsModel::ProofreadingSettingsModel(host::MainExecutor& mainExecutor,
                                                     std::shared_ptr<ProofreadingSettingsStore> settingsStore,
                                                     std::shared_ptr<APIKeyStore> apiKeyStore,
                                                     std::shared_ptr<const ProofreadingProviderClient> providerClient,
                                                     bool automaticallyReload, Workers workers, const host::Clock* clock)
    : state_(std::make_shared<State>(mainExecutor, clock ? clock : &host::SystemClock::shared())) {
    state_->settingsStore = std::move(settingsStore);
    state_->apiKeyStore = std::move(apiKeyStore);
    state_->providerClient = std::move(providerClient);
    state_->document = ProofreadingSettingsStore::defaultDocument(state_->clock->now());
    if (!workers.concurrent) {
        // When no concurrent worker is given, a two-thread pool is created. When no serial worker
        // is given, a single named thread executor is created; it gives saves their order.
        state_->pool = std::make_unique<host::ThreadPool>(2);
        workers.concurrent = [pool = state_->pool.get()](Work work) { pool->submit(std::move(work)); };
    }
    if (!workers.serial) {
        state_->serialQueue = std::make_unique<host::ThreadExecutor>("proofreading-settings");
        workers.serial = [queue = state_->serialQueue.get()](Work work) { queue->post(std::move(work)); };
    }
    state_->workers = std::move(workers);
    if (automaticallyReload) {
        std::weak_ptr<State> weak = state_;
        // Reload is posted instead of run inline, so it starts after the constructor returns. A
        // change handler set right after construction therefore sees the loading notification. The
        // weak check skips the reload if the state is gone by then.
        mainExecutor.post([this, weak] {
            if (weak.lock()) reload();
        });
    }
}

ProofreadingSettingsModel::~ProofreadingSettingsModel() = default;

const ProofreadingPrompt& ProofreadingSettingsModel::connectionTestPrompt() {
    // Built once. It asks for only the corrected body text of a fixed sample line.
    static const ProofreadingPrompt prompt{
        "日本語の文字起こしを校正してください。\n出力は校正後の本文だけにしてください。説明、理由、JSON、Markdownは不要です。",
        "文字起こし:\n接続テストです。",
        {"connection-test"}};
    return prompt;
}

void ProofreadingSettingsModel::setChangeHandler(std::function<void()> handler) { state_->changed = std::move(handler); }
const ProofreadingSettingsDocument& ProofreadingSettingsModel::document() const { return state_->document; }
bool ProofreadingSettingsModel::apiKeyConfigured() const { return state_->apiKeyConfigured; }
bool ProofreadingSettingsModel::isLoading() const { return state_->isLoading; }
bool ProofreadingSettingsModel::isTestingConnection() const { return state_->isTestingConnection; }
const std::optional<std::string>& ProofreadingSettingsModel::statusMessage() const { return state_->statusMessage; }
const std::optional<ProofreadingSettingsNotice>& ProofreadingSettingsModel::notice() const { return state_->notice; }

// Returns a copy of the profile whose ID matches the selection. If none matches, for example when
// there are no profiles, it returns a fresh default profile stamped with the current time.
ProofreadingProfile ProofreadingSettingsModel::selectedProfile() const {
    for (const ProofreadingProfile& profile : state_->document.profiles) {
        if (profile.id == state_->document.selectedProfileID) return profile;
    }
    return ProofreadingSettingsStore::defaultProfile(state_->clock->now());
}

bool ProofreadingSettingsModel::isProofreadingConfigured() const {
    const ProofreadingProfile profile = selectedProfile();
    // The key flag reflects the last reload, key save, key delete or typed-key test, not a fresh
    // read of the key store.
    return profile.enabled && !proofreading_text::trimmed(profile.model).empty() && state_->apiKeyConfigured;
}

void ProofreadingSettingsModel::reload(Work done) {
    // The loading flag is set and announced right away. The load itself runs on a concurrent
    // worker.
    state_->isLoading = true;
    state_->notify();
    auto settingsStore = state_->settingsStore;
    auto keys = state_->apiKeyStore;
    using Loaded = std::pair<ProofreadingSettingsDocument, bool>;
    State::run<Loaded>(
        state_, false,
        [settingsStore, keys, clock = state_->clock]() -> Loaded {
            ProofreadingSettingsDocument document = settingsStore->load();
            // Checks the key of the selected profile, falling back to the default profile's ID
            // when the selection matches nothing, the same way selectedProfile does.
            std::string selected = ProofreadingSettingsStore::defaultProfile(clock->now()).id;
            for (const auto& profile : document.profiles) {
                if (profile.id == document.selectedProfileID) selected = profile.id;
            }
            return {std::move(document), keys->hasKey(selected)};
        },
        [done](State& state, std::variant<Loaded, std::exception_ptr> outcome) {
            if (auto* loaded = std::get_if<Loaded>(&outcome)) {
                state.document = std::move(loaded->first);
                state.apiKeyConfigured = loaded->second;
                state.statusMessage.reset();
                state.notice.reset();
            } else {
                // On failure the previous document and key flag stay as they were; only the
                // message and the notice change.
                const std::string text = describe(std::get<std::exception_ptr>(outcome));
                state.statusMessage = text;
                state.notice = makeNotice(Kind::failure, "設定を読み込めませんでした", text);
            }
            state.isLoading = false;
            state.notify();
            if (done) done();
        });
}

void ProofreadingSettingsModel::updateSelectedProfile(const std::function<void(ProofreadingProfile&)>& edit, Work done) {
    state_->notice.reset();
    // The edit is made on a copy. A profile already in the document is replaced in place;
    // otherwise the profile is appended and selected. The local document is updated and announced
    // before the save, so the UI shows the edit at once.
    ProofreadingProfile profile = selectedProfile();
    edit(profile);
    profile.updatedAt = state_->clock->now();
    ProofreadingSettingsDocument document = state_->document;
    const auto existing = std::find_if(document.profiles.begin(), document.profiles.end(),
                                       [&](const ProofreadingProfile& p) { return p.id == profile.id; });
    if (existing != document.profiles.end()) {
        *existing = profile;
    } else {
        document.selectedProfileID = profile.id;
        document.profiles.push_back(profile);
    }
    state_->document = document;
    state_->notify();

    // For example, two quick edits get sequence numbers 1 and 2. If save 1 finishes after edit 2,
    // latestSave is 2, so save 1's returned document is ignored, while save 2's result replaces
    // the local copy.
    const std::uint64_t sequence = ++state_->latestSave;
    auto settingsStore = state_->settingsStore;
    State::run<ProofreadingSettingsDocument>(
        state_, true,
        [settingsStore, document, clock = state_->clock] { return settingsStore->save(document, clock->now()); },
        [done, sequence](State& state, std::variant<ProofreadingSettingsDocument, std::exception_ptr> outcome) {
            if (auto* saved = std::get_if<ProofreadingSettingsDocument>(&outcome)) {
                if (sequence == state.latestSave) state.document = std::move(*saved);
                // The success message is set for every save that finishes, including ones whose
                // document is ignored above.
                state.statusMessage = "AI校正設定を保存しました";
            } else {
                const std::string text = describe(std::get<std::exception_ptr>(outcome));
                state.statusMessage = text;
                state.notice = makeNotice(Kind::failure, "AI校正設定を保存できませんでした", text);
            }
            state.notify();
            if (done) done();
        });
}

// The key is stored under the profile selected at call time. The job returns true only so the
// variant has a value. On success the flag is set without reading the store again.
void ProofreadingSettingsModel::saveAPIKey(std::string key, Work done) {
    auto keys = state_->apiKeyStore;
    const std::string profileID = selectedProfile().id;
    State::run<bool>(
        state_, false, [keys, key = std::move(key), profileID] { return keys->saveKey(key, profileID), true; },
        [done](State& state, std::variant<bool, std::exception_ptr> outcome) {
            if (std::holds_alternative<bool>(outcome)) {
                state.apiKeyConfigured = true;
                state.statusMessage = "APIキーを保存しました";
                state.notice = makeNotice(Kind::success, "APIキーを保存しました", "保存済みキーで通信テストを実行できます。");
            } else {
                const std::string text = describe(std::get<std::exception_ptr>(outcome));
                state.statusMessage = text;
                state.notice = makeNotice(Kind::failure, "APIキーを保存できませんでした", text);
            }
            state.notify();
            if (done) done();
        });
}

// Deletes the key of the profile selected at call time and clears the flag on success, without
// reading the store again.
void ProofreadingSettingsModel::deleteAPIKey(Work done) {
    auto keys = state_->apiKeyStore;
    const std::string profileID = selectedProfile().id;
    State::run<bool>(
        state_, false, [keys, profileID] { return keys->deleteKey(profileID), true; },
        [done](State& state, std::variant<bool, std::exception_ptr> outcome) {
            if (std::holds_alternative<bool>(outcome)) {
                state.apiKeyConfigured = false;
                state.statusMessage = "APIキーを削除しました";
                state.notice = makeNotice(Kind::info, "APIキーを削除しました", "AI校正を使うには、APIキーを再設定してください。");
            } else {
                const std::string text = describe(std::get<std::exception_ptr>(outcome));
                state.statusMessage = text;
                state.notice = makeNotice(Kind::failure, "APIキーを削除できませんでした", text);
            }
            state.notify();
            if (done) done();
        });
}

void ProofreadingSettingsModel::clearNotice() {
    state_->statusMessage.reset();
    state_->notice.reset();
    state_->notify();
}

void ProofreadingSettingsModel::testConnection(std::optional<std::string> apiKeyOverride, std::function<void(bool)> done) {
    // Only one test runs at a time. A call made during a test reports false at once and leaves the
    // state untouched.
    if (state_->isTestingConnection) {
        if (done) done(false);
        return;
    }
    state_->isTestingConnection = true;
    state_->statusMessage = "AI校正APIへ接続しています";
    state_->notice = makeNotice(Kind::info, "通信テスト中", "選択中のプロバイダとモデルで接続を確認しています。");
    state_->notify();

    // What the worker found: the outcome of the test and, for a typed key, of its save.
    struct Outcome {
        // Set when a non-blank override key was used for the test.
        bool typedKey = false;
        // Set only when the test passed but saving the typed key threw. A failed test throws out
        // of the job instead.
        std::exception_ptr saveFailure;
    };
    ProofreadingProfile profile = selectedProfile();
    auto keys = state_->apiKeyStore;
    auto client = state_->providerClient;
    State::run<Outcome>(
        state_, false,
        [profile, keys, client, apiKeyOverride]() mutable -> Outcome {
            // `profile` is a copy, so the trimming and the limits below affect only the test
            // request, not the stored profile.
            profile.model = proofreading_text::trimmed(profile.model);
            if (profile.model.empty()) throw ProofreadingError::profileNotConfigured();
            Outcome outcome;
            std::string key;
            // A non-blank override is used trimmed. Otherwise the stored key is used exactly as
            // read, and a missing or blank key raises apiKeyNotConfigured.
            if (apiKeyOverride && !proofreading_text::trimmed(*apiKeyOverride).empty()) {
                key = proofreading_text::trimmed(*apiKeyOverride);
                outcome.typedKey = true;
            } else {
                const auto stored = keys->readKey(profile.id);
                if (!stored || proofreading_text::trimmed(*stored).empty()) throw ProofreadingError::apiKeyNotConfigured();
                key = *stored;
            }
            profile.temperature = 0;
            profile.maxOutputTokens = std::min<std::int64_t>(profile.maxOutputTokens, 1024);
            // The timeout is clamped to 10–30 seconds, so 5 becomes 10 and 60 becomes 30.
            // std::clamp passes NaN through unchanged, which is why the next line checks for NaN.
            profile.requestTimeoutSeconds = std::clamp(profile.requestTimeoutSeconds, 10.0, 30.0);
            if (std::isnan(profile.requestTimeoutSeconds)) profile.requestTimeoutSeconds = 10;
            client->proofread(ProofreadingProviderRequest{profile, connectionTestPrompt()}, key);
            // The typed key is saved only after proofread returns without throwing, so a key that
            // fails the test is never stored.
            if (outcome.typedKey) {
                try {
                    keys->saveKey(key, profile.id);
                } catch (...) {
                    outcome.saveFailure = std::current_exception();
                }
            }
            return outcome;
        },
        [done](State& state, std::variant<Outcome, std::exception_ptr> result) {
            // done(true) is passed only when the test succeeds with the stored key or with a typed
            // key that was then saved. A save failure after a passing test reports false.
            bool succeeded = false;
            if (auto* outcome = std::get_if<Outcome>(&result)) {
                // A stored-key success leaves apiKeyConfigured as it was.
                if (!outcome->typedKey) {
                    state.statusMessage = "保存済みAPIキーの通信テストに成功しました";
                    state.notice = makeNotice(Kind::success, "通信テストに成功しました",
                                          "保存済みAPIキーで接続できました。AI校正を利用できます。");
                    succeeded = true;
                } else if (!outcome->saveFailure) {
                    state.apiKeyConfigured = true;
                    state.statusMessage = "通信テストに成功し、APIキーを保存しました";
                    state.notice = makeNotice(Kind::success, "通信テストと保存が完了しました",
                                          "このAPIキーでAI校正を利用できます。追加で「APIキーを保存」を押す必要はありません。");
                    succeeded = true;
                } else {
                    const std::string text = describe(outcome->saveFailure);
                    state.statusMessage = "通信テストは成功しましたが、APIキーを保存できませんでした: " + text;
                    state.notice = makeNotice(Kind::failure, "通信テストは成功しましたが、保存できませんでした", text);
                }
            } else {
                const std::string text = describe(std::get<std::exception_ptr>(result));
                state.statusMessage = "通信テストに失敗しました: " + text;
                state.notice = makeNotice(Kind::failure, "通信テストに失敗しました", text);
            }
            // The testing flag is cleared on every path before the handler and `done` run, so a
            // new test can start from inside either one.
            state.isTestingConnection = false;
            state.notify();
            if (done) done(succeeded);
        });
}

}  // namespace kestovy
