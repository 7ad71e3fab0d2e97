// kestovy-app: the desktop application. One instance per user; it builds the
// process's services and serves the command line when the user enabled it.

#include "Host/Bundle/Bundle.hpp"
#include "Host/Defaults/FileUserDefaults.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyApp/ArgumentDomainUserDefaults.hpp"
#include "KestovyApp/KestovyAppCompositionRoot.hpp"
#include "KestovyApp/KestovyAppLaunchCleanup.hpp"
#include "KestovyApp/KestovyAppSingleInstance.hpp"
#include "KestovyCLIBridge/KestovyCLIPathRules.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <QApplication>
#include <QMetaObject>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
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

// SIGINT and SIGTERM end the event loop like a quit from the menu. Libraries may
// start threads before main, so the signals cannot be kept out of every thread:
// the handler, wherever it runs, only writes a byte to a pipe that one waiting
// thread reads, so no other work runs inside it.
class TerminationSignals {
public:
    TerminationSignals() {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
        writeEnd_ = pipe_[1];
        struct sigaction action {};
        action.sa_handler = [](int) {
            const int saved = errno;
            const char byte = 's';
            [[maybe_unused]] const ssize_t written = ::write(writeEnd_, &byte, 1);
            errno = saved;
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }

    void watch() {
        waiter_ = std::thread([this] {
            char byte = 0;
            while (true) {
                const ssize_t n = ::read(pipe_[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || stopping_) return;
                QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
            }
        });
    }

    ~TerminationSignals() {
        if (waiter_.joinable()) {
            stopping_ = true;
            const char byte = 'x';
            [[maybe_unused]] const ssize_t written = ::write(pipe_[1], &byte, 1);
            waiter_.join();
        }
    }

private:
    static inline int writeEnd_ = -1;
    int pipe_[2]{-1, -1};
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
    const auto startedAt = std::chrono::system_clock::now();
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

    // Leftover audio copies of earlier runs can be gigabytes; a day-old one belongs to no
    // run still going.
    try {
        host::removeStaleTemporaryItems();
    } catch (const std::exception& failure) {
        lifecycleLogger().error("Could not sweep the temporary folder: %{public}s", {failure.what()});
    }
    // Exports and imports killed mid-write leave hidden files in Downloads and the library.
    try {
        removeLeftoversOfInterruptedRuns(startedAt, KestovyCLIPathRules::defaultAllowedCLIDirectories(),
                                         RecordingStore::defaultRootDirectory());
    } catch (const std::exception& failure) {
        lifecycleLogger().error("Could not sweep leftovers of interrupted runs: %{public}s", {failure.what()});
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
