/*
 * Wires the process's objects together: the constructor takes the store, builds the model side
 * through buildApplication() only when an executor is given, then fills the command-line bridge's
 * options and starts the socket server when the user default allows it. Bridge closures that need
 * the main thread go through runOnExecutorWithin(), which bounds the wait; the permission answer
 * then falls back to the states last published by the model's subscription. The destructor and
 * windDown() undo the links in an order that keeps server connections and store notices from
 * reaching a model or executor that is gone.
 */
#include "KestovyApp/KestovyAppCompositionRoot.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Net/HttpClient.hpp"
#include "KestovyApp/ArgumentDomainUserDefaults.hpp"
#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"
#include "KestovyProofreading/KeychainAPIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyRecordingCapture/SystemAudioCapturePermissionRequester.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingSummaryService.hpp"
#include "KestovyRecordingTranscribe/EphemeralRecordingTranscriptionService.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Model/DefaultCaptureControllerFactories.hpp"
#include "KestovyUpdater/FeedAppUpdater.hpp"

#include <condition_variable>
#include <utility>

namespace kestovy {

namespace {

const host::Logger& lifecycleLogger() {
    static const host::Logger logger("Kestovy", "Lifecycle");
    return logger;
}

// A missing value reads as disabled; otherwise the stored value is read as a boolean by
// userDefaultsBoolReading.
bool commandLineEnabled(const host::UserDefaults& defaults) {
    const std::optional<host::DefaultsValue> value = defaults.value(KestovyAppCompositionRoot::cliEnabledDefaultsKey);
    return value && userDefaultsBoolReading(*value);
}

// The generator the settings name at the moment of each run: the endpoint, model
// and key may change while the application runs. Its chunk progress is passed on.
class SettingsMeetingSummaryGenerator final : public MeetingSummaryProgressReporting {
public:
    SettingsMeetingSummaryGenerator(const host::UserDefaults& defaults, std::shared_ptr<host::Keychain> keychain)
        : defaults_(defaults), keychain_(std::move(keychain)) {}

    using MeetingSummaryProgressReporting::generateSummary;
    // A generator with its own progress gets the event handler; any other gets three events around
    // one call, e.g. for 3 chunks generatingChunks(0, 3), then generatingChunks(3, 3), then
    // composingFinal.
    RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                             const std::vector<TranscriptSummaryChunk>& chunks, host::Date now,
                                             const RecordingSummaryEventHandler& eventHandler) const override {
        // Taken once per call, so one run uses one generator even if the settings change during
        // it.
        const std::shared_ptr<const MeetingSummaryGenerating> generator = current();
        if (const auto* reporting = dynamic_cast<const MeetingSummaryProgressReporting*>(generator.get())) {
            return reporting->generateSummary(transcript, chunks, now, eventHandler);
        }
        // What the summary service reports around a generator without progress of its own.
        const auto send = [&](const RecordingSummaryEvent& event) {
            if (eventHandler) eventHandler(event);
        };
        const auto total = static_cast<std::int64_t>(chunks.size());
        send(RecordingSummaryEvent::generatingChunks(0, total));
        RecordingSummaryDocument document = generator->generateSummary(transcript, chunks, now);
        send(RecordingSummaryEvent::generatingChunks(total, total));
        send(RecordingSummaryEvent::of(RecordingSummaryEvent::Kind::composingFinal));
        return document;
    }

    std::shared_ptr<const MeetingSummaryGenerating> qualityRetryGenerator() const override {
        return current()->qualityRetryGenerator();
    }

private:
    std::shared_ptr<const MeetingSummaryGenerating> current() const {
        // A new generator is made on every call from the current defaults and keychain; defaults_
        // is a reference, so the defaults must outlive this object.
        return DefaultMeetingSummaryGenerator::make(defaults_, *keychain_);
    }

