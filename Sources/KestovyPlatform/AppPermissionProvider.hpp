#pragma once

#include "KestovyPlatform/AppPermission.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace host {
class Bundle;
}

namespace kestovy {

// Each provider may be used from any thread. status() and readiness() return at once;
// request() blocks its caller until the user has answered (or the system answers at once).
class MicrophonePermissionProviding {
public:
    virtual ~MicrophonePermissionProviding() = default;
    virtual MicrophonePermissionStatus status() const = 0;
    virtual MicrophonePermissionStatus request() = 0;
};

class SpeechRecognitionPermissionProviding {
public:
    virtual ~SpeechRecognitionPermissionProviding() = default;
    virtual SpeechRecognitionPermissionStatus status() const = 0;
    virtual SpeechRecognitionPermissionStatus request() = 0;
};

class SystemAudioCaptureReadinessProviding {
public:
    virtual ~SystemAudioCaptureReadinessProviding() = default;
    virtual SystemAudioCaptureReadiness readiness() const = 0;
};

// Where the system's settings would help for a snapshot (see settingsPane()).
enum class PermissionSettingsPane { microphone, speechRecognition, screenCapture, privacy };

// Reads and requests the permissions together. `systemAudioCaptureDenied` is what the
// caller remembers from its last system-audio consent attempt; system-audio consent
// itself is never requested here. The overloads without requirements use all().
class AppPermissionProviding {
public:
    virtual ~AppPermissionProviding() = default;

    // Reads the three states; shows nothing to the user. The requirements play no part.
    virtual AppPermissionSnapshot snapshot(bool systemAudioCaptureDenied,
                                           AppPermissionRequirements requirements) const = 0;
    // Prompts, one after the other and microphone first, for each required permission
    // that is still undetermined; blocks until the user has answered.
    virtual AppPermissionSnapshot requestPermissions(bool systemAudioCaptureDenied,
                                                     AppPermissionRequirements requirements) = 0;
    // Hands the opening of the settings pane for the snapshot to the opener; never waits.
    virtual void openPermissionSettings(const AppPermissionSnapshot& snapshot,
                                        AppPermissionRequirements requirements) = 0;

    AppPermissionSnapshot snapshot(bool systemAudioCaptureDenied) const {
        return snapshot(systemAudioCaptureDenied, AppPermissionRequirements::all());
    }
    AppPermissionSnapshot requestPermissions(bool systemAudioCaptureDenied) {
        return requestPermissions(systemAudioCaptureDenied, AppPermissionRequirements::all());
    }
    void openPermissionSettings(const AppPermissionSnapshot& snapshot) {
        openPermissionSettings(snapshot, AppPermissionRequirements::all());
    }
};

// The settings pane for a snapshot, the capture permissions left out while the sound
// system is unavailable; the first matching rule wins: a required, denied
// microphone; a required speech recognition that is denied or restricted; a required,
// denied system-audio capture; otherwise the privacy overview.
struct SystemPermissionSettingsOpener {
    SystemPermissionSettingsOpener() = delete;

    static PermissionSettingsPane settingsPane(const AppPermissionSnapshot& snapshot,
                                               AppPermissionRequirements requirements = AppPermissionRequirements::all());
    // "Privacy_Microphone", "Privacy_SpeechRecognition", "Privacy_ScreenCapture", "Privacy".
    static std::string_view anchor(PermissionSettingsPane pane);
};

// Opens a settings pane. The composition root supplies one that posts to the main
// thread without waiting; Linux desktops have no common privacy panes, so where it
// supplies none, opening does nothing.
using PermissionSettingsOpening = std::function<void(PermissionSettingsPane)>;

// Why the sound system cannot be used at all (see AppPermissionSnapshot::
// soundSystemUnavailable); none while it can. Safe from any thread.
using SoundSystemAvailabilityCheck = std::function<std::optional<std::string>()>;

// Each snapshot carries the sound system's state from `soundSystemCheck` (none counts as
// usable); while it is unavailable a request asks for no capture permission.
class DefaultAppPermissionProvider final : public AppPermissionProviding {
public:
    DefaultAppPermissionProvider(std::shared_ptr<MicrophonePermissionProviding> microphoneProvider,
                                 std::shared_ptr<SpeechRecognitionPermissionProviding> speechRecognitionProvider,
                                 std::shared_ptr<SystemAudioCaptureReadinessProviding> systemAudioReadinessProvider,
                                 PermissionSettingsOpening settingsOpener = {},
                                 SoundSystemAvailabilityCheck soundSystemCheck = {});

    using AppPermissionProviding::openPermissionSettings;
    using AppPermissionProviding::requestPermissions;
    using AppPermissionProviding::snapshot;

    AppPermissionSnapshot snapshot(bool systemAudioCaptureDenied,
                                   AppPermissionRequirements requirements) const override;
    AppPermissionSnapshot requestPermissions(bool systemAudioCaptureDenied,
                                             AppPermissionRequirements requirements) override;
    void openPermissionSettings(const AppPermissionSnapshot& snapshot,
                                AppPermissionRequirements requirements) override;

private:
    // denied when the caller says so, missingUsageDescriptionKey when the bundle lacks
    // the description, otherwise undetermined: never ready, which only a verified
    // capture can establish.
    SystemAudioCapturePermissionStatus systemAudioStatus(bool systemAudioCaptureDenied) const;

    std::shared_ptr<MicrophonePermissionProviding> microphoneProvider_;
    std::shared_ptr<SpeechRecognitionPermissionProviding> speechRecognitionProvider_;
    std::shared_ptr<SystemAudioCaptureReadinessProviding> systemAudioReadinessProvider_;
    PermissionSettingsOpening settingsOpener_;
    SoundSystemAvailabilityCheck soundSystemCheck_;
};

// Linux has no consent gate for audio input: the microphone is granted while a capture
// source exists and denied while none does. `captureSourceExists` asks the audio
// system (it must be safe to call from any thread); request() asks it again.
// status() gives an answer it got less than `reuseFor` ago again without asking.
class SystemMicrophonePermissionProvider final : public MicrophonePermissionProviding {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    explicit SystemMicrophonePermissionProvider(std::function<bool()> captureSourceExists,
                                                std::chrono::milliseconds reuseFor = {},
                                                Now now = std::chrono::steady_clock::now);
    MicrophonePermissionStatus status() const override;
    MicrophonePermissionStatus request() override;

private:
    MicrophonePermissionStatus ask() const;

    std::function<bool()> captureSourceExists_;
    std::chrono::milliseconds reuseFor_;
    Now now_;
    mutable std::mutex mutex_;
    mutable std::optional<std::pair<std::chrono::steady_clock::time_point, MicrophonePermissionStatus>> last_;
};

// Speech recognition runs on the device without a consent gate: always authorized.
class SystemSpeechRecognitionPermissionProvider final : public SpeechRecognitionPermissionProviding {
public:
    SpeechRecognitionPermissionStatus status() const override;
    SpeechRecognitionPermissionStatus request() override;
};

// ready when the bundle's "NSAudioCaptureUsageDescription" is a text of at least one
// character (spaces count), otherwise missingUsageDescriptionKey. The bundle must
// outlive the provider (Bundle::main() does).
class BundleSystemAudioCaptureReadinessProvider final : public SystemAudioCaptureReadinessProviding {
public:
    explicit BundleSystemAudioCaptureReadinessProvider(const host::Bundle& bundle);
    SystemAudioCaptureReadiness readiness() const override;

private:
    const host::Bundle& bundle_;
};

}  // namespace kestovy
