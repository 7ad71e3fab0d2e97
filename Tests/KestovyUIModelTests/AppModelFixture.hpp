#pragma once

#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Concurrency/ThreadPool.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyRecordingCapture/SystemAudioCapturePermissionRequester.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestovy::test {

// Holds a fake's call until the test lets it go.
class Gate {
public:
    // Once opened the gate never closes again, so it lets through every waiter that is blocked now
    // and every later call to wait().
    void release() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate form returns at once when release() ran before wait(), and it absorbs
        // spurious wake-ups.
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Scripted capture controller: counts its starts and stops, can block either call on a Gate, can
// throw a set error, and replays a list of stop events to the model's handler.
class FakeCaptureController final : public CaptureStopProgressReporting,
                                    public CaptureLevelReporting,
                                    public CaptureEndReporting {
public:
    Recording start(RecordingStore& store, const std::optional<std::string>&, host::Date now) override {
        ++starts;
        // The gate is waited on before the error check, so a test can hold a start and make it
        // fail afterwards.
        if (startGate) {
            startGate->wait();
        }
        if (startError) {
            std::rethrow_exception(startError);
        }
        // A successful start puts a real record with status `recording` into the model's store,
        // which is why the next library reload lists the session.
        Recording created = store.create(std::nullopt, RecordingStatus::recording, RecordingStorageLocation::local, now);
        if (endDuringStart) {
            // The end is reported before start() returns, standing for a capture that dies while
            // its start is still settling.
            endCapture(created.sessionID, *endDuringStart);
        }
        return created;
    }
    // What the capture tells when it ends on its own, as from its own thread.
    void endCapture(const std::string& sessionID, CaptureEndReason reason) {
        // The handler is copied under the lock and called outside it, so a handler that sets a new
        // handler does not deadlock on `mutex`.
        CaptureEndHandler handler;
        {
            const std::lock_guard lock(mutex);
            handler = endHandler;
        }
        if (handler) {
            handler(sessionID, reason);
        }
    }
    void setCaptureEndHandler(CaptureEndHandler handler) override {
        const std::lock_guard lock(mutex);
        endHandler = std::move(handler);
    }
    using CaptureStopProgressReporting::stop;
    Recording stop(RecordingStore&, host::Date, const CaptureStopEventHandler& handler) override {
        ++stops;
        if (stopGate) {
            stopGate->wait();
        }
        // Events are replayed in list order before `stopError` is checked, so a failing stop still
        // shows its progress steps first.
        for (const auto& event : stopEvents) {
            if (handler) {
                handler(event);
            }
        }
        if (stopError) {
            std::rethrow_exception(stopError);
        }
        return Recording{};
    }
    void setLevelHandler(RecordingLevelHandler handler) override {
        const std::lock_guard lock(mutex);
        levelHandler = std::move(handler);
        // Each call counts, clearing included: a start then a stop gives 2.
        ++levelHandlerChanges;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::shared_ptr<Gate> startGate;
    std::shared_ptr<Gate> stopGate;
    std::exception_ptr startError;
    std::exception_ptr stopError;
    std::vector<CaptureStopEvent> stopEvents{CaptureStopEvent::stoppingCapture(), CaptureStopEvent::updatingMetadata(),
                                             CaptureStopEvent::writingWaveform(), CaptureStopEvent::finalizing(),
                                             CaptureStopEvent::completed()};
    std::optional<CaptureEndReason> endDuringStart;
    // Guards `levelHandler` and `endHandler`; a test that calls `levelHandler` itself takes this
    // lock as the controller would.
    std::mutex mutex;
    RecordingLevelHandler levelHandler;
    int levelHandlerChanges = 0;
    CaptureEndHandler endHandler;
};

// Reports the states it is given; a denial the caller remembers wins for system audio.
class ScriptedPermissionProvider final : public AppPermissionProviding {
public:
    using AppPermissionProviding::openPermissionSettings;
    using AppPermissionProviding::requestPermissions;
    using AppPermissionProviding::snapshot;

    // The `denied` flag overrides only the system audio status; microphone and speech always come
    // from `current`.
    AppPermissionSnapshot snapshot(bool denied, AppPermissionRequirements) const override {
        const std::lock_guard lock(mutex);
        auto result = current;
        if (denied) {
            result.systemAudioCapture = SystemAudioCapturePermissionStatus::denied;
        }
        return result;
    }
    AppPermissionSnapshot requestPermissions(bool denied, AppPermissionRequirements requirements) override {
        if (requestGate) {
            requestGate->wait();
        }
        {
            const std::lock_guard lock(mutex);
            requested.push_back(requirements);
            // A request replaces `current` for good, so later snapshots report `afterRequest` too.
            current = afterRequest;
        }
        // Called after the inner scope has let go of `mutex`, since snapshot() locks it again.
        return snapshot(denied, requirements);
    }
    void openPermissionSettings(const AppPermissionSnapshot&, AppPermissionRequirements) override { ++opens; }

    mutable std::mutex mutex;
    AppPermissionSnapshot current{MicrophonePermissionStatus::granted, SpeechRecognitionPermissionStatus::authorized,
                                  SystemAudioCapturePermissionStatus::undetermined};
    AppPermissionSnapshot afterRequest = current;
    std::vector<AppPermissionRequirements> requested;
    std::shared_ptr<Gate> requestGate;
    std::atomic<int> opens{0};
};

// Counts every system audio trial and answers with whatever `answer` holds at the time.
class ScriptedSystemAudioRequester final : public SystemAudioCapturePermissionRequesting {
public:
    SystemAudioCapturePermissionStatus requestSystemAudioCapturePermission() override {
        ++trials;
        return answer;
    }
    std::atomic<SystemAudioCapturePermissionStatus> answer{SystemAudioCapturePermissionStatus::ready};
    std::atomic<int> trials{0};
};

class StubLaunchAtLogin final : public LaunchAtLoginServicing {
public:
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
};

// A model over a temporary library with scripted services. Controllers come from the
// factories (a new fake each time) unless a fixed one is set before make().
struct AppModelFixture {
    AppModelFixture() {
        // `temp` is declared first among the members, so the directory exists before the store and
        // the dictionary are placed in it.
        store = std::make_shared<RecordingStore>(temp / "Recordings");
        dictionary = std::make_shared<TranscriptionDictionaryStore>(temp / "dictionary.json");
    }
    ~AppModelFixture() {
        // Fake calls blocked on a gate run on the pool's threads; releasing every gate first keeps
        // shutdown() from waiting on a call no one will ever release.
        for (const auto& gate : gates) {
            gate->release();
        }
        // The model is dropped before the pool it hands work to is shut down.
        model.reset();
        workers->shutdown();
    }

    // Every gate is kept in `gates` so the destructor can release it even if the test never does.
    std::shared_ptr<Gate> gate() { return gates.emplace_back(std::make_shared<Gate>()); }

    std::shared_ptr<FakeCaptureController> newController() {
        // A factory error is thrown before anything is built, so `built` and `configureController`
        // are untouched by a failed build.
        if (factoryError) {
            std::rethrow_exception(factoryError);
        }
        const std::lock_guard lock(builtMutex);
        auto controller = std::make_shared<FakeCaptureController>();
        if (configureController) {
            configureController(*controller);
        }
        // `built` keeps creation order; lastController() returns the newest, or nullptr before the
        // first build.
        built.push_back(controller);
        return controller;
    }
    std::shared_ptr<FakeCaptureController> lastController() {
        const std::lock_guard lock(builtMutex);
        return built.empty() ? nullptr : built.back();
    }

    AppModelDependencies dependencies() {
        AppModelDependencies d;
        d.executor = &executor;
        // The model's clock is the executor's own, so only advance() moves time as the model sees
        // it.
        d.clock = &executor.clock();
        d.workers = workers;
        d.store = store;
        // Null unless a test sets a fixed controller; the factories below build a new fake on each
        // call.
        d.microphoneCaptureController = fixedMicrophoneController;
        d.microphoneCaptureControllerFactory = [this](RecordingMicProcessingMode mode) {
            // Only the two microphone-carrying factories record a processing mode; the
            // system-audio-only factory adds nothing to `modes`.
            modes.push_back(mode);
            return newController();
        };
        d.systemAudioOnlyCaptureControllerFactory = [this] { return newController(); };
        d.systemAudioCaptureControllerFactory = [this](RecordingMicProcessingMode mode) {
            modes.push_back(mode);
            return newController();
        };
        d.transcriptionDictionaryStore = dictionary;
        d.settingsModel = settings;
        d.permissionProvider = permissions;
        d.systemAudioPermissionRequester = requester;
        d.permissionSettingsOpenerSupplied = openerSupplied;
        d.speechTranscriptionAvailability = availability;
        if (!realRecovery) {
            // Replaces the real recovery step: it rethrows `recoveryError` if set, else returns
            // the canned `recovery` result.
            d.recoverInterruptedSessions = [this](RecordingStore&, host::Date) {
                if (recoveryError) {
                    std::rethrow_exception(recoveryError);
                }
                return recovery;
            };
        }
        d.removeRecoveryLeftovers = [this](RecordingStore&) {
            if (leftoverSweepHold) leftoverSweepHold->wait();
            leftoversSwept = true;
            // Read on the sweep's worker: only safe because the sweep starts after the
            // listing is applied on the main executor (and after make() has set `model`).
            if (countReloadsAtSweeps) reloadsBeforeSweep = model->libraryReloadCount();
            return leftoverFailures;
        };
        d.startupHousekeeping = [this] {
            if (countReloadsAtSweeps) reloadsBeforeHousekeeping = model->libraryReloadCount();
        };
        d.transcodeSessionAudioToALAC = [this](RecordingStore&, const std::string& id, host::Date) {
            {
                const std::lock_guard lock(builtMutex);
                // The id is recorded before any throw, so failed conversions are listed in
                // `transcoded` too.
                transcoded.push_back(id);
            }
            if (failingTranscodes.contains(id) || transcodeAlwaysFails) {
                throw std::runtime_error("no encoder for " + id);
            }
        };
        d.temporaryDirectory = temp / "tmp";
        d.buildContentPreview = buildContentPreview;
        d.fileViewer = fileViewer;
        d.writePlaybackMix = writePlaybackMix;
        return d;
    }

    // Builds the model and lets its start-up finish.
    AppModel& make() {
        makeBeforeStartUp();
        // Start-up counts as finished once the first library listing has been applied.
        settle([&] { return model->libraryReloadCount() >= 1; });
        return *model;
    }
    // Builds the model; its start-up (the first listing among it) waits for the executor.
    AppModel& makeBeforeStartUp() {
        // Settings are rebuilt from `defaults` on each call, so values a test writes into
        // `defaults` before this call are the ones the model starts with.
        settings = std::make_shared<AppSettingsModel>(executor, defaults, std::make_shared<StubLaunchAtLogin>());
        // dependencies() reads `settings` and `fixedMicrophoneController` here, so both must be
        // set before this line.
        model = AppModel::make(dependencies());
        return *model;
    }

    // Runs the executor (without moving time) until `done` holds.
    template <class Predicate>
    void settle(Predicate done) {
        // The ASSERT ends only settle() itself; the calling test carries on after recording the
        // failure.
        ASSERT_TRUE(executor.runUntil(done)) << "the model did not get there";
    }
    // Waits until the running capture's session is listed (the reload after a start).
    void settleRecordingListed() {
        settle([&] {
            const auto& active = model->activeSessionID();
            const auto& recordings = model->recordings();
            // Active session, recording state and listing must all agree; the listing comes from
            // the reload that follows a successful start.
            return model->isRecording() && active &&
                   std::any_of(recordings.begin(), recordings.end(),
                               [&](const Recording& recording) { return recording.sessionID == *active; });
        });
    }

    TempDirectory temp;
    host::ManualExecutor executor{host::Date{1'780'000'000}};
    // Four worker threads run the fakes' blocking calls, separate from the executor's thread.
    std::shared_ptr<host::ThreadPool> workers = std::make_shared<host::ThreadPool>(4);
    std::shared_ptr<RecordingStore> store;
    std::shared_ptr<TranscriptionDictionaryStore> dictionary;
    std::shared_ptr<host::InMemoryUserDefaults> defaults = std::make_shared<host::InMemoryUserDefaults>();
    std::shared_ptr<AppSettingsModel> settings;
    std::shared_ptr<ScriptedPermissionProvider> permissions = std::make_shared<ScriptedPermissionProvider>();
    std::shared_ptr<ScriptedSystemAudioRequester> requester = std::make_shared<ScriptedSystemAudioRequester>();
    bool openerSupplied = false;
    SpeechTranscriptionAvailability availability = SpeechTranscriptionAvailability::supported();
    bool realRecovery = false;  // the recovery's records step runs for real over the library
    RecordingAudioRecoveryServiceResult recovery;
    std::exception_ptr recoveryError;
    std::shared_ptr<Gate> leftoverSweepHold;  // when set, the sweep of working files waits for it
    std::vector<RecordingRecoveryFailure> leftoverFailures;
    std::atomic<bool> leftoversSwept{false};
    bool countReloadsAtSweeps = false;  // set before make(): the sweeps note the library's reloads
    std::atomic<std::uint64_t> reloadsBeforeSweep{0};
    std::atomic<std::int64_t> reloadsBeforeHousekeeping{-1};  // -1: not run
    std::set<std::string> failingTranscodes;
    bool transcodeAlwaysFails = false;
    std::vector<std::string> transcoded;
    std::vector<RecordingMicProcessingMode> modes;
    std::shared_ptr<FakeCaptureController> fixedMicrophoneController;
    std::function<void(FakeCaptureController&)> configureController;
    std::exception_ptr factoryError;
    std::mutex builtMutex;
    std::vector<std::shared_ptr<FakeCaptureController>> built;
    std::vector<std::shared_ptr<Gate>> gates;
    decltype(AppModelDependencies::buildContentPreview) buildContentPreview;
    std::shared_ptr<FileViewer> fileViewer;
    decltype(AppModelDependencies::writePlaybackMix) writePlaybackMix;
    struct Outcome {
        std::optional<std::filesystem::path> value;
        std::exception_ptr error;
    };
    std::shared_ptr<AppModel> model;
};

}  // namespace kestovy::test