    const host::UserDefaults& defaults_;
    std::shared_ptr<host::Keychain> keychain_;
};

// The same parts buildApplication() uses for the model's default provider, for the command line
// when no model exists.
std::shared_ptr<AppPermissionProviding> systemPermissionProvider(const host::Bundle& bundle) {
    return std::make_shared<DefaultAppPermissionProvider>(DefaultCaptureControllerFactories::systemMicrophonePermission(),
                                                          std::make_shared<SystemSpeechRecognitionPermissionProvider>(),
                                                          std::make_shared<BundleSystemAudioCaptureReadinessProvider>(bundle),
                                                          PermissionSettingsOpening{},
                                                          DefaultCaptureControllerFactories::soundSystemCheck());
}

// The states by their stored names ("granted", "authorized", "ready", ...).
cli::KestovyCLIPermissionStatus permissionNames(const AppPermissionSnapshot& snapshot) {
    return cli::KestovyCLIPermissionStatus{std::string(enumRawValue(snapshot.microphone)),
                                           std::string(enumRawValue(snapshot.speechRecognition)),
                                           std::string(enumRawValue(snapshot.systemAudioCapture))};
}

// Without an application: the permission states read afresh for every request.
KestovyCLIRequestBridge::PermissionStatusProvider systemPermissionStatus(const host::Bundle& bundle) {
    auto provider = systemPermissionProvider(bundle);
    return [provider]() -> std::optional<cli::KestovyCLIPermissionStatus> {
        // A fresh snapshot is taken on each call, asking for all requirements.
        return permissionNames(provider->snapshot(false, AppPermissionRequirements::all()));
    };
}

// Runs `work` on the executor and waits for it at most `limit`. Work that has not
// started by then never runs, so a late turn cannot act on an answer already given.
bool runOnExecutorWithin(host::MainExecutor& executor, std::function<void()> work, std::chrono::milliseconds limit) {
    // Shared by the caller and the posted task through a shared_ptr, so it stays valid whichever
    // finishes last.
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable changed;
        bool abandoned = false;
        bool done = false;
    };
    const auto rendezvous = std::make_shared<Rendezvous>();
    executor.post([rendezvous, work = std::move(work)] {
        {
            const std::lock_guard lock(rendezvous->mutex);
            // The waiter sets abandoned under this same lock, so a task either sees the mark and
            // skips the work, or has passed this check before the timeout is recorded.
            if (rendezvous->abandoned) return;
        }
        work();
        {
            const std::lock_guard lock(rendezvous->mutex);
            // Work that started before the timeout still runs to its end and sets done after the
            // caller has returned false, so anything it writes must live in shared state, as the
            // callers' answer pointers do.
            rendezvous->done = true;
        }
        rendezvous->changed.notify_all();
    });
    std::unique_lock lock(rendezvous->mutex);
    // The predicate covers spurious wakeups and a notify sent before the wait began.
    if (rendezvous->changed.wait_for(lock, limit, [&] { return rendezvous->done; })) return true;
    // Still under the lock, so no task can pass its abandoned check between the timed-out wait and
    // this mark.
    rendezvous->abandoned = true;
    return false;
}

}  // namespace

KestovyAppCompositionRoot::KestovyAppCompositionRoot(const host::Bundle& bundle, const host::UserDefaults& defaults,
                                                     Overrides overrides)
    : store_(overrides.store ? std::move(overrides.store) : makeDefaultStore()) {
    std::shared_ptr<host::Keychain> keychain =
        overrides.keychain ? std::move(overrides.keychain) : host::makeSecretServiceKeychain();
    Application& application = overrides.application;
    // Without an executor model_ stays null, and each later model branch is skipped: no
    // store-change notice, system permission states, no library opener.
    if (application.executor != nullptr) buildApplication(bundle, keychain, application);

    KestovyCLIRequestBridge::Options options;
    options.appVersion = bundle.shortVersion();
    options.appBuild = bundle.buildVersion();
    options.openLibraryAction = std::move(overrides.openLibraryAction);
    // An override wins; the application's opener is used only with a model and a
    // showLibraryWindow, otherwise the option stays empty.
    if (!options.openLibraryAction && model_ && application.showLibraryWindow) {
        options.openLibraryAction = libraryOpener(*application.executor, std::move(application.showLibraryWindow));
    }
    // Three sources in order: the override, the model through the main executor with the published
    // fallback, then a fresh system snapshot per request.
    if (overrides.permissionStatusProvider) {
        options.permissionStatusProvider = std::move(overrides.permissionStatusProvider);
    } else if (model_) {
        options.permissionStatusProvider = modelPermissionStatus(*application.executor);
    } else {
        options.permissionStatusProvider = systemPermissionStatus(bundle);
    }
    if (model_) {
        // Work done through the command line shows in the windows without 更新, as does
        // a record the store finds changed after listing it (one taken from the listing
        // kept since the last run, say).
        options.storeChanged = [executor = application.executor, model = std::weak_ptr<AppModel>(model_)] {
            executor->post([model] {
                if (const auto held = model.lock()) held->libraryChangedElsewhere();
            });
        };
        // The same closure serves the store's outdated-listing notices; the destructor clears it
        // again.
        store_->setOutdatedListingHandler(options.storeChanged);
    }
    const std::shared_ptr<RecordingTranscribing> transcriber =
        overrides.transcriber ? std::move(overrides.transcriber) : DefaultRecordingTranscriberFactory::make();
    options.transcriptionService = std::make_shared<RecordingTranscriptionService>(*store_, transcriber);
    options.ephemeralTranscriptionService = std::make_shared<EphemeralRecordingTranscriptionService>(transcriber);
    // The summary reads the proofread transcript while it matches the current one.
    options.summaryService = std::make_shared<RecordingSummaryService>(
        *store_,
        std::make_shared<SettingsMeetingSummaryGenerator>(
            defaults, keychain),
        nullptr, std::make_shared<ProofreadingTranscriptSourceForSummary>());
    // The windows show the command line's summaries as they show their own.
    if (model_) options.summaryService = model_->showingSummaryRuns(std::move(options.summaryService));
    bridge_ = std::make_shared<const KestovyCLIRequestBridge>(store_, std::move(options));

    // When disabled the bridge still exists, so bridge() is set either way while cliSocketServer()
    // stays null.
    if (!commandLineEnabled(defaults)) {
        lifecycleLogger().info(
            "CLI socket server is disabled. Set KestovyCLIEnabled to true to enable local CLI access.");
        return;
    }
    try {
        // Assigned before start(), so when start() throws the pointer is already set and
        // cliSocketServer() still returns it.
        cliSocketServer_ = std::make_unique<KestovyCLISocketServer>(cli::kestovyCLIDefaultBuildChannel, bridge_,
                                                                    cliMaxConcurrentConnections);
        cliSocketServer_->start();
    } catch (const std::exception& failure) {
        lifecycleLogger().error("CLI socket server failed to start: %{public}s. The kestovy CLI will be unavailable.",
                                {failure.what()});
    }
}

