/*
 * Asks for system-audio access by running a throw-away capture. Under a mutex it checks readiness,
 * creates a uniquely named scratch folder, starts and stops a session that records into it, then
 * removes the folder. A successful start answers ready. Unsupported and missing-usage-description
 * errors map to their own statuses, and everything else answers denied.
 */
#include "KestovyRecordingCapture/SystemAudioCapturePermissionRequester.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"

#include <system_error>
#include <utility>

namespace kestovy {

// A missing factory falls back to SystemAudioCaptureSession::make, and a missing temporary folder
// to host::privateTemporaryDirectory.
CoreAudioSystemAudioCapturePermissionRequester::CoreAudioSystemAudioCapturePermissionRequester(
    std::shared_ptr<SystemAudioCaptureReadinessProviding> readinessProvider, SystemAudioCaptureSessionFactory sessionFactory,
    std::function<std::filesystem::path()> temporaryDirectory)
    : readinessProvider_(std::move(readinessProvider)),
      sessionFactory_(sessionFactory ? std::move(sessionFactory) : &SystemAudioCaptureSession::make),
      temporaryDirectory_(temporaryDirectory ? std::move(temporaryDirectory) : &host::privateTemporaryDirectory) {}

SystemAudioCapturePermissionStatus CoreAudioSystemAudioCapturePermissionRequester::requestSystemAudioCapturePermission() {
    const std::lock_guard lock(mutex_);
    // A not-ready provider answers without touching the file system.
    if (readinessProvider_->readiness() != SystemAudioCaptureReadiness::ready) {
        return SystemAudioCapturePermissionStatus::missingUsageDescriptionKey;
    }
    const std::string identifier = "system-audio-permission-" + host::UUID::random().uuidString();
    std::filesystem::path scratch;
    // remove_all takes links away themselves, never what they point at.
    const auto removeScratch = [&scratch] {
        std::error_code ignored;
        if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
    };
    try {
        const auto checks = temporaryDirectory_() / "KestovyPermissionChecks";
        std::filesystem::create_directories(checks);
        // An existing folder is a failure. Its filesystem_error reaches the last catch and answers
        // denied.
        if (!std::filesystem::create_directory(checks / identifier)) {
            throw std::filesystem::filesystem_error("The scratch folder already exists", checks / identifier,
                                                    std::make_error_code(std::errc::file_exists));
        }
        scratch = checks / identifier;
        // A watchdog of 0 makes start return without waiting for first audio.
        auto session = sessionFactory_(SystemAudioCaptureSessionConfiguration{
            identifier, scratch / "system-audio-permission.wav", "system-audio-permission.wav",
            "Kestovy System Audio Permission", 0, true, {}, 0.08, {}});
        session->start();
        // Only the start decides the answer, so a failing stop is ignored.
        try {
            session->stop();
        } catch (...) {
        }
        // The session is destroyed before its folder is removed.
        session.reset();
        removeScratch();
        return SystemAudioCapturePermissionStatus::ready;
    } catch (const CaptureControllerError& error) {
        removeScratch();
        switch (error.errorCase()) {
        case CaptureControllerError::Case::systemAudioCaptureUnsupported:
            return SystemAudioCapturePermissionStatus::unsupported;
        case CaptureControllerError::Case::systemAudioUsageDescriptionMissing:
            return SystemAudioCapturePermissionStatus::missingUsageDescriptionKey;
        default: return SystemAudioCapturePermissionStatus::denied;
        }
    } catch (...) {
        removeScratch();
        return SystemAudioCapturePermissionStatus::denied;
    }
}

}  // namespace kestovy
