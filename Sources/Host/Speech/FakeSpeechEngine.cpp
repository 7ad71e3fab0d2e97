/*
 * Answers every engine query from public fields and records what callers ask for and give. Each
 * analyzer from makeAnalyzer gets a number from its creation order, which decides whether its
 * context or preparation step throws. On start, an analyzer takes the script matched by its
 * source's name. A worker thread reads the source to its end, records the input, reports the
 * script's volatile ranges, pushes its results and then closes or leaves open the result stream.
 * The engine's mutex guards the record, scripts and installed flag. Analyzers and installation
 * requests keep a reference to the engine, so it must outlive them.
 */
#include "Host/Speech/FakeSpeechEngine.hpp"

#include <algorithm>
#include <thread>

namespace host {

namespace {

class FakeInstallationRequest final : public SpeechAssetInstallationRequest {
public:
    FakeInstallationRequest(std::string error, std::function<void()> installed)
        : error_(std::move(error)), installed_(std::move(installed)) {}
    void downloadAndInstall() override {
        // Throwing before the callback leaves installed_ false, so assetStatus keeps returning
        // `assets`.
        if (!error_.empty()) throw FakeSpeechError(error_);
        installed_();
    }

private:
    std::string error_;
    std::function<void()> installed_;
};

class FakeAnalyzer final : public SpeechAnalyzer {
public:
    FakeAnalyzer(FakeSpeechEngine& engine, bool failsContext, bool failsPreparation)
        : engine_(engine), failsContext_(failsContext), failsPreparation_(failsPreparation) {}
    ~FakeAnalyzer() override { stopWorker(); }

    void setContext(const std::vector<std::string>& terms) override {
        if (failsContext_) throw FakeSpeechError("scripted context failure");
        // note runs the lambda under the engine's lock before setContext returns, so capturing
        // terms by reference is enough.
        engine_.note([&](FakeSpeechEngine::Record& r) { r.contexts.push_back(terms); });
    }

    void prepareToAnalyze(const SpeechAudioFormat& format, const ProgressReadyHandler& progressReady) override {
        // The format is recorded before the failure check, so a failing preparation still shows in
        // record().formats.
        engine_.note([&](FakeSpeechEngine::Record& r) { r.formats.push_back(format); });
        if (failsPreparation_) throw FakeSpeechError("scripted preparation failure");
        (void)progressReady;
    }

    void setVolatileRangeChangedHandler(VolatileRangeChangedHandler handler) override {
        volatileHandler_ = std::move(handler);
    }

    void start(std::shared_ptr<SpeechAudioSource> source, bool finishAfterFile) override {
        // The script is taken before the start failure check, so a failing start still uses up one
        // entry of a multi-script list.
        FakeSpeechEngine::Script script = engine_.takeScript(source->name());
        if (script.failure == FakeSpeechEngine::FailureStep::start) throw FakeSpeechError(script.failureMessage);
        // The worker uses `this` and the handler; the destructor joins it, and the handler must be
        // set before start because the thread reads it without a lock.
        worker_ = std::jthread([this, source = std::move(source), script = std::move(script),
                                finishAfterFile](std::stop_token stop) {
            try {
                // 4096 frames per read; a channel count of zero or less counts as one. For
                // example, stereo needs 8192 floats.
                std::vector<float> buffer(static_cast<std::size_t>(4096 * std::max<std::int64_t>(1, source->channelCount())));
                std::int64_t frames = 0;
                while (!stop.stop_requested()) {
                    const std::int64_t n = source->read(buffer);
                    // A read of zero or fewer frames ends the input.
                    if (n <= 0) break;
                    frames += n;
                }
                // This is recorded even after an early stop, with frames counting only what was
                // read.
                engine_.note([&](FakeSpeechEngine::Record& r) {
                    r.inputs.push_back({source->name(), frames, source->sampleRate(), source->channelCount()});
                });
                for (const SpeechTimeRange& range : script.volatileRanges) {
                    if (stop.stop_requested()) break;
                    if (volatileHandler_) volatileHandler_(range, true, true);
                }
                for (const SpeechResult& result : script.results) {
                    if (stop.stop_requested()) break;
                    results_.push(result);
                }
                // All results are pushed first. Without a results failure, the stream stays open
                // unless finishAfterFile or a stop asks for it to close, so the caller then needs
                // cancelAndFinishNow.
                if (script.failure == FakeSpeechEngine::FailureStep::results) {
                    results_.close(std::make_exception_ptr(FakeSpeechError(script.failureMessage)));
                } else if (finishAfterFile || stop.stop_requested()) {
                    results_.close();
                }
            } catch (...) {
                // Errors from the source or the handler end the stream with that exception.
                results_.close(std::current_exception());
            }
        });
    }

