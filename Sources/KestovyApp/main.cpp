// kestovy-app: the desktop application. One instance per user; it builds the
// process's services and serves the command line when the user enabled it.

#include "Host/Bundle/Bundle.hpp"
#include "Host/Defaults/FileUserDefaults.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyApp/ArgumentDomainUserDefaults.hpp"
#include "KestovyApp/KestovyAppCompositionRoot.hpp"
#include "KestovyApp/KestovyAppSingleInstance.hpp"

#include <QApplication>
#include <QMetaObject>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

const host::Logger& lifecycleLogger() {
    static const host::Logger logger("Kestovy", "Lifecycle");
    return logger;
}

// SIGINT and SIGTERM end the event loop like a quit from the menu. They are
// blocked in every thread and taken by one waiting thread, so no handler runs in
// the middle of other work.
class TerminationSignals {
public:
    TerminationSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);  // before any thread exists, so all inherit it
    }

    void watch() {
        waiter_ = std::thread([this] {
            int received = 0;
            while (::sigwait(&signals_, &received) == 0) {
                if (stopping_) return;
                QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
            }
        });
    }

    ~TerminationSignals() {
        if (!waiter_.joinable()) return;
        stopping_ = true;
        ::pthread_kill(waiter_.native_handle(), SIGTERM);
        waiter_.join();
    }

private:
    sigset_t signals_{};
    std::atomic<bool> stopping_{false};
    std::thread waiter_;
};

// Without a display the application runs on Qt's offscreen platform instead of
// failing to start.
void chooseHeadlessPlatform() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0') &&
        (platform == nullptr || *platform == '\0')) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestovy;
    host::addLogSink(std::make_shared<host::StderrSink>());
    TerminationSignals terminationSignals;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const host::Bundle& bundle = host::Bundle::main();

    // Single instance: a second start hands over to the first and ends quietly.
    if (const std::optional<std::string> identifier = bundle.identifier()) {
        try {
            const auto instance =
                KestovyAppSingleInstance::acquire(host::AppFolders().applicationSupport(), *identifier);
            if (const auto* other = std::get_if<KestovyAppSingleInstance::AlreadyRunning>(&instance)) {
                lifecycleLogger().error(
                    "Another Kestovy instance is already running (pid %{public}d); terminating this one.",
                    {static_cast<int>(other->processID)});
                return 0;
            }
        } catch (const std::exception& failure) {
            lifecycleLogger().fault("Kestovy cannot start: %{public}s", {failure.what()});
            return 1;
        }
    }

    chooseHeadlessPlatform();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const auto defaults =
        std::make_shared<ArgumentDomainUserDefaults>(std::make_shared<host::FileUserDefaults>(), arguments);
    std::unique_ptr<KestovyAppCompositionRoot> root;
    try {
        root = std::make_unique<KestovyAppCompositionRoot>(bundle, *defaults, KestovyAppCompositionRoot::Overrides{});
    } catch (const std::exception& failure) {
        lifecycleLogger().fault("Kestovy cannot start: %{public}s", {failure.what()});
        return 1;
    }

    terminationSignals.watch();
    QApplication::exec();
    return 0;
}
