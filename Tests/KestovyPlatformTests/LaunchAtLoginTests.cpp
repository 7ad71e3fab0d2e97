/*
 * Checks the launch-at-login service against a temporary home or config folder set through
 * environment overrides. Enabling writes a desktop autostart entry, disabling removes it, and an
 * entry marked hidden reads as disabled. It also checks how reserved characters in the executable
 * path are quoted, the error raised when the autostart folder cannot be made, and the product name
 * and data folder defaults. Each ScopedEnvironment sets the listed variables, or clears those
 * given std::nullopt.
 */
#include "KestovyPlatform/LaunchAtLogin.hpp"

#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy;
using kestovy::test::readFile;
using kestovy::test::ScopedEnvironment;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

TEST(AutostartLaunchAtLoginService, WritesAndRemovesTheAutostartEntryUnderHome) {
    TempDirectory home;
    // With XDG_CONFIG_HOME cleared, the service falls back to HOME, so the entry is expected under
    // home/.config/autostart.
    ScopedEnvironment env({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}});
    const auto entry = home / ".config/autostart/kestovy.desktop";
    // The path holds a space, which is why the expected Exec value is wrapped in double quotes.
    AutostartLaunchAtLoginService service("/opt/Kestovy 1.0/bin/kestovy-app");

    // No entry exists yet in the fresh folder.
    EXPECT_FALSE(service.isEnabled());
    service.setEnabled(true);
    EXPECT_TRUE(service.isEnabled());
    EXPECT_EQ(readFile(entry),
              "[Desktop Entry]\nType=Application\nName=Kestovy\nExec=\"/opt/Kestovy 1.0/bin/kestovy-app\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    service.setEnabled(true);  // registering again replaces the entry
    EXPECT_TRUE(service.isEnabled());

    // The user switched it off in the session's settings: not enabled.
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=kestovy-app\nHidden=true\n");
    // The file still exists, but Hidden=true makes it count as disabled.
    EXPECT_FALSE(service.isEnabled());

    service.setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(service.isEnabled());
    service.setEnabled(false);  // already gone: nothing to do
}

TEST(AutostartLaunchAtLoginService, QuotesReservedCharactersAndReportsFailures) {
    TempDirectory config;
    ScopedEnvironment env({{"XDG_CONFIG_HOME", config.path().string()}});
    // This path holds a double quote, a dollar, a percent and a backslash.
    AutostartLaunchAtLoginService odd("/opt/a\"b$c%d\\e/kestovy-app");
    odd.setEnabled(true);
    // In the file, the quote and dollar each get two backslashes in front, the backslash becomes
    // four, and the percent is doubled. The C++ literal doubles every backslash once more.
    EXPECT_NE(readFile(config / "autostart/kestovy.desktop").find("Exec=\"/opt/a\\\\\"b\\\\$c%%d\\\\\\\\e/kestovy-app\"\n"),
              std::string::npos);

    // The autostart folder cannot be made: a file stands where it should be.
    TempDirectory blocked;
    // A second override points the config folder at a fresh folder for the failure case.
    ScopedEnvironment blockedEnv({{"XDG_CONFIG_HOME", blocked.path().string()}});
    // A plain file named autostart stands where the folder must go, so creating the folder fails.
    writeFile(blocked / "autostart", "not a folder");
    try {
        AutostartLaunchAtLoginService("/usr/bin/kestovy-app").setEnabled(true);
        // Reaching this line means setEnabled did not throw.
        ADD_FAILURE();
    } catch (const LaunchAtLoginServiceError& error) {
        EXPECT_EQ(error.code(), LaunchAtLoginServiceError::Code::registrationFailed);
        // rfind with position 0 returns 0 only when the message starts with the prefix; the detail
        // after it may vary.
        EXPECT_EQ(std::string(error.what()).rfind("Launch at login could not be enabled: ", 0), 0u) << error.what();
    }
    // The disable error puts its detail after a fixed prefix in the same way.
    EXPECT_STREQ(LaunchAtLoginServiceError::unregistrationFailed("x").what(), "Launch at login could not be disabled: x");
}

TEST(KestovyPlatformDefaults, NameTheProductAndItsDataFolder) {
    EXPECT_STREQ(KestovyPlatformDefaults::applicationName, "Kestovy");
    ScopedEnvironment env({{"XDG_DATA_HOME", "/data"}});
    // A set XDG_DATA_HOME is returned exactly as given, with no subfolder added.
    EXPECT_EQ(KestovyPlatformDefaults::applicationSupportDirectory(), std::filesystem::path("/data"));
    ScopedEnvironment none({{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
    // Without HOME the password database may still name a home; either way a folder is given.
    EXPECT_FALSE(KestovyPlatformDefaults::applicationSupportDirectory().empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
