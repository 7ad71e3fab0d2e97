#pragma once

#include "KestovyPlatform/AppPermission.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSessioning.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace kestovy {

class SystemAudioCaptureReadinessProviding;

class SystemAudioCapturePermissionRequesting {
public:
    virtual ~SystemAudioCapturePermissionRequesting() = default;
    // Never fails and never answers undetermined.
    virtual SystemAudioCapturePermissionStatus requestSystemAudioCapturePermission() = 0;
};

// Asks for system-audio access the way the system would: a throw-away capture
// started and stopped at once into a scratch folder of the private temporary folder,
// removed afterwards. A refusal of access answers denied, and so does any other
// failure.
class CoreAudioSystemAudioCapturePermissionRequester final : public SystemAudioCapturePermissionRequesting {
public:
    // Without a session factory the sound server's output monitor is used; without a
    // temporary folder the process's private one.
    CoreAudioSystemAudioCapturePermissionRequester(std::shared_ptr<SystemAudioCaptureReadinessProviding> readinessProvider,
                                                   SystemAudioCaptureSessionFactory sessionFactory = {},
                                                   std::function<std::filesystem::path()> temporaryDirectory = {});

    SystemAudioCapturePermissionStatus requestSystemAudioCapturePermission() override;

private:
    std::shared_ptr<SystemAudioCaptureReadinessProviding> readinessProvider_;
    SystemAudioCaptureSessionFactory sessionFactory_;
    std::function<std::filesystem::path()> temporaryDirectory_;
    std::mutex mutex_;  // one request at a time
};

}  // namespace kestovy
