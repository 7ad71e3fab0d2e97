/*
 * Copies the settings model's launch-at-login state and message into the general pane's view
 * state.
 */
#include "KestovyUI/Model/GeneralSettingsViewState.hpp"

#include "KestovyUI/Model/AppSettingsModel.hpp"

namespace kestovy {

GeneralSettingsViewState generalSettingsViewState(const AppSettingsModel& model) {
    return {model.launchAtLoginEnabled(), model.launchAtLoginMessage()};
}

}  // namespace kestovy
