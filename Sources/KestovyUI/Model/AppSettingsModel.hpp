#pragma once

#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class MainExecutor;
class UserDefaults;
}  // namespace host

namespace kestovy {

class LaunchAtLoginServicing;

// The user's application settings: four kept in user defaults, launch at login asked
// of the session's autostart service. Main executor only; `changed` is coalesced
// per turn (ModelChangeNotifier).
class AppSettingsModel {
public:
    static constexpr std::string_view defaultRecordingSourceKey = "settings.defaultRecordingSource";
    static constexpr std::string_view micProcessingModeKey = "settings.micProcessingMode";
    static constexpr std::string_view systemAudioCapturePermissionVerifiedKey = "permissions.systemAudioCaptureVerified";
    static constexpr std::string_view transcriptionLocaleKey = "settings.transcriptionLocale";

    static constexpr std::string_view launchAtLoginEnabledMessage = "ログイン時にKestovyを起動します。";
    static constexpr std::string_view launchAtLoginDisabledMessage = "Kestovyを開いたときだけ起動します。";

    // Reads every setting (unreadable or foreign values fall back to their defaults)
    // and asks the service for the launch-at-login state; writes nothing.
    AppSettingsModel(host::MainExecutor& executor, std::shared_ptr<host::UserDefaults> defaults,
                     std::shared_ptr<LaunchAtLoginServicing> launchAtLoginService);
    AppSettingsModel(const AppSettingsModel&) = delete;
    AppSettingsModel& operator=(const AppSettingsModel&) = delete;

    RecordingSource defaultRecordingSource() const { return defaultRecordingSource_; }
    RecordingMicProcessingMode micProcessingMode() const { return micProcessingMode_; }
    bool systemAudioCapturePermissionVerified() const { return systemAudioCapturePermissionVerified_; }
    bool launchAtLoginEnabled() const { return launchAtLoginEnabled_; }
    const std::string& launchAtLoginMessage() const { return launchAtLoginMessage_; }
    const TranscribeLocale& transcriptionLocale() const { return transcriptionLocale_; }
    // The defaults the settings live in (other settings, such as the summary's model, too).
    const std::shared_ptr<host::UserDefaults>& userDefaults() const { return defaults_; }

    // Each returns at once, publishing and writing nothing, when the value is the
    // current one; otherwise publishes it, then writes it under its key. A failed write
    // is logged; the value stays in effect.
    void setDefaultRecordingSource(RecordingSource source);
    void setMicProcessingMode(RecordingMicProcessingMode mode);
    void setSystemAudioCapturePermissionVerified(bool verified);
    void setTranscriptionLocale(const TranscribeLocale& locale);

    // Always asks the service; the flag then shows the service's answer whether or not
    // the change succeeded, and the message the new state or the failure's text.
    void setLaunchAtLoginEnabled(bool enabled);
    // Re-reads the flag (the user may have changed the autostart entry); the message stays.
    void reloadLaunchAtLoginState();

    [[nodiscard]] ModelChangeNotifier::Subscription subscribe(ModelChangeNotifier::Observer observer) {
        return changes_.subscribe(std::move(observer));
    }
    // Called on each new default source (not with the current one).
    using SourceObserver = std::function<void(RecordingSource)>;
    [[nodiscard]] std::shared_ptr<void> observeDefaultRecordingSource(SourceObserver observer);

    // The stored mode, mapping the older "speaker_reference" to webRTCAEC3; automatic otherwise.
    static RecordingMicProcessingMode micProcessingMode(const host::UserDefaults& defaults);
    // One of the selectable locales, matched exactly; ja-JP otherwise.
    static TranscribeLocale transcriptionLocale(const host::UserDefaults& defaults);

private:
    void write(std::string_view key, const std::string& stringValue);
    void writeBool(std::string_view key, bool value);

    std::shared_ptr<host::UserDefaults> defaults_;
    std::shared_ptr<LaunchAtLoginServicing> launchAtLoginService_;
    ModelChangeNotifier changes_;
    std::vector<std::weak_ptr<SourceObserver>> sourceObservers_;

    RecordingSource defaultRecordingSource_ = RecordingSource::microphone;
    RecordingMicProcessingMode micProcessingMode_ = RecordingMicProcessingMode::automatic;
    bool systemAudioCapturePermissionVerified_ = false;
    bool launchAtLoginEnabled_ = false;
    std::string launchAtLoginMessage_;
    TranscribeLocale transcriptionLocale_;
};

}  // namespace kestovy
