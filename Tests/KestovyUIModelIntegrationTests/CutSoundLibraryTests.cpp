// A libpulse cut short first on LD_LIBRARY_PATH (set for this process by its test
// registration), as a stray copy or an interrupted upgrade leaves it: it is found by
// its soname as the loader would find it, and every window reports the sound system,
// not a denied permission, keeping the confirmation a working capture gave.
#include "AppModelFixture.hpp"

#include "Host/AudioDevice/AudioPlaybackSink.hpp"
#include "Host/LazyLibrary/LibraryFileCheck.hpp"
#include "KestovyUI/Model/DefaultCaptureControllerFactories.hpp"
#include "KestovyUI/Model/PermissionBannerViewState.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/FloatWaveFile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kestovy {
namespace {

// Every expected message is built from this exact path.
const std::string cutCopy = std::string(KESTOVY_CUT_PULSE_FOLDER) + "/libpulse.so.0";

TEST(CutSoundLibrary, IsFoundByItsSonameAndFailsCaptureAndPlaybackAsTheSoundLibrary) {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    // rfind(prefix, 0) == 0 is a starts-with test: the cut folder must lead LD_LIBRARY_PATH so the
    // loader resolves libpulse.so.0 there first.
    ASSERT_TRUE(path && std::string(path).rfind(KESTOVY_CUT_PULSE_FOLDER, 0) == 0) << "run through ctest";
    const std::optional<std::string> damage = host::lazy::libraryFileDamage("libpulse.so.0");
    ASSERT_TRUE(damage.has_value());
    // Only the start of the damage text is fixed; the rest is not compared.
    EXPECT_EQ(damage->rfind(cutCopy + " is cut short: it holds 4096 bytes of the ", 0), 0u) << *damage;

    const std::optional<std::string> reason = host::soundLibraryUnavailableReason();
    ASSERT_TRUE(reason.has_value());
    // The reason carries the damage text verbatim, and both capture and playback errors wrap it
    // the same way.
    EXPECT_EQ(*reason, "libpulse could not be loaded: " + *damage);
    const std::string expected = "The sound library could not be loaded: " + *reason + ".";
    // Whether makeEngine or start throws, the catch handles it; any other exception type escapes
    // and fails the test.
    try {
        host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultOutputMonitor)->start();
        ADD_FAILURE() << "capture started";
    } catch (const host::AudioDeviceError& error) {
        EXPECT_TRUE(error.isLibraryUnavailable());
        EXPECT_EQ(error.what(), expected);
    }
    try {
        host::makePulseAudioPlaybackSink()->start(48000, [](float*, std::size_t) {}, [](const std::string&) {});
        ADD_FAILURE() << "playback started";
    } catch (const host::AudioDeviceError& error) {
        EXPECT_TRUE(error.isLibraryUnavailable());
        EXPECT_EQ(error.what(), expected);
    }
}

TEST(CutSoundLibrary, TheWindowsNameTheSoundSystemAndTheKeptConfirmationSurvives) {
    test::AppModelFixture fixture;
    // The confirmation is stored before the model is built, and the checks after the request
    // expect it unchanged.
    fixture.defaults->setBool("permissions.systemAudioCaptureVerified", true);
    fixture.defaults->setString("settings.defaultRecordingSource", "systemAudio");
    // Settings are rebuilt so they read the defaults just written.
    fixture.settings =
        std::make_shared<AppSettingsModel>(fixture.executor, fixture.defaults, std::make_shared<test::StubLaunchAtLogin>());
    // The production provider and trial capture, as the application composes them.
    const auto readiness = std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready);
    AppModelDependencies dependencies = fixture.dependencies();
    // The real microphone permission and sound-system check are used; only readiness is faked.
    dependencies.permissionProvider = std::make_shared<DefaultAppPermissionProvider>(
        DefaultCaptureControllerFactories::systemMicrophonePermission(),
        std::make_shared<SystemSpeechRecognitionPermissionProvider>(), readiness, PermissionSettingsOpening{},
        DefaultCaptureControllerFactories::soundSystemCheck());
    dependencies.systemAudioPermissionRequester = std::make_shared<CoreAudioSystemAudioCapturePermissionRequester>(
        readiness, SystemAudioCaptureSessionFactory{}, [&] { return fixture.temp.path(); });
    fixture.model = AppModel::make(std::move(dependencies));
    AppModel& model = *fixture.model;
    // The test waits for the first library reload before reading the permission snapshot.
    fixture.settle([&] { return model.libraryReloadCount() >= 1; });

    const AppPermissionSnapshot& snapshot = model.permissionSnapshot();
    ASSERT_TRUE(snapshot.soundSystemUnavailable.has_value());
    EXPECT_NE(snapshot.soundSystemUnavailable->find("libpulse could not be loaded: " + cutCopy + " is cut short"),
              std::string::npos) << *snapshot.soundSystemUnavailable;
    // Recording is refused while the sound system is unavailable.
    EXPECT_FALSE(model.canStartRecording());
    const PermissionBannerState banner = permissionBannerState(snapshot, AppPermissionRequirements::all(), false);
    EXPECT_EQ(banner.title, "サウンドシステムを利用できません");
    EXPECT_NE(banner.message.find(cutCopy), std::string::npos) << banner.message;
    EXPECT_FALSE(banner.showsButton);

    bool answered = false;
    // opened must be false: no settings window is opened for a missing library.
    model.requestRequiredPermissions([&](const AppPermissionSnapshot&, bool opened) {
        EXPECT_FALSE(opened);
        answered = true;
    });
    fixture.settle([&] { return answered; });
    EXPECT_EQ(model.statusMessage(), "サウンドシステム（PulseAudioのライブラリ libpulse）を利用できません");
    EXPECT_EQ(fixture.defaults->boolValue("permissions.systemAudioCaptureVerified"), true);
    // The system-audio status stays ready despite the failure.
    EXPECT_EQ(model.permissionSnapshot().systemAudioCapture, SystemAudioCapturePermissionStatus::ready);

    const auto player = RecordingAudioPlayer::make(fixture.executor, [] { return host::makePulseAudioPlaybackSink(); });
    const auto wave = fixture.temp.path() / "mic.wav";
    // This is 4800 frames of silence, 0.1 s at 48000 Hz.
    test::writeFloatWave(wave, 48000, 1, 4800, [](std::int64_t, int) { return 0.0f; });
    Recording recording;
    recording.sessionID = "S";
    player->toggle(wave, recording, RecordingArtifactChannel::mic);
    // The playback error wraps the same sound-system message.
    EXPECT_EQ(player->errorMessage(),
              "音声を再生できません: サウンドシステム（PulseAudioのライブラリ libpulse）を利用できません");
}

}  // namespace
}  // namespace kestovy
