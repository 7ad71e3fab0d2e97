/*
 * Holds the user's settings in memory, loading them once from user defaults and the
 * launch-at-login service at construction and writing each back when a setter changes it. A setter
 * updates the in-memory value and marks the change notifier before writing, so observers see the
 * new value even when saving fails. The default recording source also has its own observer list of
 * weak pointers, and each caller's returned token keeps its callback alive.
 */
#include "KestovyUI/Model/AppSettingsModel.hpp"

#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"

#include <exception>
#include <utility>

namespace kestovy {
namespace {

const host::Logger& settingsLog() {
    static const host::Logger logger("Kestovy", "AppSettings");
    return logger;
}

std::string_view launchAtLoginMessageFor(bool enabled) {
    return enabled ? AppSettingsModel::launchAtLoginEnabledMessage : AppSettingsModel::launchAtLoginDisabledMessage;
}

}  // namespace

AppSettingsModel::AppSettingsModel(host::MainExecutor& executor, std::shared_ptr<host::UserDefaults> defaults,
                                   std::shared_ptr<LaunchAtLoginServicing> launchAtLoginService)
    : defaults_(std::move(defaults)), launchAtLoginService_(std::move(launchAtLoginService)), changes_(executor) {
    // A missing key reads as an empty string and an unknown value parses to no source; both fall
    // back to microphone.
    defaultRecordingSource_ = recordingSourceFromRawValue(defaults_->stringValue(defaultRecordingSourceKey).value_or(""))
                                  .value_or(RecordingSource::microphone);
    micProcessingMode_ = micProcessingMode(*defaults_);
    systemAudioCapturePermissionVerified_ = defaults_->boolValue(systemAudioCapturePermissionVerifiedKey).value_or(false);
    transcriptionLocale_ = transcriptionLocale(*defaults_);
    launchAtLoginEnabled_ = launchAtLoginService_->isEnabled();
    launchAtLoginMessage_ = launchAtLoginMessageFor(launchAtLoginService_->isEnabled());
}

RecordingMicProcessingMode AppSettingsModel::micProcessingMode(const host::UserDefaults& defaults) {
    const auto stored = defaults.stringValue(micProcessingModeKey);
    if (!stored) {
        return RecordingMicProcessingMode::automatic;
    }
    if (*stored == "speaker_reference") {
        return RecordingMicProcessingMode::webRTCAEC3;
    }
    return enumFromRawValue<RecordingMicProcessingMode>(*stored).value_or(RecordingMicProcessingMode::automatic);
}

TranscribeLocale AppSettingsModel::transcriptionLocale(const host::UserDefaults& defaults) {
    if (const auto stored = defaults.stringValue(transcriptionLocaleKey)) {
        // Only a locale in the selectable list is accepted, so a stored value that is no longer
        // offered yields Japanese.
        for (const auto& locale : TranscribeLocale::selectableLocales()) {
            if (locale.rawValue == *stored) {
                return locale;
            }
        }
    }
    return TranscribeLocale::japanese();
}

// Catches only std::exception and logs it, so such a failed save never reaches the setter;
// exceptions of other types still propagate.
void AppSettingsModel::write(std::string_view key, const std::string& stringValue) {
    try {
        defaults_->setString(key, stringValue);
    } catch (const std::exception& error) {
        settingsLog().error("Saving setting %{public}s failed: %{public}s", {key, error.what()});
    }
}

void AppSettingsModel::writeBool(std::string_view key, bool value) {
    try {
        defaults_->setBool(key, value);
    } catch (const std::exception& error) {
        settingsLog().error("Saving setting %{public}s failed: %{public}s", {key, error.what()});
    }
}

void AppSettingsModel::setDefaultRecordingSource(RecordingSource source) {
    if (source == defaultRecordingSource_) {
        return;
    }
    defaultRecordingSource_ = source;
    changes_.markChanged();
    // The source is stored as its raw id, which the constructor parses back with
    // recordingSourceFromRawValue.
    write(defaultRecordingSourceKey, std::string(id(source)));
    // Observers may drop their token while being called: call from a copy.
    const auto observers = sourceObservers_;
    for (const auto& weak : observers) {
        if (const auto observer = weak.lock()) {
            (*observer)(source);
        }
    }
    // Expired entries are removed only here, so tokens dropped between changes stay listed as dead
    // weak pointers until the next new source.
    std::erase_if(sourceObservers_, [](const auto& weak) { return weak.expired(); });
}

void AppSettingsModel::setMicProcessingMode(RecordingMicProcessingMode mode) {
    if (mode == micProcessingMode_) {
        return;
    }
    micProcessingMode_ = mode;
    changes_.markChanged();
    write(micProcessingModeKey, std::string(enumRawValue(mode)));
}

void AppSettingsModel::setSystemAudioCapturePermissionVerified(bool verified) {
    if (verified == systemAudioCapturePermissionVerified_) {
        return;
    }
    systemAudioCapturePermissionVerified_ = verified;
    changes_.markChanged();
    writeBool(systemAudioCapturePermissionVerifiedKey, verified);
}

void AppSettingsModel::setTranscriptionLocale(const TranscribeLocale& locale) {
    // Locales compare by raw value only, so a locale with the same raw value counts as unchanged.
    if (locale.rawValue == transcriptionLocale_.rawValue) {
        return;
    }
    transcriptionLocale_ = locale;
    changes_.markChanged();
    write(transcriptionLocaleKey, locale.rawValue);
}

void AppSettingsModel::setLaunchAtLoginEnabled(bool enabled) {
    // The failure is kept rather than rethrown so the flag and the message below are refreshed
    // either way.
    std::optional<std::string> failure;
    try {
        launchAtLoginService_->setEnabled(enabled);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Re-read from the service instead of taking `enabled`, so a refused change leaves the flag at
    // the real state; asking to enable and failing keeps it false and shows the error's text.
    launchAtLoginEnabled_ = launchAtLoginService_->isEnabled();
    launchAtLoginMessage_ = failure ? *failure : std::string(launchAtLoginMessageFor(launchAtLoginEnabled_));
    // Marked even when the flag did not change, because the message may have.
    changes_.markChanged();
}

void AppSettingsModel::reloadLaunchAtLoginState() {
    const bool enabled = launchAtLoginService_->isEnabled();
    if (enabled != launchAtLoginEnabled_) {
        launchAtLoginEnabled_ = enabled;
        changes_.markChanged();
    }
}

std::shared_ptr<void> AppSettingsModel::observeDefaultRecordingSource(SourceObserver observer) {
    // Returned as shared_ptr<void>, so callers can only hold or drop it; the list keeps only a
    // weak pointer, so the token is the callback's sole owner.
    auto token = std::make_shared<SourceObserver>(std::move(observer));
    sourceObservers_.push_back(token);
    return token;
}

}  // namespace kestovy
