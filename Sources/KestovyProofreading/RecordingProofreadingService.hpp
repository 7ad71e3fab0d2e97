#pragma once

// The proofreading run: under the recording's "proofreading" operation it checks the
// profile, key and transcript, sends the chunks one after another (with retries,
// a per-run request budget and splitting of chunks that are too large or too slow),
// keeps a job file up to date and writes the revision file.

#include "KestovyProofreading/ProofreadingModels.hpp"
#include "KestovyProofreading/ProofreadingPromptBuilder.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingResponseValidator.hpp"
#include "Host/Time/TimeZone.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class Clock;
}

namespace kestovy {

class RecordingStore;
class ProofreadingSettingsStore;
class APIKeyStore;
class TranscriptionDictionaryProviding;
class ProofreadingError;

// Provider requests started in one run, retries included, against the run's budget.
class ProofreadingRequestCounter {
public:
    explicit ProofreadingRequestCounter(std::int64_t maximumRequestCount) : maximumRequestCount_(maximumRequestCount) {}

    // Counts one more request when the budget allows; the new value, or nullopt.
    std::optional<std::int64_t> reserve();
    std::int64_t value() const;
    std::int64_t maximumRequestCount() const { return maximumRequestCount_; }

private:
    mutable std::mutex mutex_;
    std::int64_t value_ = 0;
    const std::int64_t maximumRequestCount_;
};

struct ProofreadingChunkRunResult {
    std::vector<ProofreadingRevisionSegment> segments{};
    ProofreadingUsage usage{};
};

using ProofreadingEventHandler = std::function<void(const ProofreadingEvent&)>;

class RecordingProofreadingServicing {
public:
    virtual ~RecordingProofreadingServicing() = default;
    // Throws ProofreadingError, or the failing component's own error for the checks
    // before the first request. A triggered stop token sends nothing more; the run then
    // fails and its job file says "failed".
    virtual ProofreadingRunResult proofreadSession(std::string_view sessionID, const std::optional<std::string>& profileID,
                                                   const ProofreadingEventHandler& eventHandler,
                                                   std::stop_token stopToken = {}) = 0;
};

// What a run takes from its surroundings, injectable for tests.
struct ProofreadingServiceEnvironment {
    // Pauses the calling thread; returns early when the token is triggered.
    using Sleeper = std::function<void(double seconds, std::stop_token)>;
    // A number drawn uniformly from [0, upperBound].
    using Jitter = std::function<double(double upperBound)>;

    const host::Clock* clock = nullptr;  // the system clock when null
    host::TimeZone timeZone = host::TimeZone::current();
    Sleeper sleeper;  // a real, stoppable sleep when empty
    Jitter jitter;    // a random source when empty
};

class RecordingProofreadingService final : public RecordingProofreadingServicing {
public:
    using Sleeper = ProofreadingServiceEnvironment::Sleeper;
    using Jitter = ProofreadingServiceEnvironment::Jitter;

    using Environment = ProofreadingServiceEnvironment;

    RecordingProofreadingService(std::shared_ptr<RecordingStore> store,
                                 std::shared_ptr<ProofreadingSettingsStore> settingsStore,
                                 std::shared_ptr<APIKeyStore> apiKeyStore,
                                 std::shared_ptr<TranscriptionDictionaryProviding> dictionaryProvider,
                                 std::shared_ptr<const ProofreadingProviderClient> providerClient,
                                 ProofreadingChunkBuilder chunkBuilder = ProofreadingChunkBuilder(),
                                 ProofreadingPromptBuilder promptBuilder = ProofreadingPromptBuilder(),
                                 ProofreadingResponseValidator responseValidator = ProofreadingResponseValidator(),
                                 Environment environment = Environment());

    ProofreadingRunResult proofreadSession(std::string_view sessionID, const std::optional<std::string>& profileID,
                                           const ProofreadingEventHandler& eventHandler,
                                           std::stop_token stopToken = {}) override;

    // max(24, min(12 n, 2 n + 500)) requests for n chunks.
    static std::int64_t requestBudget(std::int64_t chunkCount);
    // "yyyyMMdd-HHmmss" in the service's zone, "-" and 8 upper-case hex digits.
    std::string makeRevisionID(host::Date now) const;
    static const ProofreadingProfile& selectedProfile(const ProofreadingSettingsDocument& document,
                                                      const std::optional<std::string>& profileID);

    // What the user is shown for a failure after the first request.
    static ProofreadingError exposedProofreadingError(const std::exception_ptr& failure);
    static std::string exposedProviderHTTPErrorMessage(const ProofreadingProviderHTTPError& error);

    ProofreadingChunkRunResult proofreadChunk(const ProofreadingChunk& chunk, const ProofreadingProfile& profile,
                                              const std::string& apiKey, ProofreadingRequestCounter& counter,
                                              std::stop_token stopToken = {}) const;
    ProofreadingProviderResponse sendWithRetry(const ProofreadingProviderRequest& request, const std::string& apiKey,
                                               std::int64_t maxRetryCount, ProofreadingRequestCounter& counter,
                                               std::stop_token stopToken = {}) const;
    static bool isRetryable(const std::exception_ptr& failure);
    static bool shouldSplitChunk(const std::exception_ptr& failure);
    static bool isChunkSizeFailure(std::string_view message);
    static bool isTimeoutFailure(std::string_view message);
    // Two halves at k / 2 (rounded down); both keep the index, terms and language.
    static std::vector<ProofreadingChunk> splitChunk(const ProofreadingChunk& chunk);

private:
    ProofreadingRunResult proofreadSessionUnlocked(std::string_view sessionID, const std::optional<std::string>& profileID,
                                                   const ProofreadingEventHandler& eventHandler,
                                                   const std::stop_token& stopToken);
    double pauseBeforeRetry(const std::exception_ptr& failure, std::int64_t attempt) const;

    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<ProofreadingSettingsStore> settingsStore_;
    std::shared_ptr<APIKeyStore> apiKeyStore_;
    std::shared_ptr<TranscriptionDictionaryProviding> dictionaryProvider_;
    std::shared_ptr<const ProofreadingProviderClient> providerClient_;
    ProofreadingChunkBuilder chunkBuilder_;
    ProofreadingPromptBuilder promptBuilder_;
    ProofreadingResponseValidator responseValidator_;
    Environment environment_;
};

}  // namespace kestovy
