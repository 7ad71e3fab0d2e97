#pragma once

#include "Host/Updater/Updater.hpp"
#include "KestovyUpdater/AppUpdaterModel.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Bundle;
class HttpClient;
class MainExecutor;
class UserDefaults;
}  // namespace host

namespace kestovy {

// Turns the updater's callbacks into the model's status. Holds the model and the
// updater weakly: once either is gone, callbacks do nothing.
class FeedUpdaterDelegate final : public host::UpdaterDelegate {
public:
    FeedUpdaterDelegate(std::weak_ptr<AppUpdaterModel> model, std::string feedURLString);

    void setUpdater(std::weak_ptr<host::Updater> updater) { updater_ = std::move(updater); }

    std::optional<std::string> feedURLString() override;
    void didFindValidUpdate(const host::UpdateItem& item) override;
    void didNotFindUpdate(const std::exception* error) override;
    void didAbort(const std::exception& error) override;
    void didFinishUpdateCycle(host::UpdateCheckKind kind, const std::exception* error) override;

private:
    void copyLastCheckDate(AppUpdaterModel& model) const;

    std::weak_ptr<AppUpdaterModel> model_;
    std::string feedURLString_;
    std::weak_ptr<host::Updater> updater_;
};

// Connects the updater to the model shown in the settings window. Updating runs only
// with an https feed address ("SUFeedURL") and a non-blank signing key ("SUPublicEDKey")
// in the bundle; otherwise the model is disabled with "アップデートフィードが未設定です。"
// and no updater is created. Main thread only; lives for the whole run.
class FeedAppUpdater {
public:
    static constexpr const char* disabledReason = "アップデートフィードが未設定です。";

    // `factory` creates and starts the updater for the delegate (FeedUpdater in the
    // application, a fake in tests). Observed settings reach the model in later tasks of
    // `executor`.
    FeedAppUpdater(const host::Bundle& bundle, host::MainExecutor& executor, const host::UpdaterFactory& factory);
    ~FeedAppUpdater();
    FeedAppUpdater(const FeedAppUpdater&) = delete;
    FeedAppUpdater& operator=(const FeedAppUpdater&) = delete;

    AppUpdaterModel& model() { return *model_; }
    bool isRunning() const { return updater_ != nullptr; }

    // The feed entry as stored, when it is text, not blank once trimmed, and an address
    // whose scheme is exactly "https".
    static std::optional<std::string> configuredFeedURLString(const host::Bundle& bundle);
    // The key entry is text that is not blank once trimmed.
    static bool hasPublicKey(const host::Bundle& bundle);

    // The application's factory: a FeedUpdater for the bundle's version and signing key,
    // checking over `http`, keeping its settings in `defaults`. All three outlive it.
    static host::UpdaterFactory feedUpdaterFactory(const host::Bundle& bundle, std::shared_ptr<const host::HttpClient> http,
                                                   host::MainExecutor& executor, host::UserDefaults& defaults);

private:
    std::shared_ptr<AppUpdaterModel> model_;
    std::unique_ptr<FeedUpdaterDelegate> delegate_;
    std::shared_ptr<host::Updater> updater_;
    std::vector<host::UpdaterObservation> cancellables_;
};

}  // namespace kestovy
