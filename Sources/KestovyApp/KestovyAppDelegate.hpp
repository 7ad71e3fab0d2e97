#pragma once

#include <functional>
#include <memory>

namespace host {
class Logger;
}  // namespace host

namespace kestovy {

class AppModel;

// The application's answers on quitting, reopening and closing its last window. Every
// quit (the popup's and the tray's "終了", the signals, the session's end) goes through
// requestTermination(), so a capture is stopped and saved before the process ends and
// a second request while one winds down adds nothing. Main executor only.
class KestovyAppDelegate {
public:
    enum class TerminateReply { now, later };

    // `terminate` ends the process; it runs once, on the main executor.
    explicit KestovyAppDelegate(std::function<void()> terminate);

    // System log, subsystem "Kestovy", category "Lifecycle".
    static const host::Logger& logger();

    // Set by the composition root: the model as its last step (held weakly), the
    // library window's opener after the status item.
    void setModel(std::weak_ptr<AppModel> model) { model_ = std::move(model); }
    void setOpenLibraryAction(std::function<void()> action) { openLibraryAction_ = std::move(action); }

    // Terminate now when there is no model or no capture is active; otherwise logs the
    // wind-down, asks the model to stop and save, and answers later: `proceed` then runs
    // once the model is done or its deadline passed.
    TerminateReply applicationShouldTerminate(std::function<void()> proceed);
    // Opens the library window when none is visible; always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // Closing the last window never quits: the application lives in the tray.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // The one quit path: terminates now, or after the capture's wind-down. Ignored while
    // a wind-down runs or after termination began.
    void requestTermination();
    bool isTerminating() const { return terminating_; }

private:
    void proceed();

    std::function<void()> terminate_;
    std::weak_ptr<AppModel> model_;
    std::function<void()> openLibraryAction_;
    bool windingDown_ = false;
    bool terminating_ = false;
};

}  // namespace kestovy
