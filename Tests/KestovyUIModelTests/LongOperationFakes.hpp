/*
 * Test doubles for the AppModel's long operations. ScriptedCall is the shared engine. A fake
 * service method hands it the model's event handler, and it sends scripted events and may block
 * the worker thread until the test calls finish or the run's stop token fires. Then it returns or
 * throws. The transcription, summary, proofreading and diarization-asset fakes record each request
 * under a mutex and pass on to their ScriptedCall. LongOperationsFixture wires these fakes and a
 * scripted diarize function into AppModelDependencies, and its destructor finishes each call
 * before dropping the model.
 */
#pragma once

#include "AppModelFixture.hpp"

#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyProofreading/RecordingProofreadingService.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"
#include "KestovyUI/Model/DiarizationModelAssets.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace kestovy::test {

// One scripted service call, run on the model's worker: it sends `events`, then, when
// held, waits until the test finishes it (or the run is stopped, sending `afterStop`),
// and ends by throwing `error` when one is set. While it waits the test may send more
// events through the handler the call was given.
template <class Event>
class ScriptedCall {
public:
    using Handler = std::function<void(const Event&)>;

    // Sent in order, before the call counts as entered.
    std::vector<Event> events;
    // Sent only when a held call ends by its stop token rather than by finish.
    std::vector<Event> afterStop;
    std::exception_ptr error;
    // Read at each run; when false, the call returns right after its events.
    bool hold = false;

    void run(Handler handler, std::stop_token stop = {}) {
        {
            const std::lock_guard lock(mutex_);
            // Kept for send and handler, which may use it from the test's thread after this run
            // has returned.
            handler_ = handler;
        }
        for (const auto& event : events) {
            // Sent without the lock held, so a handler that calls back into send or handler does
            // not deadlock.
            handler(event);
        }
        {
            const std::lock_guard lock(mutex_);
            // Counted after the events, so when waitEntered returns, those events have all been
            // delivered.
            ++calls_;
        }
        changed_.notify_all();
        if (hold) {
            std::unique_lock lock(mutex_);
            // The stop_token overload of condition_variable_any also wakes on a stop request. A
            // default stop token never stops, so a call run without one waits only for finish.
            changed_.wait(lock, stop, [this] { return released_; });
            // The predicate is still false on return only if a stop request woke the wait.
            const bool stopped = !released_;
            // The lock is released before afterStop is sent, for the same reason as with the
            // events.
            lock.unlock();
            if (stopped) {
                for (const auto& event : afterStop) {
                    handler(event);
                }
            }
        }
        {
            const std::lock_guard lock(mutex_);
            returned_ = true;
        }
        if (error) {
            // Thrown after returned_ is set, so returned() is true even for a failing call.
            std::rethrow_exception(error);
        }
    }

    // Waits until the call has been entered `count` times in all, its scripted events sent.
    void waitEntered(int count = 1) {
        std::unique_lock lock(mutex_);
        // calls_ counts every entry of this call object, so waitEntered(2) waits for the second
        // entry.
        changed_.wait(lock, [this, count] { return calls_ >= count; });
    }
    // Sends through the handler of the call, from the test's thread.
    void send(const Event& event) {
        Handler handler;
        {
            const std::lock_guard lock(mutex_);
            handler = handler_;
        }
        handler(event);
    }
    // The handler of the latest call (it stays callable after the call has ended).
    Handler handler() const {
        const std::lock_guard lock(mutex_);
        return handler_;
    }
    // released_ stays true, so each later held run returns without waiting. A failure, if given,
    // replaces error for this run and later ones.
    void finish(std::exception_ptr failure = nullptr) {
        {
            const std::lock_guard lock(mutex_);
            if (failure) {
                error = failure;
            }
            released_ = true;
        }
        changed_.notify_all();
    }
    int calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    bool returned() const {
        const std::lock_guard lock(mutex_);
        return returned_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    Handler handler_;
    int calls_ = 0;
    bool released_ = false;
    bool returned_ = false;
};

class ScriptedTranscription final : public RecordingTranscriptionServicing {
public:
    // Each request is logged under the fake's own mutex, then the scripted call runs on the
    // caller's thread.
    TranscribeRunResult transcribeSession(const std::string& sessionID, const std::optional<TranscribeLocale>& locale,
                                          std::optional<std::int64_t> limit, const TranscribeEventHandler& handler,
                                          std::stop_token stop) override {
        {
            const std::lock_guard lock(mutex);
            requests.push_back({sessionID, locale, limit});
        }
        call.run(handler, stop);
        // Returns a default result; the outcome reaches the model only through scripted events or
        // the error.
        return TranscribeRunResult{};
    }
    struct Request {
        std::string sessionID;
        std::optional<TranscribeLocale> locale;
        std::optional<std::int64_t> limit;
    };
    std::mutex mutex;
    std::vector<Request> requests;
    ScriptedCall<TranscribeEvent> call;
};

class ScriptedSummary final : public RecordingSummaryServicing {
public:
    using RecordingSummaryServicing::generateSummary;
    RecordingSummaryRunResult generateSummary(const std::string& sessionID, bool forceRegenerate, host::Date,
                                              const RecordingSummaryEventHandler& handler) override {
        {
            const std::lock_guard lock(mutex);
            requests.emplace_back(sessionID, forceRegenerate);
        }
        // No stop token is passed, so a held summary ends only through finish.
        call.run(handler);
        // Each run returns whatever status is set, generated by default.
        return RecordingSummaryRunResult(status);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> requests;
    RecordingSummaryRunStatus status = RecordingSummaryRunStatus::generated();
    ScriptedCall<RecordingSummaryEvent> call;
};

class ScriptedProofreading final : public RecordingProofreadingServicing {
public:
    ProofreadingRunResult proofreadSession(std::string_view sessionID, const std::optional<std::string>& profileID,
                                           const ProofreadingEventHandler& handler, std::stop_token stop) override {
        {
            const std::lock_guard lock(mutex);
            requests.emplace_back(std::string(sessionID), profileID);
        }
        call.run(handler, stop);
        return ProofreadingRunResult{};
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<std::string>>> requests;
    ScriptedCall<ProofreadingEvent> call;
};

// The diarization model: a verified folder, nothing installed, or a failing
// verification; the install's reports go through `install` as (received, total).
class ScriptedDiarizationAssets final : public DiarizationModelAssets {
public:
    using Report = std::pair<std::int64_t, std::int64_t>;

