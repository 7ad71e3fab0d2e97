/*
 * Builds the capture controllers and the app model's default dependencies.
 * DefaultCaptureControllerFactories keeps one shared, immutable Services bundle and hands out
 * factory closures that each hold that bundle, so a controller made later sees the same providers;
 * install() stores the three factories in AppModelDependencies. AppModel::make wires host
 * services, permission and readiness providers, settings stores and proofreading clients into one
 * dependency set, makes the first system-audio controllers from the same factories, and passes the
 * set to the other make overload.
 */
#include "KestovyUI/Model/DefaultCaptureControllerFactories.hpp"

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Bundle/Bundle.hpp"
#include "Host/Defaults/FileUserDefaults.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/Net/HttpClient.hpp"
#include "KestovyModelAssets/ModelAssetManager.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"
#include "KestovyProofreading/KeychainAPIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyRecordingCapture/SystemAudioCapturePermissionRequester.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Model/DiarizationModelAssets.hpp"

#include "KestovyRecordingCapture/FallbackMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/MicCleanArtifactJob.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureController.hpp"
#include "KestovyRecordingCapture/ReferenceSubtractionMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureController.hpp"
#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestovy {

WebRTCAEC3ProcessingPolicy DefaultCaptureControllerFactories::webRTCAEC3Policy() {
    // Aggregate initialization is positional: each value lands in the member at the same position
    // of WebRTCAEC3ProcessingPolicy, as in the two policies below.
    return {48000, 60, 30, 30, 262144, true, 0.25, 1000, 20, 0.08, 0.05, 0.002, 0.7, 15, 4, true, 20, 500, 2};
}

MicCleanProcessingPolicy DefaultCaptureControllerFactories::referenceSubtractionPolicy() {
    return {0.25, 1000, 20, 0.03, 1.5};
}

MicCleanEchoDetectionPolicy DefaultCaptureControllerFactories::echoDetectionPolicy() {
    return {0.25, 1000, 20, 0.08, 0.05, 0.002, 4, 0.75};
}

std::shared_ptr<const MicCleanProcessing> DefaultCaptureControllerFactories::makeMicCleanProcessor() {
    // fallbackMaximumPeakByteCount here is the same figure the mic-clean job later receives as its
    // memory limit.
    return std::make_shared<FallbackMicCleanProcessor>(
        std::make_shared<WebRTCAEC3MicCleanProcessor>(webRTCAEC3Policy()),
        std::make_shared<ReferenceSubtractionMicCleanProcessor>(referenceSubtractionPolicy()),
        fallbackMaximumPeakByteCount);
}

std::shared_ptr<const MicCleanEchoDetector> DefaultCaptureControllerFactories::makeEchoDetector() {
    return std::make_shared<MicCleanEchoDetector>(echoDetectionPolicy());
}

DefaultCaptureControllerFactories::DefaultCaptureControllerFactories(Services services)
    : services_(std::make_shared<const Services>(std::move(services))) {
    // Only these two providers are required; AppModel::make leaves the session factories and date
    // provider empty.
    if (!services_->microphonePermissionProvider || !services_->systemAudioReadinessProvider) {
        throw std::invalid_argument("capture factories need a microphone permission and a system-audio readiness provider");
    }
}

MicrophoneCaptureControllerFactory DefaultCaptureControllerFactories::microphone() const {
    // Holds the shared services pointer, not this, so the closure stays usable after the factories
    // object is gone.
    return [services = services_](RecordingMicProcessingMode mode) -> std::shared_ptr<CaptureController> {
        return std::make_shared<MicrophoneCaptureController>(services->microphonePermissionProvider,
                                                             std::string(micRelativeAudioPath), mode,
                                                             services->microphoneSessionFactory, services->dateProvider);
    };
}

SystemAudioOnlyCaptureControllerFactory DefaultCaptureControllerFactories::systemAudioOnly() const {
    return [services = services_]() -> std::shared_ptr<CaptureController> {
        return std::make_shared<SystemAudioCaptureController>(services->systemAudioReadinessProvider,
                                                              std::string(speakerRelativeAudioPath),
                                                              services->systemAudioSessionFactory, services->dateProvider);
    };
}

MicrophoneCaptureControllerFactory DefaultCaptureControllerFactories::systemAudio() const {
    return [services = services_](RecordingMicProcessingMode mode) -> std::shared_ptr<CaptureController> {
        // Each call builds a fresh mic-clean job with its own processor and detector, using the
        // same mode and relative paths as the controller it goes with.
        SystemAudioWithMicrophoneCaptureController::Configuration configuration;
        configuration.systemAudioReadinessProvider = services->systemAudioReadinessProvider;
        configuration.microphonePermissionProvider = services->microphonePermissionProvider;
        configuration.systemAudioSessionFactory = services->systemAudioSessionFactory;
        configuration.microphoneSessionFactory = services->microphoneSessionFactory;
        configuration.micProcessingMode = mode;
        configuration.speakerRelativeAudioPath = std::string(speakerRelativeAudioPath);
        configuration.micRelativeAudioPath = std::string(micRelativeAudioPath);
        configuration.micCleanRelativeAudioPath = std::string(micCleanRelativeAudioPath);
        MicCleanArtifactJobConfiguration job;
        job.mode = mode;
        job.micCleanRelativeAudioPath = std::string(micCleanRelativeAudioPath);
        // makeMicCleanProcessor and makeEchoDetector are static, so calling them needs no captured
        // this.
        job.processor = makeMicCleanProcessor();
        job.detector = makeEchoDetector();
        job.dateProvider = services->dateProvider;
        job.memoryLimitByteCount = fallbackMaximumPeakByteCount;
        configuration.micCleanJob = makeMicCleanArtifactJob(std::move(job));
        configuration.dateProvider = services->dateProvider;
        return std::make_shared<SystemAudioWithMicrophoneCaptureController>(std::move(configuration));
    };
}

