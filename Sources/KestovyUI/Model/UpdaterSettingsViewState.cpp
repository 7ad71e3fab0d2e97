/*
 * Builds the update pane's state from the updater model in one pass: the status text, the last
 * check time, and whether each control may be used, with a reason when it may not. Whether the
 * service is available is checked first. A switched-off service replaces the status text and
 * supplies the reason for every control.
 */
#include "KestovyUI/Model/UpdaterSettingsViewState.hpp"

#include "Host/Time/LocalTime.hpp"
#include "KestovyUpdater/AppUpdaterModel.hpp"

namespace kestovy {

UpdaterSettingsViewState updaterSettingsViewState(const AppUpdaterModel& model, std::string_view localeID,
                                                  const host::TimeZone& zone) {
    UpdaterSettingsViewState state;
    state.versionText = model.versionText();
    const bool available = model.availability().isAvailable();
    const AppUpdaterStatus& status = model.status();
    if (!available) {
        // A switched-off service says why, whatever status it last had.
        state.statusTitle = "無効";
        state.statusDetail = model.availability().disabledReason;
    } else if (status.kind == AppUpdaterStatus::Kind::updateAvailable) {
        state.statusTitle = status.title();
        state.statusDetail = updateAvailableDetail;
    } else {
        state.statusTitle = status.title();
        state.statusDetail = status.detail();
    }
    // With no last check date, lastCheckText stays absent.
    if (const auto& date = model.lastUpdateCheckDate()) {
        try {
            state.lastCheckText = host::formatDateFromSkeleton(*date, "yMMMdjmm", localeID, zone);
        } catch (const std::exception&) {
            // A date the calendar cannot show leaves the row out rather than showing garbage.
        }
    }
    // A check in progress disables the button even when the model otherwise allows checking.
    state.canCheckNow = available && model.canCheckForUpdates() && status.kind != AppUpdaterStatus::Kind::checking;
    state.automaticChecks = model.automaticallyChecksForUpdates();
    state.automaticChecksEditable = available;
    state.automaticDownloads = model.automaticallyDownloadsUpdates();
    state.automaticDownloadsEditable = model.canEditAutomaticallyDownloadsUpdates();
    // A switched-off service gives its own reason for every control.
    const std::string off = model.availability().disabledReason.value_or("");
    // While the service is available, any cause of a disabled button is reported as a check in
    // progress.
    if (!state.canCheckNow) state.checkNowDisabledReason = available ? std::string(updateCheckRunningReason) : off;
    if (!state.automaticChecksEditable) state.automaticChecksDisabledReason = off;
    // Reasons are chosen in order: a switched-off service first, then automatic updates not
    // allowed, and otherwise automatic checks being off.
    if (!state.automaticDownloadsEditable) {
        if (!available) {
            state.automaticDownloadsDisabledReason = off;
        } else if (!model.allowsAutomaticUpdates()) {
            state.automaticDownloadsDisabledReason = automaticUpdatesNotAllowedReason;
        } else {
            state.automaticDownloadsDisabledReason = automaticChecksOffReason;
        }
    }
    return state;
}

}  // namespace kestovy