    SpeechResultStream& results() override { return results_; }

    void cancelAndFinishNow() override {
        engine_.note([](FakeSpeechEngine::Record& r) { ++r.cancels; });
        stopWorker();
        results_.close();
    }

private:
    // Requests a stop and joins, so the worker no longer touches results_ or the engine once this
    // returns.
    void stopWorker() {
        if (worker_.joinable()) {
            worker_.request_stop();
            worker_.join();
        }
    }

    FakeSpeechEngine& engine_;
    bool failsContext_;
    bool failsPreparation_;
    VolatileRangeChangedHandler volatileHandler_;
    SpeechResultStream results_;
    std::jthread worker_;
};

}  // namespace

// Keys are kept in insertion order, and takeScript uses the first one that matches.
void FakeSpeechEngine::script(const std::string& nameContains, std::vector<Script> scripts) {
    std::lock_guard lock(mutex_);
    scripts_.emplace_back(nameContains, std::move(scripts));
}

void FakeSpeechEngine::defaultScript(Script script) {
    std::lock_guard lock(mutex_);
    default_ = std::move(script);
}

FakeSpeechEngine::Record FakeSpeechEngine::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

// Suppose the key "talk" holds scripts [A, B]. The first matching input gets A and the list
// becomes [B]. Every later input gets B, because the last entry is never erased.
FakeSpeechEngine::Script FakeSpeechEngine::takeScript(const std::string& inputName) {
    std::lock_guard lock(mutex_);
    for (auto& [key, list] : scripts_) {
        if (list.empty() || inputName.find(key) == std::string::npos) continue;
        Script script = list.front();
        if (list.size() > 1) list.erase(list.begin());
        return script;
    }
    return default_;
}

void FakeSpeechEngine::note(const std::function<void(Record&)>& change) {
    std::lock_guard lock(mutex_);
    change(record_);
}

SpeechAuthorizationStatus FakeSpeechEngine::authorizationStatus() {
    std::lock_guard lock(mutex_);
    return authorization;
}

SpeechAuthorizationStatus FakeSpeechEngine::requestAuthorization() {
    std::lock_guard lock(mutex_);
    ++record_.authorizationRequests;
    return authorizationAfterRequest;
}

bool FakeSpeechEngine::isAvailable() { return available; }

// Only exact keys match; for example, "en_US" finds nothing with the default map.
std::optional<std::string> FakeSpeechEngine::supportedLocale(const std::string& equivalentTo) {
    const auto found = equivalents.find(equivalentTo);
    if (found == equivalents.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> FakeSpeechEngine::supportedLocales() { return locales; }
std::string FakeSpeechEngine::currentLocaleIdentifier() { return currentLocale; }
std::vector<std::string> FakeSpeechEngine::preferredLanguages() { return preferred; }

SpeechAssetStatus FakeSpeechEngine::assetStatus(const std::string&) {
    std::lock_guard lock(mutex_);
    ++record_.assetStatusReads;
    return installed_ ? assetsAfterInstallation : assets;
}

std::unique_ptr<SpeechAssetInstallationRequest> FakeSpeechEngine::assetInstallationRequest(const std::string&) {
    std::lock_guard lock(mutex_);
    ++record_.installationRequests;
    // With no request offered, the assets count as installed at once and the caller gets nullptr.
    if (!offersInstallationRequest) {
        installed_ = true;
        return nullptr;
    }
    // The callback takes the lock itself because downloadAndInstall runs after this function has
    // released it.
    return std::make_unique<FakeInstallationRequest>(installationError, [this] {
        std::lock_guard inner(mutex_);
        installed_ = true;
    });
}

std::unique_ptr<SpeechAnalyzer> FakeSpeechEngine::makeAnalyzer(const std::string& locale) {
    std::lock_guard lock(mutex_);
    // The number is how many analyzers came before, so the third analyzer made is number 2.
    const int number = static_cast<int>(record_.analyzerLocales.size());
    record_.analyzerLocales.push_back(locale);
    const auto has = [number](const std::vector<int>& list) {
        return std::find(list.begin(), list.end(), number) != list.end();
    };
    return std::make_unique<FakeAnalyzer>(*this, has(contextFailures), has(preparationFailures));
}

}  // namespace host
