#pragma once

#include <string>

namespace kestovy {

class AppSettingsModel;

// What the general pane shows: the launch-at-login switch and the line under it.
struct GeneralSettingsViewState {
    static constexpr const char* switchLabel = "ログイン時にKestovyを起動";
    bool launchAtLogin = false;
    std::string caption;

    friend bool operator==(const GeneralSettingsViewState&, const GeneralSettingsViewState&) = default;
};

GeneralSettingsViewState generalSettingsViewState(const AppSettingsModel& model);

}  // namespace kestovy
