#pragma once

// A scripted speech engine: each analyzer plays the script chosen by its input's name,
// and the engine records what it was given.

#include "Host/Speech/SpeechEngine.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

class FakeSpeechEngine final : public SpeechEngine {
public:
    // Steps after the input is known; context and preparation fail by analyzer number.
    enum class FailureStep { none, start, results };

    struct Script {
        std::vector<SpeechTimeRange> volatileRanges{};  // reported before the results
        std::vector<SpeechResult> results{};
        FailureStep failure = FailureStep::none;
        std::string failureMessage = "scripted speech failure";
    };

    struct Input {
        std::string name;
        std::int64_t frames = 0;
        double sampleRate = 0;
        std::int64_t channelCount = 0;
    };

    // Engine answers.
    SpeechAuthorizationStatus authorization = SpeechAuthorizationStatus::authorized;
    SpeechAuthorizationStatus authorizationAfterRequest = SpeechAuthorizationStatus::authorized;
    bool available = true;
    std::map<std::string, std::string> equivalents{{"en-US", "en-US"}, {"en", "en-US"}};
    std::vector<std::string> locales{"en-US"};
    std::string currentLocale = "en_US";
    std::vector<std::string> preferred{"en-US"};
    SpeechAssetStatus assets = SpeechAssetStatus::installed;
    SpeechAssetStatus assetsAfterInstallation = SpeechAssetStatus::installed;
    bool offersInstallationRequest = true;
    std::string installationError{};  // non-empty: downloadAndInstall throws it
    // Analyzers, numbered from 0 in creation order, whose setContext / prepareToAnalyze fail.
    std::vector<int> contextFailures{};
    std::vector<int> preparationFailures{};

    // The scripts of inputs whose name contains `nameContains`; several are played in
    // turn, the last one repeating. Inputs no key matches play the default script.
    void script(const std::string& nameContains, std::vector<Script> scripts);
    void defaultScript(Script script);

    // What the engine was given.
    struct Record {
        int authorizationRequests = 0;
        int installationRequests = 0;
        int assetStatusReads = 0;
        std::vector<std::string> analyzerLocales;
        std::vector<std::vector<std::string>> contexts;
        std::vector<SpeechAudioFormat> formats;
        std::vector<Input> inputs;
        int cancels = 0;
    };
    Record record() const;

    SpeechAuthorizationStatus authorizationStatus() override;
    SpeechAuthorizationStatus requestAuthorization() override;
    bool isAvailable() override;
    std::optional<std::string> supportedLocale(const std::string& equivalentTo) override;
    std::vector<std::string> supportedLocales() override;
    std::string currentLocaleIdentifier() override;
    std::vector<std::string> preferredLanguages() override;
    SpeechAssetStatus assetStatus(const std::string& locale) override;
    std::unique_ptr<SpeechAssetInstallationRequest> assetInstallationRequest(const std::string& locale) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string& locale) override;

    // Internal to the fake's analyzers.
    Script takeScript(const std::string& inputName);
    void note(const std::function<void(Record&)>& change);

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::vector<Script>>> scripts_;
    Script default_{};
    Record record_{};
    bool installed_ = false;
};

// The error a scripted failure throws.
class FakeSpeechError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace host
