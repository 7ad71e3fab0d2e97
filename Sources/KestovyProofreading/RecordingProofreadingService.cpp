/*
 * Runs one proofreading job for a recording session. proofreadSession first claims the session's
 * proofreading operation and releases it on every exit. The unlocked run loads settings, the
 * chosen profile, its API key and the transcript, then builds chunks. Each chunk is sent through
 * proofreadChunk, and all chunks share one request counter whose budget grows with the chunk
 * count. A job document is rewritten as "running" after each chunk and finally as "completed" or
 * "failed". On success a revision is written from the collected segments sorted by time. Every
 * failure leaves as a ProofreadingError.
 */
#include "KestovyProofreading/RecordingProofreadingService.hpp"

#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"
#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyProofreading/ProofreadingLog.hpp"
#include "Host/Time/Clock.hpp"
#include "Host/Time/LocalTime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <random>
#include <set>

namespace kestovy {
namespace {

// Waits for the given time or until stop is requested, whichever comes first. The predicate is
// always false, so only the timeout or a stop ends the wait. Zero, negative or NaN durations
// return at once. The mutex is local and exists only to serve the condition variable.
void stoppableSleep(double seconds, std::stop_token stopToken) {
    if (!(seconds > 0)) return;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stopToken, std::chrono::duration<double>(seconds), [] { return false; });
}

// One engine is seeded once and shared by every copy of the returned function, and the mutex
// serializes its use. std::nextafter lets upperBound itself be drawn, so results lie in [0,
// upperBound]. Zero, negative or NaN bounds give 0.
RecordingProofreadingService::Jitter randomJitter() {
    auto state = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
    state->second.seed(std::random_device{}());
    return [state](double upperBound) {
        if (!(upperBound > 0)) return 0.0;
        std::lock_guard lock(state->first);
        return std::uniform_real_distribution<double>(0, std::nextafter(upperBound, HUGE_VAL))(state->second);
    };
}

}  // namespace

RecordingProofreadingService::RecordingProofreadingService(
    std::shared_ptr<RecordingStore> store, std::shared_ptr<ProofreadingSettingsStore> settingsStore,
    std::shared_ptr<APIKeyStore> apiKeyStore, std::shared_ptr<TranscriptionDictionaryProviding> dictionaryProvider,
    std::shared_ptr<const ProofreadingProviderClient> providerClient, ProofreadingChunkBuilder chunkBuilder,
    ProofreadingPromptBuilder promptBuilder, ProofreadingResponseValidator responseValidator, Environment environment)
    : store_(std::move(store)),
      settingsStore_(std::move(settingsStore)),
      apiKeyStore_(std::move(apiKeyStore)),
      dictionaryProvider_(std::move(dictionaryProvider)),
      providerClient_(std::move(providerClient)),
      chunkBuilder_(chunkBuilder),
      promptBuilder_(promptBuilder),
      responseValidator_(responseValidator),
      environment_(std::move(environment)) {
    // Missing environment parts get defaults here, so later code can call the clock, sleeper and
    // jitter without checks.
    if (!environment_.clock) environment_.clock = &host::SystemClock::shared();
    if (!environment_.sleeper) environment_.sleeper = stoppableSleep;
    if (!environment_.jitter) environment_.jitter = randomJitter();
}

std::int64_t RecordingProofreadingService::requestBudget(std::int64_t chunkCount) {
    // The budget is 12 requests per chunk for small jobs and 2 per chunk plus 500 for large ones,
    // never below 24. Examples: 1 chunk gives 24, 10 chunks give 120, and 100 chunks give 700. The
    // two formulas meet at 50 chunks, where both give 600.
    return std::max<std::int64_t>(24, std::min(12 * chunkCount, 2 * chunkCount + 500));
}

std::string RecordingProofreadingService::makeRevisionID(host::Date now) const {
    // The time stamp uses a fixed POSIX locale in the environment's time zone. The first 8
    // characters of a random UUID keep runs started in the same second apart.
    return host::formatDate(now, "yyyyMMdd-HHmmss", "en_US_POSIX", environment_.timeZone) + "-" +
           host::UUID::random().uuidString().substr(0, 8);
}

const ProofreadingProfile& RecordingProofreadingService::selectedProfile(const ProofreadingSettingsDocument& document,
                                                                         const std::optional<std::string>& profileID) {
    // An explicit profile ID overrides the document's selection. The result refers into
    // `document`, and profileNotConfigured is thrown when no profile has the ID.
    const std::string& wanted = profileID ? *profileID : document.selectedProfileID;
    for (const ProofreadingProfile& profile : document.profiles) {
        if (profile.id == wanted) return profile;
    }
    throw ProofreadingError::profileNotConfigured();
}

