/*
 * Decides how the process ends: requestTermination() asks applicationShouldTerminate(), which ends
 * at once without an active capture, or has the model stop and save first and calls back later.
 * proceed() runs the terminate callback at most once.
 */
#include "KestovyApp/KestovyAppDelegate.hpp"

#include "Host/Log/Logger.hpp"
#include "KestovyUI/Model/AppModel.hpp"

#include <utility>

namespace kestovy {

KestovyAppDelegate::KestovyAppDelegate(std::function<void()> terminate) : terminate_(std::move(terminate)) {}

const host::Logger& KestovyAppDelegate::logger() {
    static const host::Logger logger("Kestovy", "Lifecycle");
    return logger;
}

KestovyAppDelegate::TerminateReply KestovyAppDelegate::applicationShouldTerminate(std::function<void()> proceed) {
    const std::shared_ptr<AppModel> model = model_.lock();
    // An expired model counts as no active capture, so quitting never waits on a model that is
    // gone.
    if (!model || !model->isCaptureActive()) return TerminateReply::now;

    logger().info("Termination requested while capture is active; stopping the recording first.");
    const std::weak_ptr<AppModel> weakModel = model;
    model->prepareForTermination([weakModel, proceed = std::move(proceed)] {
        const std::shared_ptr<AppModel> held = weakModel.lock();
        // A capture still active after the deadline is only logged; termination goes on.
        if (held && held->isCaptureActive()) {
            logger().error("Capture did not stop within the termination timeout; terminating anyway.");
        }
        if (proceed) proceed();
    });
    return TerminateReply::later;
}

bool KestovyAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows && openLibraryAction_) openLibraryAction_();
    return true;
}

void KestovyAppDelegate::requestTermination() {
    if (windingDown_ || terminating_) return;
    // The callback may run later, so windingDown_ turns away further requests until it does.
    if (applicationShouldTerminate([this] { proceed(); }) == TerminateReply::now) {
        proceed();
    } else {
        windingDown_ = true;
    }
}

void KestovyAppDelegate::proceed() {
    if (terminating_) return;
    terminating_ = true;
    windingDown_ = false;
    if (terminate_) terminate_();
}

}  // namespace kestovy
