/*
 * Tests that DefaultCaptureControllerFactories build a fresh controller on each call and hand its
 * session factories fixed track paths and the chosen processing mode. They also check that its
 * cleaning policies are fixed values and that AppModel::make assembles a working model around a
 * store. makeFactories supplies granted and ready providers and session factories that append each
 * configuration to a shared RecordedSessions, under its mutex, and then return a session whose
 * start throws. Each controller's start therefore fails only after its configuration has been
 * captured, and the test reads the configurations in the order the controllers were started.
 */
#include "KestovyUI/Model/DefaultCaptureControllerFactories.hpp"

#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Sessions that refuse to start, so a controller's start shows what it asked for.
struct RecordedSessions {
    // Each factory lambda holds this lock while it appends, so recording stays serialized even if
    // a controller builds its sessions on another thread.
    std::mutex mutex;
    std::vector<MicrophoneCaptureSessionConfiguration> microphone;
    std::vector<SystemAudioCaptureSessionConfiguration> systemAudio;
};

// start throws, so no audio is ever captured and the test's EXPECT_ANY_THROW holds; stop returns
// an empty result.
class RefusingMicrophoneSession final : public MicrophoneCaptureSessioning {
public:
    void start() override { throw CaptureControllerError::microphoneInputUnavailable(); }
    MicrophoneCaptureSessionResult stop() override { return {}; }
};

// The system-audio counterpart: start throws a start failure and stop returns an empty result.
class RefusingSystemAudioSession final : public SystemAudioCaptureSessioning {
public:
    void start() override { throw CaptureControllerError::captureStartFailed("no monitor"); }
    SystemAudioCaptureSessionResult stop() override { return {}; }
};

