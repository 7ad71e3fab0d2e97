#include "KestovyApp/KestovyAppCompositionRoot.hpp"

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Bundle/Bundle.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyApp/ArgumentDomainUserDefaults.hpp"
#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingSummaryService.hpp"
#include "KestovyRecordingTranscribe/EphemeralRecordingTranscriptionService.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"

#include <utility>

namespace kestovy {

namespace {

const host::Logger& lifecycleLogger() {
    static const host::Logger logger("Kestovy", "Lifecycle");
    return logger;
}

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
    RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                             const std::vector<TranscriptSummaryChunk>& chunks, host::Date now,
                                             const RecordingSummaryEventHandler& eventHandler) const override {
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
        return DefaultMeetingSummaryGenerator::make(defaults_, *keychain_);
    }

    const host::UserDefaults& defaults_;
    std::shared_ptr<host::Keychain> keychain_;
};

// The permission states "status" reports, read afresh for every request: the
// microphone is granted while the sound server has an input, as Linux has no consent
// gate.
KestovyCLIRequestBridge::PermissionStatusProvider systemPermissionStatus(const host::Bundle& bundle) {
    auto provider = std::make_shared<DefaultAppPermissionProvider>(
        std::make_shared<SystemMicrophonePermissionProvider>([] {
            return host::makePulseAudioCaptureEngineFactory()
                ->makeEngine(host::AudioCaptureSource::defaultInput)
                ->inputFormat()
                .isUsable();
        }),
        std::make_shared<SystemSpeechRecognitionPermissionProvider>(),
        std::make_shared<BundleSystemAudioCaptureReadinessProvider>(bundle));
    return [provider]() -> std::optional<cli::KestovyCLIPermissionStatus> {
        const AppPermissionSnapshot snapshot = provider->snapshot(false, AppPermissionRequirements::all());
        return cli::KestovyCLIPermissionStatus{std::string(enumRawValue(snapshot.microphone)),
                                               std::string(enumRawValue(snapshot.speechRecognition)),
                                               std::string(enumRawValue(snapshot.systemAudioCapture))};
    };
}

}  // namespace

KestovyAppCompositionRoot::KestovyAppCompositionRoot(const host::Bundle& bundle, const host::UserDefaults& defaults,
                                                     Overrides overrides)
    : store_(overrides.store ? std::move(overrides.store)
                             : std::make_shared<RecordingStore>(RecordingStore::defaultRootDirectory())) {
    KestovyCLIRequestBridge::Options options;
    options.appVersion = bundle.shortVersion();
    options.appBuild = bundle.buildVersion();
    options.openLibraryAction = std::move(overrides.openLibraryAction);
    options.permissionStatusProvider = overrides.permissionStatusProvider
                                           ? std::move(overrides.permissionStatusProvider)
                                           : systemPermissionStatus(bundle);
    const std::shared_ptr<RecordingTranscribing> transcriber =
        overrides.transcriber ? std::move(overrides.transcriber) : DefaultRecordingTranscriberFactory::make();
    options.transcriptionService = std::make_shared<RecordingTranscriptionService>(*store_, transcriber);
    options.ephemeralTranscriptionService = std::make_shared<EphemeralRecordingTranscriptionService>(transcriber);
    // The summary reads the proofread transcript while it matches the current one.
    options.summaryService = std::make_shared<RecordingSummaryService>(
        *store_,
        std::make_shared<SettingsMeetingSummaryGenerator>(
            defaults, overrides.keychain ? std::move(overrides.keychain) : host::makeSecretServiceKeychain()),
        nullptr, std::make_shared<ProofreadingTranscriptSourceForSummary>());
    bridge_ = std::make_shared<const KestovyCLIRequestBridge>(store_, std::move(options));

    if (!commandLineEnabled(defaults)) {
        lifecycleLogger().info(
            "CLI socket server is disabled. Set KestovyCLIEnabled to true to enable local CLI access.");
        return;
    }
    try {
        cliSocketServer_ = std::make_unique<KestovyCLISocketServer>(cli::kestovyCLIDefaultBuildChannel, bridge_,
                                                                    cliMaxConcurrentConnections);
        cliSocketServer_->start();
    } catch (const std::exception& failure) {
        lifecycleLogger().error("CLI socket server failed to start: %{public}s. The kestovy CLI will be unavailable.",
                                {failure.what()});
    }
}

KestovyAppCompositionRoot::~KestovyAppCompositionRoot() = default;

}  // namespace kestovy
