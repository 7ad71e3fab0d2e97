/*
 * Adapts the application model to the tray popover. One function copies the model's getters into a
 * MenuBarInputs value at a single moment; an actions class forwards popover commands either to the
 * model or to callbacks the host supplies. Recording commands always go to the model, and window
 * and quit commands only to the host.
 */
#include "KestovyUI/Model/MenuBarModelInputs.hpp"

#include "KestovyUI/Model/AppModel.hpp"

namespace kestovy {

MenuBarInputs menuBarInputs(const AppModel& model) {
    MenuBarInputs in;
    in.isRecording = model.isRecording();
    in.isStartingRecording = model.isStartingRecording();
    in.isStoppingRecording = model.isStoppingRecording();
    in.canStartRecording = model.canStartRecording();
    in.hasBlockingPermissionIssue = model.hasBlockingPermissionIssue();
    in.permissionSnapshot = model.permissionSnapshot();
    in.isRequestingPermissions = model.isRequestingPermissions();
    in.speechTranscriptionUnavailableMessage = model.speechTranscriptionUnavailableMessage();
    in.activeOperationStatus = model.activeOperationStatus();
    in.selectedRecordingSource = model.selectedRecordingSource();
    in.statusMessage = model.statusMessage();
    // Only this field points into the model; the others are filled from getter results.
    in.recordings = &model.recordings();
    return in;
}

AppModelMenuBarActions::AppModelMenuBarActions(AppModel& model, HostActions host)
    : model_(model), host_(std::move(host)) {}

void AppModelMenuBarActions::startRecording() { model_.startRecording(); }
void AppModelMenuBarActions::stopRecording() { model_.stopRecording(); }
void AppModelMenuBarActions::selectRecordingSource(RecordingSource source) { model_.selectRecordingSource(source); }

void AppModelMenuBarActions::requestPermissions() {
    // An empty host callback falls back to the model's own permission request.
    if (host_.requestPermissions) {
        host_.requestPermissions();
    } else {
        model_.requestRequiredPermissions();
    }
}

void AppModelMenuBarActions::openLibrary() {
    // This and the following host actions do nothing when the callback is empty.
    if (host_.openLibrary) host_.openLibrary();
}
void AppModelMenuBarActions::openSettings() {
    if (host_.openSettings) host_.openSettings();
}
void AppModelMenuBarActions::quit() {
    if (host_.quit) host_.quit();
}

}  // namespace kestovy