std::shared_ptr<RecordingStore> KestovyAppCompositionRoot::makeDefaultStore() {
    auto store = std::make_shared<RecordingStore>(RecordingStore::defaultRootDirectory());
    try {
        // Only a missing cache folder is tolerated; the store is then returned without a kept
        // listing.
        store->keepListingIn(RecordingStore::defaultListingFile());
    } catch (const host::FileSystemError&) {
        // No cache folder is known: every start reads every record.
    }
    return store;
}

// The body runs before any member is destroyed, so these links are undone while the model and the
// executor's users still exist.
KestovyAppCompositionRoot::~KestovyAppCompositionRoot() {
    // The store may outlive the executor its handler posts to.
    store_->setOutdatedListingHandler({});
    // The server's connections reach the model through the bridge's closures: it stops first.
    if (cliSocketServer_) cliSocketServer_->stop();
    permissionSubscription_.reset();
}

std::string KestovyAppCompositionRoot::proofreadingKeychainService(const host::Bundle& bundle) {
    return KeychainAPIKeyStore::defaultService(bundle);
}

void KestovyAppCompositionRoot::buildApplication(const host::Bundle& bundle,
                                                 const std::shared_ptr<host::Keychain>& keychain,
                                                 Application& application) {
    // Every object built here shares this main executor; application.defaults must be set, as it
    // is dereferenced for the updater.
    host::MainExecutor& executor = *application.executor;
    http_ = std::make_shared<host::HttpClient>();
    settingsModel_ = std::make_shared<AppSettingsModel>(
        executor, application.defaults,
        application.launchAtLogin ? application.launchAtLogin : std::make_shared<AutostartLaunchAtLoginService>());
    auto dictionary = std::make_shared<TranscriptionDictionaryStore>(TranscriptionDictionaryStore::defaultDictionaryURL());
    auto proofreadingSettings = std::make_shared<ProofreadingSettingsStore>(ProofreadingSettingsStore::defaultSettingsURL());
    auto apiKeys = std::make_shared<KeychainAPIKeyStore>(proofreadingKeychainService(bundle), std::nullopt,
                                                         std::nullopt, keychain);
    auto providerClient = std::make_shared<DefaultProofreadingProviderClient>(http_);
    // Not loaded here: the model loads it at start-up.
    proofreadingSettingsModel_ = std::make_shared<ProofreadingSettingsModel>(executor, proofreadingSettings, apiKeys,
                                                                            providerClient, false);
    auto readiness = std::make_shared<BundleSystemAudioCaptureReadinessProvider>(bundle);
    auto microphone = DefaultCaptureControllerFactories::systemMicrophonePermission();

    AppModelDependencies dependencies;
    dependencies.executor = &executor;
    dependencies.store = store_;
    // Installs the capture controller factories with the same microphone permission and readiness
    // provider that the default permission provider below shares.
    DefaultCaptureControllerFactories({microphone, readiness, {}, {}, {}}).install(dependencies);
    dependencies.transcriptionDictionaryStore = dictionary;
    dependencies.proofreadingSettingsModel = proofreadingSettingsModel_;
    dependencies.settingsModel = settingsModel_;
    // The caller's provider wins; otherwise the same parts as systemPermissionProvider(), reusing
    // the shared microphone and readiness objects.
    dependencies.permissionProvider =
        application.permissionProvider
            ? application.permissionProvider
            : std::make_shared<DefaultAppPermissionProvider>(microphone,
                                                             std::make_shared<SystemSpeechRecognitionPermissionProvider>(),
                                                             readiness, PermissionSettingsOpening{},
                                                             DefaultCaptureControllerFactories::soundSystemCheck());
    dependencies.systemAudioPermissionRequester =
        application.systemAudioPermissionRequester
            ? application.systemAudioPermissionRequester
            : std::make_shared<CoreAudioSystemAudioCapturePermissionRequester>(
                  std::make_shared<BundleSystemAudioCaptureReadinessProvider>(bundle));
    dependencies.speechTranscriptionAvailability = SpeechTranscriptionAvailability::current();
    dependencies.fileViewer = application.fileViewer;
    // The runs read the keys and settings the settings window writes.
    dependencies.proofreadingSettingsStore = proofreadingSettings;
    dependencies.proofreadingAPIKeyStore = apiKeys;
    dependencies.proofreadingProviderClient = providerClient;
    dependencies.keychain = keychain;
    dependencies.httpClient = http_;
    // Runs last before the model is made, so its changes override every default set above.
    if (application.adjustModel) application.adjustModel(dependencies);
    // Every weak capture in this file watches this model; once windDown() releases it, those
    // closures do nothing.
    model_ = AppModel::make(std::move(dependencies));

    appUpdater_ = std::make_unique<FeedAppUpdater>(
        bundle, executor, FeedAppUpdater::feedUpdaterFactory(bundle, http_, executor, *application.defaults));

    // What "status" answers when the main executor does not come in time.
    *publishedPermissions_ = permissionNames(model_->permissionSnapshot());
    // Each model change republishes the permission names under the mutex; the closure holds the
    // mutex and slot by shared_ptr and the model weakly, so it keeps neither the root nor the
    // model alive.
    permissionSubscription_ = model_->subscribe(
        [model = std::weak_ptr<AppModel>(model_), mutex = publishedPermissionsMutex_, published = publishedPermissions_] {
            if (const auto held = model.lock()) {
                const std::lock_guard lock(*mutex);
                *published = permissionNames(held->permissionSnapshot());
            }
        });

    if (application.buildInterface) application.buildInterface(*this);
}

