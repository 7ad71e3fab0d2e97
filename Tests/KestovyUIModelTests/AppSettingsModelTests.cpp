/*
 * AppSettingsModel is tested against in-memory defaults that count writes and against a fake
 * launch-at-login service. SettingsFixture builds each model over a ManualExecutor and zeroes the
 * write count first, so only the model's own writes are counted. The tests cover reading stored
 * values with fallbacks for unknown ones, setters that write only changed values and publish once
 * per executor turn, and a launch-at-login state that follows the service's answer or its error.
 */
#include "KestovyUI/Model/AppSettingsModel.hpp"

#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Counts writes so "no write" can be checked, not only "same value".
class CountingDefaults final : public host::InMemoryUserDefaults {
public:
    // Every write is counted, including the values a test seeds before make(), which is why make()
    // resets the count.
    void setValue(std::string_view key, host::DefaultsValue value) override {
        ++writes;
        InMemoryUserDefaults::setValue(key, std::move(value));
    }
    int writes = 0;
};

class FakeLaunchAtLogin final : public LaunchAtLoginServicing {
public:
    bool isEnabled() const override { return enabled; }
    // The call is counted before any refusal; a refusal throws the registration error when
    // enabling and the unregistration error when disabling, and leaves the flag unchanged.
    void setEnabled(bool value) override {
        ++calls;
        if (refuse) {
            throw value ? LaunchAtLoginServiceError::registrationFailed("no autostart folder")
                        : LaunchAtLoginServiceError::unregistrationFailed("read-only file");
        }
        enabled = value;
    }
    bool enabled = false;
    bool refuse = false;
    int calls = 0;
};

struct SettingsFixture {
    host::ManualExecutor executor;
    std::shared_ptr<CountingDefaults> defaults = std::make_shared<CountingDefaults>();
    std::shared_ptr<FakeLaunchAtLogin> launch = std::make_shared<FakeLaunchAtLogin>();
    std::unique_ptr<AppSettingsModel> make() {
        defaults->writes = 0;
        return std::make_unique<AppSettingsModel>(executor, defaults, launch);
    }
};

// Each case maps stored values to the expected settings. A value that does not match exactly falls
// back: "system audio" and "en_US" give the defaults, "EN-US" is not accepted, and values of the
// wrong type are ignored. The older name "speaker_reference" reads as webRTCAEC3.
TEST(AppSettingsModelTest, ReadsStoredValuesFallingBackOnForeignOnes) {
    struct Case {
        std::vector<std::pair<std::string, host::DefaultsValue>> stored;
        RecordingSource source;
        RecordingMicProcessingMode mode;
        bool verified;
        std::string locale;
    };
    using Mode = RecordingMicProcessingMode;
    const Case cases[] = {
        {{}, RecordingSource::microphone, Mode::automatic, false, "ja-JP"},
        {{{"settings.defaultRecordingSource", std::string("systemAudioOnly")},
          {"settings.micProcessingMode", std::string("speaker_reference")},
          {"permissions.systemAudioCaptureVerified", true},
          {"settings.transcriptionLocale", std::string("en-US")}},
         RecordingSource::systemAudioOnly, Mode::webRTCAEC3, true, "en-US"},
        {{{"settings.defaultRecordingSource", std::string("system audio")},
          {"settings.micProcessingMode", std::string("web_rtc_aec3")},
          {"settings.transcriptionLocale", std::string("en_US")}},
         RecordingSource::microphone, Mode::webRTCAEC3, false, "ja-JP"},
        {{{"settings.micProcessingMode", std::string("apple_voice_processing")},
          {"settings.transcriptionLocale", std::string("EN-US")}},
         RecordingSource::microphone, Mode::appleVoiceProcessing, false, "ja-JP"},
        {{{"settings.defaultRecordingSource", true},
          {"settings.micProcessingMode", std::string("loud")},
          {"permissions.systemAudioCaptureVerified", std::string("yes")},
          {"settings.transcriptionLocale", std::string("fr-FR")}},
         RecordingSource::microphone, Mode::automatic, false, "ja-JP"},
    };
    for (const auto& c : cases) {
        SettingsFixture fixture;
        for (const auto& [key, value] : c.stored) {
            fixture.defaults->setValue(key, value);
        }
        const auto model = fixture.make();
        EXPECT_EQ(model->defaultRecordingSource(), c.source);
        EXPECT_EQ(model->micProcessingMode(), c.mode);
        EXPECT_EQ(model->systemAudioCapturePermissionVerified(), c.verified);
        EXPECT_EQ(model->transcriptionLocale().rawValue, c.locale);
        // Building the model only reads defaults, even when it falls back for an unknown value.
        EXPECT_EQ(fixture.defaults->writes, 0) << "reading writes nothing";
    }
    // The older mode name stays stored until the user picks a mode.
    SettingsFixture fixture;
    // The older mode name reads as a current mode but is not rewritten on load.
    fixture.defaults->setString("settings.micProcessingMode", "speaker_reference");
    fixture.make();
    EXPECT_EQ(fixture.defaults->stringValue("settings.micProcessingMode"), "speaker_reference");
}