std::string RecordingProofreadingService::exposedProviderHTTPErrorMessage(const ProofreadingProviderHTTPError& error) {
    // Example: status 429 with a retry-after of 2.6 gives "HTTP 429. Retry after 3 seconds.", and
    // with no retry-after it gives "HTTP 429.".
    std::string text = "HTTP " + std::to_string(error.statusCode());
    if (const auto wait = error.retryAfterSeconds()) {
        const double rounded = std::round(*wait);
        // A wait that no 64-bit count can hold is left out rather than shown wrong.
        if (std::isfinite(rounded) && std::fabs(rounded) < 9.2e18) {
            return text + ". Retry after " + std::to_string(static_cast<std::int64_t>(rounded)) + " seconds.";
        }
    }
    return text + ".";
}

ProofreadingError RecordingProofreadingService::exposedProofreadingError(const std::exception_ptr& failure) {
    // Handlers are tried in order. A ProofreadingError passes through, provider HTTP errors become
    // providerRequestFailed, and any other exception becomes writeFailed carrying its message.
    try {
        std::rethrow_exception(failure);
    } catch (const ProofreadingError& error) {
        return error;
    } catch (const ProofreadingProviderHTTPError& error) {
        return ProofreadingError::providerRequestFailed(exposedProviderHTTPErrorMessage(error));
    } catch (const std::exception& error) {
        return ProofreadingError::writeFailed(error.what());
    } catch (...) {
        return ProofreadingError::writeFailed("unknown error");
    }
}

ProofreadingRunResult RecordingProofreadingService::proofreadSession(std::string_view sessionID,
                                                                     const std::optional<std::string>& profileID,
                                                                     const ProofreadingEventHandler& eventHandler,
                                                                     std::stop_token stopToken) {
    try {
        store_->beginSessionOperation(sessionID, RecordingStoreSessionOperation::proofreading);
    } catch (const RecordingStoreError& error) {
        // Only an already-active operation is mapped to operationAlreadyRunning. Other store
        // errors propagate unchanged.
        if (error.errorCase() == RecordingStoreError::Case::operationAlreadyActive) {
            throw ProofreadingError::operationAlreadyRunning();
        }
        throw;
    }
    // Release is built only after the claim succeeds, so the operation is ended only if it was
    // begun. It ends on both return and throw, and it swallows errors because a destructor must
    // not throw.
    struct Release {
        RecordingStore& store;
        std::string_view sessionID;
        ~Release() {
            try {
                store.endSessionOperation(sessionID, RecordingStoreSessionOperation::proofreading);
            } catch (...) {
            }
        }
    } release{*store_, sessionID};
    return proofreadSessionUnlocked(sessionID, profileID, eventHandler, stopToken);
}