    std::string version() const override { return "v-test"; }
    ModelAssetState state() override {
        const std::lock_guard lock(mutex);
        return current;
    }
    std::optional<std::filesystem::path> verifiedInstalledDirectory() override {
        const std::lock_guard lock(mutex);
        if (verificationError) {
            // Rethrown on every call until verificationError is cleared.
            std::rethrow_exception(verificationError);
        }
        // Empty unless the test sets verified.
        return verified;
    }
    std::filesystem::path install(const ModelAssetProgressHandler& progress, std::stop_token stop) override {
        {
            const std::lock_guard lock(mutex);
            // Stored before the script runs, so report can reach this install's progress handler
            // later.
            progressHandler = progress;
            ++installs;
        }
        // Adapts each scripted Report pair to the progress handler's (received, total) arguments.
        install_.run([progress](const Report& report) { progress(report.first, report.second); }, stop);
        // Returns a fixed path whatever the script sent, unless the script's error is thrown
        // first.
        return "/models/diarization/v-test";
    }
    void deleteAsset() override {
        const std::lock_guard lock(mutex);
        // Counted before the error check, so a failing deletion is still counted and leaves
        // current unchanged.
        ++deletions;
        if (deletionError) {
            std::rethrow_exception(deletionError);
        }
        current = ModelAssetNotInstalled{};
    }
    // A report from the download's thread, also after the install has ended.
    void report(std::int64_t received, std::int64_t total) {
        ModelAssetProgressHandler handler;
        {
            const std::lock_guard lock(mutex);
            handler = progressHandler;
        }
        // Called without the lock. Before any install has stored a handler, this calls an empty
        // std::function, which throws std::bad_function_call.
        handler(received, total);
    }
    ScriptedCall<Report>& installCall() { return install_; }

    std::mutex mutex;
    std::optional<std::filesystem::path> verified;
    std::exception_ptr verificationError;
    std::exception_ptr deletionError;
    ModelAssetState current = ModelAssetNotInstalled{};
    ModelAssetProgressHandler progressHandler;
    int installs = 0;
    int deletions = 0;

private:
    ScriptedCall<Report> install_;
};

// The model with scripted long-operation services over a temporary library.
struct LongOperationsFixture : AppModelFixture {
    ~LongOperationsFixture() {
        // Summary and diarization runs cannot be stopped: let every held call end first.
        transcription->call.finish();
        summary->call.finish();
        proofreading->call.finish();
        diarization.finish();
        assets->installCall().finish();
        // Reset last, once no worker can still be blocked inside a fake.
        model.reset();
    }