KestovyCLIRequestBridge::PermissionStatusProvider KestovyAppCompositionRoot::modelPermissionStatus(
    host::MainExecutor& executor) {
    // The executor is captured by reference and must outlive every call of this closure.
    return [&executor, model = std::weak_ptr<AppModel>(model_), mutex = publishedPermissionsMutex_,
            published = publishedPermissions_]() -> std::optional<cli::KestovyCLIPermissionStatus> {
        // Shared with the posted task, which may still write it after a timeout.
        auto answer = std::make_shared<std::optional<cli::KestovyCLIPermissionStatus>>();
        const bool answered = runOnExecutorWithin(
            executor,
            [model, answer] {
                if (const auto held = model.lock()) *answer = permissionNames(held->permissionSnapshot());
            },
            mainExecutorWaitLimit);
        // Falls back to the published copy on timeout or when the model is gone, so a stalled main
        // thread still answers within mainExecutorWaitLimit with the last known states.
        if (answered && *answer) return *answer;
        const std::lock_guard lock(*mutex);
        return *published;
    };
}

KestovyCLIRequestBridge::OpenLibraryAction KestovyAppCompositionRoot::libraryOpener(
    host::MainExecutor& executor, std::function<bool()> showLibraryWindow) {
    return [&executor, show = std::move(showLibraryWindow)] {
        auto shown = std::make_shared<bool>(false);
        const bool ran = runOnExecutorWithin(executor, [show, shown] { *shown = show(); }, mainExecutorWaitLimit);
        // A timeout and a false from the window opener reach the client as the same error.
        if (!ran || !*shown) throw std::runtime_error("Recording library window is unavailable.");
    };
}

void KestovyAppCompositionRoot::windDown() {
    // A request cut short by the process's end would leave its partial file in the
    // user's folder: the running ones are stopped, and end beside the model's tasks.
    if (cliSocketServer_) {
        // Stopped first so no new request arrives; cancelRequests() then cancels those being
        // served.
        cliSocketServer_->stop();
        cliSocketServer_->cancelRequests();
    }
    permissionSubscription_.reset();
    // The bridge closures built in this file hold the model only weakly, so after this release
    // they find nothing.
    model_.reset();
    // Connections are awaited only after the model's release has cancelled and joined its tasks.
    if (cliSocketServer_) cliSocketServer_->waitForConnections();
    // The process ends without destroying the store.
    store_->keepListingNow();
}

}  // namespace kestovy
