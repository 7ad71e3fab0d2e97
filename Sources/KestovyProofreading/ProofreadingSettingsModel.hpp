#pragma once

// The state behind the proofreading settings pane: the settings document, whether a
// key is stored, a status line and notice, and a one-line connection test. Lives on
// the main executor: every call and every change notification happens there, while
// the stores and the network are used on worker threads.

#include "KestovyProofreading/ProofreadingModels.hpp"
#include "KestovyProofreading/ProofreadingPromptBuilder.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host {
class Clock;
class MainExecutor;
}  // namespace host

namespace kestovy {

class APIKeyStore;
class ProofreadingProviderClient;
class ProofreadingSettingsStore;

struct ProofreadingSettingsNotice {
    enum class Kind { info, success, failure };
    Kind kind = Kind::info;
    std::string title{};
    std::string message{};

    friend bool operator==(const ProofreadingSettingsNotice&, const ProofreadingSettingsNotice&) = default;
};

class ProofreadingSettingsModel {
public:
    using Work = std::function<void()>;
    // Runs work off the main thread. `serial` keeps its jobs in order (the saves).
    struct Workers {
        std::function<void(Work)> concurrent;
        std::function<void(Work)> serial;
    };

    // Empty workers give the model two threads of its own (a small pool and a serial
    // queue), joined when the model goes away. With automaticallyReload a reload is
    // posted to the main executor.
    ProofreadingSettingsModel(host::MainExecutor& mainExecutor, std::shared_ptr<ProofreadingSettingsStore> settingsStore,
                              std::shared_ptr<APIKeyStore> apiKeyStore,
                              std::shared_ptr<const ProofreadingProviderClient> providerClient, bool automaticallyReload,
                              Workers workers = {}, const host::Clock* clock = nullptr);
    ~ProofreadingSettingsModel();
    ProofreadingSettingsModel(const ProofreadingSettingsModel&) = delete;
    ProofreadingSettingsModel& operator=(const ProofreadingSettingsModel&) = delete;

    static const ProofreadingPrompt& connectionTestPrompt();

    // Called on the main executor after every change of the published state.
    void setChangeHandler(std::function<void()> handler);

    const ProofreadingSettingsDocument& document() const;
    bool apiKeyConfigured() const;
    bool isLoading() const;
    bool isTestingConnection() const;
    const std::optional<std::string>& statusMessage() const;
    const std::optional<ProofreadingSettingsNotice>& notice() const;

    // The document's selected profile, else the built-in default profile.
    ProofreadingProfile selectedProfile() const;
    bool isProofreadingConfigured() const;

    // Each `done` runs on the main executor once the outcome is published.
    void reload(Work done = {});
    // Applies the edit to the selected profile at once and queues a save; saves reach
    // the file in edit order, and a finished save shows its document only when no
    // later save waits (so a slow save never takes back newer typing).
    void updateSelectedProfile(const std::function<void(ProofreadingProfile&)>& edit, Work done = {});
    void saveAPIKey(std::string key, Work done = {});
    void deleteAPIKey(Work done = {});
    void clearNotice();
    // `done` gets true when the test, and the saving of a typed key, succeeded. A test
    // started while one runs gets false at once and changes nothing.
    void testConnection(std::optional<std::string> apiKeyOverride, std::function<void(bool)> done = {});

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kestovy