    AppModel& makeModel() {
        // Fresh settings each time the model is made.
        settings = std::make_shared<AppSettingsModel>(executor, defaults, std::make_shared<StubLaunchAtLogin>());
        AppModelDependencies d = dependencies();
        // With realServices set, the transcription and summary services from dependencies() are
        // kept.
        if (!realServices) {
            d.transcriptionService = transcription;
            d.summaryService = summary;
        }
        if (!realProofreading) d.proofreadingService = proofreading;
        // adjust runs before the four assignments below, so it cannot change the proofreading
        // settings model, the assets, the memory size or diarize.
        if (adjust) adjust(d);
        d.proofreadingSettingsModel = proofreadingSettings;
        d.diarizationModelAssets = assets;
        d.physicalMemoryByteCount = physicalMemory;
        // Each diarize request is logged, then the shared diarization script runs on the calling
        // thread and an empty transcript is returned.
        d.diarize = [this](const std::shared_ptr<RecordingStore>&, const std::filesystem::path& directory,
                           const std::string& version, const std::string& sessionID, const DiarizationOptions& options,
                           const std::function<void(const DiarizationEvent&)>& handler) {
            {
                const std::lock_guard lock(diarizeMutex);
                diarizeRequests.push_back({directory, version, sessionID, options});
            }
            diarization.run(handler);
            return TranscriptDocument{};
        };
        model = AppModel::make(d);
        // Waits for the first library reload and a loaded preview, and for the proofreading
        // settings' load when they are configured.
        settle([&] {
            return model->libraryReloadCount() >= 1 && !model->selectedContentPreview().isLoading &&
                   (!proofreadingSettings || !proofreadingSettings->isLoading());
        });
        return *model;
    }

    // A proofreading settings model whose selected profile is complete, with or without a key.
    // Made as the application makes it: the model loads it.
    void configureProofreading(bool withKey) {
        auto keys = std::make_shared<InMemoryAPIKeyStore>();
        if (withKey) {
            keys->saveKey("sk-test", ProofreadingProfile::defaultID);
        }
        configureProofreading(std::move(keys));
    }
    void configureProofreading(std::shared_ptr<APIKeyStore> keys) {
        // Both workers run the work at once on the calling thread.
        ProofreadingSettingsModel::Workers inline_;
        inline_.concurrent = [](std::function<void()> work) { work(); };
        inline_.serial = [](std::function<void()> work) { work(); };
        // Must be called before makeModel, which passes proofreadingSettings on to the model.
        proofreadingSettings = std::make_shared<ProofreadingSettingsModel>(
            executor, std::make_shared<ProofreadingSettingsStore>(temp / "proofreading-settings.json"), keys, nullptr,
            false, inline_, &executor.clock());
    }

    // A session in the store with the given status and record changes.
    void addSession(const std::string& id, RecordingStatus status, const std::function<void(Recording&)>& change = {}) {
        // Creation and update share one fixed date; the update sets status again before the change
        // runs.
        store->create(id, status, RecordingStorageLocation::local, host::Date::fromSecondsSince1970(1e9));
        store->update(id, host::Date::fromSecondsSince1970(1e9), [&](Recording& r) {
            r.status = status;
            if (change) {
                change(r);
            }
        });
    }
    void addTranscribed(const std::string& id, RecordingStatus status = RecordingStatus::transcribed) {
        addSession(id, status, [](Recording& r) {
            r.artifacts.micAudioPath = "mic.wav";
            // Gives the session a mic track and a transcript artifact.
            r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
        });
    }

    // Requires makeModel to have run, since it dereferences model.
    std::optional<RecordingOperationStatus> row(const std::string& id) const { return model->operations().status(id); }

    // Runs posted work until the executor is idle.
    void drain() { executor.runUntilIdle(); }

    // The model's own transcription and summary services over the store.
    bool realServices = false;
    // The model's own proofreading service.
    bool realProofreading = false;
    // Last changes to the dependencies.
    std::function<void(AppModelDependencies&)> adjust;
    std::shared_ptr<ScriptedTranscription> transcription = std::make_shared<ScriptedTranscription>();
    std::shared_ptr<ScriptedSummary> summary = std::make_shared<ScriptedSummary>();
    std::shared_ptr<ScriptedProofreading> proofreading = std::make_shared<ScriptedProofreading>();
    std::shared_ptr<ProofreadingSettingsModel> proofreadingSettings;
    std::shared_ptr<ScriptedDiarizationAssets> assets = std::make_shared<ScriptedDiarizationAssets>();
    // 16 GiB, above the 8 GiB limit of isLowMemory, so by default memory does not hold diarization
    // back.
    std::optional<std::uint64_t> physicalMemory = 16ULL << 30;
    struct DiarizeRequest {
        std::filesystem::path directory;
        std::string version;
        std::string sessionID;
        DiarizationOptions options;
    };
    // Guards diarizeRequests, which the diarize function appends to from the model's worker.
    std::mutex diarizeMutex;
    std::vector<DiarizeRequest> diarizeRequests;
    ScriptedCall<DiarizationEvent> diarization;
};

}  // namespace kestovy::test