// The first four setters repeat the current values, so they write nothing and publish nothing. The
// next four each change a value, giving four writes but one published change per turn.
TEST(AppSettingsModelTest, SettersWriteOnlyNewValuesAndPublishOnce) {
    SettingsFixture fixture;
    const auto model = fixture.make();
    int changed = 0;
    auto subscription = model->subscribe([&] { ++changed; });
    std::vector<RecordingSource> sources;
    // The source observer fires only for source changes, so one changed source gives one entry.
    auto token = model->observeDefaultRecordingSource([&](RecordingSource source) { sources.push_back(source); });

    model->setDefaultRecordingSource(RecordingSource::microphone);
    model->setMicProcessingMode(RecordingMicProcessingMode::automatic);
    model->setSystemAudioCapturePermissionVerified(false);
    model->setTranscriptionLocale(TranscribeLocale::japanese());
    fixture.executor.runUntilIdle();
    EXPECT_EQ(fixture.defaults->writes, 0);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(sources.empty());

    model->setDefaultRecordingSource(RecordingSource::systemAudio);
    model->setMicProcessingMode(RecordingMicProcessingMode::off);
    model->setSystemAudioCapturePermissionVerified(true);
    model->setTranscriptionLocale(TranscribeLocale::english());
    fixture.executor.runUntilIdle();
    EXPECT_EQ(fixture.defaults->writes, 4);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(sources, std::vector{RecordingSource::systemAudio});
    EXPECT_EQ(fixture.defaults->stringValue("settings.defaultRecordingSource"), "systemAudio");
    EXPECT_EQ(fixture.defaults->stringValue("settings.micProcessingMode"), "off");
    EXPECT_EQ(fixture.defaults->boolValue("permissions.systemAudioCaptureVerified"), true);
    EXPECT_EQ(fixture.defaults->stringValue("settings.transcriptionLocale"), "en-US");

    // A later model reads back what was written.
    const auto reread = fixture.make();
    EXPECT_EQ(reread->defaultRecordingSource(), RecordingSource::systemAudio);
    EXPECT_EQ(reread->micProcessingMode(), RecordingMicProcessingMode::off);
    EXPECT_EQ(reread->transcriptionLocale().rawValue, "en-US");
}

// The flag follows the service's answer: on a refusal it keeps its old value and the message names
// the service's error text.
TEST(AppSettingsModelTest, LaunchAtLoginShowsTheServicesAnswerAndItsFailure) {
    struct Case {
        bool initially;
        bool refuse;
        bool request;
        bool expectedEnabled;
        std::string expectedMessage;
    };
    const Case cases[] = {
        {false, false, true, true, "ログイン時にKestovyを起動します。"},
        {true, false, false, false, "Kestovyを開いたときだけ起動します。"},
        {false, true, true, false, "Launch at login could not be enabled: no autostart folder"},
        {true, true, false, true, "Launch at login could not be disabled: read-only file"},
        {true, false, true, true, "ログイン時にKestovyを起動します。"},
    };
    for (const auto& c : cases) {
        SettingsFixture fixture;
        fixture.launch->enabled = c.initially;
        fixture.launch->refuse = c.refuse;
        const auto model = fixture.make();
        EXPECT_EQ(model->launchAtLoginEnabled(), c.initially);
        model->setLaunchAtLoginEnabled(c.request);
        // Even a request equal to the current state, as in the last case, reaches the service.
        EXPECT_EQ(fixture.launch->calls, 1) << "no equality guard: the service is always asked";
        EXPECT_EQ(model->launchAtLoginEnabled(), c.expectedEnabled);
        EXPECT_EQ(model->launchAtLoginMessage(), c.expectedMessage);
    }
    // A change made outside the application: the flag follows, the message stays.
    SettingsFixture fixture;
    const auto model = fixture.make();
    fixture.launch->enabled = true;
    // Reloading reads the service's current state, but the message from construction stays the
    // same.
    model->reloadLaunchAtLoginState();
    EXPECT_TRUE(model->launchAtLoginEnabled());
    EXPECT_EQ(model->launchAtLoginMessage(), "Kestovyを開いたときだけ起動します。");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
