#pragma once

#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyRecordingCapture/MicCleanProcessing.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureSessioning.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSessioning.hpp"
#include "KestovyUI/Model/AppModel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace kestovy {

class MicCleanEchoDetector;
class MicrophonePermissionProviding;
class SystemAudioCaptureReadinessProviding;

// The controllers each recording source gets: a new one per call, writing the tracks
// "speaker.caf", "mic.caf" and, when the microphone is cleaned, "mic-clean.wav" in the
// session folder.
class DefaultCaptureControllerFactories {
public:
    static constexpr std::string_view speakerRelativeAudioPath = "speaker.caf";
    static constexpr std::string_view micRelativeAudioPath = "mic.caf";
    static constexpr std::string_view micCleanRelativeAudioPath = "mic-clean.wav";
    static constexpr std::int64_t fallbackMaximumPeakByteCount = 1'500'000'000;

    // The cleaning of the combined source: the echo-cancellation program, falling back
    // to reference subtraction when that fits in memory.
    static WebRTCAEC3ProcessingPolicy webRTCAEC3Policy();
    static MicCleanProcessingPolicy referenceSubtractionPolicy();
    static MicCleanEchoDetectionPolicy echoDetectionPolicy();
    static std::shared_ptr<const MicCleanProcessing> makeMicCleanProcessor();
    static std::shared_ptr<const MicCleanEchoDetector> makeEchoDetector();

    struct Services {
        std::shared_ptr<MicrophonePermissionProviding> microphonePermissionProvider;         // required
        std::shared_ptr<SystemAudioCaptureReadinessProviding> systemAudioReadinessProvider;  // required
        // The default input and the output monitor when empty.
        MicrophoneCaptureSessionFactory microphoneSessionFactory;
        SystemAudioCaptureSessionFactory systemAudioSessionFactory;
        std::function<host::Date()> dateProvider;  // the system clock when empty
    };

    explicit DefaultCaptureControllerFactories(Services services);

    // The microphone counts as granted while the sound server has an input: Linux has
    // no consent gate.
    static std::shared_ptr<MicrophonePermissionProviding> systemMicrophonePermission();
    // Whether the sound server's client library can be used: the permission snapshots'
    // sound-system state.
    static SoundSystemAvailabilityCheck soundSystemCheck();

    MicrophoneCaptureControllerFactory microphone() const;
    SystemAudioOnlyCaptureControllerFactory systemAudioOnly() const;
    MicrophoneCaptureControllerFactory systemAudio() const;
    // Sets the three factories of `dependencies`.
    void install(AppModelDependencies& dependencies) const;

private:
    std::shared_ptr<const Services> services_;
};

}  // namespace kestovy