std::shared_ptr<MicrophonePermissionProviding> DefaultCaptureControllerFactories::systemMicrophonePermission() {
    // Each asking connects to the sound server, on the main thread: the start asks three
    // times within a fraction of a second (the model's construction, its start-up, the
    // window's activation), and one answer serves them all.
    constexpr std::chrono::seconds reuseFor{1};
    // The probe builds a capture engine for the default input and reports whether its input format
    // is usable; reuseFor is passed so the provider can answer the repeated askings from one
    // probe.
    return std::make_shared<SystemMicrophonePermissionProvider>(
        [] {
            return host::makePulseAudioCaptureEngineFactory()
                ->makeEngine(host::AudioCaptureSource::defaultInput)
                ->inputFormat()
                .isUsable();
        },
        reuseFor);
}

SoundSystemAvailabilityCheck DefaultCaptureControllerFactories::soundSystemCheck() {
    // The reason is fetched at each call, so it reflects the sound library as it is when checked.
    return [] { return host::soundLibraryUnavailableReason(); };
}

void DefaultCaptureControllerFactories::install(AppModelDependencies& dependencies) const {
    dependencies.microphoneCaptureControllerFactory = microphone();
    dependencies.systemAudioOnlyCaptureControllerFactory = systemAudioOnly();
    dependencies.systemAudioCaptureControllerFactory = systemAudio();
}

std::shared_ptr<AppModel> AppModel::make(host::MainExecutor& executor, std::shared_ptr<RecordingStore> store,
                                         std::shared_ptr<CaptureController> captureController) {
    const host::Bundle& bundle = host::Bundle::main();
    const auto http = std::make_shared<host::HttpClient>();
    const auto keychain = host::makeSecretServiceKeychain();
    const auto microphone = DefaultCaptureControllerFactories::systemMicrophonePermission();
    const auto readiness = std::make_shared<BundleSystemAudioCaptureReadinessProvider>(bundle);
    // The session factories and date provider are passed empty; the constructor checks only the
    // two providers.
    const DefaultCaptureControllerFactories factories({microphone, readiness, {}, {}, {}});

    AppModelDependencies d;
    d.executor = &executor;
    d.store = std::move(store);
    d.diarizationModelAssets = makeDiarizationModelAssets(std::make_shared<ModelAssetManager>(http),
                                                          ModelAssetManifest::diarization());
    // The caller's controller serves as the microphone controller, while the two system-audio ones
    // come from the same factories that install() stores below, the combined one in automatic mic
    // processing mode.
    d.microphoneCaptureController = std::move(captureController);
    d.systemAudioOnlyCaptureController = factories.systemAudioOnly()();
    d.systemAudioCaptureController = factories.systemAudio()(RecordingMicProcessingMode::automatic);
    factories.install(d);
    d.transcriptionDictionaryStore =
        std::make_shared<TranscriptionDictionaryStore>(TranscriptionDictionaryStore::defaultDictionaryURL());
    d.proofreadingSettingsStore =
        std::make_shared<ProofreadingSettingsStore>(ProofreadingSettingsStore::defaultSettingsURL());
    d.proofreadingAPIKeyStore = std::make_shared<KeychainAPIKeyStore>(KeychainAPIKeyStore::defaultService(bundle),
                                                                      std::nullopt, std::nullopt, keychain);
    d.proofreadingProviderClient = std::make_shared<DefaultProofreadingProviderClient>(http);
    // Not loaded here: the model loads it at start-up.
    d.proofreadingSettingsModel = std::make_shared<ProofreadingSettingsModel>(
        executor, d.proofreadingSettingsStore, d.proofreadingAPIKeyStore,
        std::make_shared<DefaultProofreadingProviderClient>(http), false);
    d.keychain = keychain;
    d.httpClient = http;
    d.settingsModel = std::make_shared<AppSettingsModel>(executor, std::make_shared<host::FileUserDefaults>(),
                                                         std::make_shared<AutostartLaunchAtLoginService>());
    // The same microphone provider as the capture factories, so one probe answer serves capture
    // and the permission checks alike.
    d.permissionProvider = std::make_shared<DefaultAppPermissionProvider>(
        microphone, std::make_shared<SystemSpeechRecognitionPermissionProvider>(), readiness, PermissionSettingsOpening{},
        DefaultCaptureControllerFactories::soundSystemCheck());
    // The requester gets its own readiness provider built from the same bundle.
    d.systemAudioPermissionRequester = std::make_shared<CoreAudioSystemAudioCapturePermissionRequester>(
        std::make_shared<BundleSystemAudioCaptureReadinessProvider>(bundle));
    d.speechTranscriptionAvailability = SpeechTranscriptionAvailability::current();
    // Hands the assembled dependencies to the other make overload.
    return make(std::move(d));
}

}  // namespace kestovy