ProofreadingRunResult RecordingProofreadingService::proofreadSessionUnlocked(
    std::string_view sessionID, const std::optional<std::string>& profileID,
    const ProofreadingEventHandler& eventHandler, const std::stop_token& stopToken) {
    const auto report = [&](const ProofreadingEvent& event) {
        if (eventHandler) eventHandler(event);
    };
    const std::string recordingID(sessionID);
    report(ProofreadingEvent::preparing());
    // The start time is taken before settings and transcript are loaded, so startedAt includes
    // setup.
    const host::Date startTime = environment_.clock->now();

    const ProofreadingSettingsDocument settings = settingsStore_->load();
    const ProofreadingProfile profile = selectedProfile(settings, profileID);
    // A disabled profile and a blank model are both treated as not configured.
    if (!profile.enabled || proofreading_text::trimmed(profile.model).empty()) {
        throw ProofreadingError::profileNotConfigured();
    }
    const auto apiKey = apiKeyStore_->readKey(profile.id);
    if (!apiKey || apiKey->empty()) throw ProofreadingError::apiKeyNotConfigured();

    const Recording record = store_->load(recordingID);
    if (!record.artifacts.transcript) throw ProofreadingError::transcriptMissing();
    // Both paths are normalized lexically, so the transcript's path relative to the session folder
    // is computed without touching disk. readFileBeneath then reads it, capped at the store's
    // document size limit.
    const std::filesystem::path folder = store_->artifactURL(record.sessionID, ".").lexically_normal();
    const std::filesystem::path transcriptURL =
        store_->artifactURL(record.sessionID, record.artifacts.transcript->jsonPath).lexically_normal();
    const std::string transcriptText = host::readFileBeneath(folder, transcriptURL.lexically_relative(folder),
                                                              RecordingStore::maximumDocumentByteCount);
    const TranscriptDocument transcript = KestovyJSON::makeDecoder().decode<TranscriptDocument>(transcriptText);

    report(ProofreadingEvent::buildingContext());
    const auto entries = dictionaryProvider_->dictionaryEntries();
    const std::vector<ProofreadingChunk> chunks = chunkBuilder_.makeChunks(transcript, entries, profile);
    const auto chunkCount = static_cast<std::int64_t>(chunks.size());

    const std::string jobID = host::UUID::random().uuidString();
    // The counter is shared by every chunk and reported in each job snapshot.
    ProofreadingRequestCounter counter(requestBudget(chunkCount));
    std::vector<ProofreadingRevisionSegment> collected;
    // A set, so a dictionary term sent in several chunks counts once.
    std::set<std::string> sentTermIDs;
    ProofreadingUsage totals;
    std::int64_t completedChunks = 0;

    // Captures by reference, so each call snapshots the current chunk, request, term and usage
    // counts.
    const auto makeJob = [&](std::string status) {
        ProofreadingJobDocument job;
        job.id = jobID;
        job.recordingID = recordingID;
        job.provider = profile.provider;
        job.model = profile.model;
        job.status = std::move(status);
        job.startedAt = startTime;
        job.chunkCount = chunkCount;
        job.completedChunkCount = completedChunks;
        job.providerRequestCount = counter.value();
        job.sentDictionaryEntryCount = static_cast<std::int64_t>(sentTermIDs.size());
        job.usage = totals;
        return job;
    };
    const auto writeJobIgnoringFailure = [&](const ProofreadingJobDocument& job) {
        try {
            // The final argument to writeJob is false only for "running" snapshots.
            ProofreadingArtifactStore::writeJob(job, record.sessionID, *store_, job.status != "running");
        } catch (...) {
            // The next successful write replaces the file whole.
        }
    };

    // A running job is written before any request is made.
    writeJobIgnoringFailure(makeJob("running"));
    proofreadingLogger().info("Proofreading started recording=%{public}s provider=%{public}s model=%{public}s chunks=%{public}ld",
                  {recordingID, ProofreadingProviderInfo::id(profile.provider), profile.model, chunkCount});

    try {
        for (const ProofreadingChunk& chunk : chunks) {
            // Term IDs are recorded before the request, so a failed job still counts the terms of
            // the chunk that failed.
            for (const ProofreadingDictionaryTerm& term : chunk.dictionaryTerms) sentTermIDs.insert(term.id);
            report(ProofreadingEvent::sendingChunk(chunk.index, chunkCount));
            ProofreadingChunkRunResult result = proofreadChunk(chunk, profile, *apiKey, counter, stopToken);
            // Missing usage counts as 0. As a result, the totals are set to a number even if the
            // provider never reports usage.
            totals.inputTokens = totals.inputTokens.value_or(0) + result.usage.inputTokens.value_or(0);
            totals.outputTokens = totals.outputTokens.value_or(0) + result.usage.outputTokens.value_or(0);
            collected.insert(collected.end(), std::make_move_iterator(result.segments.begin()),
                             std::make_move_iterator(result.segments.end()));
            ++completedChunks;
            writeJobIgnoringFailure(makeJob("running"));
        }

        report(ProofreadingEvent::writingOutput());
        const host::Date now = environment_.clock->now();
        ProofreadingRevisionDocument revision;
        revision.revisionID = makeRevisionID(now);
        revision.sourceRevisionID = "original";
        revision.provider = profile.provider;
        revision.model = profile.model;
        revision.createdAt = now;
        revision.transcriptFingerprint = ProofreadingTranscriptFingerprint::make(transcript);
        // The order is start time, then segment ID, the same as proofreadingSegmentsInTimeOrder.
        // Because the sort is stable, equal keys keep chunk order.
        std::stable_sort(collected.begin(), collected.end(),
                         [](const ProofreadingRevisionSegment& a, const ProofreadingRevisionSegment& b) {
                             if (proofreadingTimeLess(a.startTime, b.startTime)) return true;
                             if (proofreadingTimeLess(b.startTime, a.startTime)) return false;
                             return a.segmentID < b.segmentID;
                         });
        revision.segments = std::move(collected);

        ProofreadingJobDocument finalJob = makeJob("completed");
        finalJob.finishedAt = environment_.clock->now();
        finalJob.revisionID = revision.revisionID;
        // The revision is written before the final job. An exception from either write goes to the
        // failure path below, which records a failed job.
        const std::filesystem::path revisionURL =
            ProofreadingArtifactStore::writeRevision(revision, record.sessionID, *store_);
        const std::filesystem::path jobURL = ProofreadingArtifactStore::writeJob(finalJob, record.sessionID, *store_);

        report(ProofreadingEvent::completedEvent());
        proofreadingLogger().info("Proofreading completed recording=%{public}s chunks=%{public}ld provider_requests=%{public}ld",
                      {recordingID, chunkCount, counter.value()});
        return {std::move(revision), revisionURL, jobURL};
    } catch (...) {
        const ProofreadingError exposed = exposedProofreadingError(std::current_exception());
        proofreadingLogger().error("Proofreading failed recording=%{public}s provider_requests=%{public}ld error=%{private}s",
                       {recordingID, counter.value(), std::string(exposed.what())});
        ProofreadingJobDocument failedJob = makeJob("failed");
        failedJob.finishedAt = environment_.clock->now();
        failedJob.error = exposed.what();
        writeJobIgnoringFailure(failedJob);
        // The converted error is thrown, not the original exception.
        throw exposed;
    }
}

}  // namespace kestovy
