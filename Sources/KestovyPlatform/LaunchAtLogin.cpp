/*
 * Turns a Kestovy launch-at-login toggle into calls on a host login item built fresh from the
 * executable path on every query or change. isEnabled reads the item's status. setEnabled
 * registers or unregisters it and wraps any host::LoginItemError in a LaunchAtLoginServiceError
 * whose message depends on which way the change went. The default data folder falls back to the
 * private temporary folder.
 */
#include "KestovyPlatform/LaunchAtLogin.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/LoginItems/LoginItems.hpp"

#include <utility>

namespace kestovy {

namespace {

// A new host::LoginItems is built per call, so the service keeps nothing between calls besides the
// executable path.
host::LoginItems loginItem(const std::filesystem::path& executable) {
    return host::LoginItems("kestovy", executable, KestovyPlatformDefaults::applicationName);
}

}  // namespace

// message_ is built here from detail_, which works only because detail_ is declared, and therefore
// initialised, before message_. Example: registrationFailed("denied") gives "Launch at login could
// not be enabled: denied".
LaunchAtLoginServiceError::LaunchAtLoginServiceError(Code code, std::string detail)
    : code_(code),
      detail_(std::move(detail)),
      message_((code == Code::registrationFailed ? "Launch at login could not be enabled: "
                                                 : "Launch at login could not be disabled: ") +
               detail_) {}

LaunchAtLoginServiceError LaunchAtLoginServiceError::registrationFailed(std::string detail) {
    return LaunchAtLoginServiceError(Code::registrationFailed, std::move(detail));
}

LaunchAtLoginServiceError LaunchAtLoginServiceError::unregistrationFailed(std::string detail) {
    return LaunchAtLoginServiceError(Code::unregistrationFailed, std::move(detail));
}

AutostartLaunchAtLoginService::AutostartLaunchAtLoginService()
    : AutostartLaunchAtLoginService(host::executableDirectory() / "kestovy-app") {}

AutostartLaunchAtLoginService::AutostartLaunchAtLoginService(std::filesystem::path executable)
    : executable_(std::move(executable)) {}

bool AutostartLaunchAtLoginService::isEnabled() const {
    return loginItem(executable_).status() == host::LoginItemStatus::enabled;
}

void AutostartLaunchAtLoginService::setEnabled(bool enabled) {
    try {
        if (enabled) {
            loginItem(executable_).registerItem();
        } else {
            loginItem(executable_).unregisterItem();
        }
    } catch (const host::LoginItemError& error) {
        // The requested direction, not the error, picks the code; the host error's what() text
        // becomes the detail.
        if (enabled) throw LaunchAtLoginServiceError::registrationFailed(error.what());
        throw LaunchAtLoginServiceError::unregistrationFailed(error.what());
    }
}

std::filesystem::path KestovyPlatformDefaults::applicationSupportDirectory() {
    // A known data home wins; otherwise the private temporary folder is returned.
    if (auto data = host::dataHomeDirectory()) return *data;
    return host::privateTemporaryDirectory();
}

}  // namespace kestovy