// Both providers report granted or ready, so every controller gets far enough to build its
// sessions. Each lambda captures the shared_ptr by value, so the recorder outlives the factories.
DefaultCaptureControllerFactories makeFactories(const std::shared_ptr<RecordedSessions>& recorded) {
    DefaultCaptureControllerFactories::Services services;
    services.microphonePermissionProvider = std::make_shared<test::FakeMicrophonePermissionProvider>(
        MicrophonePermissionStatus::granted, MicrophonePermissionStatus::granted);
    services.systemAudioReadinessProvider =
        std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready);
    services.microphoneSessionFactory = [recorded](const MicrophoneCaptureSessionConfiguration& configuration) {
        const std::lock_guard lock(recorded->mutex);
        recorded->microphone.push_back(configuration);
        return std::make_unique<RefusingMicrophoneSession>();
    };
    services.systemAudioSessionFactory = [recorded](const SystemAudioCaptureSessionConfiguration& configuration) {
        const std::lock_guard lock(recorded->mutex);
        recorded->systemAudio.push_back(configuration);
        return std::make_unique<RefusingSystemAudioSession>();
    };
    // A fixed date keeps anything the controllers stamp independent of the clock.
    services.dateProvider = [] { return host::Date{1'780'000'000}; };
    return DefaultCaptureControllerFactories(std::move(services));
}

TEST(DefaultCaptureControllerFactoriesTest, EachCallBuildsANewControllerWritingTheFixedTrackNames) {
    test::TempDirectory temp;
    RecordingStore store(temp / "Recordings");
    const auto recorded = std::make_shared<RecordedSessions>();
    const auto factories = makeFactories(recorded);

    // microphone() returns a factory, and calling it with a mode returns a controller. The
    // EXPECT_NE checks compare the returned pointers, so two calls must never yield the same
    // controller.
    const auto first = factories.microphone()(RecordingMicProcessingMode::appleVoiceProcessing);
    const auto second = factories.microphone()(RecordingMicProcessingMode::off);
    EXPECT_NE(first, second);
    EXPECT_NE(factories.systemAudioOnly()(), factories.systemAudioOnly()());
    EXPECT_NE(factories.systemAudio()(RecordingMicProcessingMode::automatic),
              factories.systemAudio()(RecordingMicProcessingMode::automatic));

    // The start order fixes the recording order: first, then second, then the systemAudioOnly
    // controller (no microphone session), then the combined one. That is why microphone[2] belongs
    // to the combined controller.
    EXPECT_ANY_THROW(first->start(store, std::nullopt, host::Date{1'780'000'000}));
    EXPECT_ANY_THROW(second->start(store, std::nullopt, host::Date{1'780'000'000}));
    EXPECT_ANY_THROW(factories.systemAudioOnly()()->start(store, std::nullopt, host::Date{1'780'000'000}));
    EXPECT_ANY_THROW(factories.systemAudio()(RecordingMicProcessingMode::appleVoiceProcessing)
                         ->start(store, std::nullopt, host::Date{1'780'000'000}));

    ASSERT_EQ(recorded->microphone.size(), 3u);  // the two microphone controllers, then the combined one
    for (const auto& configuration : recorded->microphone) {
        EXPECT_EQ(configuration.relativePath, "mic.caf");
    }
    // appleVoiceProcessing turns voice processing on and off turns it off. The combined controller
    // was also made with appleVoiceProcessing, so microphone[2] must be on.
    EXPECT_TRUE(recorded->microphone[0].voiceProcessingEnabled) << "the given mode reaches the controller";
    EXPECT_FALSE(recorded->microphone[1].voiceProcessingEnabled);
    EXPECT_TRUE(recorded->microphone[2].voiceProcessingEnabled);
    // Only a lower bound is checked: the systemAudioOnly and combined controllers are each known
    // to build one system-audio session.
    ASSERT_GE(recorded->systemAudio.size(), 2u);
    for (const auto& configuration : recorded->systemAudio) {
        EXPECT_EQ(configuration.relativePath, "speaker.caf");
    }
    // The cleaned-mic path is a class constant and appears in none of the session configurations
    // recorded here.
    EXPECT_EQ(DefaultCaptureControllerFactories::micCleanRelativeAudioPath, "mic-clean.wav");
}

TEST(DefaultCaptureControllerFactoriesTest, CleaningPoliciesAreTheApplicationsOwn) {
    // The AEC3 and subtraction policies must equal the libraries' standard ones; the
    // echo-detection policy is pinned field by field.
    EXPECT_EQ(DefaultCaptureControllerFactories::webRTCAEC3Policy(), WebRTCAEC3ProcessingPolicy::standard());
    EXPECT_EQ(DefaultCaptureControllerFactories::referenceSubtractionPolicy(), MicCleanProcessingPolicy::standard());
    const auto echo = DefaultCaptureControllerFactories::echoDetectionPolicy();
    EXPECT_EQ(echo.maxDelaySeconds, 0.25);
    EXPECT_EQ(echo.analysisSampleRate, 1000);
    EXPECT_EQ(echo.analysisWindowSeconds, 20);
    EXPECT_EQ(echo.minimumCorrelation, 0.08);
    EXPECT_EQ(echo.minimumReferenceGain, 0.05);
    EXPECT_EQ(echo.minimumSpeakerActivityRMS, 0.002);
    EXPECT_EQ(echo.maximumAnalysisWindowCount, 4);
    EXPECT_EQ(echo.maximumResidualEchoScoreRatio, 0.75);
    EXPECT_NE(DefaultCaptureControllerFactories::makeMicCleanProcessor(), nullptr);
}

// The whole model from a store and one microphone controller, everything else the
// user's: the settings file of the config folder, the library given, a proofreading
// settings model over the data folder.
TEST(ConvenienceAppModel, AssemblesAWholeModelAroundTheStore) {
    // Pointing the XDG variables into the temp directory keeps the model's settings, data and
    // cache out of the real user folders. The final argument 1 overwrites any existing value.
    test::TempDirectory dir;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        ::setenv(name, (dir / name).c_str(), 1);
    }
    const auto store = std::make_shared<RecordingStore>(dir / "Recordings");
    // One ready session, so the library has exactly one record to load.
    store->create(std::string("S"), RecordingStatus::ready, RecordingStorageLocation::local, host::Date{1'780'000'000});
    host::ManualExecutor executor{host::Date{1'780'000'000}};
    {
        const std::shared_ptr<AppModel> model = AppModel::make(executor, store, nullptr);
        // The library loads on the executor, so the test pumps it until the first reload.
        // ASSERT_TRUE fails if runUntil reports that the condition was never reached.
        ASSERT_TRUE(executor.runUntil([&] { return model->libraryReloadCount() >= 1; }));
        ASSERT_EQ(model->recordings().size(), 1u);
        EXPECT_EQ(model->recordings().front().sessionID, "S");
        ASSERT_NE(model->proofreadingSettingsModel(), nullptr);
        // Draining the executor lets the settings write finish before the model is destroyed at
        // the end of this block.
        model->selectRecordingSource(RecordingSource::systemAudio);
        executor.runUntilIdle();
    }
    // The choice went to the user's settings file.
    EXPECT_NE(test::readFile(dir / "XDG_CONFIG_HOME" / "Kestovy" / "defaults.json")
                  .find(AppSettingsModel::defaultRecordingSourceKey),
              std::string::npos);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
